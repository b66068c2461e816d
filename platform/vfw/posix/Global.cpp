// Global memory over malloc: a moveable block never moves here, so locking gives the block itself.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/vfw/Icm.h"

namespace platform::vfw {

namespace {
std::atomic<int> g_live{0};
}  // namespace

HGLOBAL GlobalAlloc(uint32_t uFlags, size_t dwBytes) {
  void* p = (uFlags & kGmemZeroInit) ? std::calloc(1, dwBytes ? dwBytes : 1) : std::malloc(dwBytes ? dwBytes : 1);
  if (p != nullptr) ++g_live;
  return p;
}
void* GlobalLock(HGLOBAL hMem) { return hMem; }
bool GlobalUnlock(HGLOBAL) { return false; }  // the lock count is then 0, as the system answers
HGLOBAL GlobalFree(HGLOBAL hMem) {
  if (hMem != nullptr) {
    std::free(hMem);
    --g_live;
  }
  return nullptr;
}
uint32_t GetLastError() { return 0; }
void ClearLastError() {}
int LiveGlobalBlocks() { return g_live.load(); }

}  // namespace platform::vfw
