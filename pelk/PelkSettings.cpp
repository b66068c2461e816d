#include "pelk/PelkSettings.h"

#include <new>

#include "pelk/PacketSet.h"
#include "pelk/PelkClock.h"
#include "pelk/SmartBuff.h"

void InitPelkSettings(PelkSettings* p) {
  p->nPacketSize = 1024;
  p->nTickMs = 25;
  p->nAckDelayMs = 50;
  p->nMinRtoMs = 400;
  p->nMaxRtoMs = 10000;
  p->nAckEvery = 2;
  p->nInitWindow = 2 * p->nPacketSize;
}

const PelkSettings& GetPelkSettings() {
  static const PelkSettings s_settings = [] {
    PelkSettings s;
    InitPelkSettings(&s);
    return s;
  }();
  return s_settings;
}

int32_t GetMaxPayload() { return GetPelkSettings().nPacketSize - kPelkHeaderSize; }

void InitLinkConfig(PelkLinkConfig* p) {
  *p = PelkLinkConfig{};
  p->nWindow = 128;
  for (int32_t& w : p->nWeight) w = 25;
}

namespace {

class CPacketFactory : public CPelkObjectFactory {
 public:
  CPelkObject* Create() override { return new (std::nothrow) CPelkPacket(); }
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
    return new CObjectPool(&s_factory);
  }();
  return *s_pPool;
}

CObjectPool& GetPacketSetPool() {
  static CObjectPool* s_pPool = [] {
    GetPacketPool();  // the parts of a set come from the packet pool
    static CPacketSetFactory s_factory;
    return new CObjectPool(&s_factory);
  }();
  return *s_pPool;
}

CPelkPacket* AllocPacket() { return static_cast<CPelkPacket*>(GetPacketPool().Get()); }

CPacketSet* AllocPacketSet() { return static_cast<CPacketSet*>(GetPacketSetPool().Get()); }

CPelkMessage* CreateMessagePart() {
  CPacketSet* pSet = AllocPacketSet();
  return pSet != nullptr ? static_cast<CPelkMessage*>(pSet) : nullptr;
}

CPelkClock* GetPelkClock() {
  static CPelkClock s_clock;
  return &s_clock;
}
