// The endpoint threads' hand-offs and waits: a long run of datagrams through a socket's receive
// thread, the host worker and a delivery thread, and endpoints that make no system call when idle
// beyond their tick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "pelk/base/PelkSettings.h"
#include "pelk/endpoint/PelkPeer.h"
#include "pelk/endpoint/PelkServer.h"
#include "pelk/net/UdpHost.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "support/StrangerSocket.h"

namespace {

// On the host worker, as a connection core does: every datagram goes to the delivery queue.
class ForwardingOwner : public CPelkPacketSink {
 public:
  explicit ForwardingOwner(CDualPacketQueue* pQueue) : m_pQueue(pQueue) {}
  void OnPacket(CPelkPacket* p) override { m_pQueue->PushReceived(p); }

 private:
  CDualPacketQueue* m_pQueue;
};

// The delivery thread of an endpoint: takes what is queued in one hand-off and checks the order.
class DeliveryThread {
 public:
  explicit DeliveryThread(CDualPacketQueue* pQueue) : m_pQueue(pQueue) {
    m_pQueue->SetEvent(&m_wake);
    m_thread = std::thread([this] { Run(); });
  }
  ~DeliveryThread() {
    m_bStop = true;
    m_wake.Set();
    m_thread.join();
  }
  uint32_t Delivered() const { return m_nNext.load(); }
  uint32_t OutOfOrder() const { return m_nBad.load(); }

 private:
  void Run() {
    CPelkPacket* taken[256];
    while (!m_bStop) {
      m_wake.Reset();
      const int32_t n = m_pQueue->Take(1, taken, 256);
      for (int32_t i = 0; i < n; ++i) {
        if (static_cast<uint32_t>(taken[i]->GetSeq()) != m_nNext.load()) m_nBad.fetch_add(1);
        m_nNext.fetch_add(1);
        taken[i]->Release();
      }
      if (n == 0 && !m_bStop) m_wake.Wait();
    }
  }

  CDualPacketQueue* m_pQueue;
  CPelkEvent m_wake;
  std::atomic<bool> m_bStop{false};
  std::atomic<uint32_t> m_nNext{0};
  std::atomic<uint32_t> m_nBad{0};
  std::thread m_thread;
};

}  // namespace

// With the clock frozen no wait can end by time: every datagram must move on by the wake-ups of the
// hand-offs alone, in order and once each, whatever batches the threads make of them.
TEST(EndpointThreads, HundredThousandDatagramsArriveInOrderOnceWithoutTimePassing) {
  platform::ScopedFakeClock clock(5000);
  platform::ScopedLocalIp localIp;
  CDualPacketQueue queue;
  ForwardingOwner owner(&queue);
  CUdpHost host;
  host.SetPacketSink(&owner);
  ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
  DeliveryThread delivery(&queue);

  platform::DatagramSocket sender;
  ASSERT_TRUE(sender.Open(platform::MakeSockAddr("127.0.0.1", 0)));
  platform::SockAddrIn to = platform::MakeSockAddr("127.0.0.1", host.GetLocalAddress().HostPort());
  constexpr uint32_t kCount = 100000;
  constexpr uint32_t kAhead = 256;  // well inside the socket's buffer, so the kernel drops none
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (uint32_t seq = 0; seq < kCount; ++seq) {
    while (seq - delivery.Delivered() >= kAhead) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "stuck at " << delivery.Delivered();
      std::this_thread::yield();
    }
    const std::string d = testsupport::MakeTransportDatagram(0, seq, 0x1C, std::string(64, 'x'));
    ASSERT_EQ(sender.SendTo(d.data(), static_cast<int>(d.size()), to), static_cast<int>(d.size()));
  }
  while (delivery.Delivered() < kCount && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  host.Stop();
  EXPECT_EQ(delivery.Delivered(), kCount);
  EXPECT_EQ(delivery.OutOfOrder(), 0u);
  EXPECT_EQ(platform::NowMs(), 5000u);
}

// Idle, an endpoint's threads wait: the host worker until its next tick (every nTickMs + 1 ms), a
// server's worker until its next maintenance pass (every 201 ms), the delivery and receive threads
// until something comes. Over one second that is about 40 waits a host; a fixed short idle wait
// would make hundreds. A wait may end a moment early and wait the rest, hence the slack.
TEST(EndpointThreads, IdleEndpointsMakeNoSystemCallButTheirTicks) {
  platform::ScopedLocalIp localIp;
  const uint64_t nTicksPerSecond = 1000 / (static_cast<uint64_t>(GetPelkSettings().nTickMs) + 1) + 1;
  struct Case {
    const char* name;
    bool bServer;
  };
  for (const Case& c : {Case{"peer", false}, Case{"server", true}}) {
    SCOPED_TRACE(c.name);
    CPelkPeer peer;
    CPelkServer server;
    ASSERT_NE(c.bServer ? server.Open("127.0.0.1", 0) : peer.Open("127.0.0.1", 0), 0);
    // Started: every thread of the endpoint has reached its first wait.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platform::BlockedThreadCount() < 2 && std::chrono::steady_clock::now() < settle) std::this_thread::yield();
    const uint64_t nBefore = platform::GetSystemCallCount();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the interval measured, not a wait for a state
    const uint64_t nCalls = platform::GetSystemCallCount() - nBefore;
    const uint64_t nAllowed = 2 * (nTicksPerSecond + (c.bServer ? 5 : 0));
    EXPECT_LE(nCalls, nAllowed) << nTicksPerSecond << " ticks a second";
    RecordProperty(std::string(c.name) + "_calls", static_cast<int>(nCalls));
    peer.Close();
    server.Close();
  }
}
