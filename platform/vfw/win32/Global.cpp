/*
 * Passes the global-memory and last-error calls to the Windows API, with an atomic count of the
 * blocks allocated through it.
 */
#include <windows.h>

#include <atomic>

#include "platform/vfw/Icm.h"

namespace platform::vfw {

namespace {
std::atomic<int> g_live{0};
}  // namespace

HGLOBAL GlobalAlloc(uint32_t uFlags, size_t dwBytes) {
  HGLOBAL h = ::GlobalAlloc(uFlags, dwBytes);  // the flags have the system's values
  if (h != nullptr) ++g_live;
  return h;
}
void* GlobalLock(HGLOBAL hMem) { return ::GlobalLock(hMem); }
bool GlobalUnlock(HGLOBAL hMem) { return ::GlobalUnlock(hMem) != 0; }
HGLOBAL GlobalFree(HGLOBAL hMem) {
  // Counted down before the system call, so the count drops even if that call fails.
  if (hMem != nullptr) --g_live;
  return ::GlobalFree(hMem);
}
uint32_t GetLastError() { return ::GetLastError(); }
void ClearLastError() { ::SetLastError(0); }
int LiveGlobalBlocks() { return g_live.load(); }

}  // namespace platform::vfw
