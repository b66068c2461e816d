// Feeds a connection core a run of datagrams from one input, each with a valid check, between ticks,
// pumps and deliveries on a fake clock. Input:
//   byte 0     bits 0-1: start idle (0), as a connecting side (1) or connected (2, 3);
//              bit 2: the sink refuses requests
//   then       records of [length lo][length hi][advance ms][bytes...]; the length is clamped to
//              10..1100 and to what the input still holds
// After every datagram the link's window must stay within 8..720.
#include <cstdint>
#include <cstring>
#include <vector>

#include "pelk/wire/Handshake.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/endpoint/PelkLink.h"
#include "pelk/link/PelkSocket.h"
#include "pelk/net/UdpHost.h"
#include "platform/Clock.h"
#include "support/PelkCoreKit.h"

namespace {

class NullSender : public CPelkSender {
 public:
  int32_t SendTo(CUdpSocket*, const PelkSockAddr&, const void*, int32_t nLength) override { return nLength; }
  void Wake(int32_t, int32_t) override {}
};

class FuzzSink : public CPelkLinkSink {
 public:
  int32_t OnAcceptRequest(const PelkSockAddr*, const uint8_t* p, int32_t n) override {
    if (n > 0) m_nSum += p[0] + p[n - 1];  // reads both ends of the user data
    return m_bAccept;
  }
  void OnReceive(const uint8_t* p, int32_t n) override {
    if (n > 0) m_nSum += p[0] + p[n - 1];
  }
  int32_t m_bAccept = 1;
  uint32_t m_nSum = 0;
};

const PelkSockAddr kPeer = PelkSockAddr::FromHost(0x0A000001, 4000);
const PelkSockAddr kLocal = PelkSockAddr::FromHost(0x0A000002, 5000);

void Feed(CPelkSocket& core, const uint8_t* pData, int32_t nLength) {
  CPelkPacket* p = AllocPacket();
  if (p == nullptr) return;
  if (uint8_t* b = p->Resize(nLength)) {
    std::memcpy(b, pData, static_cast<size_t>(nLength));
    const uint16_t c = CPelkPacket::ComputeCheck(b);
    b[1] = static_cast<uint8_t>(c);
    b[2] = static_cast<uint8_t>(c >> 8);
    p->m_Address = kPeer;
    core.OnPacket(p);
  }
  p->Release();
}

void Handshake(CPelkSocket& core, uint32_t nStep, uint16_t wWindow, uint16_t wSecond) {
  pelkhs::Fields f;
  f.nStep = nStep;
  f.wClock = static_cast<uint16_t>(platform::NowMs());
  f.addressee = kLocal;
  f.wWindow = wWindow;
  f.wSecondClock = wSecond;
  uint8_t buf[pelkhs::kFixedSize];
  pelkhs::Encode(f, buf, sizeof buf);
  Feed(core, buf, sizeof buf);
}

void Drain(CPelkSocket& core, CDualPacketQueue& queue) {
  for (int i = 0; i < 4096 && testsupport::DeliverRound(core, queue); ++i) {
  }
}

void CheckWindow(CPelkSocket& core) {
  const int32_t n = core.GetConfig()->nWindow;
  if (n < CPelkSocket::kMinWindow || n > CPelkSocket::kMaxWindow) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  platform::ScopedFakeClock clock(0xFFFFF000u);  // close to the 32-bit wrap
  NullSender sender;
  testsupport::CoreLink link;
  link.m_Local = kLocal;
  FuzzSink sink;
  CDualPacketQueue queue;
  {
    CPelkSocket core;
    testsupport::WireCore(core, link, sender, queue, sink);
    sink.m_bAccept = (pData[0] & 4) ? 0 : 1;
    const int nStart = pData[0] & 3;
    if (nStart == 1) core.SendHandshakeRequest(kPeer);
    if (nStart >= 2) {
      Handshake(core, 1, 128, 0);
      Handshake(core, 3, 128, static_cast<uint16_t>(platform::NowMs()));
      const char data[] = "seed data";
      core.Send(0, data, sizeof data, kPelkTypeStream);
    }
    CheckWindow(core);
    size_t off = 1;
    while (off + 3 <= nSize) {
      int32_t nLen = pData[off] | (pData[off + 1] << 8);
      const uint8_t nAdvance = pData[off + 2];
      off += 3;
      const int32_t nLeft = static_cast<int32_t>(nSize - off);
      if (nLen > 1100) nLen = 1100;
      if (nLen > nLeft) nLen = nLeft;
      if (nLen < 10) break;
      clock->Advance(nAdvance);
      Feed(core, pData + off, nLen);
      off += static_cast<size_t>(nLen);
      if (nAdvance & 1) core.OnTick();
      for (int i = 0; i < 64 && core.Pump(); ++i) {
      }
      Drain(core, queue);
      CheckWindow(core);
    }
    for (int t = 0; t < 8; ++t) {
      clock->Advance(25);
      core.OnTick();
      core.Pump();
      Drain(core, queue);
      CheckWindow(core);
    }
  }
  queue.Clear();
  return 0;
}
