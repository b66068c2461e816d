// Feeds the relay server's packet entry a run of datagrams (check fixed up) from a few sources, one
// pair already made, with maintenance between them on a fake clock. Input: records of
// [length][source][advance ms][bytes...], length clamped to 10..1100 and to what is left.
// Checked: nothing goes to the server's own address; a forward goes only to the other user of its
// pair, unchanged; no answer is larger than its request; at most two datagrams answer one; the
// tables stay within their limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pelk/relay/RelayServer.h"
#include "pelk/relay/RelayWire.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Clock.h"

namespace {

const PelkSockAddr kSelf = PelkSockAddr::FromHost(0xCB007101, 3478);
PelkSockAddr Source(uint8_t n) {
  switch (n % 5) {
    case 0: return PelkSockAddr::FromHost(0xC633640A, 4000);  // a
    case 1: return PelkSockAddr::FromHost(0xC6336414, 5000);  // b
    case 2: return PelkSockAddr::FromHost(0xC633641E, 6000);  // a stranger
    case 3: return kSelf;
    default: return PelkSockAddr::FromHost(0xC633640A, 4000 + (n >> 3));
  }
}

struct Sent {
  PelkSockAddr to;
  std::string bytes;
};

class FuzzRelayServer : public CRelayServer {
 public:
  int32_t Send(CUdpSocket*, const PelkSockAddr& to, const void* p, int32_t n) override {
    if (relaywire::SameEndpoint(to, kSelf)) std::abort();
    sent.push_back({to, std::string(static_cast<const char*>(p), static_cast<size_t>(n))});
    return n;
  }
  std::vector<Sent> sent;
};

void Feed(FuzzRelayServer& server, const uint8_t* p, int32_t n, const PelkSockAddr& from) {
  CPelkPacket* pPacket = AllocPacket();
  uint8_t* d = pPacket->Resize(n);
  std::memcpy(d, p, static_cast<size_t>(n));
  relaywire::Seal(d);
  pPacket->m_Address = from;
  server.OnPacket(pPacket);
  pPacket->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::FakeClock clock(1000);
  platform::SetClock(&clock);
  FuzzRelayServer server;
  server.AddOwnAddress(kSelf);
  CRelayServer::Limits limits;
  limits.nMaxRegistrations = 6;
  limits.nMaxPairs = 3;
  server.SetLimits(limits);
  uint8_t join[relaywire::kJoinSize];
  relaywire::BuildJoin(join, relaywire::ServerKey(kSelf), 0x11112222, 0x1111, 0x2222, nullptr, nullptr, 0);
  Feed(server, join, relaywire::kJoinSize, Source(0));
  relaywire::BuildJoin(join, relaywire::ServerKey(kSelf), 0x11112222, 0x2222, 0x1111, nullptr, nullptr, 0);
  Feed(server, join, relaywire::kJoinSize, Source(1));
  server.sent.clear();
  size_t at = 0;
  while (at + 3 <= size) {
    int32_t n = 10 + data[at] * 5;
    const PelkSockAddr from = Source(data[at + 1]);
    clock.Advance(data[at + 2] * 20u);
    at += 3;
    if (n > static_cast<int32_t>(size - at)) n = static_cast<int32_t>(size - at);
    if (n < 10) break;
    const std::string in(reinterpret_cast<const char*>(data + at), static_cast<size_t>(n));
    Feed(server, data + at, n, from);
    at += static_cast<size_t>(n);
    if (server.sent.size() > 2) std::abort();
    for (const Sent& s : server.sent) {
      if (s.bytes.size() > static_cast<size_t>(n)) std::abort();
      if ((static_cast<uint8_t>(s.bytes[0]) & kPelkFlagRelayHeader) && n >= relaywire::kRelayPrefix &&
          (in[0] & kPelkFlagRelayHeader)) {
        // A forward: the datagram unchanged (check aside), to the partner named in the pair.
        if (s.bytes.substr(3) != in.substr(3)) std::abort();
        const CRelayServer::PairEntry* e = server.FindPair(relaywire::GetRelayId(data + at - n));
        if (e == nullptr) std::abort();
        const bool bToA = relaywire::SameEndpoint(s.to, e->addr[0]) && relaywire::SameEndpoint(from, e->addr[1]);
        const bool bToB = relaywire::SameEndpoint(s.to, e->addr[1]) && relaywire::SameEndpoint(from, e->addr[0]);
        if (!bToA && !bToB) std::abort();
      }
    }
    server.sent.clear();
    if (server.GetRegistrationCount() > limits.nMaxRegistrations || server.GetPairCount() > limits.nMaxPairs) std::abort();
    server.Maintain();
  }
  platform::SetClock(nullptr);
  return 0;
}
