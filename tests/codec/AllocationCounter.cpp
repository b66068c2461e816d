// Counts every heap allocation made through operator new in this test binary, so that tests can
// check that the codec's encode and decode calls allocate nothing.
#include <atomic>
#include <cstdlib>
#include <new>

#include "CodecTestSupport.h"

namespace {
std::atomic<long> g_nAllocations{0};

void* Allocate(std::size_t n) {
  g_nAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
}  // namespace

namespace codectest {
long AllocationCount() { return g_nAllocations.load(std::memory_order_relaxed); }
}  // namespace codectest

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
