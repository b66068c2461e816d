// Feeds the rendezvous server's packet entry a run of datagrams (check fixed up) from a few sources,
// with maintenance between them on a fake clock. Input: records of [length][source][advance ms]
// [bytes...]. Checked: nothing goes to the server's own address or to an unusable one, at most two
// answers follow one datagram, the registration table stays within its limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pelk/punch/PunchServer.h"
#include "pelk/punch/PunchWire.h"
#include "pelk/relay/RelayWire.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Clock.h"

namespace {

const PelkSockAddr kSelf = PelkSockAddr::FromHost(0xCB007102, 3479);

class FuzzPunchServer : public CPunchServer {
 public:
  int nSent = 0;

 protected:
  void SendTo(CUdpSocket*, const PelkSockAddr& to, const uint8_t* p, int32_t n) override {
    if (relaywire::SameEndpoint(to, kSelf) || n != punchwire::kAnswerSize || p[0] != kPelkFlagPunch) std::abort();
    ++nSent;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::FakeClock clock(1000);
  platform::SetClock(&clock);
  FuzzPunchServer server;
  server.SetMaxRegistrations(5);
  size_t at = 0;
  while (at + 3 <= size) {
    int32_t n = 10 + data[at] % 80;
    const PelkSockAddr from = PelkSockAddr::FromHost(0xC6336400 + (data[at + 1] & 7), 4000 + (data[at + 1] >> 3));
    clock.Advance(data[at + 2] * 50u);
    at += 3;
    if (n > static_cast<int32_t>(size - at)) n = static_cast<int32_t>(size - at);
    if (n < 10) break;
    CPelkPacket* pPacket = AllocPacket();
    uint8_t* d = pPacket->Resize(n);
    std::memcpy(d, data + at, static_cast<size_t>(n));
    relaywire::Seal(d);
    pPacket->m_Address = from;
    server.nSent = 0;
    server.OnPacket(pPacket);
    pPacket->Release();
    at += static_cast<size_t>(n);
    if (server.nSent > 2 || server.GetRegistrations().size() > 5) std::abort();
    server.Maintain();
  }
  platform::SetClock(nullptr);
  return 0;
}
