#include "pelk/wire/PacketPool.h"

#include <new>

#include "pelk/base/PelkSettings.h"
#include "pelk/wire/PacketSet.h"
#include "pelk/wire/SmartBuff.h"

int32_t GetMaxPayload() { return GetPelkSettings().nPacketSize - kPelkHeaderSize; }

namespace {

class CPacketFactory : public CPelkObjectFactory {
 public:
  // Every pooled packet holds room for a whole datagram from the start, so a packet that carried an
  // acknowledgement can carry data next without a new block.
  CPelkObject* Create() override {
    auto* p = new (std::nothrow) CPelkPacket();
    if (p != nullptr) p->Reserve(GetPelkSettings().nPacketSize);
    return p;
  }
};

class CPacketSetFactory : public CPelkObjectFactory {
 public:
  CPelkObject* Create() override { return new (std::nothrow) CPacketSet(); }
};

}  // namespace

// The pools are built once on first use and never destroyed: a thread still releasing a packet
// while the process exits must not find its pool gone.
CObjectPool& GetPacketPool() {
  static CObjectPool* s_pPool = [] {
    static CPacketFactory s_factory;
    auto* pPool = new CObjectPool(&s_factory);
    // Receive threads take packets and the worker and delivery threads give them back.
    pPool->EnableThreadCache();
    return pPool;
  }();
  return *s_pPool;
}

CObjectPool& GetPacketSetPool() {
  static CObjectPool* s_pPool = [] {
    GetPacketPool();  // the parts of a set come from the packet pool
    static CPacketSetFactory s_factory;
    auto* pPool = new CObjectPool(&s_factory);
    pPool->EnableThreadCache();
    return pPool;
  }();
  return *s_pPool;
}

CPelkPacket* AllocPacket() { return static_cast<CPelkPacket*>(GetPacketPool().Get()); }

CPacketSet* AllocPacketSet() { return static_cast<CPacketSet*>(GetPacketSetPool().Get()); }

CPelkMessage* CreateMessagePart() {
  CPacketSet* pSet = AllocPacketSet();
  return pSet != nullptr ? static_cast<CPelkMessage*>(pSet) : nullptr;
}
