// Peer endpoints over real UDP on 127.0.0.1 with ephemeral ports.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "EndpointTestKit.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/endpoint/PelkPeer.h"
#include "platform/HostWindow.h"

using namespace endpointtest;

namespace {

// The peers call these methods on their own threads while the test thread reads, so data and
// lastPeer are only touched under m.
class RecordingLinkSink : public CPelkLinkSink, public EventLog {
 public:
  int32_t OnAcceptRequest(const PelkSockAddr*, const uint8_t*, int32_t n) override {
    Note("accept", n);
    // 1 accepts the request; without it the handshakes in these tests would not complete.
    return 1;
  }
  void OnConnectResult(const PelkSockAddr* pPeer, int32_t code, const uint8_t*, int32_t) override {
    Note("connect", code);
    std::lock_guard<std::mutex> g(m);
    // A null peer is stored as a zeroed address, which a test can compare without a separate flag.
    lastPeer = pPeer ? *pPeer : PelkSockAddr{};
  }
  void OnReceive(const uint8_t* p, int32_t n) override {
    std::lock_guard<std::mutex> g(m);
    // Pieces are joined in the order they arrive and not logged as events, because how the stream
    // is split up is not part of what the tests check.
    data.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  void OnClose() override { Note("close", 0); }
  size_t DataSize() {
    std::lock_guard<std::mutex> g(m);
    return data.size();
  }

  std::string data;
  PelkSockAddr lastPeer;
};


TEST(PeerTest, BlockingConnectThenOneMegabyteArrivesIntact) {
  platform::ScopedLocalIp localIp;
  RecordingLinkSink sinkA, sinkB;  // outlive the peers, whose threads report to them
  CPelkPeer a, b;
  a.SetSink(&sinkA);
  b.SetSink(&sinkB);
  // Port 0 lets the system choose a free port; PortOf then finds it for the other side.
  ASSERT_NE(a.Open("127.0.0.1", 0), 0);
  ASSERT_NE(b.Open("127.0.0.1", 0), 0);
  // The last argument 1 makes Connect wait for the outcome, so A is connected on return. B reports
  // on its own thread and still has to be waited for.
  ASSERT_EQ(a.Connect("127.0.0.1", PortOf(b), 1), 1);
  EXPECT_TRUE(a.IsConnected());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkB.Count("connect") == 1; }));
  const auto accept = sinkB.Events("accept");
  ASSERT_EQ(accept.size(), 1u);
  const auto connected = sinkB.Events("connect")[0];
  EXPECT_EQ(connected.value, 0);
  EXPECT_EQ(connected.thread, b.GetDeliveryThreadId());
  EXPECT_NE(accept[0].thread, b.GetDeliveryThreadId());  // asked on the host worker
  EXPECT_NE(accept[0].thread, std::this_thread::get_id());

  // 1 << 20 is 1,048,576 bytes, more than a UDP datagram can carry, so the data must be split and
  // put back together in order.
  const std::string payload = Pattern(1 << 20, 7);
  ASSERT_EQ(a.Send(payload.data(), static_cast<int32_t>(payload.size())), 1);
  // Waiting for at least the full size lets a duplicated piece end the wait too; the comparison
  // below then fails on content.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkB.DataSize() >= payload.size(); }, 60000));
  std::lock_guard<std::mutex> g(sinkB.m);
  EXPECT_TRUE(sinkB.data == payload);
}

TEST(PeerTest, ConnectFailuresReportTheirCodes) {
  platform::ScopedLocalIp localIp;
  RecordingLinkSink sink;
  CPelkPeer a;
  a.SetSink(&sink);
  ASSERT_NE(a.Open("127.0.0.1", 0), 0);
  // Blocking: its own address and an unknown host fail at once.
  EXPECT_EQ(a.Connect("127.0.0.1", PortOf(a), 1), 0);
  EXPECT_EQ(a.Connect("no-such-host.invalid", 5, 1), 0);
  // A blocking Connect tells of its failure through the return value alone; the sink hears
  // nothing.
  EXPECT_EQ(sink.Count("connect"), 0u);

  // Non-blocking: the same failures reach the sink as codes 4 and 3.
  EXPECT_EQ(a.Connect("127.0.0.1", PortOf(a), 0), 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink.Count("connect") == 1; }));
  EXPECT_EQ(sink.Events("connect")[0].value, 4);
  // Here 1 only means that the attempt was started. The unknown host comes back later as code 3.
  EXPECT_EQ(a.Connect("no-such-host.invalid", 5, 0), 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink.Count("connect") == 2; }));
  EXPECT_EQ(sink.Events("connect")[1].value, 3);
  std::lock_guard<std::mutex> g(sink.m);
  // The name never resolved, so there is no address to report.
  EXPECT_EQ(sink.lastPeer.nAddr, 0u);
}

TEST(PeerTest, ConnectToASilentPortEndsAtTheConnectTimeout) {
  platform::ScopedLocalIp localIp;
  platform::ScopedFakeClock clock(50000);
  testsupport::StrangerSocket silent;
  ASSERT_TRUE(silent.Start(0));
  RecordingLinkSink sink;
  CPelkPeer a;
  a.SetSink(&sink);
  ASSERT_NE(a.Open("127.0.0.1", 0), 0);
  // The first value is the connect time-out in seconds: 6 gives the 6000 ms floor checked below.
  a.SetTimeouts(6, 10, 3.5f);
  const uint32_t start = clock->NowMs();
  // The blocking Connect needs a thread of its own, because this one has to move the fake clock
  // that ends it.
  auto result = std::async(std::launch::async, [&] { return a.Connect("127.0.0.1", silent.GetPort(), 1); });
  // Settled: the host worker, the delivery thread and the connecting thread all wait.
  ASSERT_TRUE(DriveUntil(
      *clock, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 8000, 10, 3));
  EXPECT_EQ(result.get(), 0);
  const uint32_t took = clock->NowMs() - start;
  EXPECT_GE(took, 6000u);
  EXPECT_LE(took, 6600u);
  // Requests every 250 ms while it waited.
  EXPECT_GE(silent.ReceivedCount(), 20u);
  // 6000 ms at one request per 250 ms makes 24; the bounds leave room for the clock's steps and
  // for late wake-ups.
  EXPECT_LE(silent.ReceivedCount(), 30u);
}

// Time stands still here, so a Close that had to wait out the attempt would never return.
TEST(PeerTest, CloseRightAfterANonBlockingConnectEndsTheAttempt) {
  platform::ScopedLocalIp localIp;
  platform::ScopedFakeClock clock(1000);
  testsupport::StrangerSocket silent;
  ASSERT_TRUE(silent.Start(0));
  RecordingLinkSink sink;
  CPelkPeer a;
  a.SetSink(&sink);
  ASSERT_NE(a.Open("127.0.0.1", 0), 0);
  // Repeated because Close can meet the attempt at a different stage each time.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(a.Connect("127.0.0.1", silent.GetPort(), 0), 1);
    auto closed = std::async(std::launch::async, [&] { a.Close(); });
    const bool ended = closed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The future from std::async waits for its task when destroyed, so leaving through the ASSERT
    // with Close still stuck would hang the whole run.
    if (!ended) clock->Advance(20000);  // release it before failing
    ASSERT_TRUE(ended) << "round " << round;
    closed.get();
    ASSERT_NE(a.Open("127.0.0.1", 0), 0);
  }
  EXPECT_EQ(sink.Count("connect"), 0u);  // an attempt the owner ended is not reported
}

TEST(PeerTest, FailedReopenLeavesNothingDanglingAndCloseIsIdempotent) {
  platform::ScopedLocalIp localIp;
  testsupport::StrangerSocket busy;
  ASSERT_TRUE(busy.Start(0));
  auto a = std::make_unique<CPelkPeer>();
  ASSERT_NE(a->Open("127.0.0.1", 0), 0);
  ASSERT_NE(a->Open("127.0.0.1", 0), 0);  // closes once and opens again
  a->Close();
  a->Close();
  EXPECT_EQ(a->Open("127.0.0.1", busy.GetPort()), 0);
  // The failed Open must not leave the core pointing at the socket it had before, or the Connect
  // below would send through a dead object.
  EXPECT_EQ(a->GetCore().GetCurrentSocket(), nullptr);
  a->SetTimeouts(6, 10, 3.5f);
  EXPECT_EQ(a->Connect("127.0.0.1", busy.GetPort(), 0), 1);  // runs on its thread; sends nowhere
  a->Close();
  a.reset();

  // Attach on an open peer closes first instead of hanging; the destructor closes by itself.
  auto b = std::make_unique<CPelkPeer>();
  ASSERT_NE(b->Open("127.0.0.1", 0), 0);
  platform::DatagramSocket extra;
  ASSERT_TRUE(extra.Open(platform::MakeSockAddr("127.0.0.1", 0)));
  // Detach gives up the handle, so that extra's destructor does not close the socket the peer is
  // about to use.
  const platform::SocketHandle h = extra.Detach();
  EXPECT_NE(b->Attach(h), 0);
  EXPECT_FALSE(b->IsClosed());
  b.reset();
}

TEST(PeerTest, StrangerCannotCloseOrRestartAConnectedTransfer) {
  platform::ScopedLocalIp localIp;
  platform::ScopedFakeClock clock(70000);
  RecordingLinkSink sinkA, sinkB;  // outlive the peers, whose threads report to them
  CPelkPeer a, b;
  a.SetSink(&sinkA);
  b.SetSink(&sinkB);
  ASSERT_NE(a.Open("127.0.0.1", 0), 0);
  ASSERT_NE(b.Open("127.0.0.1", 0), 0);
  // Non-blocking, because this thread has to drive the fake clock.
  ASSERT_EQ(a.Connect("127.0.0.1", PortOf(b), 0), 1);
  // Settled: both peers' host workers and delivery threads wait.
  ASSERT_TRUE(DriveUntil(*clock, [&] { return sinkA.Count("connect") == 1 && sinkB.Count("connect") == 1; }, 3000, 5,
                         4));
  ASSERT_TRUE(a.IsConnected());

  testsupport::StrangerSocket stranger;
  ASSERT_TRUE(stranger.Start(0));
  for (CPelkPeer* target : {&a, &b}) {
    stranger.Send(Loopback(PortOf(*target)), testsupport::MakeTransportDatagram(0, 0, 0x14, std::string(8, '\0')));
  }
  // The condition is never true, so this lets the full 3000 ms pass and gives a wrongly accepted
  // datagram time to take effect.
  DriveUntil(*clock, [] { return false; }, 3000, 10, 4);
  for (CPelkPeer* target : {&a, &b}) stranger.Send(Loopback(PortOf(*target)), HandshakeRequest());
  DriveUntil(*clock, [] { return false; }, 500, 10, 4);
  EXPECT_TRUE(a.IsConnected());
  EXPECT_TRUE(b.IsConnected());
  EXPECT_EQ(sinkA.Count("close"), 0u);
  EXPECT_EQ(sinkB.Count("close"), 0u);
  // Still the one question from the real handshake: the stranger's request was dropped before the
  // sink was asked.
  EXPECT_EQ(sinkB.Count("accept"), 1u);
  EXPECT_EQ(stranger.ReceivedCount(), 0u);  // nothing answers a stranger

  // The link still carries data afterwards.
  const std::string payload = Pattern(20000, 9);
  ASSERT_EQ(a.Send(payload.data(), static_cast<int32_t>(payload.size())), 1);
  ASSERT_TRUE(DriveUntil(*clock, [&] { return sinkB.DataSize() >= payload.size(); }, 5000, 5, 4));
  std::lock_guard<std::mutex> g(sinkB.m);
  EXPECT_TRUE(sinkB.data == payload);
}

// The thread that closes B owns a window; B's sink is blocked sending to it when Close begins.
TEST(PeerTest, CloseOnTheHostThreadServesTheSinksPendingSend) {
  platform::ScopedLocalIp localIp;
  std::atomic<int> served{0};
  HWND hwnd = platform::CreateHostWindow([&](HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM) {
    if (msg == platform::kWmUser + 2) ++served;
    return platform::LRESULT{0};
  });
  ASSERT_NE(hwnd, nullptr);
  class BlockingSink : public RecordingLinkSink {
   public:
    void OnReceive(const uint8_t*, int32_t) override {
      // Only the first delivery blocks; later ones return at once, so exactly one message is sent.
      if (entered.exchange(true)) return;
      // Returns only after the window's own thread has handled the message, and that is the thread
      // about to call Close.
      platform::SendHostMessage(window, platform::kWmUser + 2, 0, 0);
      returned = true;
    }
    HWND window = nullptr;
    std::atomic<bool> entered{false}, returned{false};
  } sinkB;
  sinkB.window = hwnd;
  RecordingLinkSink sinkA;
  CPelkPeer a, b;
  a.SetSink(&sinkA);
  b.SetSink(&sinkB);
  ASSERT_NE(a.Open("127.0.0.1", 0), 0);
  ASSERT_NE(b.Open("127.0.0.1", 0), 0);
  ASSERT_EQ(a.Connect("127.0.0.1", PortOf(b), 1), 1);
  a.Send("x", 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkB.entered.load(); }));
  // Close waits for the delivery thread while that thread waits for this one. A plain join would
  // deadlock; serving messages during the wait lets the send return and the thread end.
  b.Close();  // pumps this thread's window while it waits for B's delivery thread
  EXPECT_TRUE(sinkB.returned.load());
  EXPECT_EQ(served.load(), 1);
  a.Close();
  // Comes after both peers are closed, so no delivery thread can still be sending to the window.
  platform::DestroyHostWindow(hwnd);
}

TEST(PeerTest, NameUserDataAndAckModeBoundaries) {
  CPelkPeer p;
  p.SetName(std::string(1024, 'n').c_str());
  EXPECT_EQ(strlen(p.GetName()), 1023u);
  const std::string max(static_cast<size_t>(GetMaxPayload()), 'd');
  EXPECT_EQ(p.GetBuffer()->SetData(max.data(), GetMaxPayload()), 1);
  EXPECT_EQ(p.GetBuffer()->SetData(max.data(), GetMaxPayload() + 1), 0);
  EXPECT_EQ(p.GetBuffer()->GetLength(), GetMaxPayload());
  p.SetAckMode(0);
  // Mode 0 is not kept as given: the core reads back 1.
  EXPECT_EQ(p.GetCore().GetAckMode(), 1);
  CPelkChannelApi* api = p.GetChannelApi();
  EXPECT_EQ(api->GetChannelCount(), 4);
  // The channels are 0 to 3. Number 4 does not exist and counts as busy, so a caller that checks
  // first will not send on it.
  EXPECT_EQ(api->IsChannelBusy(4), 1);
  // The setter returns the channel number even for one that does not exist, so the result does not
  // show whether the limit was stored; reading it back gives 0 for channel 5 and 777 for channel
  // 2.
  EXPECT_EQ(api->SetChannelQueueLimit(5, 100), 5);
  EXPECT_EQ(api->GetChannelQueueLimit(5), 0);
  EXPECT_EQ(api->SetChannelQueueLimit(2, 777), 2);
  EXPECT_EQ(api->GetChannelQueueLimit(2), 777);
}

}  // namespace
