/*
 * Places a buffer directly before an inaccessible page, so that the first byte read or written
 * past its end faults at once.
 */
#include <windows.h>

#include <new>

#include "platform/GuardedBuffer.h"

namespace platform {

GuardedBuffer::GuardedBuffer(size_t size) : m_size(size) {
  SYSTEM_INFO si;
  ::GetSystemInfo(&si);
  const size_t page = si.dwPageSize;
  // With 4096-byte pages, size 5000 gives body 8192, total 12288 and data at base + 3192.
  const size_t body = (size + page - 1) / page * page;
  m_total = body + page;
  m_base = ::VirtualAlloc(nullptr, m_total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!m_base) throw std::bad_alloc();
  DWORD old = 0;
  ::VirtualProtect(static_cast<uint8_t*>(m_base) + body, page, PAGE_NOACCESS, &old);
  m_data = static_cast<uint8_t*>(m_base) + body - size;
}

// MEM_RELEASE requires a size of 0 and frees the whole reservation.
GuardedBuffer::~GuardedBuffer() { ::VirtualFree(m_base, 0, MEM_RELEASE); }

}  // namespace platform
