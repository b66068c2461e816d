// Server endpoints over real UDP on 127.0.0.1 with ephemeral ports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "EndpointTestKit.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/base/AddressHelper.h"
#include "pelk/endpoint/PelkPeer.h"
#include "pelk/endpoint/PelkServer.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Diagnostics.h"
#include "platform/HostWindow.h"
#include "support/FakeUdpNode.h"
#include "support/StrangerSocket.h"

using namespace endpointtest;

namespace {

// Records which thread runs the host's ticks, so the accept decision's thread can be checked.
class TestServer : public CPelkServer {
 public:
  void OnTick() override {
    if (!hostThreadKnown.exchange(true)) hostThread = std::this_thread::get_id();
    CPelkServer::OnTick();
  }
  std::atomic<bool> hostThreadKnown{false};
  std::thread::id hostThread;
};

class ServerPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TestServer* s : {&a, &b}) {
      s->SetLinkTimeouts(3, 10, 3.5f);
      ASSERT_EQ(s->Open("127.0.0.1", 0), 1);
    }
    a.SetSink(&sinkA);
    b.SetSink(&sinkB);
  }
  void TearDown() override {
    a.Close();
    b.Close();
  }
  // A connects to B; both sides report. Returns A's link and B's accepted link.
  std::pair<CPelkConnection*, CPelkLink*> ConnectAB() {
    CPelkConnection* link = a.Connect("127.0.0.1", PortOfEndpoint(b), 0, nullptr, 0, nullptr, 1);
    EXPECT_NE(link, nullptr);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return sinkA.Count("connect") == 1 && sinkB.Count("connect") == 1; }));
    auto accepted = sinkB.Events("connect");
    return {link, accepted.empty() ? nullptr : accepted[0].link};
  }

  platform::ScopedLocalIp localIp;
  TestServer a, b;
  RecordingServerSink sinkA, sinkB;
};

TEST_F(ServerPairTest, ConnectReportsOnceOnEachSideOnTheRightThreadsAndCarriesDataWhole) {
  auto [link, accepted] = ConnectAB();
  ASSERT_NE(accepted, nullptr);
  const auto acceptEvents = sinkB.Events("accept");
  ASSERT_EQ(acceptEvents.size(), 1u);
  // The handshake can end before B's first tick names its host thread.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return b.hostThreadKnown.load(); }));
  EXPECT_EQ(acceptEvents[0].thread, b.hostThread);  // the accept decision runs on B's host worker
  EXPECT_EQ(acceptEvents[0].link, accepted);
  const auto connectB = sinkB.Events("connect")[0];
  EXPECT_EQ(connectB.value, 0);
  EXPECT_EQ(connectB.thread, b.GetWorkerThreadId());
  const auto connectA = sinkA.Events("connect")[0];
  EXPECT_EQ(connectA.link, link);
  EXPECT_EQ(connectA.value, 0);
  EXPECT_EQ(connectA.thread, a.GetWorkerThreadId());
  EXPECT_EQ(a.GetConnectedCount(), 1);
  EXPECT_EQ(b.GetConnectedCount(), 1);
  EXPECT_EQ(sinkA.Count("accept"), 0u);

  const std::string payload = Pattern(200 * 1024, 1);
  ASSERT_EQ(link->Send(payload.data(), static_cast<int32_t>(payload.size())), 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkB.DataSize(accepted) >= payload.size(); }, 30000));
  EXPECT_TRUE(sinkB.Data(accepted) == payload);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard<std::mutex> g(sinkA.m);
    return sinkA.sent[link] == static_cast<int64_t>(payload.size());
  }));

  // The peer closing: one OnClose, the count back down, the link unlisted.
  link->Close();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkB.Count("close") == 1; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return b.GetConnections().GetCount() == 0; }));
  EXPECT_EQ(b.GetConnectedCount(), 0);
  EXPECT_EQ(a.GetConnections().GetCount(), 0);
  // Back in the pool once the worker let go of it, its queue empty.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return b.GetConnections().GetPool().GetFreeCount() == 1; }));
  EXPECT_EQ(static_cast<CPelkConnection*>(accepted)->GetQueue().GetCount(1), 0);
  EXPECT_EQ(static_cast<CPelkConnection*>(accepted)->GetQueue().GetCount(0), 0);
}

// The handshake takes one round trip on its own: with the clock standing still, no maintenance pass
// or re-send can help it along.
TEST(ServerConnectTest, AConnectCompletesWithoutWaitingForTheMaintenancePass) {
  platform::ScopedLocalIp localIp;
  platform::ScopedFakeClock clock(10000);
  CPelkServer a, b;
  RecordingServerSink sinkA, sinkB;
  for (CPelkServer* s : {&a, &b}) ASSERT_EQ(s->Open("127.0.0.1", 0), 1);
  a.SetSink(&sinkA);
  b.SetSink(&sinkB);
  CPelkConnection* link = a.Connect("127.0.0.1", PortOfEndpoint(b), 0, nullptr, 0, nullptr, 1);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return sinkA.Count("connect") == 1 && sinkB.Count("connect") == 1; },
                                     5000));
  EXPECT_EQ(link->IsConnected(), 1);
  a.Close();
  b.Close();
}

TEST_F(ServerPairTest, ChannelDataGoesToTheChannelReportOnly) {
  auto [link, accepted] = ConnectAB();
  ASSERT_NE(accepted, nullptr);
  const std::string two = Pattern(3000, 2);
  ASSERT_EQ(link->GetChannelApi()->Send(2, two.data(), static_cast<int32_t>(two.size())), 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkB.ChannelData(accepted, 2).size() == two.size(); }));
  EXPECT_TRUE(sinkB.ChannelData(accepted, 2) == two);

  // With per-channel delivery on the receiving link, channel 0 takes the channel report too.
  accepted->GetConfig()->bChannelDelivery = 1;
  const std::string zero = Pattern(1500, 3);
  ASSERT_EQ(link->Send(zero.data(), static_cast<int32_t>(zero.size())), 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkB.ChannelData(accepted, 0).size() == zero.size(); }));
  EXPECT_TRUE(sinkB.ChannelData(accepted, 0) == zero);
  EXPECT_EQ(sinkB.DataSize(accepted), 0u);
}

TEST_F(ServerPairTest, ClearedSinkReportsNothingAndKeepsNothingForLater) {
  auto [link, accepted] = ConnectAB();
  ASSERT_NE(accepted, nullptr);
  b.SetSink(nullptr);
  const std::string payload = Pattern(5000, 4);
  link->Send(payload.data(), static_cast<int32_t>(payload.size()));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard<std::mutex> g(sinkA.m);
    return sinkA.sent[link] == static_cast<int64_t>(payload.size());
  }));
  // Acknowledged is not yet delivered: wait for B's worker to finish a pass after the queue emptied.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return static_cast<CPelkConnection*>(accepted)->GetQueue().GetCount(1) == 0; }));
  const uint32_t nPasses = b.GetDeliveryPasses();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return b.GetDeliveryPasses() >= nPasses + 2; }));
  b.SetSink(&sinkB);
  const std::string later = Pattern(100, 5);
  link->Send(later.data(), static_cast<int32_t>(later.size()));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkB.DataSize(accepted) >= later.size(); }));
  EXPECT_TRUE(sinkB.Data(accepted) == later);
}

TEST_F(ServerPairTest, ConnectToItselfFailsWithCode4AndRemovesTheLink) {
  CPelkConnection* self = a.Connect("127.0.0.1", PortOfEndpoint(a), 0, nullptr, 0, nullptr, 1);
  ASSERT_NE(self, nullptr);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkA.Count("connect") == 1; }));
  EXPECT_EQ(sinkA.Events("connect")[0].value, 4);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return a.GetConnections().GetCount() == 0; }));
  EXPECT_EQ(sinkA.Count("close"), 0u);
  EXPECT_EQ(a.GetConnectedCount(), 0);
  EXPECT_EQ(a.Connect("no-such-host.invalid", 1, 0, nullptr, 0, nullptr, 1), nullptr);
  EXPECT_EQ(a.GetConnections().GetCount(), 0);
}

// A single-link peer offers a file to a server link: the offer is answered with a refusal.
TEST_F(ServerPairTest, FileOfferOnAServerLinkIsRefused) {
  class FileRecorder : public CPelkFileSink {
   public:
    void OnFileControl(const uint8_t* p, int32_t n) override {
      if (n >= 4) type = p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24;
    }
    std::atomic<int> type{0};
  } recorder;
  CPelkPeer peer;
  peer.GetCore().SetFileSink(&recorder);
  ASSERT_NE(peer.Open("127.0.0.1", 0), 0);
  ASSERT_EQ(peer.Connect("127.0.0.1", PortOfEndpoint(b), 1), 1);
  // Message 50 (file information, 136 bytes) as a file-control packet.
  std::string offer(8 + 136, '\0');
  offer[0] = 50;
  offer[4] = static_cast<char>(136);
  std::memcpy(&offer[16], "x.bin", 5);
  ASSERT_EQ(peer.GetCore().Send(0, offer.data(), static_cast<int32_t>(offer.size()), kPelkTypeFileControl), 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return recorder.type.load() != 0; }));
  EXPECT_EQ(recorder.type.load(), 54);
  EXPECT_EQ(sinkB.Count("ask"), 0u);
  peer.Close();
}

// A: connect to a port nobody answers, then to the same address once B listens there.
TEST(ServerRetryTest, SecondConnectToOneAddressCompletesAsTheOutgoingLink) {
  platform::ScopedLocalIp localIp;
  platform::ScopedFakeClock clock(100000);
  testsupport::StrangerSocket silent;
  ASSERT_TRUE(silent.Start(0));
  const uint16_t port = silent.GetPort();

  RecordingServerSink sinkA, sinkB;
  auto a = std::make_unique<CPelkServer>();
  a->SetLinkTimeouts(3, 10, 3.5f);
  ASSERT_EQ(a->Open("127.0.0.1", 0), 1);
  a->SetSink(&sinkA);

  const uint32_t start = clock->NowMs();
  CPelkConnection* first = a->Connect("127.0.0.1", port, 0, nullptr, 0, nullptr, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(DriveUntil(*clock, [&] { return sinkA.Count("connect") == 1; }, 8000, 10, 2));
  const uint32_t failedAt = clock->NowMs() - start;
  EXPECT_EQ(sinkA.Events("connect")[0].value, 3);
  EXPECT_GE(failedAt, 6000u);  // the connect time-out's floor
  EXPECT_LE(failedAt, 6600u);
  EXPECT_GT(silent.ReceivedCount(), 5u);  // requests did go out
  ASSERT_TRUE(DriveUntil(*clock, [&] { return a->GetConnections().GetCount() == 0; }, 1000, 10, 2));

  silent.Stop();
  CPelkServer b;
  b.SetLinkTimeouts(3, 10, 3.5f);
  ASSERT_EQ(b.Open("127.0.0.1", port), 1) << "port taken meanwhile";
  b.SetSink(&sinkB);

  CPelkConnection* second = a->Connect("127.0.0.1", port, 0, nullptr, 0, nullptr, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetPeerKey() & 0xFFFF, 0);  // id 0 again: replies are keyed with 0
  ASSERT_TRUE(DriveUntil(*clock, [&] { return sinkA.Count("connect") == 2 && sinkB.Count("connect") == 1; }, 6000,
                         10, 4));
  const auto results = sinkA.Events("connect");
  EXPECT_EQ(results[1].link, second);
  EXPECT_EQ(results[1].value, 0);
  EXPECT_EQ(a->GetConnections().GetCount(), 1);  // no phantom link beside it
  EXPECT_EQ(sinkA.Count("accept"), 0u);

  // Five seconds of keep-alive: both ends stay up with one link each.
  DriveUntil(*clock, [] { return false; }, 5000, 10, 4);
  EXPECT_EQ(sinkA.Count("close"), 0u);
  EXPECT_EQ(sinkB.Count("close"), 0u);
  EXPECT_EQ(sinkB.Count("connect"), 1u);
  EXPECT_EQ(b.GetConnectedCount(), 1);
  EXPECT_EQ(b.GetConnections().GetCount(), 1);
  EXPECT_TRUE(second->IsConnected());
  a->Close();
  b.Close();
}

class StrangerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.Open("127.0.0.1", 0), 1);
    server.SetSink(&sink);
    ASSERT_TRUE(stranger.Start(0));
    to = Loopback(PortOfEndpoint(server));
  }
  // A ping is echoed in order, so its echo means everything sent before it was handled.
  void Sync() {
    const size_t before = stranger.ReceivedCount();
    const uint16_t mark = static_cast<uint16_t>(++m_nSync);
    stranger.Send(to, testsupport::MakeTransportDatagram(0, 0, 0x34, "", mark));
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      const auto got = stranger.Received();
      for (size_t i = before; i < got.size(); ++i) {
        const std::string& d = got[i].bytes;
        if (d.size() == 10 && uint8_t(d[9]) == 0x34 && d[5] == 1 && (uint8_t(d[3]) | uint8_t(d[4]) << 8) == mark)
          return true;
      }
      return false;
    }));
  }
  int m_nSync = 0;

  platform::ScopedLocalIp localIp;
  CPelkServer server;
  RecordingServerSink sink;
  testsupport::StrangerSocket stranger;
  platform::SockAddrIn to{};
};

TEST_F(StrangerTest, OnlyAHandshakeRequestMakesALink) {
  // A relay-flagged datagram too short for its relay header, and plain datagrams of other types.
  stranger.Send(to, testsupport::MakeTransportDatagram(0x08, 0, 0x1C, std::string(2, 'x')));
  stranger.Send(to, testsupport::MakeTransportDatagram(0, 0, 0x00));
  stranger.Send(to, testsupport::MakeTransportDatagram(0, 7, 0x1C, "data"));
  stranger.Send(to, testsupport::MakeTransportDatagram(0, 0, 0x14));
  Sync();
  EXPECT_EQ(server.GetConnections().GetCount(), 0);
  const auto echo = stranger.Received().back().bytes;
  ASSERT_EQ(echo.size(), 10u);
  EXPECT_EQ(echo[5], 1);  // seq 1: the ping's answer
  EXPECT_EQ(testsupport::TransportCheck(echo), static_cast<uint16_t>(uint8_t(echo[1]) | uint8_t(echo[2]) << 8));

  stranger.ClearReceived();
  stranger.Send(to, HandshakeRequest());
  Sync();
  EXPECT_EQ(server.GetConnections().GetCount(), 1);
  EXPECT_EQ(sink.Count("accept"), 1u);
  ASSERT_GE(stranger.ReceivedCount(), 2u);
  EXPECT_EQ(stranger.Received()[0].bytes[5], 2);  // step 2 answered
}

TEST_F(StrangerTest, FlaggedDatagramsGoToTheRelayAndPunchClients) {
  stranger.Send(to, testsupport::MakeTransportDatagram(0x01, 1, 0x00, std::string(30, 'p')));
  stranger.Send(to, testsupport::MakeTransportDatagram(0x02, 1, 0x00, std::string(8, 'r')));
  stranger.Send(to, testsupport::MakeTransportDatagram(0x04, 1, 0x0C, std::string(26, 's')));
  Sync();
  EXPECT_EQ(server.GetPunchClient()->GetReceivedCount(), 1);
  EXPECT_EQ(server.GetRelayClient()->GetReceivedCount(), 2);
  EXPECT_EQ(server.GetConnections().GetCount(), 0);
}

TEST_F(StrangerTest, LinksWaitingForTheirHandshakeAreCapped) {
  for (uint32_t id = 1; id <= CPelkServer::kMaxUnconnectedLinks + 40; ++id) {
    stranger.Send(to, HandshakeRequest(true, id));
    if (id % 64 == 0) Sync();  // keep the socket's receive buffer from overflowing
  }
  Sync();
  EXPECT_EQ(server.GetConnections().GetCount(), CPelkServer::kMaxUnconnectedLinks);
}

TEST(ServerTimeoutsTest, NewAndReusedLinksTakeTheCurrentTimeoutsAndNothingOld) {
  CPelkServer server;
  server.SetLinkTimeouts(3, 10, 3.5f);
  CPelkConnection* link = server.FindOrCreate(1234);
  CPelkSocket& core = link->GetCore();
  EXPECT_EQ(core.GetConnectTimeout(), 6000u);
  EXPECT_EQ(core.GetIdleTimeout(), 10000u);
  EXPECT_EQ(core.GetKeepAliveTimeout(), 3500u);

  // A user changes what it may on the link, then it goes back to the pool.
  link->SetTag(7);
  link->SetName("old");
  link->SetAckMode(1);
  link->SetQueueLimit(500);
  link->GetBuffer()->SetData("hello", 5);
  link->GetConfig()->bChannelDelivery = 1;
  PelkSockAddr addr;
  GetAddressHelper()->MakeAddr("127.0.0.1", 9, &addr);
  link->SetConnectAddress(addr);
  link->OnTick();
  CPelkPacket* stale = AllocPacket();
  stale->ResizePayload(4);
  link->GetQueue().PushReceived(stale);
  stale->Release();
  server.SetLinkTimeouts(20, 30, 1.0f);
  server.RemoveConnection(link);
  ASSERT_EQ(server.GetConnections().GetPool().GetFreeCount(), 1);

  CPelkConnection* reused = server.FindOrCreate(5678);
  ASSERT_EQ(reused, link);
  EXPECT_EQ(core.GetConnectTimeout(), 20000u);
  EXPECT_EQ(core.GetIdleTimeout(), 30000u);
  EXPECT_EQ(core.GetKeepAliveTimeout(), 3500u);  // a reused link always gets 3.5 s
  PelkSockAddr peer;
  reused->GetPeerAddress(&peer);
  EXPECT_EQ(peer.nAddr, 0u);
  EXPECT_EQ(reused->GetConnectAddress().nPort, 0u);
  EXPECT_EQ(reused->GetUnconnectedTicks(), 0);
  EXPECT_EQ(reused->GetTag(), 0);
  EXPECT_STREQ(reused->GetName(), "");
  EXPECT_EQ(core.GetAckMode(), 2);
  EXPECT_EQ(reused->GetQueueLimit(), 102400);
  EXPECT_EQ(reused->GetBuffer()->GetLength(), 0);
  EXPECT_EQ(reused->GetConfig()->bChannelDelivery, 0);
  EXPECT_EQ(reused->GetQueue().GetCount(1), 0);
  EXPECT_EQ(core.GetCurrentSocket(), nullptr);
  EXPECT_EQ(reused->GetPeerKey(), 5678);
}

TEST(ServerTimeoutsTest, ReleaseOfALinkWithoutReferencesOnlyReports) {
  CPelkServer server;
  CPelkConnection* link = server.FindOrCreate(99);
  server.RemoveConnection(link);
  ASSERT_EQ(link->GetRefCount(), 0);
  ASSERT_EQ(server.GetConnections().GetPool().GetFreeCount(), 1);
  std::vector<std::string> reports;
  platform::SetAssertHandler([&](const std::string&, const std::string& text) { reports.push_back(text); });
  EXPECT_EQ(link->Release(), 0);
  platform::SetAssertHandler({});
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(link->GetRefCount(), 0);
  EXPECT_EQ(server.GetConnections().GetPool().GetFreeCount(), 1);  // not handed back twice
  EXPECT_EQ(server.FindOrCreate(100), link);
  EXPECT_EQ(server.GetConnections().GetPool().GetFreeCount(), 0);
  EXPECT_NE(server.FindOrCreate(101), link);
}

TEST(ServerTimeoutsTest, PurgeRunsOnTickZeroThenEvery1200AndAnIdleOfZeroDoesNotDivideByZero) {
  CPelkServer server;
  EXPECT_EQ(server.GetPurgePeriod(), 1200u);
  server.FindOrCreate(1);
  // Purge passes at ticks 0, 1200 and 2400; the link has 2401 unconnected ticks at the third.
  for (int i = 0; i < 2400; ++i) server.OnTick();
  EXPECT_EQ(server.GetConnections().GetCount(), 1);
  server.OnTick();
  EXPECT_EQ(server.GetConnections().GetCount(), 0);

  server.SetLinkTimeouts(3, 0, 3.5f);
  EXPECT_EQ(server.GetPurgePeriod(), 1u);
  for (int i = 0; i < 10; ++i) server.OnTick();
}

TEST(ServerLifecycleTest, CloseTwiceReopenAndSetters) {
  platform::ScopedLocalIp localIp;
  CPelkServer server;
  server.Close();  // closed from the start
  ASSERT_EQ(server.Open("127.0.0.1", 0), 1);
  const uint16_t first = PortOfEndpoint(server);
  server.Close();
  server.Close();
  EXPECT_EQ(server.IsClosed(), 1);
  ASSERT_EQ(server.Open("127.0.0.1", 0), 1);
  EXPECT_NE(PortOfEndpoint(server), 0);

  // A port in use cannot be opened twice.
  CPelkServer other;
  EXPECT_EQ(other.Open("127.0.0.1", PortOfEndpoint(server)), 0);
  EXPECT_EQ(other.IsClosed(), 1);
  (void)first;

  server.SetAvServer(1, "avs.example", 5000);
  EXPECT_EQ(server.GetHost().GetRouting().relayAddr.nAddr, 0xFFFFFFFFu);
  server.SetAvServer(1, "127.0.0.1", 5000);
  const CUdpRouting r = server.GetHost().GetRouting();
  EXPECT_EQ(r.bRelay, 1);
  EXPECT_EQ(r.relayAddr.nFamily, 2);
  EXPECT_EQ(r.relayAddr.HostPort(), 5000);
  EXPECT_EQ(r.relayAddr.HostAddr(), 0x7F000001u);
  server.SetProxyServer(0, "127.0.0.1", 1080);
  EXPECT_EQ(server.GetHost().GetRouting().proxyAddr.HostPort(), 1080);
}

// Close while the worker keeps sending handshake requests for a registered link: the worker is
// joined before the host deletes the sockets (the sanitizer builds watch the sends).
TEST(ServerLifecycleTest, CloseDuringAConnectAttemptIsClean) {
  platform::ScopedLocalIp localIp;
  testsupport::StrangerSocket silent;
  ASSERT_TRUE(silent.Start(0));
  CPelkServer server;
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(server.Open("127.0.0.1", 0), 1);
    ASSERT_NE(server.Connect("127.0.0.1", silent.GetPort(), 0, "hi", 2, nullptr, 1), nullptr);
    const size_t before = silent.ReceivedCount();
    ASSERT_TRUE(silent.WaitForReceived(before + 1));  // the worker is polling
    server.Close();
    EXPECT_EQ(server.GetConnections().GetCount(), 0);
    EXPECT_EQ(server.GetObjects().GetCount(), 0);
  }
}

// The thread that closes B owns a window; B's sink is blocked sending to it when Close begins.
TEST(ServerCloseTest, CloseOnTheHostThreadServesTheSinksPendingSend) {
  platform::ScopedLocalIp localIp;
  std::atomic<int> served{0};
  HWND hwnd = platform::CreateHostWindow([&](HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM) {
    if (msg == platform::kWmUser + 1) ++served;
    return platform::LRESULT{0};
  });
  ASSERT_NE(hwnd, nullptr);
  CPelkServer a;
  auto b = std::make_unique<CPelkServer>();
  RecordingServerSink sinkA, sinkB;
  std::atomic<bool> inSend{false};
  std::atomic<bool> sendReturned{false};
  sinkB.onReceive = [&](CPelkLink*) {
    if (inSend.exchange(true)) return;
    platform::SendHostMessage(hwnd, platform::kWmUser + 1, 0, 0);
    sendReturned = true;
  };
  ASSERT_EQ(a.Open("127.0.0.1", 0), 1);
  ASSERT_EQ(b->Open("127.0.0.1", 0), 1);
  a.SetSink(&sinkA);
  b->SetSink(&sinkB);
  CPelkConnection* link = a.Connect("127.0.0.1", PortOfEndpoint(*b), 0, nullptr, 0, nullptr, 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkA.Count("connect") == 1; }));
  link->Send("x", 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return inSend.load(); }));
  b->Close();  // pumps this thread's window while it waits for B's worker
  EXPECT_TRUE(sendReturned.load());
  EXPECT_EQ(served.load(), 1);
  b.reset();
  a.Close();
  platform::DestroyHostWindow(hwnd);
}

}  // namespace
