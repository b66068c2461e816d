/*
 * Drives the hole-punch client and the rendezvous server one datagram at a time, without sockets
 * or threads. Messages built with the wire functions go in through Feed, and what comes out is
 * captured and checked field by field. The client's output is read after a Pump, its results from
 * a recording sink after a tick. Two kinds of time are in play: the client's failure times count
 * TickSessions calls, while the purge interval and the server's expiry follow the fake clock, so a
 * test has to move the right one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "RelayTestKit.h"
#include "pelk/punch/HolePunchClient.h"
#include "pelk/punch/PunchWire.h"
#include "pelk/relay/RelayWire.h"
#include "platform/Clock.h"

using namespace relaytest;
using namespace punchwire;
using relaywire::Get16;
using relaywire::Get32;

namespace {

struct PunchReport {
  PelkSockAddr peer;
  int32_t nStatus;
};

class RecordingPunchSink : public CPunchSink {
 public:
  void OnPunchResult(PelkSockAddr peer, int32_t nStatus, const char*, const char*, uint32_t) override {
    reports.push_back({peer, nStatus});
  }
  std::vector<PunchReport> reports;
};

// Computed with the same functions as the client uses, so these tests check how the values are
// used and not the values themselves.
const uint16_t kAlice = relaywire::NameCheck("alice");
const uint16_t kBob = relaywire::NameCheck("bob");
const uint32_t kKey = relaywire::PairKey(kAlice, kBob);

class PunchClientTest : public ::testing::Test {
 protected:
  // Each test starts with a session of alice for bob that is still registering. The rendezvous
  // address is set because an answer counts only when it comes from there.
  PunchClientTest() : clock(70000) {
    client.SetSender(&sender);
    client.SetSink(&sink);
    client.SetServerAddress(rendezvous);
    client.SetReportedAddress(Addr(192, 168, 1, 7, 5000));
    client.CreateSession("alice", "bob", 3);
  }
  // What the rendezvous server would send to alice: bob's check, then his public and his private
  // address.
  std::string AnswerBytes(uint8_t bSame) {
    uint8_t a[kAnswerSize];
    BuildAnswer(a, kKey, kBob, bobPublic, bobLocal, bSame);
    return Bytes(a, kAnswerSize);
  }
  // A message as bob would send it. wCheck 0 stands for bob's real check, so a check of zero
  // cannot be sent through this helper.
  std::string PunchBytes(uint8_t nSub, uint8_t nKind, uint16_t wCheck = 0) {
    uint8_t p[kPunchSize];
    BuildPunch(p, nSub, kKey, nKind, wCheck == 0 ? kBob : wCheck);
    return Bytes(p, kPunchSize);
  }
  // Pumps first, then takes, so each call returns just what was sent since the one before.
  std::vector<Sent> Flush() {
    client.Pump();
    return sender.Take();
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) client.TickSessions();
  }

  platform::ScopedFakeClock clock;
  FakeSender sender;
  RecordingPunchSink sink;
  CPunchClient client;
  const PelkSockAddr rendezvous = Addr(203, 0, 113, 1, 3479);
  const PelkSockAddr bobPublic = Addr(198, 51, 100, 20, 0x1234);
  const PelkSockAddr bobLocal = Addr(10, 77, 2, 2, 5000);
};

TEST_F(PunchClientTest, RegistersEveryTickUntilAnswered) {
  client.TickSessions();
  std::vector<Sent> sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].to == rendezvous);
  ASSERT_EQ(sent[0].bytes.size(), size_t(kRegisterSize));
  EXPECT_EQ(At(sent[0].bytes, kSubType), kRegister);
}

// With the same-IP flag the punches go to the public and the private address. Without it eight
// more lie between: public first, private last.
TEST_F(PunchClientTest, AnAnswerPunchesTwoOrTenAddresses) {
  struct Case {
    uint8_t bSame;
    size_t nPunches;
  } cases[] = {{1, 2}, {0, 10}};
  for (const Case& c : cases) {
    // Both rows feed the same session, so a second answer must punch again and not be taken for a
    // repeat.
    Feed(client, AnswerBytes(c.bSame), rendezvous);
    std::vector<Sent> sent = Flush();
    ASSERT_EQ(sent.size(), c.nPunches);
    EXPECT_TRUE(sent.front().to == bobPublic);
    EXPECT_TRUE(sent.back().to == bobLocal);
    if (c.nPunches == 10) {
      // The first extra address is the public one with its port raised by 0x100: 0x1234 becomes
      // 0x1334.
      EXPECT_EQ(sent[1].to.HostPort(), 0x1334);
    }
    for (const Sent& s : sent) {
      EXPECT_EQ(At(s.bytes, kSubType), kPunch);
      EXPECT_EQ(At(s.bytes, 31), 1);
      // The punch carries the sender's own check, alice's, which the receiver compares with the
      // one from its answer.
      EXPECT_EQ(Get16(reinterpret_cast<const uint8_t*>(s.bytes.data()) + 32), kAlice);
    }
  }
}

// The first source has another IPv4, the second the right IPv4 but port 3480 for 3479, so the
// whole address has to match. The session must stay as it was.
TEST_F(PunchClientTest, AForgedAnswerSendsNothing) {
  Feed(client, AnswerBytes(0), Addr(6, 6, 6, 6, 3479));
  Feed(client, AnswerBytes(0), Addr(203, 0, 113, 1, 3480));
  EXPECT_TRUE(Flush().empty());
  EXPECT_EQ(client.GetSessionState(kKey), CPunchSession::kRegistering);
}

TEST_F(PunchClientTest, RepliesAreAnsweredOnceAndTheSecondEstablishes) {
  Feed(client, AnswerBytes(0), rendezvous);
  Flush();
  // Punch from the peer's public IPv4 on a new port: answered with a reply of kind 1.
  const PelkSockAddr mapped = Addr(198, 51, 100, 20, 0x1235);
  // Port 0x1235 is not in the answer. The source is matched by IPv4, and the reply goes to where
  // the punch came from, which is how a port chosen by the peer's NAT is learned.
  Feed(client, PunchBytes(kPunch, 1), mapped);
  std::vector<Sent> sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].to == mapped);
  EXPECT_EQ(At(sent[0].bytes, kSubType), kReply);
  EXPECT_EQ(At(sent[0].bytes, 31), 1);
  // A reply with 1 is answered with 2; one with 2 is not answered.
  Feed(client, PunchBytes(kReply, 1), mapped);
  // Leaving kind 2 unanswered ends the exchange; otherwise two clients would reply to each other
  // for ever. The first reply moves the session to punched, the second to established.
  sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(At(sent[0].bytes, 31), 2);
  EXPECT_EQ(client.GetSessionState(kKey), CPunchSession::kPunched);
  Feed(client, PunchBytes(kReply, 2), mapped);
  EXPECT_TRUE(Flush().empty());
  EXPECT_EQ(client.GetSessionState(kKey), CPunchSession::kEstablished);
  // The result reaches the sink by way of the tick.
  client.TickSessions();
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].nStatus, 0);
  EXPECT_TRUE(sink.reports[0].peer == mapped);  // the second reply's source, not the answer's port
  // Reported: the leave goes twice to the rendezvous server, and no more registers.
  sent = Flush();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    EXPECT_TRUE(s.to == rendezvous);
    EXPECT_EQ(At(s.bytes, kSubType), kLeave);
  }
}

// Two good replies would establish a session, so three are sent in each row, and what the row gets
// wrong is all that can hold it back. Without an answer the client has no address or check to
// compare with.
TEST_F(PunchClientTest, RepliesThatDoNotEstablish) {
  struct Case {
    const char* what;
    bool bAnswered;
    uint16_t wCheck;
    PelkSockAddr from;
  } cases[] = {
      {"wrong check", true, 0x1234, Addr(198, 51, 100, 20, 0x1234)},
      {"another IPv4", true, 0, Addr(198, 51, 100, 21, 0x1234)},
      {"before the answer", false, 0, Addr(198, 51, 100, 20, 0x1234)},
  };
  for (const Case& c : cases) {
    // Replaces the session, so no reply or answer carries over from the row before.
    client.CreateSession("alice", "bob", 3);
    if (c.bAnswered) Feed(client, AnswerBytes(0), rendezvous);
    for (int i = 0; i < 3; ++i) Feed(client, PunchBytes(kReply, 2, c.wCheck), c.from);
    EXPECT_NE(client.GetSessionState(kKey), CPunchSession::kEstablished) << c.what;
    Flush();
  }
}

TEST_F(PunchClientTest, FailureTimes) {
  // No answer: time-out 10000 ms, tick 51 (tick x 200 > 10000).
  Ticks(50);
  EXPECT_TRUE(sink.reports.empty());
  Ticks(1);
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].nStatus, 1);

  // An answer but no reply: 25 ticks after the answer.
  sink.reports.clear();
  // A new session counts its ticks from zero. The answer arrives at tick 5 and the failure at tick
  // 30, well before 51, so the wait for replies runs from the answer.
  client.CreateSession("alice", "bob", 3);
  Ticks(5);
  Feed(client, AnswerBytes(0), rendezvous);
  Ticks(24);
  EXPECT_TRUE(sink.reports.empty());
  Ticks(1);
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].nStatus, 1);
}

// The session is established at tick 30, so 149 more make 179 and it stays, while one more makes
// 180 and it may go. Counting from its creation would purge it too early.
TEST_F(PunchClientTest, AnEstablishedSessionIsPurgedAfter150MoreTicks) {
  Ticks(30);
  Feed(client, AnswerBytes(0), rendezvous);
  const PelkSockAddr from = bobPublic;
  Feed(client, PunchBytes(kReply, 1), from);
  Feed(client, PunchBytes(kReply, 1), from);
  ASSERT_EQ(client.GetSessionState(kKey), CPunchSession::kEstablished);
  // Lets the purge interval pass, so that at the first PurgeSessions the tick count alone keeps
  // the session. That call still restarts the interval though it removes nothing.
  clock->Advance(30000);
  Ticks(149);
  client.PurgeSessions();
  EXPECT_EQ(client.HasSession(kKey), 1);
  Ticks(1);
  client.PurgeSessions();  // less than 30000 ms since the last purge: nothing yet
  EXPECT_EQ(client.HasSession(kKey), 1);
  clock->Advance(30000);
  client.PurgeSessions();
  EXPECT_EQ(client.HasSession(kKey), 0);
}

// ---------------------------------------------------------------- rendezvous server

class PunchServerTest : public ::testing::Test {
 protected:
  PunchServerTest() : clock(90000) {}
  // Builds the registration of wOwn for wRemote; the public address is not in it, because the
  // server takes that from the datagram's source.
  std::string Register(uint16_t wOwn, uint16_t wRemote, const PelkSockAddr& reported) {
    uint8_t r[kRegisterSize];
    BuildRegister(r, relaywire::PairKey(wOwn, wRemote), wOwn, reported, wRemote);
    return Bytes(r, kRegisterSize);
  }
  std::string Leave(uint16_t wOwn, uint16_t wRemote) {
    uint8_t r[kLeaveSize];
    BuildLeave(r, relaywire::PairKey(wOwn, wRemote), wOwn, wRemote);
    return Bytes(r, kLeaveSize);
  }
  platform::ScopedFakeClock clock;
  RecordingPunchServer server;
  const PelkSockAddr a = Addr(10, 0, 0, 5, 4000);
  const PelkSockAddr b = Addr(10, 0, 0, 6, 4100);
  const PelkSockAddr aLocal = Addr(192, 168, 1, 5, 4000);
  const PelkSockAddr bLocal = Addr(192, 168, 2, 6, 4100);
};

// One registration alone gets no answer. The second triggers both, first to the user who just
// registered and then to the one who was waiting, each with the other's addresses and check.
TEST_F(PunchServerTest, AnswersBothOnceBothRegistered) {
  Feed(server, Register(0x1111, 0x2222, aLocal), a);
  EXPECT_TRUE(server.Take().empty());
  Feed(server, Register(0x2222, 0x1111, bLocal), b);
  std::vector<Sent> sent = server.Take();
  ASSERT_EQ(sent.size(), 2u);
  struct Want {
    PelkSockAddr to, pub, rep;
    uint32_t nCheck;
  } want[] = {{b, a, aLocal, 0x1111}, {a, b, bLocal, 0x2222}};
  for (int i = 0; i < 2; ++i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(sent[i].bytes.data());
    ASSERT_EQ(sent[i].bytes.size(), size_t(kAnswerSize));
    EXPECT_TRUE(sent[i].to == want[i].to);
    EXPECT_EQ(p[0], 0x01);
    EXPECT_EQ(p[1], 0xFF);
    EXPECT_EQ(p[2], 0xFF);
    EXPECT_EQ(p[kSubType], kAnswer);
    // The two users pass their checks in opposite order, yet both answers carry the one key.
    EXPECT_EQ(Get32(p + kPairKey), 0x11112222u);
    EXPECT_EQ(Get32(p + kAnswerOtherCheck), want[i].nCheck);
    EXPECT_TRUE(relaywire::GetAddr(p + kAnswerPublic) == want[i].pub);
    EXPECT_TRUE(relaywire::GetAddr(p + kAnswerReported) == want[i].rep);
    EXPECT_EQ(p[kAnswerSameIp], 0);
    // Bytes 15 to 30 must go out as zero; an answer built in an uncleared buffer would fail here.
    EXPECT_EQ(sent[i].bytes.substr(15, 16), std::string(16, '\0'));
  }
}

TEST_F(PunchServerTest, SamePublicAddressAndNewestAddressWins) {
  Feed(server, Register(0x1111, 0x2222, aLocal), a);
  const PelkSockAddr aMoved = Addr(10, 0, 0, 5, 4444);
  Feed(server, Register(0x1111, 0x2222, aLocal), aMoved);
  Feed(server, Register(0x2222, 0x1111, bLocal), Addr(10, 0, 0, 5, 4100));
  std::vector<Sent> sent = server.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(At(sent[0].bytes, kAnswerSameIp), 1);
  EXPECT_TRUE(relaywire::GetAddr(reinterpret_cast<const uint8_t*>(sent[0].bytes.data()) + kAnswerPublic) == aMoved);
  EXPECT_TRUE(sent[1].to == aMoved);
}

TEST_F(PunchServerTest, OnlyTheUserItselfMayLeave) {
  Feed(server, Register(0x1111, 0x2222, aLocal), a);
  Feed(server, Leave(0x1111, 0x2222), Addr(10, 0, 0, 99, 4000));
  EXPECT_EQ(server.GetRegistrations().size(), 1u);
  Feed(server, Leave(0x1111, 0x2222), a);
  EXPECT_TRUE(server.GetRegistrations().empty());
  Feed(server, Register(0x2222, 0x1111, bLocal), b);
  EXPECT_TRUE(server.Take().empty());
}

TEST_F(PunchServerTest, ExpiryAndBound) {
  Feed(server, Register(0x1111, 0x2222, aLocal), a);
  Feed(server, Register(0x2222, 0x1111, bLocal), b);
  // An answered pair is kept for 10000 ms: still there at 9999, gone at 10000. A lone registration
  // below lasts 60000, with the same edge.
  clock->Advance(9999);
  server.Maintain();
  EXPECT_EQ(server.GetRegistrations().size(), 2u);
  clock->Advance(1);
  server.Maintain();
  EXPECT_TRUE(server.GetRegistrations().empty());
  Feed(server, Register(0x1111, 0x2222, aLocal), a);
  clock->Advance(59999);
  server.Maintain();
  EXPECT_EQ(server.GetRegistrations().size(), 1u);
  clock->Advance(1);
  server.Maintain();
  EXPECT_TRUE(server.GetRegistrations().empty());

  server.SetMaxRegistrations(2);
  // Checks 0x100, 0x101 and 0x102 form three separate pairs; with room for two, the third is
  // refused and counted, and no older entry is pushed out.
  for (uint16_t i = 0; i < 3; ++i) Feed(server, Register(static_cast<uint16_t>(0x100 + i), 0x7777, aLocal), a);
  EXPECT_EQ(server.GetRegistrations().size(), 2u);
  EXPECT_EQ(server.GetCounters().nRefusedFull, 1u);
  server.Take();
  Feed(server, std::string(30, '\x01'), a);  // too short to read
  Feed(server, Register(0x100, 0x7777, aLocal).substr(0, 50), b);
  EXPECT_TRUE(server.Take().empty());
}

}  // namespace
