// Feeds a server endpoint (opened on no socket) a run of datagrams from one input through its packet
// entry, each with a valid check, from a handful of sources, between ticks, pumps, deliveries and
// maintenance passes on a fake clock. Input:
//   byte 0     bit 0: the sink refuses requests; bit 1: start an outgoing connect to source 1;
//              bits 2-3: idle time-out 0, 1, 10 or 30 s
//   then       records of [length lo][length hi][source][advance ms][bytes...]; the length is
//              clamped to 10..1100 and to what the input still holds
// The number of links waiting for a handshake must stay within the server's cap.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pelk/endpoint/PelkServer.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Clock.h"

namespace {

class FuzzSink : public CPelkServerSink {
 public:
  int32_t OnAcceptRequest(CPelkLink*, const PelkSockAddr*, const uint8_t* p, int32_t n) override {
    if (n > 0) m_nSum += p[0] + p[n - 1];  // reads both ends of the user data
    return m_bAccept;
  }
  void OnConnectResult(CPelkLink*, int32_t, const uint8_t* p, int32_t n) override {
    if (n > 0) m_nSum += p[0] + p[n - 1];
  }
  void OnReceive(CPelkLink* pLink, const uint8_t* p, int32_t n) override {
    if (n > 0) m_nSum += p[0] + p[n - 1];
    if ((m_nSum & 0x3F) == 0) pLink->Send(p, n);  // answers now and then
  }
  void OnChannelReceive(CPelkLink*, int32_t, const uint8_t* p, int32_t n) override {
    if (n > 0) m_nSum += p[0] + p[n - 1];
  }
  int32_t m_bAccept = 1;
  uint32_t m_nSum = 0;
};

PelkSockAddr Source(uint8_t n) {
  static const uint32_t kHosts[4] = {0x0A000001, 0x0A000001, 0xC0A80164, 0x7F000001};
  static const uint16_t kPorts[4] = {4000, 4001, 50000, 6000};
  return PelkSockAddr::FromHost(kHosts[n & 3], kPorts[n & 3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::FakeClock s_clock(100000);
  static const bool s_installed = [] {
    platform::SetClock(&s_clock);
    return true;
  }();
  (void)s_installed;
  if (size < 1) return 0;
  static const int32_t kIdle[4] = {0, 1, 10, 30};

  FuzzSink sink;
  sink.m_bAccept = (data[0] & 1) ? 0 : 1;
  CPelkServer server;
  server.SetLinkTimeouts(3, kIdle[(data[0] >> 2) & 3], 3.5f);
  server.SetSink(&sink);
  if (data[0] & 2) server.Connect("10.0.0.1", 4001, 0, data, static_cast<int32_t>(size > 20 ? 20 : size), nullptr, 1);

  size_t pos = 1;
  int nRecord = 0;
  while (pos + 4 <= size) {
    size_t n = static_cast<size_t>(data[pos]) | (static_cast<size_t>(data[pos + 1]) << 8);
    const uint8_t nSource = data[pos + 2];
    const uint8_t nAdvance = data[pos + 3];
    pos += 4;
    if (n < 10) n = 10;
    if (n > 1100) n = 1100;
    if (n > size - pos) n = size - pos;
    if (n < 10) break;
    CPelkPacket* p = AllocPacket();
    if (p == nullptr) break;
    if (uint8_t* b = p->Resize(static_cast<int32_t>(n))) {
      std::memcpy(b, data + pos, n);
      const uint16_t c = CPelkPacket::ComputeCheck(b);
      b[1] = static_cast<uint8_t>(c);
      b[2] = static_cast<uint8_t>(c >> 8);
      p->m_Address = Source(nSource);
      server.OnPacket(p);
    }
    p->Release();
    pos += n;

    s_clock.Advance(nAdvance);
    server.OnTick();
    server.Pump();
    server.DeliverOnce();
    if ((++nRecord & 7) == 0) server.Maintain();
    if (server.GetConnections().GetUnconnectedCount() > CPelkServer::kMaxUnconnectedLinks + 1) std::abort();
  }
  for (int i = 0; i < 4; ++i) server.DeliverOnce();
  server.SetSink(nullptr);
  return 0;
}
