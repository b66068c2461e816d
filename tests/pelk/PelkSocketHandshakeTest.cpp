// The four-step handshake between two cores over the simulated network: the bytes of every step,
// the connect results, the round-trip seeds, refusal, restarts, lost steps and hostile datagrams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PelkSocketTestHarness.h"
#include "pelk/wire/Handshake.h"

namespace {

using namespace pelktest;

const PelkSockAddr kAddrA = Addr(10, 0, 0, 1, 4000);
const PelkSockAddr kAddrB = Addr(10, 0, 0, 2, 5000);

std::vector<uint8_t> AddressRecord(const PelkSockAddr& a) {
  std::vector<uint8_t> v(16);
  pelkhs::WriteAddressRecord(v.data(), a);
  return v;
}

// The range is not checked: off + n must not exceed the size of v.
std::vector<uint8_t> Bytes(const std::vector<uint8_t>& v, size_t off, size_t n) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(off), v.begin() + static_cast<long>(off + n));
}

// Sealing comes last, after all edits to the bytes, because the check is computed from them.
std::vector<uint8_t> Sealed(std::vector<uint8_t> v) {
  CPelkSocket::SealBytes(v.data(), static_cast<int32_t>(v.size()));
  return v;
}

std::vector<uint8_t> MakeHandshake(uint32_t nStep, uint16_t wClock, const PelkSockAddr& to, uint16_t wWindow,
                                   uint16_t wSecond, uint8_t bStatus, const std::string& user = "") {
  pelkhs::Fields f;
  f.nStep = nStep;
  f.wClock = wClock;
  f.addressee = to;
  f.wWindow = wWindow;
  f.wSecondClock = wSecond;
  f.bStatus = bStatus;
  // The fields borrow the string's bytes without copying them, so it must live until Encode has
  // run.
  f.pUserData = reinterpret_cast<const uint8_t*>(user.data());
  f.nUserData = static_cast<uint32_t>(user.size());
  std::vector<uint8_t> v(pelkhs::EncodedSize(f.nUserData));
  pelkhs::Encode(f, v.data(), v.size());
  return Sealed(v);
}

// Returns copies in sending order. Datagrams dropped by a filter are included, because they are
// recorded as sent.
std::vector<WireRecord> Steps(const Side& s, uint32_t nStep) {
  std::vector<WireRecord> out;
  for (const auto& r : s.sent) {
    if (IsStep(r.bytes, nStep)) out.push_back(r);
  }
  return out;
}

// The size test must come first: ComputeCheck gets a bare pointer and cannot know that fewer than
// 10 bytes are there.
bool CheckValid(const std::vector<uint8_t>& v) { return v.size() >= 10 && Get16(v, 1) == CPelkPacket::ComputeCheck(v.data()); }

class HandshakeTest : public ::testing::Test {
 protected:
  // The two texts differ in length, so both the content and the size of a step show which side
  // wrote it: 36 + 6 = 42 bytes from A, 36 + 2 = 38 from B.
  void SetUp() override {
    pair.a.m_Link.m_Buffer.SetData("from-a", 6);
    pair.b.m_Link.m_Buffer.SetData("b!", 2);
  }
  CorePair pair;
};

TEST_F(HandshakeTest, EveryStepIsByteExactAndEachSideConnectsOnce) {
  pair.net.SetPath(0, {.nDelayMs = 40});
  pair.net.SetPath(1, {.nDelayMs = 40});
  ASSERT_EQ(pair.a.core.Connect("10.0.0.2", 5000), 1);
  // Steps 3 and 4 need 40 ms each, so 100 ms lets both arrive, and an unwanted repeat would show
  // in the counts below.
  pair.net.RunFor(100);

  const auto s1 = Steps(pair.a, 1), s2 = Steps(pair.b, 2), s3 = Steps(pair.a, 3), s4 = Steps(pair.b, 4);
  ASSERT_EQ(s1.size(), 1u);
  ASSERT_EQ(s2.size(), 1u);
  ASSERT_EQ(s3.size(), 1u);
  ASSERT_EQ(s4.size(), 1u);
  struct Expect {
    const WireRecord* rec;
    const char* name;
    size_t length;
    uint16_t clock;
    PelkSockAddr addressee;
    uint16_t window;
    uint16_t second;
    uint8_t status;
    std::string user;
    PelkSockAddr to;
  };
  // The clocks chain the steps together. Step 2 returns the clock of step 1 and adds its own in
  // the second field, step 3 returns that one in the second field beside a new clock of its own,
  // and step 4 returns the clock of step 3. The window is announced by the connecting side, the
  // accept status by the accepting side.
  const Expect rows[] = {
      {&s1[0], "step 1", 42, static_cast<uint16_t>(s1[0].dwTime), kAddrB, 128, 0, 0, "from-a", kAddrB},
      {&s2[0], "step 2", 38, static_cast<uint16_t>(s1[0].dwTime), kAddrA, 0, static_cast<uint16_t>(s2[0].dwTime), 1,
       "b!", kAddrA},
      {&s3[0], "step 3", 42, static_cast<uint16_t>(s3[0].dwTime), kAddrB, 128, static_cast<uint16_t>(s2[0].dwTime),
       0, "from-a", kAddrB},
      {&s4[0], "step 4", 38, static_cast<uint16_t>(s3[0].dwTime), kAddrA, 0, 0, 1, "b!", kAddrA},
  };
  uint32_t nStep = 1;
  for (const Expect& e : rows) {
    SCOPED_TRACE(e.name);
    const std::vector<uint8_t>& v = e.rec->bytes;
    // After the 10-byte header come the addressee at 10, the window at 26, the second clock at 28,
    // the status at 30, the length of the user data at 31, the data at 35 and one closing zero.
    ASSERT_EQ(v.size(), e.length);
    EXPECT_EQ(v[0], 0) << "flags";
    EXPECT_TRUE(CheckValid(v));
    EXPECT_EQ(Get16(v, 3), e.clock);
    EXPECT_EQ(Get32(v, 5), nStep++);
    EXPECT_EQ(v[9], 0x0C);
    EXPECT_EQ(Bytes(v, 10, 16), AddressRecord(e.addressee));
    EXPECT_EQ(Get16(v, 26), e.window);
    EXPECT_EQ(Get16(v, 28), e.second);
    EXPECT_EQ(v[30], e.status);
    EXPECT_EQ(Get32(v, 31), e.user.size());
    // The closing zero is left out here; the length field does not count it either.
    EXPECT_EQ(std::string(v.begin() + 35, v.end() - 1), e.user);
    EXPECT_EQ(v.back(), 0);
    EXPECT_EQ(e.rec->to, e.to);
  }
  // The addressee of step 1 in its raw form: family 2 LE, port and address BE, eight zeros.
  const std::vector<uint8_t> raw = {0x02, 0x00, 0x13, 0x88, 10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(s1[0].bytes, 10, 16), raw);

  ASSERT_EQ(pair.a.events.connectResults.size(), 1u);
  ASSERT_EQ(pair.b.events.connectResults.size(), 1u);
  EXPECT_EQ(pair.a.events.connectResults[0].nCode, 0);
  EXPECT_EQ(pair.b.events.connectResults[0].nCode, 0);
  EXPECT_EQ(pair.a.events.connectResults[0].userData, "b!");
  EXPECT_EQ(pair.b.events.connectResults[0].userData, "from-a");
  EXPECT_EQ(pair.b.events.nAcceptRequests, 1);
  EXPECT_EQ(pair.b.events.lastRequestData, "from-a");
  EXPECT_EQ(pair.a.core.GetReflexiveAddress(), kAddrA);
  EXPECT_EQ(pair.b.core.GetReflexiveAddress(), kAddrB);
  EXPECT_EQ(pair.a.core.GetPeerAddress(), kAddrB);
  EXPECT_EQ(pair.b.core.GetPeerAddress(), kAddrA);

  // Round-trip seeds from an 80 ms round trip: minimum s, SRTT 2s, RTO 3s on both sides.
  for (const Side* s : {&pair.a, &pair.b}) {
    EXPECT_FLOAT_EQ(s->core.GetRtt().GetMinRtt(), 80.0f);
    EXPECT_FLOAT_EQ(s->core.GetRtt().GetSrtt(), 160.0f);
    EXPECT_FLOAT_EQ(s->core.GetRtt().GetRto(), 240.0f);
  }
}

TEST_F(HandshakeTest, RepeatedConfirmationEchoesTheReplyClock) {
  pair.net.SetPath(0, {.nDelayMs = 40});
  pair.net.SetPath(1, {.nDelayMs = 40});
  int nStep3 = 0;
  // The counter moves on step 3 alone, because && skips it for other datagrams. The first
  // confirmation is lost and later ones pass.
  pair.a.dropFilter = [&](const std::vector<uint8_t>& v) { return IsStep(v, 3) && nStep3++ == 0; };
  ASSERT_EQ(pair.a.core.Connect("10.0.0.2", 5000), 1);
  pair.net.RunFor(100);

  const auto s2 = Steps(pair.b, 2), s3 = Steps(pair.a, 3);
  ASSERT_EQ(s2.size(), 1u);
  ASSERT_GE(s3.size(), 2u);
  const uint16_t wSecond = static_cast<uint16_t>(s2[0].dwTime);
  EXPECT_EQ(Get16(s3[0].bytes, 28), wSecond);
  EXPECT_EQ(Get16(s3[1].bytes, 28), wSecond) << "the retry must echo the reply's clock, not 0";
  // The accepting side seeds from the time since its reply: a sane round trip, not its clock value.
  const uint32_t nSample = s3[1].dwTime + 40 - s2[0].dwTime;
  EXPECT_LT(nSample, 1000u);
  EXPECT_FLOAT_EQ(pair.b.core.GetRtt().GetSrtt(), 2.0f * static_cast<float>(nSample));
  EXPECT_LE(pair.b.core.GetRtt().GetSrtt(), 2.0f * GetPelkSettings().nMaxRtoMs);
  EXPECT_EQ(pair.a.events.connectResults.size(), 1u);
  EXPECT_EQ(pair.b.events.connectResults.size(), 1u);
}

// Replays the original step 1 to a connected B. Up to and including 2000 ms after the connect it
// counts as a late duplicate and gets the accept reply again; from 2001 ms on it means the peer
// has started over, so B closes and returns to idle without a second connect result.
TEST_F(HandshakeTest, RequestWhileConnectedIsAnsweredWithinTwoSecondsAndRestartsAfter) {
  struct Case {
    uint32_t nAfterMs;
    bool bCloses;
  };
  for (const Case c : {Case{1999, false}, Case{2000, false}, Case{2001, true}}) {
    SCOPED_TRACE(c.nAfterMs);
    CorePair p;
    ASSERT_EQ(p.a.core.Connect("10.0.0.2", 5000), 1);
    const auto s1 = Steps(p.a, 1), s3 = Steps(p.a, 3);
    ASSERT_EQ(s1.size(), 1u);
    const uint32_t dwConnected = s3.back().dwTime;  // zero delay: B connects when A confirms
    // Runs up to the exact millisecond under test, whatever time Connect has already used.
    p.net.RunFor(dwConnected + c.nAfterMs - p.Now());
    const size_t nRepliesBefore = Steps(p.b, 2).size();
    p.net.Send(0, s1[0].bytes.data(), static_cast<int32_t>(s1[0].bytes.size()));
    p.net.RunFor(1);
    EXPECT_EQ(p.b.events.nAcceptRequests, 1) << "a connected core never asks again";
    if (c.bCloses) {
      EXPECT_EQ(p.b.events.nCloses, 1);
      EXPECT_EQ(p.b.events.nLinkClosed, 1);
      EXPECT_EQ(p.b.core.GetState(), CPelkSocket::kIdle);
    } else {
      EXPECT_EQ(p.b.events.nCloses, 0);
      ASSERT_EQ(Steps(p.b, 2).size(), nRepliesBefore + 1);
      EXPECT_EQ(Steps(p.b, 2).back().bytes[30], 1) << "answered with the accept bit";
      EXPECT_TRUE(p.Connected());
    }
    EXPECT_EQ(p.b.events.connectResults.size(), 1u);
  }
}

// A refusal reaches A through its own callback, not as a connect result, and Connect returns 0
// well before the timeout of 10 seconds.
TEST_F(HandshakeTest, RefusalReportsOnceSendsThreeClosesAndEndsConnectPromptly) {
  pair.b.events.nAcceptAnswer = 0;
  const uint32_t dwStart = pair.Now();
  EXPECT_EQ(pair.a.core.Connect("10.0.0.2", 5000), 0);
  EXPECT_LT(pair.Now() - dwStart, 500u);
  // A full second more, so that an extra close or a second report would be seen.
  pair.net.RunFor(1000);
  EXPECT_EQ(pair.a.events.nRefused, 1);
  EXPECT_TRUE(pair.a.events.connectResults.empty());
  const auto closes = pair.a.SentOfType(kPelkTypeClose);
  // Closing without a connection sends three bare headers of 10 bytes; closing an open connection,
  // tested further down, sends four datagrams of 18 bytes.
  ASSERT_EQ(closes.size(), 3u);
  for (const auto& r : closes) {
    EXPECT_EQ(r.bytes.size(), 10u);
    EXPECT_TRUE(CheckValid(r.bytes));
  }
  EXPECT_EQ(pair.a.core.GetState(), CPelkSocket::kIdle);
  // The refusing side ignores the closes and reports nothing.
  EXPECT_EQ(pair.b.core.GetState(), CPelkSocket::kRefused);
  EXPECT_EQ(pair.b.events.nCloses, 0);
  EXPECT_TRUE(pair.b.events.connectResults.empty());
  EXPECT_EQ(Steps(pair.b, 2).back().bytes[30], 0) << "the reply carries the refusal";
}

// The loopback name with A's own port counts as A itself, just like its real address, and Connect
// fails before a datagram leaves.
TEST_F(HandshakeTest, ConnectToOwnAddressSendsNothing) {
  for (const char* host : {"127.0.0.1", "10.0.0.1"}) {
    EXPECT_EQ(pair.a.core.Connect(host, 4000), 0) << host;
  }
  EXPECT_TRUE(pair.a.sent.empty());
  // The polled road reports code 4 instead.
  EXPECT_EQ(pair.a.core.SendHandshakeRequest(kAddrA), 1);
  // The request is accepted at first and fails on the next tick, which comes within 25 ms.
  pair.net.RunFor(30);
  EXPECT_TRUE(pair.a.sent.empty());
  ASSERT_EQ(pair.a.events.connectResults.size(), 1u);
  EXPECT_EQ(pair.a.events.connectResults[0].nCode, 4);
  EXPECT_EQ(pair.a.events.nLinkClosed, 1);
}

// Only the server's poll drives these connects: once the peer has answered, nothing but the core's
// own tick can repeat a lost confirmation.
TEST_F(HandshakeTest, LostStepsNeverLeaveAConnectHanging) {
  struct Case {
    const char* name;
    bool bFromA;       // which side's datagrams are filtered
    uint32_t nStep;
    int nDropCount;    // how many of that step are lost (-1: all)
    int nExpectCodeA;  // A's only connect result
  };
  // A lost step 3 or 4 is made good by A repeating its confirmation, which B answers again even if
  // it is already connected. When no answer gets through, A gives up with code 3.
  const Case cases[] = {
      {"first step 3 lost", true, 3, 1, 0},
      {"first step 4 lost", false, 4, 1, 0},
      {"every step 4 lost", false, 4, -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorePair p;
    p.net.SetPath(0, {.nDelayMs = 20});
    p.net.SetPath(1, {.nDelayMs = 20});
    int nSeen = 0;
    Side& filtered = c.bFromA ? p.a : p.b;
    filtered.dropFilter = [&](const std::vector<uint8_t>& v) {
      // A count of -1 drops every match without counting; otherwise the first nDropCount matches
      // are lost and later ones pass.
      return IsStep(v, c.nStep) && (c.nDropCount < 0 || nSeen++ < c.nDropCount);
    };
    const uint32_t dwStart = p.Now();
    p.ConnectByPolling(20000);
    // The limit of 20 s leaves ample room beyond the 10 s after which an attempt ends.
    p.net.RunUntil([&] { return !p.a.events.connectResults.empty(); }, 20000);
    ASSERT_EQ(p.a.events.connectResults.size(), 1u);
    EXPECT_EQ(p.a.events.connectResults[0].nCode, c.nExpectCodeA);
    if (c.nExpectCodeA == 0) {
      EXPECT_TRUE(p.Connected());
      // B may see the confirmation more than once but reports the connection a single time.
      EXPECT_EQ(p.b.events.connectResults.size(), 1u);
      EXPECT_LT(p.Now() - dwStart, 1000u);
    } else {
      const uint32_t nTook = p.Now() - dwStart;
      EXPECT_GE(nTook, 10000u);
      EXPECT_LE(nTook, 10100u);
      EXPECT_EQ(p.a.core.GetState(), CPelkSocket::kIdle);
      EXPECT_EQ(p.a.events.nLinkClosed, 1);
      // Longer than a whole further timeout, so a timer left running would report a second time.
      p.net.RunFor(15000);
      EXPECT_EQ(p.a.events.connectResults.size(), 1u) << "the end of an attempt is reported once";
    }
  }
}

TEST_F(HandshakeTest, LateCloseNoticeLeavesTheNextConnectionAlone) {
  ASSERT_EQ(pair.a.core.Connect("10.0.0.2", 5000), 1);
  // B's delivery thread lags: the close is queued but not yet reported when A comes back.
  pair.b.bHoldDelivery = true;
  pair.a.core.Close();
  pair.net.RunFor(10);
  // The state changes as soon as the close arrives; what is held back is the report to B's owner.
  EXPECT_EQ(pair.b.core.GetState(), CPelkSocket::kClosed);
  const auto closes = pair.a.SentOfType(kPelkTypeClose);
  ASSERT_EQ(closes.size(), 4u);
  for (const auto& r : closes) {
    EXPECT_EQ(r.bytes.size(), 18u);
    EXPECT_TRUE(CheckValid(r.bytes));
  }
  ASSERT_EQ(pair.a.core.Connect("10.0.0.2", 5000), 1);
  pair.b.bHoldDelivery = false;
  // Delivers the backlog: the close of the first connection and the result of the second come out
  // together, while B is already connected again.
  pair.Service();
  EXPECT_EQ(pair.b.events.nCloses, 1);
  EXPECT_EQ(pair.b.events.connectResults.size(), 2u);
  ASSERT_TRUE(pair.Connected()) << "the old close must not reset the new connection";
  // Data getting through shows that the new connection really works, beyond its state saying so.
  ASSERT_EQ(pair.a.core.Send(0, "after", 5, kPelkTypeStream), 1);
  pair.net.RunFor(500);
  EXPECT_EQ(pair.b.events.received[0], "after");
}

// With B dead no reply comes, and Connect blocks for its full 10 s before it returns 0. The bound
// of 10300 leaves room for one more repeat interval.
TEST_F(HandshakeTest, UnansweredConnectEndsAtTheTimeout) {
  pair.b.bDead = true;
  const uint32_t dwStart = pair.Now();
  EXPECT_EQ(pair.a.core.Connect("10.0.0.2", 5000), 0);
  const uint32_t nTook = pair.Now() - dwStart;
  EXPECT_GE(nTook, 10000u);
  EXPECT_LE(nTook, 10300u);
  // Step 1 every 250 ms while it waited.
  const auto s1 = Steps(pair.a, 1);
  // 10000 / 250 gives 40 intervals, hence 41 sends including the one at the start, give or take
  // one at the end.
  EXPECT_GE(s1.size(), 40u);
  EXPECT_LE(s1.size(), 42u);
  for (size_t i = 1; i < s1.size(); ++i) EXPECT_EQ(s1[i].dwTime - s1[i - 1].dwTime, 250u);
}

// A single core fed crafted datagrams: A stays silent so only B's reactions show.
class HostileInputTest : public ::testing::Test {
 protected:
  // The datagram travels on A's path, so B sees it coming from A's address; the extra millisecond
  // lets B handle it.
  void Inject(const std::vector<uint8_t>& v) {
    pair.net.Send(0, v.data(), static_cast<int32_t>(v.size()));
    pair.net.RunFor(1);
  }
  void SetUp() override { pair.a.bDead = true; }
  // Connects B as the accepting side of a scripted peer announcing the given window.
  void ConnectB(uint16_t wWindow) {
    Inject(MakeHandshake(1, 7, kAddrB, 128, 0, 0));
    // The window B takes over is the one in this step. Putting the present time in the second
    // clock makes B measure a round trip of 0 ms.
    Inject(MakeHandshake(3, 8, kAddrB, wWindow, static_cast<uint16_t>(pair.Now()), 0));
  }
  CorePair pair;
};

// All four carry a valid check, so it is the length tests that must drop them: 34 bytes is below
// the minimum of 36, a length of 0xFFFFFFFF would overflow when added to an offset, a length of 5
// runs past the end, and 12 bytes cannot hold a header plus the 10 relay bytes.
TEST_F(HostileInputTest, MalformedHandshakesAreDropped) {
  std::vector<uint8_t> shortOne = MakeHandshake(1, 7, kAddrB, 128, 0, 0);
  shortOne.resize(34);
  std::vector<uint8_t> huge = MakeHandshake(1, 7, kAddrB, 128, 0, 0, "abc");
  for (int i = 0; i < 4; ++i) huge[31 + i] = 0xFF;
  std::vector<uint8_t> pastEnd = MakeHandshake(1, 7, kAddrB, 128, 0, 0, "abc");
  pastEnd[31] = 5;  // claims 5 bytes, 4 remain
  std::vector<uint8_t> relayed12(12, 0);
  relayed12[0] = kPelkFlagRelayHeader;
  relayed12[9] = 0x0C;
  for (const auto* v : {&shortOne, &huge, &pastEnd, &relayed12}) {
    // The edits above broke the seal made by MakeHandshake, so the bytes are sealed again.
    Inject(Sealed(*v));
  }
  EXPECT_TRUE(pair.b.sent.empty());
  EXPECT_EQ(pair.b.events.nAcceptRequests, 0);
  EXPECT_EQ(pair.b.core.GetState(), CPelkSocket::kIdle);
}

TEST_F(HostileInputTest, RelayHeaderIsStrippedBeforeDispatch) {
  // A path ping is answered before flags are looked at; a relayed close is not, so use a request.
  std::vector<uint8_t> req = MakeHandshake(1, 7, kAddrB, 128, 0, 0, "xy");
  // Ten relay bytes go between the header and the body. If they were left in, the fields after the
  // header would be read 10 bytes too early and the user data would not come out as "xy".
  std::vector<uint8_t> relayed(req.begin(), req.begin() + 10);
  relayed[0] = kPelkFlagRelayHeader;
  relayed.insert(relayed.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  relayed.insert(relayed.end(), req.begin() + 10, req.end());
  Inject(Sealed(relayed));
  EXPECT_EQ(pair.b.events.nAcceptRequests, 1);
  EXPECT_EQ(pair.b.events.lastRequestData, "xy");
  EXPECT_EQ(Steps(pair.b, 2).size(), 1u);
}

// Steps 2 and 4 are answers, and an idle core has asked nothing. It must not confirm them, report
// them or change its state.
TEST_F(HostileInputTest, UnsolicitedReplyOpensNothing) {
  Inject(MakeHandshake(2, 7, kAddrB, 0, 9, 1));
  Inject(MakeHandshake(4, 7, kAddrB, 0, 0, 1));
  EXPECT_EQ(pair.b.core.GetState(), CPelkSocket::kIdle);
  EXPECT_TRUE(Steps(pair.b, 3).empty());
  EXPECT_TRUE(pair.b.events.connectResults.empty());
}

TEST_F(HostileInputTest, AcceptedRequestWithoutConfirmationLapses) {
  Inject(MakeHandshake(1, 7, kAddrB, 128, 0, 0));
  EXPECT_EQ(pair.b.core.GetState(), CPelkSocket::kHandshaking);
  // With the millisecond spent in Inject this reaches 9901 ms, still inside the 10 s limit; the
  // next 200 ms cross it.
  pair.net.RunFor(9900);
  EXPECT_EQ(pair.b.core.GetState(), CPelkSocket::kHandshaking);
  pair.net.RunFor(200);
  EXPECT_EQ(pair.b.core.GetState(), CPelkSocket::kIdle);
  EXPECT_TRUE(pair.b.events.connectResults.empty()) << "nobody waits on it, so nothing is reported";
  // A later request starts afresh and asks the sink again.
  Inject(MakeHandshake(1, 7, kAddrB, 128, 0, 0));
  EXPECT_EQ(pair.b.events.nAcceptRequests, 2);
}

// The announced window is rounded down to a multiple of 8 and kept between 8 and 720: 100 becomes
// 96, 0 and 1 become 8, and 721 becomes 720.
TEST_F(HostileInputTest, AnnouncedWindowIsBounded) {
  struct Case {
    uint16_t wAnnounced;
    int32_t nWindow;
  };
  for (const Case c : {Case{0, 8}, Case{1, 8}, Case{8, 8}, Case{100, 96}, Case{128, 128}, Case{720, 720},
                       Case{721, 720}, Case{65535, 720}}) {
    SCOPED_TRACE(c.wAnnounced);
    // Returns B to idle, so that every row runs a full handshake instead of hitting the rules for
    // a request on an open connection.
    pair.b.core.Reset();
    ConnectB(c.wAnnounced);
    ASSERT_TRUE(pair.b.core.IsConnected());
    EXPECT_EQ(pair.b.core.GetConfig()->nWindow, c.nWindow);
  }
}

TEST_F(HostileInputTest, MinimumRttAnnouncementOnlyWhenConnectedAndBounded) {
  // The announced milliseconds travel low byte first in the clock field at 3 and 4; the packet
  // type sits above the two lowest bits of byte 9.
  auto minRtt = [](uint16_t c) {
    std::vector<uint8_t> v(10, 0);
    v[3] = static_cast<uint8_t>(c);
    v[4] = static_cast<uint8_t>(c >> 8);
    v[9] = static_cast<uint8_t>(kPelkTypeMinRtt << 2);
    return Sealed(v);
  };
  Inject(minRtt(50));
  EXPECT_FLOAT_EQ(pair.b.core.GetRtt().GetSrtt(), 1000.0f) << "ignored while not connected";
  ConnectB(128);
  ASSERT_TRUE(pair.b.core.IsConnected());
  // A round trip of 0 ms seeds as 1.
  EXPECT_FLOAT_EQ(pair.b.core.GetRtt().GetMinRtt(), 1.0f);
  EXPECT_FLOAT_EQ(pair.b.core.GetRtt().GetSrtt(), 2.0f);
  EXPECT_FLOAT_EQ(pair.b.core.GetRtt().GetRto(), 3.0f);
  struct Case {
    uint16_t c;
    float fMin;
  };
  // An accepted announcement m reseeds all three values as the handshake does: minimum m, SRTT 2m,
  // RTO 3m. It is first held between 1 and 10000, so 65535 ends in an RTO of 30000.
  for (const Case k : {Case{0, 1.0f}, Case{50, 50.0f}, Case{65535, 10000.0f}}) {
    Inject(minRtt(k.c));
    EXPECT_FLOAT_EQ(pair.b.core.GetRtt().GetMinRtt(), k.fMin);
    EXPECT_FLOAT_EQ(pair.b.core.GetRtt().GetSrtt(), 2 * k.fMin);
    EXPECT_FLOAT_EQ(pair.b.core.GetRtt().GetRto(), 3 * k.fMin);
  }
}

TEST_F(HostileInputTest, PingIsEchoedInEveryState) {
  for (bool bConnected : {false, true}) {
    SCOPED_TRACE(bConnected);
    if (bConnected) ConnectB(128);
    // Drops the handshake reply from the record, so that what remains is B's reaction to the ping.
    pair.b.sent.clear();
    std::vector<uint8_t> ping(10, 0);
    ping[3] = 0x34;
    ping[4] = 0x12;
    ping[9] = 0x34;
    Inject(Sealed(ping));
    const auto echoes = pair.b.SentOfType(kPelkTypePathPing);
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0].bytes.size(), 10u);
    EXPECT_EQ(Get16(echoes[0].bytes, 3), 0x1234) << "the pinger's clock comes back";
    // The ping carried 0 in this field, so the 1 tells an echo from a ping.
    EXPECT_EQ(Get32(echoes[0].bytes, 5), 1u);
    EXPECT_TRUE(CheckValid(echoes[0].bytes));
    EXPECT_EQ(echoes[0].to, kAddrA);
  }
}

}  // namespace
