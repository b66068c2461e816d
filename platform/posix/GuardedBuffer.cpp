/*
 * Places a buffer so that its last byte touches an inaccessible page, which makes a step past the
 * end fault at once.
 */
#include "platform/GuardedBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace platform {

GuardedBuffer::GuardedBuffer(size_t size) : m_size(size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t body = (size + page - 1) / page * page;
  m_total = body + page;
  m_base = ::mmap(nullptr, m_total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m_base == MAP_FAILED) throw std::bad_alloc();
  ::mprotect(static_cast<uint8_t*>(m_base) + body, page, PROT_NONE);
  // With 4096-byte pages and a size of 100, the data starts at offset 3996, so its start is
  // generally not aligned.
  m_data = static_cast<uint8_t*>(m_base) + body - size;
}

GuardedBuffer::~GuardedBuffer() { ::munmap(m_base, m_total); }

}  // namespace platform
