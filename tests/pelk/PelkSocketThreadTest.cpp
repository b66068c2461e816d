// Two cores on real threads, each with a worker (datagrams, ticks, pump) and a delivery thread, while
// callers connect, send from several threads, probe, read figures and close. Nothing here measures
// time; the waits only keep a broken run from hanging. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pelk/endpoint/PelkLink.h"
#include "pelk/link/PelkSocket.h"
#include "pelk/net/UdpHost.h"
#include "platform/Clock.h"
#include "support/FakeUdpNode.h"
#include "support/PelkCoreKit.h"

namespace {

// Datagrams move in memory: a core sends through its ThreadedEnd's SendTo, which copies the bytes
// into the peer's inbox, and the peer's worker feeds them to the peer's core. The delivery thread
// runs DeliverRound on that core and its queue, while the test body polls the sink's locked text
// and atomic counts through WaitFor. The two ends must be linked before Start, because SendTo
// dereferences the peer, and both must be stopped before either is destroyed.
bool WaitFor(const std::function<bool()>& pred) { return testsupport::WaitUntil(pred, 30000); }

class LockedSink : public CPelkLinkSink {
 public:
  void OnReceive(const uint8_t* p, int32_t n) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_received.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  void OnConnectResult(const PelkSockAddr*, int32_t nCode, const uint8_t*, int32_t) override {
    if (nCode == 0) m_nConnected.fetch_add(1);
  }
  void OnClose() override { m_nCloses.fetch_add(1); }
  size_t ReceivedSize() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_received.size();
  }
  std::string Take() {
    std::lock_guard<std::mutex> g(m_lock);
    // The result is built before the guard releases the lock, so no append can slip in between.
    return std::move(m_received);
  }
  std::atomic<int> m_nConnected{0};
  std::atomic<int> m_nCloses{0};

 private:
  std::mutex m_lock;
  std::string m_received;
};

class ThreadedEnd : public CPelkSender {
 public:
  ThreadedEnd(const PelkSockAddr& local, const PelkSockAddr& remote, uint32_t nSeed) : m_Remote(remote), m_rng(nSeed) {
    m_Link.m_Local = local;
    testsupport::WireCore(core, m_Link, *this, m_queue, sink);
  }
  ~ThreadedEnd() override { Stop(); }

  void SetPeer(ThreadedEnd* pPeer) { m_pPeer = pPeer; }
  void SetLossPercent(int n) { m_nLossPercent = n; }

  int32_t SendTo(CUdpSocket*, const PelkSockAddr&, const void* pData, int32_t nLength) override {
    {
      std::lock_guard<std::mutex> g(m_rngLock);
      // The draw is 0 to 99, so a setting of 2 drops on 0 and 1, and a setting of 0 drops nothing.
      // A dropped datagram still returns its full length, so the core sees an ordinary send.
      if (static_cast<int>(m_rng() % 100) < m_nLossPercent) return nLength;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    // The generator's lock is already released here, so SendTo never holds two locks at once.
    std::lock_guard<std::mutex> g(m_pPeer->m_inboxLock);
    m_pPeer->m_inbox.emplace_back(p, p + nLength);
    return nLength;
  }
  void Wake(int32_t, int32_t) override {}

  void Start() {
    // Must come before the threads start, since both loops exit as soon as they read true.
    m_bStop.store(false);
    m_worker = std::thread([this] { WorkerLoop(); });
    m_delivery = std::thread([this] { DeliveryLoop(); });
  }
  // A second call finds nothing to join, so the destructor may follow TearDown.
  void Stop() {
    m_bStop.store(true);
    if (m_worker.joinable()) m_worker.join();
    if (m_delivery.joinable()) m_delivery.join();
  }

  LockedSink sink;
  CPelkSocket core;

 private:
  void WorkerLoop() {
    uint32_t dwLastTick = platform::NowMs();
    while (!m_bStop.load()) {
      std::vector<uint8_t> d;
      bool bGot = false;
      {
        // The datagram is moved out under the lock and fed after its release. Feeding can lead to
        // SendTo, which locks the peer's inbox; two workers doing that while holding their own
        // inboxes could deadlock.
        std::lock_guard<std::mutex> g(m_inboxLock);
        if (!m_inbox.empty()) {
          d = std::move(m_inbox.front());
          m_inbox.pop_front();
          bGot = true;
        }
      }
      if (bGot) testsupport::FeedDatagram(core, d.data(), static_cast<int32_t>(d.size()), m_Remote);
      const uint32_t dwNow = platform::NowMs();
      // Unsigned subtraction survives clock wraparound: from 0xFFFFFFF0 to 0x10 is 32 ms, so a
      // tick is due. A long stall yields one tick, not a burst.
      if (dwNow - dwLastTick > 25) {
        dwLastTick = dwNow;
        core.OnTick();
      }
      // Pump stands first in the condition so that it runs on every pass, even after a datagram;
      // the worker sleeps only when both had nothing.
      if (!core.Pump() && !bGot) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void DeliveryLoop() {
    while (!m_bStop.load()) {
      if (!testsupport::DeliverRound(core, m_queue)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  testsupport::CoreLink m_Link;
  CDualPacketQueue m_queue;
  PelkSockAddr m_Remote;
  ThreadedEnd* m_pPeer = nullptr;
  std::mutex m_inboxLock;
  std::deque<std::vector<uint8_t>> m_inbox;
  std::mutex m_rngLock;
  // The seed fixes the sequence of draws, but thread timing decides which datagram meets which
  // draw.
  std::mt19937 m_rng;
  int m_nLossPercent = 0;
  std::atomic<bool> m_bStop{true};
  std::thread m_worker;
  std::thread m_delivery;
};

class PelkSocketThreads : public ::testing::Test {
 protected:
  // Runs before SetUp starts the workers, so no SendTo can meet a null peer.
  PelkSocketThreads() {
    a.SetPeer(&b);
    b.SetPeer(&a);
  }
  void SetUp() override {
    a.Start();
    b.Start();
  }
  void TearDown() override {
    a.Stop();
    b.Stop();
  }
  ThreadedEnd a{PelkSockAddr::FromHost(0x0A000001, 4000), PelkSockAddr::FromHost(0x0A000002, 5000), 1};
  // The addresses mirror those of a, and this local address is the one the tests connect to.
  ThreadedEnd b{PelkSockAddr::FromHost(0x0A000002, 5000), PelkSockAddr::FromHost(0x0A000001, 4000), 2};
};

TEST_F(PelkSocketThreads, SendersProbeAndReadersShareOneLink) {
  a.SetLossPercent(2);
  b.SetLossPercent(2);
  ASSERT_EQ(a.core.Connect("10.0.0.2", 5000), 1);
  constexpr int kThreads = 3, kBlocks = 150, kBlock = 1000;
  std::atomic<int> nDone{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string block(kBlock, '\0');
      for (int i = 0; i < kBlocks; ++i) {
        block[0] = static_cast<char>(t);
        block[1] = static_cast<char>(i & 0xFF);
        block[2] = static_cast<char>(i >> 8);
        // The filler depends on thread, block and position, so mixed-up blocks show: t = 1, i = 2,
        // k = 3 gives 31 + 14 + 3 = 48.
        for (int k = 3; k < kBlock; ++k) block[k] = static_cast<char>(t * 31 + i * 7 + k);
        WaitFor([&] { return !a.core.IsBusy(); });
        // EXPECT lets the thread reach its nDone increment after a failure. An ASSERT would return
        // early and leave the reader thread below looping forever.
        EXPECT_EQ(a.core.Send(0, block.data(), kBlock, kPelkTypeStream), 1);
      }
      nDone.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    a.core.GetProbe()->Probe();
    b.core.GetProbe()->Probe();
  });
  threads.emplace_back([&] {
    while (nDone.load() < kThreads) {
      (void)a.core.GetStats()->GetAckedBytes();
      (void)a.core.IsChannelIdle(0);
      (void)a.core.GetQueuedBytes();
      (void)a.core.GetPeerAddress();
      (void)b.core.GetReflexiveAddress();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& th : threads) th.join();
  // Joined senders prove only that Send returned, not that the bytes arrived. The total is 3 * 150
  // * 1000 = 450000 bytes, and a surplus fails too because the sizes must be equal.
  ASSERT_TRUE(WaitFor([&] { return b.sink.ReceivedSize() == static_cast<size_t>(kThreads * kBlocks * kBlock); }));

  // Every Send arrives whole, and each thread's blocks in the order it sent them.
  const std::string all = b.sink.Take();
  int next[kThreads] = {};
  for (size_t off = 0; off < all.size(); off += kBlock) {
    const int t = static_cast<uint8_t>(all[off]);
    // Checked before t indexes next. Blocks of different threads may interleave freely, but each
    // thread's own index must rise by one from zero.
    ASSERT_LT(t, kThreads);
    const int i = static_cast<uint8_t>(all[off + 1]) | (static_cast<uint8_t>(all[off + 2]) << 8);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    for (int k = 3; k < kBlock; ++k) {
      ASSERT_EQ(all[off + k], static_cast<char>(t * 31 + i * 7 + k));
    }
  }

  a.core.Close();
  EXPECT_TRUE(WaitFor([&] { return b.sink.m_nCloses.load() == 1; }));
}

TEST_F(PelkSocketThreads, ReconnectCyclesWhileWorkersRun) {
  for (int cycle = 0; cycle < 8; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(a.core.Connect("10.0.0.2", 5000), 1);
    // Connect reports A's side; B may reach the connected state slightly later.
    ASSERT_TRUE(WaitFor([&] { return b.core.IsConnected() != 0; }));
    const std::string msg = "cycle " + std::to_string(cycle);
    ASSERT_EQ(a.core.Send(0, msg.data(), static_cast<int32_t>(msg.size()), kPelkTypeStream), 1);
    ASSERT_TRUE(WaitFor([&] { return b.sink.ReceivedSize() == msg.size(); }));
    EXPECT_EQ(b.sink.Take(), msg);
    // The next connect does not wait for B to report this close.
    a.core.Close();
  }
  // Closes may lag behind later connects, so they are counted once after the loop: one per cycle,
  // none lost or doubled.
  EXPECT_TRUE(WaitFor([&] { return b.sink.m_nCloses.load() == 8; }));
  EXPECT_EQ(b.sink.m_nConnected.load(), 8);
}

}  // namespace
