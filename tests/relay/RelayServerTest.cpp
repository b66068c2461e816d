/*
 * Feeds hand-built datagrams straight into a relay server under a fake clock, then checks what it
 * sends, counts and keeps in its tables. Two joins with mirrored checks form a pair, and relayed
 * datagrams pass only between the two addresses of that pair. Take() returns the recorded sends
 * and empties the record, so a test calls it after its set-up to keep join answers out of later
 * checks. Time moves through the fake clock, and the expiry tests call Maintain() to have old
 * entries dropped.
 */
#include <gtest/gtest.h>

#include "RelayTestKit.h"
#include "pelk/base/AddressHelper.h"
#include "pelk/relay/RelayWire.h"
#include "platform/Clock.h"

using namespace relaytest;
using namespace relaywire;

namespace {

// Members are built in declaration order, so the fake clock exists before the server and outlives
// it. The constructor body runs after self has its value, which AddOwnAddress needs.
class RelayServerTest : public ::testing::Test {
 protected:
  RelayServerTest() : clock(50000) { server.AddOwnAddress(self); }

  // The pair key is a parameter and not derived from the checks, so a test can send one that does
  // not fit them. Setting nIsAnswer to 1 makes the datagram look like a server's answer.
  std::string Join(uint16_t wOwn, uint16_t wRemote, uint32_t nPairKey, uint8_t nIsAnswer = 0) {
    uint8_t j[kJoinSize];
    BuildJoin(j, ServerKey(self), nPairKey, wOwn, wRemote, nullptr, nullptr, nIsAnswer);
    return Bytes(j, kJoinSize);
  }
  // A relayed datagram: header, relay header to dst with the relay id, a payload.
  std::string Relayed(const PelkSockAddr& dst, uint32_t nRelayId, const std::string& payload = "payload") {
    // Starts as zero bytes, so fields not set below stay zero. Address and port go high byte
    // first, but the relay id goes low byte first: 0x11112222 becomes 22 22 11 11. Seal comes
    // last, when the header fields have their final values.
    std::string d(kRelayPrefix, '\0');
    d[0] = static_cast<char>(kPelkFlagRelayHeader);
    d[9] = static_cast<char>(kPelkTypeStream << 2);
    const uint32_t a = dst.HostAddr();
    for (int i = 0; i < 4; ++i) d[10 + i] = static_cast<char>(a >> (24 - 8 * i));
    d[14] = static_cast<char>(dst.HostPort() >> 8);
    d[15] = static_cast<char>(dst.HostPort());
    for (int i = 0; i < 4; ++i) d[16 + i] = static_cast<char>(nRelayId >> (8 * i));
    d += payload;
    Seal(reinterpret_cast<uint8_t*>(d.data()));
    return d;
  }
  // Leaves one pair in place and an empty record, since Take() discards the two join answers.
  void PairAliceAndBob() {
    Feed(server, Join(kA, kB, kKey), alice);
    Feed(server, Join(kB, kA, kKey), bob);
    server.Take();
  }

  static constexpr uint16_t kA = 0x1111;
  static constexpr uint16_t kB = 0x2222;
  // The two checks side by side, the smaller in the upper half. A join key that does not fit the
  // checks gets no pair entry.
  static constexpr uint32_t kKey = 0x11112222;
  platform::ScopedFakeClock clock;
  RecordingRelayServer server;
  const PelkSockAddr self = Addr(203, 0, 113, 1, 3478);
  const PelkSockAddr alice = Addr(198, 51, 100, 10, 4000);
  const PelkSockAddr bob = Addr(198, 51, 100, 20, 5000);
};

TEST_F(RelayServerTest, PairsTwoJoinsAndAnswersBoth) {
  Feed(server, Join(kA, kB, kKey), alice);
  EXPECT_TRUE(server.Take().empty());
  // The first join has no partner yet, so it is stored without an answer. The table key holds the
  // remote check above the own check: 0x2222 and 0x1111 give 0x22221111.
  ASSERT_EQ(server.GetRegistrations().count(0x22221111u), 1u);
  Feed(server, Join(kB, kA, kKey), bob);
  std::vector<Sent> sent = server.Take();
  ASSERT_EQ(sent.size(), 2u);
  struct Want {
    PelkSockAddr to, own, other;
    uint16_t wOwn, wOther;
  } want[] = {{bob, bob, alice, kB, kA}, {alice, alice, bob, kA, kB}};  // the requester first
  // Each answer is written from its receiver's side: its own check and address as the server saw
  // them, then the partner's. The answer flag keeps a server from treating the datagram as a new
  // request.
  for (int i = 0; i < 2; ++i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(sent[i].bytes.data());
    ASSERT_EQ(sent[i].bytes.size(), size_t(kJoinSize));
    EXPECT_TRUE(sent[i].to == want[i].to);
    EXPECT_EQ(p[0], 0x04);
    EXPECT_EQ(GetServerKey(p + kJoinServerKey), ServerKey(self));
    EXPECT_EQ(Get32(p + kJoinPairKey), kKey);
    EXPECT_EQ(Get16(p + kJoinOwnCheck), want[i].wOwn);
    EXPECT_EQ(Get16(p + kJoinRemoteCheck), want[i].wOther);
    EXPECT_TRUE(GetAddr(p + kJoinOwnAddr) == want[i].own);
    EXPECT_TRUE(GetAddr(p + kJoinOtherAddr) == want[i].other);
    EXPECT_EQ(p[kJoinIsAnswer], 1);
    EXPECT_EQ(CheckOk(p), 1);
  }
  EXPECT_EQ(server.GetPairCount(), 1u);
}

TEST_F(RelayServerTest, ForwardsOnlyWithinThePair) {
  PairAliceAndBob();
  const std::string good = Relayed(bob, kKey);
  Feed(server, good, alice);
  std::vector<Sent> sent = server.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].to == bob);
  EXPECT_EQ(sent[0].bytes, good);  // byte for byte, relay header and check included

  // Another pair, so "the other pair's user" exists.
  const PelkSockAddr carol = Addr(198, 51, 100, 30, 6000);
  const PelkSockAddr dave = Addr(198, 51, 100, 40, 7000);
  Feed(server, Join(0x3333, 0x4444, 0x33334444), carol);
  Feed(server, Join(0x4444, 0x3333, 0x33334444), dave);
  server.Take();
  // A case may be refused for any of three reasons, so the counters are summed. Taking the
  // difference leaves out whatever the set-up counted.
  const uint64_t nRefusedBefore = server.GetCounters().nRefusedNoPair + server.GetCounters().nRefusedSource +
                                  server.GetCounters().nRefusedDestination;
  // Each case changes one thing in the good datagram: destination, relay id or source. Id
  // 0x33334444 names a live pair that alice is not in, while 0x12345678 names none. The last case
  // shows that the port counts too, 4001 instead of 4000.
  struct Case {
    const char* what;
    std::string bytes;
    PelkSockAddr from;
  } cases[] = {
      {"to the server itself", Relayed(self, kKey), alice},
      {"to a third address", Relayed(Addr(192, 0, 2, 99, 53), kKey), alice},
      {"to the other pair's user", Relayed(carol, kKey), alice},
      {"with a wrong relay id", Relayed(bob, 0x33334444), alice},
      {"with an unknown relay id", Relayed(bob, 0x12345678), alice},
      {"from outside the pair", Relayed(bob, kKey), carol},
      {"from the pair's address on another port", Relayed(bob, kKey), Addr(198, 51, 100, 10, 4001)},
  };
  for (const Case& c : cases) {
    Feed(server, c.bytes, c.from);
    EXPECT_TRUE(server.Take().empty()) << c.what;
  }
  const uint64_t nRefused = server.GetCounters().nRefusedNoPair + server.GetCounters().nRefusedSource +
                            server.GetCounters().nRefusedDestination;
  EXPECT_EQ(nRefused - nRefusedBefore, sizeof(cases) / sizeof(cases[0]));
  // The relay id fills bytes 16 to 19, so a cut to 19 bytes loses its last byte.
  Feed(server, good.substr(0, 19), alice);  // no whole relay header
  EXPECT_TRUE(server.Take().empty());
}

TEST_F(RelayServerTest, NothingAnswersTheServersOwnAddressOrAnAnswer) {
  PairAliceAndBob();
  uint8_t probe[kProbeSize];
  BuildProbe(probe, 1, ServerKey(self));
  // The pair already exists, so the relayed datagram below is refused for its source and not for
  // want of a pair. An answer to any of these three would go back to the server itself.
  Feed(server, Bytes(probe, kProbeSize), self);
  Feed(server, Join(kA, kB, kKey), self);
  Feed(server, Relayed(bob, kKey), self);
  EXPECT_TRUE(server.Take().empty());
  EXPECT_EQ(server.GetCounters().nRefusedOwn, 3u);
  // A join answer (from a spoofed second server, say) is never handled.
  Feed(server, Join(kA, kB, kKey, 1), alice);
  EXPECT_TRUE(server.Take().empty());
}

TEST_F(RelayServerTest, EchoesPingsWithSeqZeroAndProbesPacedPerSource) {
  uint8_t ping[kPelkHeaderSize] = {};
  ping[9] = static_cast<uint8_t>(kPelkTypePathPing << 2);
  ping[3] = 0x34;
  Seal(ping);
  // Bytes 5 to 8 hold the sequence, zero in a request and 1 in the echo. The echo is the header
  // alone, so the extra text must not come back.
  Feed(server, Bytes(ping, kPelkHeaderSize) + "extra", alice);
  std::vector<Sent> sent = server.Take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].bytes.size(), size_t(kPelkHeaderSize));
  const uint8_t* e = reinterpret_cast<const uint8_t*>(sent[0].bytes.data());
  EXPECT_EQ(Get32(e + 5), 1u);
  EXPECT_EQ(CheckOk(e), 1);
  // An answer (seq 1) is not answered again.
  Feed(server, sent[0].bytes, alice);
  EXPECT_TRUE(server.Take().empty());

  uint8_t probe[kProbeSize];
  BuildProbe(probe, 0xABCDEF01, ServerKey(self));
  const std::string p = Bytes(probe, kProbeSize);
  // All six arrive at the same clock reading, so the first four use up bob's allowance and the
  // other two get no echo.
  for (int i = 0; i < 6; ++i) Feed(server, p, bob);
  sent = server.Take();
  ASSERT_EQ(sent.size(), 4u);  // four a second per source
  EXPECT_EQ(sent[0].bytes, p);
  EXPECT_TRUE(sent[0].to == bob);
  Feed(server, p, alice);  // another source has its own allowance
  EXPECT_EQ(server.Take().size(), 1u);
  // One full second later bob's allowance is open again.
  clock->Advance(1000);
  Feed(server, p, bob);
  EXPECT_EQ(server.Take().size(), 1u);
}

TEST_F(RelayServerTest, RegistrationsExpire) {
  // The cases sit one millisecond either side of each limit. A paired registration is kept at 9999
  // ms of silence and gone at 10000; one without a partner is kept at 59999 and gone at 60000.
  struct Case {
    bool bPaired;
    uint32_t nSilentMs;
    bool bStays;
  } cases[] = {{true, 9999, true}, {true, 10000, false}, {false, 59999, true}, {false, 60000, false}};
  for (const Case& c : cases) {
    server.ClearRegistrations();
    Feed(server, Join(kA, kB, kKey), alice);
    if (c.bPaired) Feed(server, Join(kB, kA, kKey), bob);
    clock->Advance(c.nSilentMs);
    // Runs after the clock step, so the registration is judged at exactly the age under test.
    server.Maintain();
    EXPECT_EQ(server.GetRegistrations().count(0x22221111u) == 1, c.bStays) << c.bPaired << " " << c.nSilentMs;
    clock->Advance(100000);
  }
}

TEST_F(RelayServerTest, TablesAreBounded) {
  CRelayServer::Limits limits;
  limits.nMaxRegistrations = 3;
  limits.nMaxPairs = 1;
  server.SetLimits(limits);
  // The own checks 0x100 to 0x103 make four different registrations from one address, so the limit
  // of three refuses the last.
  for (uint16_t i = 0; i < 4; ++i) Feed(server, Join(static_cast<uint16_t>(0x100 + i), 0x9999, 1), alice);
  EXPECT_EQ(server.GetRegistrationCount(), 3u);
  EXPECT_EQ(server.GetCounters().nRefusedFull, 1u);
  // A renewal is still served.
  Feed(server, Join(0x100, 0x9999, 1), bob);
  // Key 0x99990100 was already in the full table, so the join replaces its address, alice's, with
  // bob's and needs no free place.
  EXPECT_EQ(server.GetRegistrations().at(0x99990100u).address, bob);

  server.ClearRegistrations();
  // With room for 100 registrations, only the limit of one pair can still refuse: the second
  // couple's joins add no pair entry.
  limits.nMaxRegistrations = 100;
  server.SetLimits(limits);
  Feed(server, Join(kA, kB, kKey), alice);
  Feed(server, Join(kB, kA, kKey), bob);
  Feed(server, Join(0x3333, 0x4444, 0x33334444), alice);
  Feed(server, Join(0x4444, 0x3333, 0x33334444), bob);
  EXPECT_EQ(server.GetPairCount(), 1u);
}

TEST_F(RelayServerTest, PairEntriesAgeOutUnlessJoinsRefreshThem) {
  PairAliceAndBob();
  for (int i = 0; i < 10 + 30; ++i) server.Maintain();  // ticks 1..10 do not age, 11..40 do
  EXPECT_EQ(server.GetPairCount(), 1u);
  // The entry has aged 30 times and still stands; one more tick removes it. The clock has not
  // moved, so the number of Maintain() calls decides here, not elapsed time.
  server.Maintain();
  EXPECT_EQ(server.GetPairCount(), 0u);
  Feed(server, Join(kA, kB, kKey), alice);
  Feed(server, Join(kB, kA, kKey), bob);
  EXPECT_EQ(server.GetPairCount(), 1u);
}

TEST_F(RelayServerTest, MismatchedPairKeysMakeNoPairEntry) {
  // Checks 0x1111 and 0x2222 combine to 0x11112222, so this key does not fit them, although both
  // joins agree on it.
  Feed(server, Join(kA, kB, 0xDEADBEEF), alice);
  Feed(server, Join(kB, kA, 0xDEADBEEF), bob);
  EXPECT_EQ(server.Take().size(), 2u);  // still answered, as the wire demands
  EXPECT_EQ(server.GetPairCount(), 0u);
}

TEST_F(RelayServerTest, AProbeSpoofedBetweenTwoRelayServersDiesOut) {
  // Server one and server two; a probe that claims to come from two reaches one. Each echo goes to
  // the other server, which sees its peer as the source: the pacing ends the bounce.
  RecordingRelayServer other;
  const PelkSockAddr otherAddr = Addr(203, 0, 113, 9, 3478);
  other.AddOwnAddress(otherAddr);
  uint8_t probe[kProbeSize];
  BuildProbe(probe, 7, ServerKey(self));
  std::vector<Sent> inFlight = {{self, Bytes(probe, kProbeSize), nullptr}};
  PelkSockAddr from = otherAddr;
  int nEchoes = 0;
  // Stops when a server sends nothing; the cap of 1000 hops turns an endless bounce into a failure
  // instead of a hang. The clock stands still, so no allowance is renewed and two servers at four
  // echoes each give at most 8.
  for (int hop = 0; hop < 1000 && !inFlight.empty(); ++hop) {
    RecordingRelayServer& to = relaywire::SameEndpoint(inFlight[0].to, self) ? server : other;
    Feed(to, inFlight[0].bytes, from);
    // Must come after Feed, which needs the old source, and before Take replaces inFlight: the
    // server that just received is the next sender.
    from = relaywire::SameEndpoint(inFlight[0].to, self) ? self : otherAddr;
    inFlight = to.Take();
    nEchoes += static_cast<int>(inFlight.size());
  }
  EXPECT_TRUE(inFlight.empty());
  EXPECT_LE(nEchoes, 8);  // four a second from each side, then it is dropped
}

}  // namespace
