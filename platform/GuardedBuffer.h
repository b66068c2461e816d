// A buffer whose last byte is followed by an inaccessible page, so a write one byte past it faults
// at once (tests of code that must stay inside a caller's buffer).
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  uint8_t* data() { return m_data; }
  size_t size() const { return m_size; }

 private:
  void* m_base = nullptr;
  size_t m_total = 0;
  uint8_t* m_data = nullptr;
  size_t m_size;
};

}  // namespace platform
