#include "platform/veng/VengKit.h"

#include <atomic>

#include "platform/veng/VengEngine.h"

namespace {
std::atomic<IVengKit*> g_pInstalled{nullptr};
}

IVengKit* GetVengKit() {
  // Never destroyed: a host that unloads without closing must not find a destroyed engine, and no
  // engine thread is ever joined from an exit handler.
  static IVengKit* const s_pEngine = new veng::CVengKit();
  IVengKit* installed = g_pInstalled.load();
  return installed ? installed : s_pEngine;
}

void SetVengKit(IVengKit* pEngine) { g_pInstalled.store(pEngine); }
