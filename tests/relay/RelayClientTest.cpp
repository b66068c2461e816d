/*
 * Tests how the relay client joins servers, turns their answers into routes and picks the best
 * one. Answers and probe echoes are built as a server would send them and fed in with a source
 * address, which has to fit the server they name. The client runs no thread here: TickSessions
 * sends joins and reports results, ProbeServers judges which servers still live, and Pump hands
 * the output to the fake sender. The fake clock drives all the time limits.
 */
#include <gtest/gtest.h>

#include <vector>

#include "RelayTestKit.h"
#include "pelk/relay/RelayClient.h"
#include "pelk/relay/RelayWire.h"
#include "platform/Clock.h"

using namespace relaytest;
using namespace relaywire;

namespace {

struct Report {
  int32_t nStatus;
  uint32_t nPairKey;
};

class RecordingRelaySink : public CRelaySink {
 public:
  void OnRelayResult(int32_t nStatus, uint32_t nPairKey, const char*, const char*, uint32_t) override {
    reports.push_back({nStatus, nPairKey});
  }
  std::vector<Report> reports;
};

class RelayClientTest : public ::testing::Test {
 protected:
  RelayClientTest() : clock(100000) {
    client.SetSender(&sender);
    client.SetSink(&sink);
  }
  // The answer a server at srv gives to alice for bob, bob behind peer.
  std::string Answer(const PelkSockAddr& srv, const PelkSockAddr& peer, uint8_t nIsAnswer = 1) {
    uint8_t a[kJoinSize];
    const PelkSockAddr self = Addr(198, 51, 100, 1, 7000);
    BuildJoin(a, ServerKey(srv), kKey, NameCheck("alice"), NameCheck("bob"), &self, &peer, nIsAnswer);
    return Bytes(a, kJoinSize);
  }
  // An echo returns the time its probe was sent, and the round trip is the clock minus that time.
  std::string ProbeEcho(const PelkSockAddr& srv, uint32_t dwSent) {
    uint8_t p[kProbeSize];
    BuildProbe(p, dwSent, ServerKey(srv));
    return Bytes(p, kProbeSize);
  }
  std::vector<Sent> Flush() {
    client.Pump();
    return sender.Take();
  }

  // Written out as a number, so a change in how names are checked or combined fails the first
  // test; peers that computed different keys could never meet.
  static constexpr uint32_t kKey = 0x2FD0903B;
  platform::ScopedFakeClock clock;
  FakeSender sender;
  RecordingRelaySink sink;
  CRelayClient client;
  const PelkSockAddr s1 = Addr(10, 0, 0, 5, 3478);
  const PelkSockAddr s2 = Addr(10, 0, 0, 200, 3478);
  const PelkSockAddr bob = Addr(203, 0, 113, 20, 5555);
};

TEST_F(RelayClientTest, BothRolesGetTheSameKey) {
  CRelayClient other;
  EXPECT_EQ(client.CreateSession("alice", "bob", 1), kKey);
  EXPECT_EQ(other.CreateSession("bob", "alice", 1), kKey);
}

TEST_F(RelayClientTest, JoinsEveryLiveServerAndMakesRoutesFromAnswers) {
  client.AddServerAddress(s1);
  client.AddServerAddress(s2);
  client.CreateSession("alice", "bob", 7);
  client.TickSessions();
  std::vector<Sent> sent = Flush();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    ASSERT_EQ(s.bytes.size(), size_t(kJoinSize));
    EXPECT_EQ(At(s.bytes, 0), 0x04);
    EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(s.bytes.data()) + kJoinPairKey), kKey);
    // Each join names the server it is sent to, so the two datagrams differ.
    EXPECT_EQ(GetServerKey(reinterpret_cast<const uint8_t*>(s.bytes.data()) + kJoinServerKey), ServerKey(s.to));
    EXPECT_EQ(At(s.bytes, kJoinIsAnswer), 0);
  }
  Feed(client, Answer(s1, bob), s1);
  PelkRelayRoute route;
  ASSERT_EQ(client.FindRoute(kKey, &route), 1);
  EXPECT_TRUE(route.server == s1);
  EXPECT_TRUE(route.peer == bob);
  EXPECT_EQ(client.FindRoute(0, &route), 0);  // the default relay id never routes
  client.TickSessions();
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].nStatus, 0);
  // Joined: only the server without a route hears a join.
  Flush();
  // 201 ms later the server without a route is asked again, while s1 stays quiet because its last
  // join is too recent.
  clock->Advance(201);
  client.TickSessions();
  sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].to == s2);
  // A server with a route hears one every 2000 ms, so its pair entry stays.
  clock->Advance(2000);
  client.TickSessions();
  EXPECT_EQ(Flush().size(), 2u);
  // The route stayed, so the success is not reported a second time.
  EXPECT_EQ(sink.reports.size(), 1u);
}

// Each row spoils one thing in an otherwise good answer. In the third, source and server key agree
// with each other, but the server was never added. Passing nullptr to FindRoute just asks whether
// a route exists.
TEST_F(RelayClientTest, ForgedAnswersAreIgnored) {
  client.AddServerAddress(s1);
  client.CreateSession("alice", "bob", 7);
  const PelkSockAddr attacker = Addr(10, 9, 9, 9, 3478);
  struct Case {
    const char* what;
    std::string bytes;
    PelkSockAddr from;
  } cases[] = {
      {"from another address", Answer(s1, bob), attacker},
      {"from another port of the server", Answer(s1, bob), Addr(10, 0, 0, 5, 3479)},
      {"naming a server that is not listed", Answer(attacker, bob), attacker},
      {"a request, not an answer", Answer(s1, bob, 0), s1},
      {"too short", Answer(s1, bob).substr(0, kJoinSize - 1), s1},
  };
  for (const Case& c : cases) {
    Feed(client, c.bytes, c.from);
    EXPECT_EQ(client.FindRoute(kKey, nullptr), 0) << c.what;
  }
}

TEST_F(RelayClientTest, LostServerDropsItsRoutesAndTheSessionJoinsAgain) {
  // Shorter than the 30001 ms that pass below, so the session is already overdue when it loses its
  // route.
  client.SetSessionTimeout(20000);
  client.AddServerAddress(s1);
  client.CreateSession("alice", "bob", 7);
  Feed(client, Answer(s1, bob), s1);
  client.TickSessions();
  ASSERT_EQ(sink.reports.size(), 1u);
  clock->Advance(30000);
  client.ProbeServers();
  EXPECT_EQ(client.GetServers()[0].bAlive, 1);  // heard exactly 30000 ms ago
  EXPECT_EQ(client.FindRoute(kKey, nullptr), 1);
  clock->Advance(1);
  // The limit is more than 30000 ms: at exactly 30000 the server still lives, at 30001 it is lost
  // and takes its routes with it.
  client.ProbeServers();
  EXPECT_EQ(client.GetServers()[0].bAlive, 0);
  EXPECT_EQ(client.FindRoute(kKey, nullptr), 0);
  EXPECT_EQ(client.IsSessionJoined(kKey), 0);
  // Older than its time-out and without a route: status 1 at the next tick.
  client.TickSessions();
  // A session that had already reported success reports again, as a failure, once its route is
  // gone.
  ASSERT_EQ(sink.reports.size(), 2u);
  EXPECT_EQ(sink.reports[1].nStatus, 1);
  // The probe echo brings the server back with its round trip.
  Flush();
  const uint32_t dwSent = platform::NowMs();
  clock->Advance(40);
  Feed(client, ProbeEcho(s1, dwSent), s1);
  EXPECT_EQ(client.GetServers()[0].bAlive, 1);
  EXPECT_EQ(client.GetServers()[0].dwRtt, 40u);
}

TEST_F(RelayClientTest, BestRouteHasTheSmallestRoundTripAndTheSmallerKeyOnATie) {
  client.AddServerAddress(s1);
  client.AddServerAddress(s2);
  client.CreateSession("alice", "bob", 7);
  struct Case {
    uint32_t nRtt1, nRtt2;
    // With 40 and 40 the smaller server key decides, which is s2's; in the other rows the smaller
    // time wins, once for each server.
    PelkSockAddr want;
  } cases[] = {{40, 40, s2}, {40, 30, s2}, {30, 40, s1}};
  for (const Case& c : cases) {
    const uint32_t dwNow = platform::NowMs();
    // Dating the echo back gives the wanted round trip without moving the clock.
    Feed(client, ProbeEcho(s1, dwNow - c.nRtt1), s1);
    Feed(client, ProbeEcho(s2, dwNow - c.nRtt2), s2);
    // Routes copy the round trip when made: answers from both again.
    Feed(client, Answer(s1, bob), s1);
    Feed(client, Answer(s2, bob), s2);
    PelkRelayRoute route;
    ASSERT_EQ(client.FindRoute(kKey, &route), 1);
    EXPECT_TRUE(route.server == c.want) << c.nRtt1 << "/" << c.nRtt2;
  }
}

TEST_F(RelayClientTest, TimeoutZeroReportsAtTheFirstTickUnlessARouteCame) {
  client.AddServerAddress(s1);
  client.SetSessionTimeout(0);
  client.CreateSession("alice", "bob", 7);
  // One millisecond makes the session older than its time-out of 0.
  clock->Advance(1);
  client.TickSessions();
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].nStatus, 1);

  sink.reports.clear();
  client.CreateSession("alice", "bob", 8);  // replaces without a report
  EXPECT_TRUE(sink.reports.empty());
  Feed(client, Answer(s1, bob), s1);
  clock->Advance(1);
  // The route came before the tick, so it wins over the expired time-out: status 0. The second
  // tick must not report it again.
  client.TickSessions();
  client.TickSessions();
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].nStatus, 0);
}

// Stop has no thread to wait for and must not hang, and a reset request after it must not start
// one.
TEST_F(RelayClientTest, StopOnANeverStartedClientReturnsAtOnce) {
  CRelayClient idle;
  idle.Stop();
  idle.RequestReset();
  EXPECT_EQ(idle.IsRunning(), 0);
}

}  // namespace
