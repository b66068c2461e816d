// Real endpoints on 127.0.0.1: hole punching through a rendezvous server and a link relayed
// through a relay server, with the clients embedded in the endpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "RelayTestKit.h"
#include "pelk/endpoint/PelkPeer.h"
#include "pelk/endpoint/PelkServer.h"
#include "pelk/punch/HolePunchClient.h"
#include "pelk/punch/PunchServer.h"
#include "pelk/relay/RelayClient.h"
#include "pelk/relay/RelayServer.h"
#include "platform/Socket.h"
#include "pelk/PelkFactories.h"

namespace {

using Clock = std::chrono::steady_clock;
// Bounds each wait, so an exchange that never completes fails the test instead of hanging it.
constexpr auto kLimit = std::chrono::seconds(20);

// The endpoints open with port 0 and let the system choose, so the real port has to be asked for.
uint16_t PortOf(CPelkPeer& peer) {
  PelkSockAddr a;
  peer.GetLocalAddress(&a);
  return a.HostPort();
}

// Waits on a condition that a sink signals.
class Signal {
 public:
  // The predicate runs with m held, the lock under which Update changes the state, so no change
  // slips in between check and sleep. The deadline is fixed once, so early wake-ups do not extend
  // it. Returns false if the condition still fails at the deadline.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_until(lock, Clock::now() + kLimit, pred);
  }
  template <class Fn>
  void Update(Fn fn) {
    {
      // The lock is released before the notify, so a woken waiter can take it at once.
      std::lock_guard<std::mutex> g(m);
      fn();
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
};

// Success is status 0, so the field starts at -1, and done tells whether a result has come at all.
// The fields change under the Signal's lock.
class PunchResults : public CPunchSink {
 public:
  explicit PunchResults(Signal& s) : sig(s) {}
  void OnPunchResult(PelkSockAddr peer, int32_t nStatus, const char*, const char*, uint32_t) override {
    sig.Update([&] {
      done = true;
      status = nStatus;
      address = peer;
    });
  }
  Signal& sig;
  bool done = false;
  int32_t status = -1;
  PelkSockAddr address;
};

class RelayResults : public CRelaySink {
 public:
  explicit RelayResults(Signal& s) : sig(s) {}
  void OnRelayResult(int32_t nStatus, uint32_t, const char*, const char*, uint32_t) override {
    sig.Update([&] {
      done = true;
      status = nStatus;
    });
  }
  Signal& sig;
  bool done = false;
  int32_t status = -1;
};

class Receiver : public CPelkLinkSink {
 public:
  explicit Receiver(Signal& s) : sig(s) {}
  void OnConnectResult(const PelkSockAddr*, int32_t nCode, const uint8_t*, int32_t) override {
    sig.Update([&] { connectCode = nCode; });
  }
  void OnReceive(const uint8_t* p, int32_t n) override {
    sig.Update([&] { data.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n)); });
  }
  Signal& sig;
  int32_t connectCode = -1;
  std::string data;
};

// A fixed generator, so each run sends the same data. The byte is taken from bit 16 upwards
// because the low bits of such a generator repeat after a few steps; lost or swapped chunks then
// show in the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

class TraversalLoopbackTest : public ::testing::Test {
 protected:
  platform::ScopedLocalIp localIp{"127.0.0.1"};
  // A fixture member, so it outlives the sinks that tests create as locals and that refer to it.
  Signal sig;
};

TEST_F(TraversalLoopbackTest, TwoPeersPunchThroughTheRendezvousServer) {
  CPunchServer* rendezvous = CreatePunchServer();
  ASSERT_EQ(rendezvous->Open("127.0.0.1", 0), 1);
  const uint16_t nPort = rendezvous->GetHost().GetLocalAddress().HostPort();
  CPelkPeer alice, bob;
  ASSERT_TRUE(alice.Open("127.0.0.1", 0));
  ASSERT_TRUE(bob.Open("127.0.0.1", 0));
  PunchResults ra(sig), rb(sig);
  struct Side {
    CPelkPeer& peer;
    PunchResults& results;
    const char* me;
    const char* other;
  } sides[] = {{alice, ra, "alice", "bob"}, {bob, rb, "bob", "alice"}};
  // Sink, server and session are all set before Start(), so no result can arrive without a
  // listener.
  for (Side& s : sides) {
    CPunchClient* c = s.peer.GetPunchClient();
    c->SetSink(&s.results);
    ASSERT_EQ(c->SetServer("127.0.0.1", nPort), 1);
    c->CreateSession(s.me, s.other, 1);
    ASSERT_EQ(c->Start(), 1);
  }
  ASSERT_TRUE(sig.WaitFor([&] { return ra.done && rb.done; }));
  EXPECT_EQ(ra.status, 0);
  EXPECT_EQ(rb.status, 0);
  // There is no address translation on loopback, so each side must report the very port the other
  // opened.
  EXPECT_EQ(ra.address.HostPort(), PortOf(bob));
  EXPECT_EQ(rb.address.HostPort(), PortOf(alice));
  // The peers are declared before their sinks and would be destroyed after them, so they are
  // closed while the sinks still exist.
  alice.Close();
  bob.Close();
  rendezvous->Release();
}

// Both sides join through the relay server; the connector sends with the pair key as relay id and
// the acceptor, hearing the request through the relay, answers through it too.
template <class Acceptor>
void RelayedTransfer(Acceptor& acceptor, uint16_t nAcceptorPort, CRelayClient* pAcceptorRelay, Signal& sig,
                     Receiver& received) {
  // The acceptor may be a peer or a server endpoint; only Close() is called on it, and the rest
  // goes through its port and relay client.
  CRelayServer* relay = CreateRelayServer();
  ASSERT_EQ(relay->Open("127.0.0.1", 0), 1);
  const uint16_t nRelayPort = relay->GetLocalAddress().HostPort();
  CPelkPeer alice;
  ASSERT_TRUE(alice.Open("127.0.0.1", 0));
  Receiver fromBob(sig);
  alice.SetSink(&fromBob);
  RelayResults ra(sig), rb(sig);
  struct Side {
    CRelayClient* client;
    RelayResults& results;
    const char* me;
    const char* other;
  } sides[] = {{alice.GetRelayClient(), ra, "alice", "bob"}, {pAcceptorRelay, rb, "bob", "alice"}};
  // Each pass overwrites the key, but both sides compute the same one, so either value serves as
  // relay id.
  uint32_t nKey = 0;
  for (Side& s : sides) {
    s.client->SetSink(&s.results);
    ASSERT_EQ(s.client->AddServer("127.0.0.1", nRelayPort), 1);
    nKey = s.client->CreateSession(s.me, s.other, 1);
    ASSERT_EQ(s.client->Start(), 1);
  }
  ASSERT_TRUE(sig.WaitFor([&] { return ra.done && rb.done; }));
  ASSERT_EQ(ra.status, 0);
  ASSERT_EQ(rb.status, 0);

  // Set before Connect, so that the connect request itself already travels through the relay.
  alice.SetRelayId(nKey);
  ASSERT_EQ(alice.Connect("127.0.0.1", nAcceptorPort, 1), 1);
  PelkSockAddr peer;
  alice.GetPeerAddress(&peer);
  EXPECT_EQ(peer.HostPort(), nRelayPort);  // the only address alice talks to is the relay's
  const std::string payload = Pattern(1 << 20);
  // 1048576 bytes are exactly 64 chunks of 16384, so the last chunk ends at the end of the
  // payload.
  for (size_t off = 0; off < payload.size(); off += 16384) {
    // A false return means the chunk was not taken and must be offered again. Checking the link on
    // each try ends the loop if the connection drops.
    while (!alice.Send(payload.data() + off, 16384)) {
      ASSERT_TRUE(alice.IsConnected());
      alice.SendAndWait(nullptr, 0, 10);
    }
  }
  ASSERT_TRUE(sig.WaitFor([&] { return received.data.size() >= payload.size(); }));
  EXPECT_TRUE(received.data == payload);
  // Staying at 256 datagrams would take 4096 payload bytes in each, so a higher count shows that
  // the data went through the relay.
  EXPECT_GT(relay->GetCounters().nForwarded.load(), 256u);
  EXPECT_EQ(relay->GetCounters().nRefusedNoPair.load() + relay->GetCounters().nRefusedSource.load() +
                relay->GetCounters().nRefusedDestination.load(),
            0u);
  // The acceptor belongs to the caller, but its relay client points to rb in this function, so it
  // too is closed before returning.
  alice.Close();
  acceptor.Close();
  relay->Release();
}

TEST_F(TraversalLoopbackTest, ALinkRelayedToAPeerIsByteExact) {
  CPelkPeer bob;
  ASSERT_TRUE(bob.Open("127.0.0.1", 0));
  Receiver fromAlice(sig);
  bob.SetSink(&fromAlice);
  RelayedTransfer(bob, PortOf(bob), bob.GetRelayClient(), sig, fromAlice);
}

}  // namespace

namespace {

// Drops the link argument and passes the bytes to a Receiver, so the transfer can wait on the same
// data whichever endpoint accepts.
class ServerReceiver : public CPelkServerSink {
 public:
  explicit ServerReceiver(Receiver& r) : into(r) {}
  void OnReceive(CPelkLink*, const uint8_t* p, int32_t n) override { into.OnReceive(p, n); }
  Receiver& into;
};

TEST_F(TraversalLoopbackTest, ALinkRelayedToAServerEndpointIsByteExact) {
  CPelkServer server;
  ASSERT_EQ(server.Open("127.0.0.1", 0), 1);
  PelkSockAddr local;
  server.GetLocalAddress(&local);
  Receiver fromAlice(sig);
  ServerReceiver sink(fromAlice);
  server.SetSink(&sink);
  // Without links the server still pumps its relay client's joins and probes.
  RelayedTransfer(server, local.HostPort(), server.GetRelayClient(), sig, fromAlice);
}

}  // namespace
