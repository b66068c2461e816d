// The UDP host's worker (each datagram followed by a tick check and a pump, then a wait for work or
// the next tick) on an injected clock, its socket lifetime across Open and Stop, its send routing,
// and the dual packet queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pelk/base/PelkSettings.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/SmartBuff.h"
#include "pelk/net/UdpHost.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/Socket.h"
#include "support/StrangerSocket.h"

namespace {

PelkSockAddr ToPelk(const platform::SockAddrIn& s) {
  PelkSockAddr a;
  std::memcpy(static_cast<void*>(&a), &s, sizeof a);
  return a;
}

platform::SockAddrIn ToPlatform(const PelkSockAddr& a) {
  platform::SockAddrIn s;
  std::memcpy(static_cast<void*>(&s), &a, sizeof s);
  return s;
}

std::string Datagram(uint32_t seq) { return testsupport::MakeTransportDatagram(0, seq, 0x1C); }

uint32_t SeqOf(CPelkPacket* p) { return static_cast<uint32_t>(p->GetSeq()); }

CPelkPacket* MakePacket(uint32_t seq) {
  CPelkPacket* p = AllocPacket();
  const std::string d = Datagram(seq);
  EXPECT_EQ(p->Assign(d.data(), static_cast<int32_t>(d.size())), 1);
  return p;
}

// The owner: records every call of the worker in order.
class RecordingOwner : public CPelkPacketSink, public CPelkTickSink {
 public:
  struct Event {
    char kind;      // 'P' packet, 'U' pump, 'T' tick, 'I' idle
    uint32_t value;  // packet: its seq; tick: the clock
    CUdpSocket* pSocket;
  };

  void OnPacket(CPelkPacket* p) override { Add({'P', SeqOf(p), p->m_pSocket}); }
  int32_t Pump() override {
    Add({'U', 0, nullptr});
    if (m_pStepClock) {
      m_pStepClock->Advance(1);
      return 1;  // busy: the worker goes straight round again
    }
    return 0;
  }
  void OnIdle() override { Add({'I', 0, nullptr}); }
  void OnTick() override { Add({'T', platform::NowMs(), nullptr}); }

  void StepClockOnPump(platform::FakeClock* pClock) { m_pStepClock = pClock; }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.clear();
  }
  size_t Count(char kind) {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<size_t>(std::count_if(m_events.begin(), m_events.end(), [&](const Event& e) { return e.kind == kind; }));
  }
  // Waits (real time, as a hang guard only) until n calls of the kind were recorded.
  bool WaitFor(char kind, size_t n) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<size_t>(std::count_if(m_events.begin(), m_events.end(),
                                               [&](const Event& e) { return e.kind == kind; })) >= n;
    });
  }

 private:
  void Add(const Event& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
    m_changed.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
  platform::FakeClock* m_pStepClock = nullptr;
};

// The clock is frozen unless a test moves it, so the worker's idle wait ends only by a wake.
class UdpHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.SetPacketSink(&owner);
    host.SetTickSink(&owner);
  }
  void WaitUntilWorkerIdles() {
    ASSERT_TRUE(testsupport::WaitUntil([] { return platform::TimedWaiterCount() >= 1; }));
  }

  platform::ScopedFakeClock clock{0xFFFFFF00u};  // close to the 32-bit wrap
  platform::ScopedLocalIp pin{"127.0.0.1"};
  RecordingOwner owner;
  CUdpHost host;  // built on the fake clock, gone before it
};

}  // namespace

TEST_F(UdpHostTest, TwoQueuedDatagramsAlternateWithPumpsInArrivalOrder) {
  host.SetReceiveMode(0);  // hold both in the list until they are queued together
  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  CPelkPacket* p1 = MakePacket(1);
  CPelkPacket* p2 = MakePacket(2);
  host.Enqueue(p1);
  host.Enqueue(p2);
  p1->Release();
  p2->Release();
  ASSERT_EQ(host.GetPendingCount(), 2);
  host.SetReceiveMode(1);
  host.Wake(1, 0);
  ASSERT_TRUE(owner.WaitFor('P', 2));
  host.Stop();

  const auto events = owner.Events();
  auto first = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == 'P'; });
  ASSERT_GE(events.end() - first, 4);
  EXPECT_EQ(first[0].kind, 'P');
  EXPECT_EQ(first[0].value, 1u);
  EXPECT_EQ(first[1].kind, 'U');
  EXPECT_EQ(first[2].kind, 'P');
  EXPECT_EQ(first[2].value, 2u);
  EXPECT_EQ(first[3].kind, 'U');
}

// With the clock stepping 1 ms per pass (across the 32-bit wrap), the owner is ticked exactly when
// more than nTickMs have passed: every 26 ms, never twice for one millisecond.
TEST_F(UdpHostTest, TicksComeOncePer26MsOnASteppedClock) {
  ASSERT_EQ(GetPelkSettings().nTickMs, 25);
  const uint32_t start = platform::NowMs();
  owner.StepClockOnPump(&*clock);
  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  ASSERT_TRUE(owner.WaitFor('T', 20));
  host.Stop();

  std::vector<uint32_t> ticks;
  for (const auto& e : owner.Events())
    if (e.kind == 'T') ticks.push_back(e.value);
  ASSERT_GE(ticks.size(), 20u);
  EXPECT_EQ(ticks[0] - start, 26u);
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], 26u) << "tick " << i;
  EXPECT_LT(ticks.back(), start) << "the run should cross the wrap";
}

// Also when the datagram comes between the worker's pump and its wait: a lost wake would leave it
// waiting for time that never passes.
TEST_F(UdpHostTest, EnqueueWakesAnIdleWorkerWithoutTimePassing) {
  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  ASSERT_TRUE(owner.WaitFor('U', 1));
  WaitUntilWorkerIdles();
  const uint32_t frozen = platform::NowMs();
  CPelkPacket* p = MakePacket(5);
  host.Enqueue(p);
  p->Release();
  ASSERT_TRUE(owner.WaitFor('P', 1));
  EXPECT_EQ(platform::NowMs(), frozen);
}

// A failed Open still runs the worker on its idle cadence; a later Open binds, and each Open closes
// what the one before had opened.
TEST_F(UdpHostTest, OpenOnABusyPortRunsTheWorkerAndLaterOpensReplaceTheSocket) {
  platform::DatagramSocket holder;
  ASSERT_TRUE(holder.Open(platform::MakeSockAddr("127.0.0.1", 0)));
  platform::SockAddrIn busy;
  ASSERT_TRUE(holder.GetLocalAddress(&busy));
  const int fds = testsupport::CountOpenDescriptors();

  EXPECT_EQ(host.Open("127.0.0.1", platform::GetHostPort(busy)), 0);
  EXPECT_EQ(host.GetCurrentSocket(), nullptr);
  EXPECT_FALSE(host.IsStopped());
  EXPECT_EQ(testsupport::CountOpenDescriptors(), fds);
  EXPECT_EQ(host.Send(nullptr, ToPelk(busy), "x", 1), 0);
  // Idle, it pumps again each time a tick is due; there is no shorter idle wait.
  ASSERT_TRUE(owner.WaitFor('U', 1));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    clock->Advance(static_cast<uint32_t>(GetPelkSettings().nTickMs) + 1);
    return owner.Count('U') >= 4;
  }));

  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  const int withOne = testsupport::CountOpenDescriptors();
  const PelkSockAddr first = host.GetLocalAddress();
  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  EXPECT_EQ(testsupport::CountOpenDescriptors(), withOne) << "the first socket was left open";
  EXPECT_NE(host.GetLocalAddress().nPort, first.nPort);
  host.Stop();
  EXPECT_EQ(testsupport::CountOpenDescriptors(), fds);
  EXPECT_EQ(host.GetCurrentSocket(), nullptr);
  EXPECT_EQ(host.GetLocalAddress().nPort, 0);
}

// A datagram still listed when the host stops names a socket that Stop deletes; it must never reach
// the owner after the host is opened again.
TEST_F(UdpHostTest, StalePacketNeverSurvivesStopAndOpen) {
  testsupport::StrangerSocket stranger;
  ASSERT_TRUE(stranger.Start());
  host.SetReceiveMode(0);  // the worker leaves received datagrams listed
  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  stranger.Send(ToPlatform(host.GetLocalAddress()), Datagram(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return host.GetPendingCount() == 1; }));
  host.Stop();
  EXPECT_EQ(host.GetPendingCount(), 0);

  host.SetReceiveMode(1);
  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  stranger.Send(ToPlatform(host.GetLocalAddress()), Datagram(2));
  ASSERT_TRUE(owner.WaitFor('P', 1));
  host.Stop();
  for (const auto& e : owner.Events()) {
    if (e.kind != 'P') continue;
    EXPECT_EQ(e.value, 2u) << "a stale packet was delivered";
  }
  EXPECT_EQ(owner.Count('P'), 1u);
}

// Through the link's socket the result is that socket's; through the current socket it is 0 (the
// datagram still goes out); without a socket 0.
TEST_F(UdpHostTest, SendGoesThroughTheLinkSocketElseTheCurrentOne) {
  testsupport::StrangerSocket peer;
  ASSERT_TRUE(peer.Start());
  const PelkSockAddr to = ToPelk(peer.GetAddress());
  EXPECT_EQ(host.Send(nullptr, to, "0123456789", 10), 0);
  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  CUdpSocket own(nullptr);
  ASSERT_EQ(own.Bind("127.0.0.1", 0), 1);
  EXPECT_EQ(host.Send(&own, to, "0123456789", 10), 10);
  EXPECT_EQ(host.Send(nullptr, to, "abcdefghij", 10), 0);
  ASSERT_TRUE(peer.WaitForReceived(2));
  const auto got = peer.Received();
  EXPECT_EQ(got[0].bytes, "0123456789");
  EXPECT_EQ(platform::GetHostPort(got[0].from), own.GetLocalAddress().HostPort());
  EXPECT_EQ(got[1].bytes, "abcdefghij");
  EXPECT_EQ(platform::GetHostPort(got[1].from), host.GetLocalAddress().HostPort());
}

TEST_F(UdpHostTest, TakeSocketHandsTheHandleOverOnlyWithCloseOnStopOff) {
  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  EXPECT_EQ(host.TakeSocket(), 0);
  EXPECT_TRUE(host.IsStopped());

  host.SetCloseOnStop(0);
  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  const PelkSockAddr addr = host.GetLocalAddress();
  const platform::SocketHandle h = host.TakeSocket();
  EXPECT_TRUE(host.IsStopped());
  ASSERT_NE(h, 0);
  ASSERT_NE(h, platform::kInvalidSocket);
  platform::DatagramSocket taken;
  ASSERT_TRUE(taken.Adopt(h));
  platform::DatagramSocket peer;
  ASSERT_TRUE(peer.Open(platform::MakeSockAddr("127.0.0.1", 0)));
  ASSERT_EQ(peer.SendTo("abc", 3, ToPlatform(addr)), 3);
  char buf[8];
  EXPECT_EQ(taken.ReceiveFrom(buf, sizeof buf, nullptr, 10000), 3);
}

TEST_F(UdpHostTest, OpenAnotherOpensFirstThenAddsSockets) {
  testsupport::StrangerSocket stranger;
  ASSERT_TRUE(stranger.Start());
  const int fds = testsupport::CountOpenDescriptors();
  ASSERT_EQ(host.OpenAnother("127.0.0.1", 0), 1);  // no socket yet: as Open
  CUdpSocket* pFirst = host.GetCurrentSocket();
  ASSERT_NE(pFirst, nullptr);
  EXPECT_FALSE(host.IsStopped());
  ASSERT_EQ(host.OpenAnother("127.0.0.1", 0), 1);
  EXPECT_EQ(host.GetCurrentSocket(), pFirst);
  EXPECT_EQ(host.OpenAnother("127.0.0.1", pFirst->GetLocalAddress().HostPort()), 0);

  stranger.Send(ToPlatform(pFirst->GetLocalAddress()), Datagram(1));
  ASSERT_TRUE(owner.WaitFor('P', 1));
  for (const auto& e : owner.Events()) {
    if (e.kind == 'P') {
      EXPECT_EQ(e.pSocket, pFirst);
    }
  }
  host.Stop();
  EXPECT_EQ(testsupport::CountOpenDescriptors(), fds) << "a socket outlived Stop";
}

TEST_F(UdpHostTest, OpenTracesTheLocalAddress) {
  std::vector<std::string> lines;
  std::mutex lock;
  platform::SetTraceSink([&](const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(text);
  });
  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  const std::string expected = "TraceAddr:127.0.0.1-" + std::to_string(host.GetLocalAddress().HostPort()) + "\n";
  host.Stop();
  platform::SetTraceSink(nullptr);
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

TEST(DualPacketQueueTest, ListsKeepOrderAndReferencesAndSetTheEvent) {
  CDualPacketQueue queue;
  CPelkEvent event;
  queue.SetEvent(&event);
  EXPECT_EQ(queue.Pop(1), nullptr);
  EXPECT_EQ(queue.Pop(0), nullptr);
  EXPECT_EQ(event.Wait(0), 0);

  CPelkPacket* r1 = MakePacket(1);
  CPelkPacket* r2 = MakePacket(2);
  CPelkPacket* a1 = MakePacket(3);
  queue.PushReceived(r1);
  EXPECT_EQ(event.Wait(0), 1);
  event.Reset();
  queue.PushAcked(a1);
  EXPECT_EQ(event.Wait(0), 1);
  queue.PushReceived(r2);
  EXPECT_EQ(r1->GetRefCount(), 2);
  EXPECT_EQ(queue.GetCount(1), 2);
  EXPECT_EQ(queue.GetCount(0), 1);

  CPelkPacket* p = queue.Pop(1);
  EXPECT_EQ(p, r1);  // the list's reference passes to the caller
  EXPECT_EQ(p->GetRefCount(), 2);
  p->Release();
  EXPECT_EQ(queue.Pop(0), a1);
  a1->Release();
  queue.Clear();
  EXPECT_EQ(r2->GetRefCount(), 1);
  EXPECT_EQ(queue.Pop(1), nullptr);
  r1->Release();
  r2->Release();
  a1->Release();
}
