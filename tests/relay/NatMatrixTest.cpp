// NAT traversal on the simulated internet: two users, each a connection core with its hole-punch
// and relay clients, behind NAT boxes of different kinds; a rendezvous and a relay server on the
// public segment; 5% loss there. The user with the smaller name connects: direct to the punched
// address, or through the relay when punching failed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

#include "RelayTestKit.h"
#include "pelk/punch/HolePunchClient.h"
#include "pelk/punch/PunchServer.h"
#include "pelk/relay/RelayClient.h"
#include "pelk/relay/RelayServer.h"
#include "pelk/relay/RelayWire.h"
#include "support/PelkCoreKit.h"
#include "support/SimInternet.h"
#include "platform/Socket.h"
#include "tools/traversal/PathChoice.h"

using namespace testsupport;
using relaytest::Addr;

namespace {

// Hands a core's outgoing datagrams to the simulated net with the user's private address as
// source, so the NAT can rewrite it. It returns nLength even when the net then loses the datagram:
// loss shows to the sender only as silence, as with real UDP.
class SimSender : public CPelkSender {
 public:
  SimSender(SimInternet& net, const PelkSockAddr& self) : m_Net(net), m_Self(self) {}
  int32_t SendTo(CUdpSocket*, const PelkSockAddr& to, const void* pData, int32_t nLength) override {
    m_Net.Send(m_Self, to, pData, nLength);
    return nLength;
  }
  // Nothing to wake: no thread runs here, and both users are pumped after each simulated event.
  void Wake(int32_t, int32_t) override {}

 private:
  SimInternet& m_Net;
  PelkSockAddr m_Self;
};

// The servers, sending into the simulated internet.
class SimRelayServer : public CRelayServer {
 public:
  SimRelayServer(SimInternet& net, const PelkSockAddr& self) : m_Net(net), m_Self(self) { AddOwnAddress(self); }
  int32_t Send(CUdpSocket*, const PelkSockAddr& to, const void* pData, int32_t nLength) override {
    m_Net.Send(m_Self, to, pData, nLength);
    return nLength;
  }

 private:
  SimInternet& m_Net;
  PelkSockAddr m_Self;
};
class SimPunchServer : public CPunchServer {
 public:
  SimPunchServer(SimInternet& net, const PelkSockAddr& self) : m_Net(net), m_Self(self) {}

 protected:
  void SendTo(CUdpSocket*, const PelkSockAddr& to, const uint8_t* p, int32_t n) override { m_Net.Send(m_Self, to, p, n); }

 private:
  SimInternet& m_Net;
  PelkSockAddr m_Self;
};

// Plays the receiving socket for a server: copies the bytes into a packet, stamps the source
// address and passes it on. Release runs on both paths, so a datagram that Assign refuses is
// dropped without leaking the packet.
template <class Server>
void Deliver(Server& server, const PelkSockAddr& from, const uint8_t* p, int32_t n) {
  CPelkPacket* pPacket = AllocPacket();
  if (pPacket->Assign(p, n)) {
    pPacket->m_Address = from;
    server.OnPacket(pPacket);
  }
  pPacket->Release();
}

// One endpoint. The base classes let the core and both clients call back into this object, and
// Choose() turns their results into a connection.
struct User : CPelkLinkSink, CPunchSink, CRelaySink {
  User(SimInternet& net, const PelkSockAddr& self, std::string me, std::string other)
      : sender(net, self), local(self), name(std::move(me)), peer(std::move(other)) {
    link.m_Local = self;
    WireCore(core, link, sender, queue, *this);
    core.SetRelayHook(&relay);
    core.SetPunchHook(&punch);
    core.SetTimeouts(6, 30, 3.5f);
    punch.SetSender(&sender);
    relay.SetSender(&sender);
    punch.SetSink(this);
    relay.SetSink(this);
    // The private address goes into the registration, which is how a peer behind the same NAT can
    // learn it and connect without leaving the LAN.
    punch.SetReportedAddress(self);
    // The handler captures this, so a User must stay at one address, and the net must run no more
    // events once a User is gone.
    net.Bind(self, [this](const PelkSockAddr& from, const uint8_t* p, int32_t n) { FeedDatagram(core, p, n, from); });
    bConnector = CPathChoice::IsConnector(name, peer);
    // Both users have to arrive at the same key, though each passes its own name first; the
    // relayed case compares the acceptor's relay id with the connector's key.
    pairKey = relaywire::PairKey(relaywire::NameCheck(name.c_str()), relaywire::NameCheck(peer.c_str()));
  }
  // The core closes (and sends its close) before the clients it uses go.
  ~User() override {
    core.Close();
    // punch and relay are declared after core, so they are destroyed before it. Without clearing
    // the hooks, core would hold pointers to dead clients.
    core.SetRelayHook(nullptr);
    core.SetPunchHook(nullptr);
  }
  // Opens both sessions at once, so the relay is being joined while punching still runs and a
  // route may already be there when punching fails. The server addresses are set first.
  void Start(const PelkSockAddr& rendezvous, const PelkSockAddr& relayServer) {
    punch.SetServerAddress(rendezvous);
    relay.AddServerAddress(relayServer);
    punch.CreateSession(name.c_str(), peer.c_str(), 0);
    relay.CreateSession(name.c_str(), peer.c_str(), 0);
  }
  // Runs after each simulated event. The clients flush first, then the core is pumped until it has
  // nothing left, then queued packets are delivered until a round finds none.
  void Pump() {
    punch.Pump();
    relay.Pump();
    while (core.Pump()) {
    }
    while (DeliverRound(core, queue)) {
    }
  }
  // The connector's choice, one step every 250 ms.
  void Choose() {
    // Stages: 0 waits for the punch result, 1 tries the direct handshake, 2 waits for a relay
    // route, 3 tries the handshake through the relay, 4 has failed. The tests below are separate
    // ifs, so one call can pass through several stages, for example from 0 to 1 with the first
    // request sent at once.
    if (!bConnector || core.IsConnected()) return;
    if (stage == 0 && punchStatus == 0) {
      core.SetRelayId(0);
      target = punchPeer;
      stage = 1;
    } else if (stage == 0 && punchStatus == 1) {
      stage = 2;
    }
    // Called again at each step while it returns true; false means the attempt has run out of
    // time.
    if (stage == 1 && !core.SendHandshakeRequest(target)) {
      core.Reset();
      stage = 2;  // the direct connect timed out: try the relay
    }
    // Without a joined relay or a route the stage stays 2 and the next step looks again.
    if (stage == 2 && relayStatus == 0) {
      RelayServerEntry route;
      if (relay.GetBestRoute(pairKey, &route)) {
        core.Reset();
        core.SetRelayId(pairKey);
        // The target is the peer's address as the route gives it, not the relay server's; the
        // relay id set above is what marks the connection as relayed.
        target = route.peer;
        stage = 3;
      }
    }
    if (stage == 3 && !core.SendHandshakeRequest(target)) stage = 4;  // failed
  }

  void OnPunchResult(PelkSockAddr p, int32_t nStatus, const char*, const char*, uint32_t) override {
    punchStatus = nStatus;
    punchPeer = p;
  }
  void OnRelayResult(int32_t nStatus, uint32_t, const char*, const char*, uint32_t) override {
    // A success sticks: a later failure report does not overwrite 0, and stage 2 still asks for a
    // route that exists now.
    if (relayStatus != 0) relayStatus = nStatus;
  }
  void OnReceive(const uint8_t* p, int32_t n) override { received.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n)); }

  SimSender sender;
  PelkSockAddr local;
  std::string name, peer;
  CoreLink link;
  CPelkSocket core;
  CDualPacketQueue queue;
  CPunchClient punch;
  CRelayClient relay;
  bool bConnector = false;
  uint32_t pairKey = 0;
  // -1 means no report yet; after that 0 is success and 1 is failure.
  int32_t punchStatus = -1, relayStatus = -1;
  PelkSockAddr punchPeer, target;
  int stage = 0;
  std::string received;
};

enum class Expect { kDirect, kDirectPredicted, kRelayed, kDirectLan };

// With bSameNat set, both users sit behind the NAT built from a, and b is ignored.
struct Case {
  const char* name;
  NatRule a, b;
  bool bSameNat;
  Expect expect;
};

// Endpoint-independent mapping keeps one public port for all destinations, so the port the
// rendezvous server sees is also the one the peer has to hit. The filtering decides who may send
// to it.
const NatRule kCone{NatMapping::kEndpointIndependent, NatFiltering::kAddressAndPortDependent, 30000};
const NatRule kFullCone{NatMapping::kEndpointIndependent, NatFiltering::kEndpointIndependent, 30000};
const NatRule kNextPort{NatMapping::kNextPort, NatFiltering::kAddressAndPortDependent, 30000};
const NatRule kSymmetric{NatMapping::kRandom, NatFiltering::kAddressAndPortDependent, 30000};

class NatMatrixTest : public ::testing::TestWithParam<Case> {};

TEST_P(NatMatrixTest, FindsThePathAndCarriesData) {
  const Case& c = GetParam();
  // Declared before the net, which takes the clock and runs all timers below in simulated time.
  platform::ScopedFakeClock clock(1000);
  SimInternet net(*clock, 42);
  net.SetPublicLoss(0.05);
  const PelkSockAddr rdvAddr = Addr(203, 0, 113, 2, 3479);
  const PelkSockAddr relayAddr = Addr(203, 0, 113, 3, 3478);
  net.AddHost(rdvAddr.HostAddr());
  net.AddHost(relayAddr.HostAddr());
  const int natA = net.AddNat(Addr(198, 51, 100, 1, 0).HostAddr(), c.a);
  const int natB = c.bSameNat ? natA : net.AddNat(Addr(198, 51, 100, 2, 0).HostAddr(), c.b);
  const PelkSockAddr aAddr = Addr(10, 77, 1, 10, 5000);
  // Behind one NAT the two share the 10.77.1 network; otherwise bob gets 10.77.2, so his private
  // address is of no use to alice.
  const PelkSockAddr bAddr = c.bSameNat ? Addr(10, 77, 1, 20, 5000) : Addr(10, 77, 2, 10, 5000);
  net.AddHost(aAddr.HostAddr(), natA);
  net.AddHost(bAddr.HostAddr(), natB);

  SimPunchServer rdv(net, rdvAddr);
  SimRelayServer relayServer(net, relayAddr);
  net.Bind(rdvAddr, [&](const PelkSockAddr& f, const uint8_t* p, int32_t n) { Deliver(rdv, f, p, n); });
  net.Bind(relayAddr, [&](const PelkSockAddr& f, const uint8_t* p, int32_t n) { Deliver(relayServer, f, p, n); });
  User alice(net, aAddr, "alice", "bob"), bob(net, bAddr, "bob", "alice");
  User* users[] = {&alice, &bob};
  net.AddTimer(25, [&] {
    for (User* u : users) u->core.OnTick();
  });
  // The tick comes before Choose(), so a punch result reported by TickSessions is acted on in the
  // same step.
  net.AddTimer(250, [&] {
    for (User* u : users) {
      u->punch.TickSessions();
      u->punch.PurgeSessions();
      u->Choose();
    }
  });
  net.AddTimer(200, [&] {
    for (User* u : users) u->relay.TickSessions();
    relayServer.Maintain();
    rdv.Maintain();
  });
  // A relay server silent for more than 30000 ms counts as lost. At one probe per 1500 ms, about
  // 20 round trips in a row would have to fail before that happens.
  net.AddTimer(1500, [&] {
    for (User* u : users) u->relay.ProbeServers();
  });
  // Stands in for worker threads: whatever an event queued is sent and handled at the same
  // simulated time.
  net.SetAfterEvent([&] {
    for (User* u : users) u->Pump();
  });
  for (User* u : users) u->Start(rdvAddr, relayAddr);

  // Leaves room for the slow path: punching fails 25 ticks after an answer, 6250 ms at 250 ms a
  // tick, or at tick 51, 12750 ms, without one; the relay handshake follows.
  ASSERT_TRUE(net.RunUntil([&] { return alice.core.IsConnected() && bob.core.IsConnected(); }, 60000)) << c.name;
  User& connector = alice.bConnector ? alice : bob;
  User& acceptor = alice.bConnector ? bob : alice;
  // Zeroed because the public address is parsed from it even when GetAnswer finds nothing; the LAN
  // case asserts bAnswered before it relies on the flag.
  uint8_t answer[punchwire::kAnswerSize] = {};
  const bool bAnswered = connector.punch.GetAnswer(connector.pairKey, answer) != 0;
  const PelkSockAddr answerPublic = relaywire::GetAddr(answer + punchwire::kAnswerPublic);
  switch (c.expect) {
    case Expect::kDirect:
      EXPECT_EQ(connector.core.GetRelayId(), 0u);
      EXPECT_EQ(connector.punchStatus, 0);
      // Compares the IPv4 alone, since a symmetric NAT may use another port toward alice than the
      // one in the answer.
      EXPECT_EQ(connector.target.nAddr, answerPublic.nAddr);
      break;
    case Expect::kDirectPredicted:
      EXPECT_EQ(connector.core.GetRelayId(), 0u);
      EXPECT_EQ(connector.punchStatus, 0);
      break;
    case Expect::kRelayed:
      // Status 1 shows that punching itself failed; a direct handshake that timed out would leave
      // 0 here.
      EXPECT_EQ(connector.punchStatus, 1);
      EXPECT_EQ(connector.core.GetRelayId(), connector.pairKey);
      EXPECT_EQ(acceptor.core.GetRelayId(), connector.pairKey);  // the acceptor answers through the relay
      break;
    case Expect::kDirectLan:
      ASSERT_TRUE(bAnswered);
      EXPECT_EQ(answer[punchwire::kAnswerSameIp], 1);
      EXPECT_EQ(connector.core.GetRelayId(), 0u);
      // Address and port must both be the private ones, so the path does not go out through the
      // NAT and back.
      EXPECT_TRUE(relaywire::SameEndpoint(connector.target, acceptor.local));
      break;
  }
  std::printf("[ %s ] %s connected to %s:%u, %s\n", c.name, connector.name.c_str(),
              platform::FormatIPv4(connector.target.nAddr).c_str(), connector.target.HostPort(),
              connector.core.GetRelayId() != 0 ? "relayed" : "direct");
  // Data both ways, byte for byte.
  const std::string ab(20000, 'a'), ba(15000, 'b');
  ASSERT_EQ(connector.core.Send(0, ab.data(), static_cast<int32_t>(ab.size()), kPelkTypeStream), 1);
  ASSERT_EQ(acceptor.core.Send(0, ba.data(), static_cast<int32_t>(ba.size()), kPelkTypeStream), 1);
  // Waits for at least the expected size; a surplus or duplicated byte then fails the exact
  // comparisons below.
  ASSERT_TRUE(net.RunUntil([&] { return acceptor.received.size() >= ab.size() && connector.received.size() >= ba.size(); },
                           60000));
  EXPECT_EQ(acceptor.received, ab);
  EXPECT_EQ(connector.received, ba);
  if (c.expect == Expect::kRelayed) {
    // The 20000 and 15000 bytes alone need 13 + 10 = 23 datagrams at 1666 bytes each, and more
    // when they are smaller.
    EXPECT_GT(relayServer.GetCounters().nForwarded.load(), 20u);
  } else {
    // Exactly zero: a direct connection must not put even one datagram through the relay.
    EXPECT_EQ(relayServer.GetCounters().nForwarded.load(), 0u);
  }
  if (c.expect == Expect::kDirectPredicted) {
    // The next-port side's peer address is not the port the rendezvous server saw.
    User& nextPortUser = bob;
    // The roles are fixed here: the case has to list the next-port NAT as b, which is bob's.
    User& other = alice;
    uint8_t a2[punchwire::kAnswerSize];
    ASSERT_TRUE(other.punch.GetAnswer(other.pairKey, a2));
    const PelkSockAddr seen = relaywire::GetAddr(a2 + punchwire::kAnswerPublic);
    PelkSockAddr used = other.core.GetPeerAddress();
    EXPECT_EQ(used.nAddr, seen.nAddr);
    // Same IPv4 but another port than the one bob's NAT opened toward the rendezvous server, so
    // the connection cannot have used the port in the answer.
    EXPECT_NE(used.HostPort(), net.MappedPort(natB, nextPortUser.local, rdvAddr)) << "not through a predicted port";
  }
  for (User* u : users) {
    u->punch.Stop();
    u->relay.Stop();
  }
}

// Full cone x symmetric stays direct because the full cone lets in a punch from a port nobody
// announced, and alice can answer to its source. With two symmetric NATs neither side knows the
// other's port, which leaves the relay.
INSTANTIATE_TEST_SUITE_P(
    Profiles, NatMatrixTest,
    ::testing::Values(Case{"cone x cone", kCone, kCone, false, Expect::kDirect},
                      Case{"cone x next-port", kCone, kNextPort, false, Expect::kDirectPredicted},
                      Case{"full cone x symmetric", kFullCone, kSymmetric, false, Expect::kDirect},
                      Case{"symmetric x symmetric", kSymmetric, kSymmetric, false, Expect::kRelayed},
                      Case{"same NAT", kCone, kCone, true, Expect::kDirectLan}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "cone x
      // next-port" becomes "cone_x_next_port". The names must stay distinct after this. The cast
      // matters because isalnum is undefined for negative char values.
      std::string s = info.param.name;
      for (char& ch : s) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return s;
    });

}  // namespace
