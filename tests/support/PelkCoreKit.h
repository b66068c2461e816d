// What a connection core driven by hand needs around it: a link, the wiring the UDP host does,
// one datagram in, one turn of the delivery thread. Header-only and free of gtest, so fuzz targets
// and benchmarks use it without linking the test support library.
#pragma once
#include <cstdint>

#include "pelk/endpoint/PelkLink.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/link/PelkSocket.h"
#include "pelk/net/UdpHost.h"

namespace testsupport {

// A link with a settable local address and its own handshake user data.
class CoreLink : public CPelkLink {
 public:
  PelkSockAddr* GetLocalAddress(PelkSockAddr* pOut) override {
    if (pOut) *pOut = m_Local;
    return pOut;
  }
  CPelkUserDataBuffer* GetBuffer() override { return &m_Buffer; }
  PelkSockAddr m_Local;
  CPelkUserDataBuffer m_Buffer;
};

inline void WireCore(CPelkSocket& core, CPelkLink& link, CPelkSender& sender, CDualPacketQueue& queue,
                     CPelkLinkSink& sink) {
  core.Attach(&link);
  core.SetSender(&sender);
  core.SetDeliveryQueue(&queue);
  core.SetSink(&sink);
}

// A datagram from the wire: handed to the core only when it parses as a packet.
inline void FeedDatagram(CPelkSocket& core, const uint8_t* pData, int32_t nLength, const PelkSockAddr& from) {
  CPelkPacket* p = AllocPacket();
  if (p->Assign(pData, nLength)) {
    p->m_Address = from;
    core.OnPacket(p);
  }
  p->Release();
}

// One turn of the delivery thread: a received packet, then an acknowledged one. False when both
// lists were empty.
inline bool DeliverRound(CPelkSocket& core, CDualPacketQueue& queue) {
  CPelkPacket* r = queue.Pop(1);
  CPelkPacket* a = queue.Pop(0);
  if (r != nullptr) {
    core.Deliver(r, 1);
    r->Release();
  }
  if (a != nullptr) {
    core.Deliver(a, 0);
    a->Release();
  }
  return r != nullptr || a != nullptr;
}

}  // namespace testsupport
