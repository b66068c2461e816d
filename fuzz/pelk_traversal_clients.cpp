// Feeds the relay and hole-punch clients' packet entries, each with a session in place, a run of
// datagrams (check fixed up) from the servers, the peer and strangers, between ticks on a fake
// clock. Input: records of [length][source][bytes...]. Checked: nothing is ever queued for 0.0.0.0
// or 255.255.255.255; a stranger's datagram makes the punch client send at most one reply and an
// answer from a stranger nothing; a route only ever goes through the listed relay server.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pelk/punch/HolePunchClient.h"
#include "pelk/relay/RelayClient.h"
#include "pelk/relay/RelayWire.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Clock.h"

namespace {

const PelkSockAddr kRendezvous = PelkSockAddr::FromHost(0xCB007102, 3479);
const PelkSockAddr kRelay = PelkSockAddr::FromHost(0xCB007103, 3478);

class CountingSender : public CPelkSender {
 public:
  int32_t SendTo(CUdpSocket*, const PelkSockAddr& to, const void*, int32_t n) override {
    if (relaywire::IsUnusableDestination(to)) std::abort();
    ++nSent;
    return n;
  }
  void Wake(int32_t, int32_t) override {}
  int nSent = 0;
};

PelkSockAddr Source(uint8_t n) {
  switch (n % 4) {
    case 0: return kRendezvous;
    case 1: return kRelay;
    case 2: return PelkSockAddr::FromHost(0xC6336414, 5000 + (n >> 2));  // the peer's address
    default: return PelkSockAddr::FromHost(0x0A000000 + n, 6000);         // strangers
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::FakeClock clock(1000);
  platform::SetClock(&clock);
  CountingSender sender;
  CPunchClient punch;
  CRelayClient relay;
  punch.SetSender(&sender);
  relay.SetSender(&sender);
  punch.SetServerAddress(kRendezvous);
  punch.SetReportedAddress(PelkSockAddr::FromHost(0x0A4D010A, 5000));
  relay.AddServerAddress(kRelay);
  punch.CreateSession("alice", "bob", 1);
  const uint32_t nKey = relay.CreateSession("alice", "bob", 1);
  size_t at = 0;
  while (at + 2 <= size) {
    int32_t n = 10 + data[at] % 80;
    const uint8_t nSource = data[at + 1];
    at += 2;
    if (n > static_cast<int32_t>(size - at)) n = static_cast<int32_t>(size - at);
    if (n < 10) break;
    CPelkPacket* pPacket = AllocPacket();
    uint8_t* d = pPacket->Resize(n);
    std::memcpy(d, data + at, static_cast<size_t>(n));
    // Most datagrams name the sessions' pair key, so they reach a session.
    if (n >= 15 && (nSource & 0x40)) relaywire::Put32(d + 11, nKey);
    if (n >= 22 && (nSource & 0x80)) relaywire::Put32(d + 18, nKey);
    relaywire::Seal(d);
    pPacket->m_Address = Source(nSource);
    const bool bStranger = nSource % 4 == 3;
    sender.nSent = 0;
    punch.OnPacket(pPacket);
    punch.Pump();
    // A stranger gets at most a reply to a punch, never the ten punches of an answer.
    if (bStranger && (sender.nSent > 1 || (n >= 11 && d[10] == 108 && sender.nSent != 0))) std::abort();
    relay.OnPacket(pPacket);
    relay.Pump();
    pPacket->Release();
    at += static_cast<size_t>(n);
    PelkRelayRoute route;
    if (relay.FindRoute(nKey, &route) && !relaywire::SameEndpoint(route.server, kRelay)) std::abort();
    if (relay.FindRoute(0, &route)) std::abort();
    if ((nSource & 0x30) == 0x30) {
      clock.Advance(250);
      punch.TickSessions();
      relay.TickSessions();
      punch.Pump();
      relay.Pump();
    }
  }
  platform::SetClock(nullptr);
  return 0;
}
