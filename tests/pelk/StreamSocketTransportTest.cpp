// The transport socket over real UDP on 127.0.0.1 (type 3: the reliable-UDP stream socket).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "pelk/stream/PelkStreamSocket.h"
#include "pelk/stream/TransportSocket.h"
#include "platform/Clock.h"
#include "support/FakeAvRelay.h"
#include "support/FakeUdpNode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A guard against a hang, not a speed check.
bool WaitUntil(const std::function<bool()>& pred) { return testsupport::WaitUntil(pred, 30000); }

int NextPort() {
  static std::atomic<int> s_port{[] { return 36000 + static_cast<int>(std::random_device()() % 8000) * 2; }()};
  return s_port.fetch_add(1);
}

// Reads everything on each notification, like the session socket; accepts into a target when given one.
class TestSocket : public CTransportSocket {
 public:
  void OnReceive(int) override {
    uint8_t buf[4096];
    int n;
    while ((n = Receive(buf, sizeof(buf))) > 0) {
      std::lock_guard<std::mutex> g(m);
      got.insert(got.end(), buf, buf + n);
      reads++;
    }
    notifications++;
  }
  void OnAccept(int) override {
    accepts++;
    if (pAcceptInto != nullptr && accepts == 1) Accept(pAcceptInto);
  }
  Bytes Got() {
    std::lock_guard<std::mutex> g(m);
    return got;
  }
  std::mutex m;
  Bytes got;
  std::atomic<int> reads{0}, notifications{0}, accepts{0};
  CTransportSocket* pAcceptInto = nullptr;
};

bool Open(CTransportSocket& s, int port) { return s.Socket(3, 0) && s.Bind(port, nullptr) && s.Listen(5); }

TEST(TransportSocket, TypeZeroAnswersZeroAndSocketTwiceFails) {
  CTransportSocket none;
  uint8_t b[4] = {};
  EXPECT_EQ(none.Bind(1234, nullptr), 0);
  EXPECT_EQ(none.Connect("127.0.0.1", 1234), 0);
  EXPECT_EQ(none.Receive(b, 4), 0);
  EXPECT_EQ(none.Send(b, 4), 0);
  EXPECT_EQ(none.IsConnected(), 0);
  EXPECT_EQ(none.GetQueuedBytes(), 0);

  CTransportSocket tcp;
  EXPECT_EQ(tcp.Socket(1, 0), 0) << "the TCP form is not built";

  CTransportSocket s;
  ASSERT_EQ(s.Socket(3, 0), 1);
  EXPECT_EQ(s.Socket(3, 0), 0);
  EXPECT_EQ(s.Receive(b, 4), -1) << "no link";
  EXPECT_EQ(s.Send(b, 4), -1);
  EXPECT_EQ(s.GetQueuedBytes(), 0) << "no link";
  const Bytes junk(100, 1);
  s.GetStreamSocket()->GetRing().Write(junk.data(), 100);
  s.Close();
  EXPECT_EQ(s.Receive(b, 4), -1);
  ASSERT_EQ(s.Socket(3, 0), 1);
  EXPECT_FALSE(s.GetStreamSocket()->GetRing().HasData()) << "a fresh stream socket has an empty ring";
  EXPECT_EQ(s.ShutDown(), 0);
  EXPECT_EQ(s.GetStreamSocket(), nullptr);
}

TEST(TransportSocket, StreamArrivesInOrderOnlyAtTheAcceptingTarget) {
  TestSocket server, accepted, client;
  server.pAcceptInto = &accepted;
  const int port = NextPort();
  ASSERT_TRUE(Open(server, port));
  ASSERT_TRUE(Open(client, NextPort()));
  ASSERT_EQ(client.Connect("127.0.0.1", port), 1);
  EXPECT_EQ(client.IsConnected(), 1);
  ASSERT_TRUE(WaitUntil([&] { return accepted.IsConnected() == 1; }));

  Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(client.Send(data.data(), 3000), 3000);
  ASSERT_TRUE(WaitUntil([&] { return accepted.Got().size() >= 3000; }));
  EXPECT_EQ(accepted.Got(), data);
  EXPECT_TRUE(server.Got().empty()) << "the listening socket never sees the accepted link's data";
  EXPECT_EQ(server.accepts.load(), 1);

  // And back the other way, on the accepted socket.
  const Bytes reply(500, 0x5A);
  EXPECT_EQ(accepted.Send(reply.data(), 500), 500);
  ASSERT_TRUE(WaitUntil([&] { return client.Got().size() >= 500; }));
  EXPECT_EQ(client.Got(), reply);

  // Bytes that arrived stay readable after the peer has gone; then -1.
  client.pAcceptInto = nullptr;
  accepted.Close();
  server.Close();
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected() == 0; }));
  uint8_t b[8];
  EXPECT_EQ(client.Receive(b, 8), -1);
}

TEST(TransportSocket, BytesReadAfterTheLinkClosedThenMinusOne) {
  TestSocket server, accepted;
  CTransportSocket client;  // does not read on its own
  server.pAcceptInto = &accepted;
  const int port = NextPort();
  ASSERT_TRUE(Open(server, port));
  ASSERT_TRUE(Open(client, NextPort()));
  ASSERT_EQ(client.Connect("127.0.0.1", port), 1);
  ASSERT_TRUE(WaitUntil([&] { return accepted.IsConnected() == 1; }));
  const Bytes data(2000, 0x33);
  EXPECT_EQ(accepted.Send(data.data(), 2000), 2000);
  ASSERT_TRUE(WaitUntil([&] { return client.GetStreamSocket()->HasData() == 1 &&
                                     client.GetStreamSocket()->GetRing().GetUsedNodes() >= 2; }));
  server.Close();  // takes the accepted link down with it; the client sees the close
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected() == 0; }));
  Bytes got(4000);
  EXPECT_EQ(client.Receive(got.data(), 4000), 2000);
  EXPECT_EQ(client.Receive(got.data(), 4000), -1);
}

// Through a relay that can stall the path: what the peer has not acknowledged stays counted, whether
// it waits in the queue or is in flight, and the count empties once the acknowledgements come.
TEST(TransportSocket, QueuedBytesCountWhatThePeerHasNotAcknowledged) {
  testsupport::FakeAvRelay relay;
  ASSERT_TRUE(relay.Start());
  TestSocket server, accepted, client;
  server.pAcceptInto = &accepted;
  const int port = NextPort();
  for (TestSocket* s : {&server, &client}) {
    ASSERT_EQ(s->Socket(3, 0), 1);
    s->SetAvServer(1, "127.0.0.1", relay.GetPort());
  }
  ASSERT_TRUE(server.Bind(port, nullptr) && server.Listen(5));
  ASSERT_TRUE(client.Bind(NextPort(), nullptr) && client.Listen(5));
  ASSERT_EQ(client.Connect("127.0.0.1", port), 1);
  ASSERT_TRUE(WaitUntil([&] { return accepted.IsConnected() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return client.GetQueuedBytes() == 0; }));

  testsupport::FaultKnobs stalled;
  stalled.dropPercent = 100;
  relay.SetFaults(stalled);
  const Bytes block(1000, 0x42);
  int64_t last = 0;
  for (int i = 1; i <= 8; ++i) {
    ASSERT_EQ(client.Send(block.data(), 1000), 1000);
    const int64_t now = client.GetQueuedBytes();
    EXPECT_GE(now, 1000 * i) << "every byte sent so far is unacknowledged";
    EXPECT_GT(now, last);
    last = now;
  }
  ASSERT_TRUE(WaitUntil([&] { return relay.GetFaultCounts().dropped > 0; })) << "the link runs through the relay";
  EXPECT_TRUE(accepted.Got().empty());

  relay.SetFaults(testsupport::FaultKnobs{});
  ASSERT_TRUE(WaitUntil([&] { return accepted.Got().size() >= 8000; }));
  ASSERT_TRUE(WaitUntil([&] { return client.GetQueuedBytes() == 0; }));
  EXPECT_EQ(accepted.Got(), Bytes(8000, 0x42));
  EXPECT_GT(relay.ForwardedCount(), 0u) << "the link ran through the relay";
  client.Close();
  accepted.Close();
  server.Close();
}

TEST(TransportSocket, SeventhWaitingLinkIsClosedNotLeftHanging) {
  TestSocket server;  // never accepts
  const int port = NextPort();
  ASSERT_TRUE(Open(server, port));
  std::vector<std::unique_ptr<TestSocket>> clients;
  int refused = 0;
  for (int i = 0; i < 7; ++i) {
    clients.push_back(std::make_unique<TestSocket>());
    ASSERT_TRUE(Open(*clients.back(), NextPort()));
    // The seventh may see its close before or after its handshake ends.
    if (!clients.back()->Connect("127.0.0.1", port)) ++refused;
  }
  EXPECT_LE(refused, 1);
  ASSERT_TRUE(WaitUntil([&] { return server.accepts.load() == 6; }));
  EXPECT_EQ(server.GetStreamSocket()->GetAcceptQueueSize(), 6u);
  // Exactly one peer learns that its link is gone.
  ASSERT_TRUE(WaitUntil([&] {
    int down = 0;
    for (auto& c : clients) down += c->IsConnected() ? 0 : 1;
    return down == 1;
  }));
  EXPECT_EQ(server.accepts.load(), 6);
  EXPECT_EQ(server.GetStreamSocket()->GetAttachedCount(), 0u);
}

TEST(TransportSocket, CloseEndsAWaitingConnectAndAWaitingAccept) {
  // Nothing answers at this port; its first handshake shows that the connect is under way.
  testsupport::FakeUdpNode silent;
  ASSERT_TRUE(silent.Start());
  CTransportSocket client;
  ASSERT_TRUE(Open(client, NextPort()));
  std::atomic<int> result{-1};
  std::thread t([&] { result = client.Connect("127.0.0.1", silent.GetPort()); });
  ASSERT_TRUE(silent.WaitForReceived(1));
  client.GetStreamSocket()->Close();
  t.join();
  EXPECT_EQ(result.load(), 0);

  CTransportSocket listener, target;
  ASSERT_TRUE(Open(listener, NextPort()));
  std::thread a([&] { result = listener.Accept(&target); });
  ASSERT_TRUE(WaitUntil([&] { return listener.GetCallsInside() == 1; }));
  listener.GetStreamSocket()->Close();
  a.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(TransportSocket, ConnectToASilentPortFailsAtTheConnectTimeOut) {
  platform::ScopedFakeClock clock(1000);
  CTransportSocket client;
  ASSERT_TRUE(Open(client, NextPort()));
  std::atomic<int> result{-1};
  std::atomic<uint32_t> endedAt{0};
  std::thread t([&] {
    const int n = client.Connect("127.0.0.1", NextPort());
    endedAt = clock->NowMs();
    result = n;
  });
  // Fake time runs ahead of the waiting thread; what counts is the time at which the call ended.
  while (result.load() < 0) {
    clock->Advance(20);
    std::this_thread::yield();
  }
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_GE(endedAt.load() - 1000u, 6000u) << "not before the connect time-out's floor";
}

// Media threads send and the delivery thread reads while the owner closes: each call keeps the stream
// socket alive, and Close returns only once none is inside. Every 100th round runs over a live link.
TEST(TransportSocket, CloseNeverDeletesTheStreamSocketUnderACall) {
  TestSocket listener;  // takes the handshakes, never accepts
  const int port = NextPort();
  ASSERT_TRUE(Open(listener, port));
  CTransportSocket s;
  for (int round = 0; round < 1000; ++round) {
    ASSERT_EQ(s.Socket(3, 0), 1) << round;
    if (round % 100 == 0) {
      ASSERT_EQ(s.Bind(NextPort(), nullptr), 1);
      ASSERT_EQ(s.Connect("127.0.0.1", port), 1) << round;
    }
    std::atomic<int> started{0};
    std::atomic<bool> closed{false};
    std::atomic<int> lateResults{0};
    auto body = [&](bool bSend) {
      uint8_t buf[256] = {};
      ++started;
      while (!closed.load()) {
        const int n = bSend ? s.Send(buf, sizeof(buf)) : s.Receive(buf, sizeof(buf));
        if (closed.load() && n >= 0) ++lateResults;
      }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(body, true);
    threads.emplace_back(body, false);
    std::thread closer([&] {
      while (started.load() < 5) std::this_thread::yield();
      s.Close();
      EXPECT_EQ(s.GetCallsInside(), 0);
      closed = true;
    });
    closer.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(lateResults.load(), 0) << "after Close every call finds no stream socket";
    uint8_t b[4] = {};
    EXPECT_EQ(s.Send(b, 4), -1);
    if (HasFailure()) break;
  }
}

TEST(TransportSocket, WaitForEventsBlocksOnTheEventsAndEndsOnTheFakeClock) {
  platform::ScopedFakeClock clock(1000);
  platform::Event manual(true, false), automatic(false, false);
  platform::Event* events[2] = {&manual, &automatic};
  EXPECT_EQ(TransportWaitForEvents(2, events, 0, 0), -1);

  std::atomic<int> result{-2};
  std::thread t([&] { result = TransportWaitForEvents(2, events, 0, platform::kInfinite); });
  // It waits on the events themselves, not in a sleep loop.
  ASSERT_TRUE(WaitUntil([&] { return automatic.GetWaiterCount() == 1 && manual.GetWaiterCount() == 1; }));
  automatic.Set();
  t.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(automatic.Wait(0), platform::WaitResult::Timeout) << "the reported auto signal was taken";

  // Both: once each has been set.
  result = -2;
  std::thread all([&] { result = TransportWaitForEvents(2, events, 1, platform::kInfinite); });
  ASSERT_TRUE(WaitUntil([&] { return automatic.GetWaiterCount() == 1; }));
  manual.Set();
  automatic.Set();
  all.join();
  EXPECT_EQ(result.load(), 0);
  manual.Reset();

  // A finite wait ends when fake time reaches it, not before.
  result = -2;
  std::thread timed([&] { result = TransportWaitForEvents(2, events, 0, 500); });
  ASSERT_TRUE(WaitUntil([&] { return manual.GetWaiterCount() == 1; }));
  clock->Advance(499);
  EXPECT_EQ(result.load(), -2);
  clock->Advance(1);
  timed.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(TransportWaitForEvents(0, events, 0, 0), -1);
}

}  // namespace
