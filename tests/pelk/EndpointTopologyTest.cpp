// Two server endpoints through the AV-server relay, the SOCKS5 proxy or both, with loss injected at
// the fixture in the middle: 1 MB each way arrives in order and byte-exact, and the fixtures see
// exactly the wrapping the wire format asks for.
#include <gtest/gtest.h>

#include <memory>

#include "EndpointTestKit.h"
#include "pelk/endpoint/PelkServer.h"
#include "support/FakeAvRelay.h"
#include "support/FakeSocks5Relay.h"

using namespace endpointtest;

namespace {

enum class Route { ProxyToDirect, BothRelay, ProxyRelayToRelay };

struct Topology {
  const char* name;
  Route route;
};

class TopologyTest : public ::testing::TestWithParam<Topology> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.Start(0));
    ASSERT_TRUE(proxy.Start(0));
    for (CPelkServer* s : {&a, &b}) s->SetLinkTimeouts(3, 10, 3.5f);
  }
  void TearDown() override {
    a.Close();
    b.Close();
    relay.Stop();
    proxy.Stop();
  }

  platform::ScopedLocalIp localIp;
  testsupport::FakeAvRelay relay;
  testsupport::FakeSocks5Relay proxy;
  CPelkServer a, b;
  RecordingServerSink sinkA, sinkB;
};

TEST_P(TopologyTest, MegabyteEachWayUnderLossInOrderAndExact) {
  const Route route = GetParam().route;
  const bool aProxy = route == Route::ProxyToDirect || route == Route::ProxyRelayToRelay;
  const bool aRelay = route != Route::ProxyToDirect;
  const bool bRelay = aRelay;
  // The sessions set the routes before they bind.
  if (aRelay) a.SetAvServer(1, "127.0.0.1", relay.GetPort());
  if (bRelay) b.SetAvServer(1, "127.0.0.1", relay.GetPort());
  if (aProxy) a.SetProxyServer(1, "127.0.0.1", proxy.GetPort());
  ASSERT_EQ(a.Open("127.0.0.1", 0), 1);
  ASSERT_EQ(b.Open("127.0.0.1", 0), 1);
  a.SetSink(&sinkA);
  b.SetSink(&sinkB);
  proxy.SetClient(Loopback(PortOfEndpoint(a)));

  testsupport::FaultKnobs loss;
  loss.dropPercent = 5;
  loss.seed = 11;
  (route == Route::ProxyToDirect ? static_cast<testsupport::FakeUdpNode&>(proxy) : relay).SetFaults(loss);

  CPelkConnection* link = a.Connect("127.0.0.1", PortOfEndpoint(b), 0, nullptr, 0, nullptr, 1);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkA.Count("connect") == 1 && sinkB.Count("connect") == 1; },
                                     20000));
  ASSERT_EQ(sinkA.Events("connect")[0].value, 0);
  CPelkLink* accepted = sinkB.Events("connect")[0].link;
  // Behind the proxy, B sees A as the proxy's address (through the relay too: it forwards from there).
  PelkSockAddr seen;
  accepted->GetPeerAddress(&seen);
  EXPECT_EQ(seen.HostPort(), aProxy ? proxy.GetPort() : PortOfEndpoint(a));

  const std::string ab = Pattern(1 << 20, 21);
  const std::string ba = Pattern(1 << 20, 22);
  ASSERT_EQ(link->Send(ab.data(), static_cast<int32_t>(ab.size())), 1);
  ASSERT_EQ(accepted->Send(ba.data(), static_cast<int32_t>(ba.size())), 1);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return sinkB.DataSize(accepted) >= ab.size() && sinkA.DataSize(link) >= ba.size(); }, 120000));
  EXPECT_TRUE(sinkB.Data(accepted) == ab);
  EXPECT_TRUE(sinkA.Data(link) == ba);
  EXPECT_GT((route == Route::ProxyToDirect ? static_cast<testsupport::FakeUdpNode&>(proxy) : relay)
                .GetFaultCounts()
                .dropped,
            0);

  // The bytes on the wire.
  if (aProxy) {
    const auto fromClient = proxy.FromClient();
    ASSERT_FALSE(fromClient.empty());
    EXPECT_TRUE(proxy.Rejected().empty());
    // The header names the next hop: B itself, or the relay when both are on.
    const std::string header = testsupport::Socks5Header(Loopback(aRelay ? relay.GetPort() : PortOfEndpoint(b)));
    for (const auto& d : fromClient) ASSERT_EQ(d.bytes.substr(0, 10), header);
  }
  if (aRelay) {
    EXPECT_TRUE(relay.Rejected().empty());
    const auto got = relay.Received();
    ASSERT_FALSE(got.empty());
    // A's first handshake request: 36 bytes to B, wrapped exactly so.
    const std::string expect = "AVSNS\ncontent-length: 36\ntoaddr: 127.0.0.1\ntoport: " +
                               std::to_string(PortOfEndpoint(b)) + "\n\n";
    bool found = false;
    for (const auto& d : got) {
      if (d.bytes.compare(0, expect.size(), expect) == 0 && d.bytes.size() == expect.size() + 36) found = true;
      const size_t end = d.bytes.find("\n\n");
      ASSERT_NE(end, std::string::npos);
      ASSERT_EQ(d.bytes.substr(0, end).find('\r'), std::string::npos);  // LF only, no CR
    }
    EXPECT_TRUE(found);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, TopologyTest,
                         ::testing::Values(Topology{"ProxyToDirect", Route::ProxyToDirect},
                                           Topology{"BothRelay", Route::BothRelay},
                                           Topology{"ProxyRelayToRelay", Route::ProxyRelayToRelay}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
