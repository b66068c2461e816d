// The reliable channel driven by hand through a recording host: acknowledgement timing and maps,
// out-of-window and duplicate data, hole mode, selective and cumulative acknowledgement, fast and
// time-out retransmission.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PelkTestHost.h"
#include "pelk/wire/PacketPool.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "support/AssertRecorder.h"

namespace {

using pelktest::RecordingHost;

struct Ack {
  size_t nLength = 0;
  uint8_t nInfo = 0;
  int32_t nNext = 0;
  uint16_t nClock = 0;
  std::vector<uint8_t> map;
  // The info byte holds flags in bits 0 and 1, the type in bits 2 to 5 and the channel in bits 6
  // and 7.
  int32_t Type() const { return (nInfo >> 2) & 0x0F; }
  bool Echo() const { return (nInfo & kPelkInfoEcho) != 0; }
  bool NoMap() const { return (nInfo & kPelkInfoNoMap) != 0; }
};

// Reads the fields at their fixed offsets with the low byte first, so it does not depend on the
// accessors of the packet class under test. Needs at least the 10 header bytes; whatever follows
// is the map, empty for a mapless acknowledgement.
Ack ParseAck(const std::vector<uint8_t>& d) {
  Ack a;
  a.nLength = d.size();
  a.nClock = static_cast<uint16_t>(d[3] | (d[4] << 8));
  a.nNext = static_cast<int32_t>(uint32_t(d[5]) | (uint32_t(d[6]) << 8) | (uint32_t(d[7]) << 16) | (uint32_t(d[8]) << 24));
  a.nInfo = d[9];
  a.map.assign(d.begin() + 10, d.end());
  return a;
}

// A received data datagram as the receive channel gets it.
CPelkPacket* DataPacket(int32_t nSeq, int32_t nType = kPelkTypeStream, int32_t nChannel = 0, uint16_t nClock = 0,
                        int32_t nPayload = 20) {
  // The caller gets the reference that comes with the allocation and must release it.
  CPelkPacket* p = AllocPacket();
  p->ResizePayload(nPayload);
  // Clearing has to follow the resize and precede the setters, since it would wipe the fields they
  // write.
  p->Zero();
  p->SetSeq(nSeq);
  // Type 4 on channel 2, for instance, gives 0x10 | 0x80 = 0x90.
  p->SetInfo(static_cast<uint8_t>((nType << 2) | (nChannel << 6)));
  p->SetClock(nClock);
  return p;
}

// An acknowledgement datagram as the send channel gets it.
CPelkPacket* AckPacket(int32_t nNext, const std::vector<int32_t>& held, int32_t nType = kPelkTypeSack,
                       uint8_t nInfoBits = 0, uint16_t nClock = 0) {
  CPelkPacket* p = AllocPacket();
  const bool bMap = !held.empty();
  // The map is either left out entirely, with the flag that says so, or a full 16 bytes covering
  // the 128 numbers from nNext on.
  p->Resize(kPelkHeaderSize + (bMap ? 16 : 0));
  p->Zero();
  p->SetSeq(nNext);
  p->SetClock(nClock);
  p->SetInfo(static_cast<uint8_t>(nInfoBits | (bMap ? 0 : kPelkInfoNoMap) | (nType << 2)));
  for (int32_t s : held) {
    // The first number is the top bit of the first byte. With nNext 1 and held {2, 3} the
    // distances are 1 and 2, which gives 0x40 | 0x20 = 0x60. Held numbers must lie from nNext to
    // nNext + 127, as nothing here checks the index.
    const int32_t j = s - nNext;
    p->GetPayload()[j / 8] = static_cast<uint8_t>(p->GetPayload()[j / 8] | (0x80 >> (j % 8)));
  }
  return p;
}

using testsupport::AssertRecorder;

class PelkChannelRx : public ::testing::Test {
 protected:
  PelkChannelRx() : clock(100000) { rx.Attach(&host, 0, 0); }

  // Gives up its own reference right after the call, so a packet that waits for a gap to fill
  // lives on the reference the channel took.
  void Deliver(int32_t nSeq, int32_t nType = kPelkTypeStream, uint16_t nClock = 0) {
    CPelkPacket* p = DataPacket(nSeq, nType, rx.GetChannelNo(), nClock);
    rx.OnData(p);
    p->Release();
  }
  // Delivers 0..n-1 and forgets the acknowledgements they caused.
  void Prime(int32_t n) {
    for (int32_t i = 0; i < n; ++i) Deliver(i);
    // 60 ms is past the 50 ms an acknowledgement may be held, so the tick sends what is pending
    // before the record is cleared.
    clock->Advance(60);
    rx.Tick();
    host.sent.clear();
    host.received.clear();
  }
  // Moves in steps of 25 ms, so a deadline is noticed at the first multiple of 25 that passes it.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock->Advance(25);
      rx.Tick();
    }
  }

  // Declared first, so fake time is in force before the host and the channel are built and until
  // both are gone.
  platform::ScopedFakeClock clock;
  RecordingHost host;
  CChannel rx;
};

TEST_F(PelkChannelRx, SackMapPinAndTheMaplessAck) {
  Prime(10);
  // Steps of 100 ms exceed the hold time, so each delivery here is acknowledged at once and can be
  // looked at alone.
  clock->Advance(100);
  Deliver(11);
  ASSERT_EQ(host.sent.size(), 1u);
  clock->Advance(100);
  Deliver(13);
  ASSERT_EQ(host.sent.size(), 2u);
  const Ack a = ParseAck(host.sent[1]);
  EXPECT_EQ(a.nLength, 26u);
  EXPECT_EQ(a.nNext, 10);
  EXPECT_EQ(a.Type(), kPelkTypeSack);
  EXPECT_FALSE(a.NoMap());
  // The map starts at the missing number 10: 11 is bit 1 (0x40) and 13 is bit 3 (0x10).
  EXPECT_EQ(a.map[0], 0x50);
  for (size_t i = 1; i < a.map.size(); ++i) EXPECT_EQ(a.map[i], 0) << i;

  clock->Advance(100);
  Deliver(10);
  clock->Advance(100);
  Deliver(12);
  // 10 releases itself and the held 11, then 12 releases itself and 13. With nothing held any more
  // the acknowledgement drops its map.
  EXPECT_EQ(host.received, (std::vector<int32_t>{10, 11, 12, 13}));
  const Ack last = ParseAck(host.sent.back());
  EXPECT_EQ(last.nLength, 10u);
  EXPECT_TRUE(last.NoMap());
  EXPECT_EQ(last.nNext, 14);
}

TEST_F(PelkChannelRx, AckTimingHoldsBatchesAndRepeats) {
  // The channel starts with its last acknowledgement 300 ms in the past.
  Deliver(0, kPelkTypeStream, 0x1000);
  ASSERT_EQ(host.sent.size(), 1u) << "the first packet is acknowledged at once";
  EXPECT_TRUE(ParseAck(host.sent[0]).Echo());
  EXPECT_EQ(ParseAck(host.sent[0]).nClock, 0x1000);

  clock->Advance(10);
  Deliver(1, kPelkTypeStream, 0x2000);
  EXPECT_EQ(host.sent.size(), 1u) << "held: within 50 ms and one pending";
  clock->Advance(10);
  Deliver(2, kPelkTypeStream, 0x3000);
  ASSERT_EQ(host.sent.size(), 2u) << "two pending go together";
  Ack a = ParseAck(host.sent[1]);
  EXPECT_EQ(a.nNext, 3);
  EXPECT_EQ(a.nClock, 0x3000);

  clock->Advance(10);
  Deliver(3, kPelkTypeStream, 0x4000);
  clock->Advance(25);
  rx.Tick();
  EXPECT_EQ(host.sent.size(), 2u) << "35 ms after the last acknowledgement";
  clock->Advance(25);
  rx.Tick();
  ASSERT_EQ(host.sent.size(), 3u) << "the tick after 50 ms flushes it";
  a = ParseAck(host.sent[2]);
  EXPECT_EQ(a.nNext, 4);
  // Packet 3 came 10 ms after the last acknowledgement. The first tick finds that one 35 ms old,
  // the second 60 ms old. Adding the hold time to the echoed clock keeps it out of the sender's
  // round-trip sample.
  EXPECT_EQ(a.nClock, 0x4000 + 50) << "the echo carries the 50 ms it was held";
  EXPECT_TRUE(a.Echo());

  // The first ScheduleAck of this run was the one for packet 2; repeats follow at > 100 ms.
  const uint32_t dwLast = host.sentAt.back();
  // 12 ticks are 300 ms. A gap above 100 ms first shows at the 125 ms tick, so both repeats fit
  // in.
  Ticks(12);
  ASSERT_EQ(host.sent.size(), 5u);
  for (size_t i = 3; i < 5; ++i) {
    const Ack r = ParseAck(host.sent[i]);
    // An echo here would bring back an old clock value and give the sender a round trip that is
    // far too long.
    EXPECT_FALSE(r.Echo()) << "a repeat carries no echo";
    EXPECT_EQ(r.nNext, 4);
    EXPECT_GT(host.sentAt[i] - host.sentAt[i - 1], 100u);
  }
  EXPECT_GT(host.sentAt[3] - dwLast, 100u);
  Ticks(20);
  EXPECT_EQ(host.sent.size(), 5u) << "two repeats, then silence";
}

// Ack mode 1 (the links a stream socket accepted) acknowledges every data packet at once; gathering
// them would hold the duplicate acknowledgements of a sparse stream (one audio packet per 30 ms) back
// to one per pair and delay each fast retransmission by a packet interval.
TEST_F(PelkChannelRx, AckModeOneAcknowledgesEachPacketAtOnce) {
  host.nAckMode = 1;
  Prime(5);
  for (int32_t seq = 6; seq <= 9; ++seq) {  // 5 is missing
    clock->Advance(30);
    Deliver(seq);
    // Counts one acknowledgement per delivery: packet 6 makes the first, packet 9 the fourth. All
    // carry the same next number 5, which is what tells the sender that 5 is missing.
    ASSERT_EQ(host.sent.size(), static_cast<size_t>(seq - 5)) << "within 50 ms of the last, one pending";
    const Ack a = ParseAck(host.sent.back());
    EXPECT_EQ(a.nNext, 5);
    EXPECT_TRUE(a.Echo());
  }
  // The mode changes on a running channel with no reset in between, so the channel has to ask the
  // host for it as packets arrive.
  host.nAckMode = 2;
  host.sent.clear();
  clock->Advance(30);
  Deliver(10);
  EXPECT_TRUE(host.sent.empty()) << "mode 2 still gathers";
}

TEST_F(PelkChannelRx, OutsideWindowAndDuplicateData) {
  struct Case {
    const char* name;
    int32_t nSeq;
    bool bHoldFirst;  // the number is already held once
    int nOutside, nDuplicates;
    size_t nAcksAtOnce, nAcksAfter50Ms;
    size_t nAsserts;
  };
  // With base 5 the window takes 5 to 132, so 133 is the first number past its end. Only numbers
  // beyond the window raise an assertion; old or repeated ones are normal after a lost
  // acknowledgement, and these also get a second acknowledgement within the next 50 ms.
  const Case cases[] = {
      {"below base", 2, false, 1, 0, 1, 2, 0},
      {"already held", 9, true, 0, 1, 1, 2, 0},
      {"window end", 5 + 128, false, 1, 0, 1, 1, 1},
      {"far beyond", 100000, false, 1, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The channel is shared by all cases, so its numbering and the counters start afresh for each.
    rx.Reset();
    host.stats.Reset();
    Prime(5);
    if (c.bHoldFirst) {
      Deliver(c.nSeq);
      clock->Advance(200);
      rx.Tick();
      // Drops the acknowledgements of the first copy, so that only those caused by the second are
      // counted.
      host.sent.clear();
    }
    // Created after the preparation, it records only what the delivery under test and the ticks
    // after it report.
    AssertRecorder asserts;
    clock->Advance(200);
    Deliver(c.nSeq);
    EXPECT_EQ(host.stats.m_nOutsideWindow, c.nOutside);
    EXPECT_EQ(host.stats.m_nDuplicates, c.nDuplicates);
    EXPECT_EQ(host.sent.size(), c.nAcksAtOnce);
    Ticks(2);
    EXPECT_EQ(host.sent.size(), c.nAcksAfter50Ms);
    EXPECT_EQ(asserts.reports.size(), c.nAsserts);
    if (c.nAsserts > 0) {
      // Pins the source line of the assertion in the channel code; moving that assertion means
      // changing this number.
      EXPECT_NE(asserts.reports[0].find("line: 94"), std::string::npos);
    }
    // Even the held 9 stays back, because 5 to 8 are still missing.
    EXPECT_TRUE(host.received.empty());
    EXPECT_EQ(rx.GetBase(), 5);
  }
}

TEST_F(PelkChannelRx, AckTypeFollowsTheDataType) {
  struct Case {
    int32_t nDataType, nAckType;
  };
  for (const Case& c : {Case{kPelkTypeStream, kPelkTypeSack}, Case{kPelkTypeFileData, kPelkTypeSack},
                        Case{kPelkTypeFileControl, kPelkTypeSack}, Case{kPelkTypeControl, kPelkTypeControlAck}}) {
    // After the reset 0 is the expected number again, and its acknowledgement goes out at once
    // instead of being gathered.
    rx.Reset();
    host.sent.clear();
    Deliver(0, c.nDataType);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(ParseAck(host.sent[0]).Type(), c.nAckType) << "data type " << c.nDataType;
  }
}

TEST_F(PelkChannelRx, DataFromAnotherSocketIsDroppedSilently) {
  int nSocket = 0;
  // Just an address that differs from the channel's own socket. There is no socket object behind
  // it, so it may be compared but not used.
  host.pCurrentSocket = reinterpret_cast<CUdpSocket*>(&nSocket);
  Deliver(0);
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(host.received.empty());
  EXPECT_EQ(rx.GetBase(), 0);
}

TEST_F(PelkChannelRx, HoleLimitSkipsTheGapForGood) {
  // The limit is kept per channel, hence the attachment to channel 1 below.
  host.config.nHoleLimit[1] = 3;
  rx.Attach(&host, 1, 0);
  Prime(5);
  clock->Advance(100);
  Deliver(6);
  clock->Advance(100);
  Deliver(7);
  EXPECT_TRUE(host.received.empty());
  clock->Advance(100);
  host.sent.clear();
  // 8 is the third packet held behind the gap and so reaches the limit of 3. The channel gives up
  // on 5, delivers 6 and 7 and moves its base to 8.
  Deliver(8);
  EXPECT_EQ(host.received, (std::vector<int32_t>{6, 7})) << "6 and 7 at once, 5 never";
  EXPECT_EQ(rx.GetBase(), 8);
  EXPECT_EQ(rx.GetReceivedCount(), 1) << "8 stays held";
  EXPECT_TRUE(rx.IsHoleMode());
  ASSERT_EQ(host.sent.size(), 1u);
  const Ack a = ParseAck(host.sent[0]);
  EXPECT_EQ(a.Type(), kPelkTypeCumulativeAck);
  // A next number of 8 covers the skipped 5 as well, which stops the sender from resending a
  // packet nobody waits for.
  EXPECT_EQ(a.nNext, 8);
  EXPECT_EQ(a.nLength, 10u);
  EXPECT_EQ(a.nInfo >> 6, 1);

  clock->Advance(100);
  // 9 finds the gap gone: the held 8 and then 9 are delivered, hole mode ends and acknowledgements
  // are selective again.
  Deliver(9);
  EXPECT_FALSE(rx.IsHoleMode());
  EXPECT_EQ(host.received, (std::vector<int32_t>{6, 7, 8, 9}));
  EXPECT_EQ(ParseAck(host.sent.back()).Type(), kPelkTypeSack);
  EXPECT_EQ(ParseAck(host.sent.back()).nNext, 10);
}

class PelkChannelTx : public ::testing::Test {
 protected:
  PelkChannelTx() : clock(200000) {
    tx.Attach(&host, 2, 1);
    // The estimator is seeded so that the deadlines are known: a time-out of 1.5 * 100 = 150 ms is
    // raised to the 400 ms floor, and the minimum round trip of 20 ms lies below the 25 ms age
    // limit for skips.
    host.cc.Reset();
    host.rtt.SetSrtt(20);
    host.rtt.SetMinRtt(20);
    host.rtt.SetRto(100);
  }
  // Queued packets point back to the channel, which is destroyed before the host, so they are let
  // go while both still exist.
  ~PelkChannelTx() override { host.ClearQueued(); }

  // Numbers n packets of nPayload bytes and puts them on the wire.
  std::vector<int32_t> SendAndPump(int n, int32_t nPayload = 100) {
    for (int i = 0; i < n; ++i) {
      CPelkPacket* p = AllocPacket();
      p->ResizePayload(nPayload);
      p->Zero();
      EXPECT_EQ(tx.Send(p, kPelkTypeStream), 1);
      // The channel keeps its own reference until the packet is acknowledged.
      p->Release();
    }
    EXPECT_EQ(tx.Transmit(n, CSeqPacketMap::kPickNew), n);
    return host.Pump();
  }
  void Ack(int32_t nNext, const std::vector<int32_t>& held, int32_t nType = kPelkTypeSack) {
    CPelkPacket* p = AckPacket(nNext, held, nType);
    tx.OnAckPacket(p);
    p->Release();
  }

  platform::ScopedFakeClock clock;
  RecordingHost host;
  CChannel tx;
};

TEST_F(PelkChannelTx, NumbersStampsAndKeepsWithinTheWindow) {
  host.config.nWindow = 8;
  tx.Reset();
  CPelkPacket* p = AllocPacket();
  p->ResizePayload(5);
  p->Zero();
  ASSERT_EQ(tx.Send(p, kPelkTypeFileControl), 1);
  EXPECT_EQ(p->GetSeq(), 0);
  EXPECT_EQ(p->GetType(), kPelkTypeFileControl);
  EXPECT_EQ(p->GetChannel(), 2);
  EXPECT_EQ(p->m_pChannel, &tx);
  p->Release();
  for (int i = 1; i < 8; ++i) {
    EXPECT_TRUE(tx.CanSend());
    CPelkPacket* q = AllocPacket();
    q->ResizePayload(5);
    q->Zero();
    tx.Send(q, kPelkTypeStream);
    q->Release();
  }
  // Numbering alone fills the window, although nothing has been transmitted so far.
  EXPECT_FALSE(tx.CanSend()) << "8 numbered, none acknowledged";
  EXPECT_EQ(tx.GetNextNumber(), 8);
  EXPECT_EQ(tx.Transmit(3, CSeqPacketMap::kPickNew), 3);
  EXPECT_EQ(host.Pump(), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(tx.GetHighestSent(), 2);
  EXPECT_EQ(host.stats.m_nUnacked, 3);
  // Each packet is 5 payload bytes plus the 10 byte header, and only the three that were sent
  // count.
  EXPECT_DOUBLE_EQ(host.cc.GetInFlight(), 3 * 15);

  AssertRecorder asserts;
  EXPECT_EQ(tx.Transmit(1, 5), 0);
  EXPECT_EQ(asserts.reports.size(), 1u) << "an unknown mode picks nothing";
}

TEST_F(PelkChannelTx, PacketTimeoutIsClampedOneAndAHalfIntervals) {
  struct Case {
    float fRto;
    uint32_t nTimeout;
  };
  // 1.5 times the RTO, kept between 400 and 10000: 30 gives 45 and is raised, 300 gives 450 as it
  // is, and 9000 gives 13500 and is cut.
  for (const Case& c : {Case{30, 400}, Case{300, 450}, Case{1000, 1500}, Case{9000, 10000}}) {
    host.rtt.Reset();
    host.rtt.SetRto(c.fRto);
    EXPECT_EQ(tx.PacketTimeout(), c.nTimeout) << "RTO " << c.fRto;
  }
}

TEST_F(PelkChannelTx, CumulativeAndSelectiveAcknowledgement) {
  SendAndPump(6);
  const double dInFlight = host.cc.GetInFlight();
  EXPECT_DOUBLE_EQ(dInFlight, 6 * 110);
  // Everything below 2 is acknowledged cumulatively, and 4 through the map.
  Ack(2, {4});
  EXPECT_EQ(host.acked, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(tx.GetBase(), 2);
  EXPECT_EQ(tx.GetAckedCount(), 1) << "4 waits for 2 and 3";
  EXPECT_EQ(tx.GetHighestSacked(), 4);
  EXPECT_EQ(host.stats.m_nAckedUnreported, 1);
  // 4 leaves the flight at once although its report has to wait for its turn, so 2, 3 and 5
  // remain.
  EXPECT_DOUBLE_EQ(host.cc.GetInFlight(), 3 * 110);
  Ack(6, {});
  // 4 is reported once and in its place, not a second time when the cumulative number passes it.
  EXPECT_EQ(host.acked, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(tx.IsIdle());
  EXPECT_EQ(host.nSendDone, 1);
  EXPECT_DOUBLE_EQ(host.cc.GetInFlight(), 0);
  EXPECT_EQ(host.stats.m_nUnacked, 0);
  EXPECT_EQ(host.stats.m_nAckedUnreported, 0);
  EXPECT_EQ(host.stats.m_nAckedPackets, 6);
  // Payload bytes only, 6 * 100, whereas the in-flight figure also counts headers.
  EXPECT_EQ(host.stats.GetAckedBytes(), 600u);
}

TEST_F(PelkChannelTx, CumulativeOnlyAckReportsPacketsAndReleasesTheirBytes) {
  SendAndPump(4);
  // Without a map the bytes must be released by the cumulative number alone, otherwise the
  // controller would go on counting packets that have arrived.
  tx.OnCumulativeAck(3);
  EXPECT_EQ(host.acked, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(tx.GetBase(), 3);
  EXPECT_DOUBLE_EQ(host.cc.GetInFlight(), 110) << "only packet 3 is still in flight";
  Ack(4, {}, kPelkTypeCumulativeAck);  // the same through the datagram entry
  EXPECT_TRUE(tx.IsIdle());
  EXPECT_DOUBLE_EQ(host.cc.GetInFlight(), 0);
}

TEST_F(PelkChannelTx, QueuedButUnsentPacketsStayInFlight) {
  for (int i = 0; i < 2; ++i) {
    CPelkPacket* p = AllocPacket();
    p->ResizePayload(10);
    p->Zero();
    tx.Send(p, kPelkTypeStream);
    p->Release();
  }
  // The packets are now in the host's queue, but without a Pump none has left yet.
  tx.Transmit(2, CSeqPacketMap::kPickNew);
  Ack(2, {});
  EXPECT_TRUE(host.acked.empty()) << "acknowledged before it left: not counted";
  host.Pump();
  // The first acknowledgement left nothing behind, so it takes a second one after the actual send
  // to report the packets.
  Ack(2, {});
  EXPECT_EQ(host.acked, (std::vector<int32_t>{0, 1}));
}

TEST_F(PelkChannelTx, TwoSkipsFastRetransmitWellBeforeTheTimeout) {
  SendAndPump(5);
  clock->Advance(30);  // older than max(25 ms, minimum RTT 20 ms)
  Ack(1, {2});
  EXPECT_TRUE(host.queued.empty()) << "one skip is not enough";
  // This second acknowledgement passes over packet 1 again and reaches the threshold of two.
  Ack(1, {2, 3});
  ASSERT_EQ(host.queued.size(), 1u);
  EXPECT_EQ(host.queued[0]->GetSeq(), 1);
  EXPECT_EQ(host.stats.m_nFastRetransmits, 1);
  EXPECT_EQ(host.stats.m_nTimeoutRetransmits, 0);
  // The count starts over with the retransmission, so it takes two new skips to send the packet
  // once more.
  EXPECT_EQ(host.queued[0]->m_nDupCount, 0);
  EXPECT_LT(30u, host.queued[0]->m_dwTimeout) << "its time-out was far off";
  host.Pump();
  Ack(5, {});
  EXPECT_EQ(host.acked, (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST_F(PelkChannelTx, YoungSkipsDoNotCount) {
  SendAndPump(4);
  clock->Advance(10);  // younger than 25 ms
  // The same acknowledgements as in the test above; only the age of the packets differs. A packet
  // this young may merely have been overtaken on the way.
  Ack(1, {2});
  Ack(1, {2, 3});
  EXPECT_TRUE(host.queued.empty());
  EXPECT_EQ(tx.GetInFlight().Find(1)->m_nDupCount, 0);
}

TEST_F(PelkChannelTx, TimeoutRetransmissionWithoutBackoff) {
  SendAndPump(1);
  const uint32_t nTimeout = tx.GetInFlight().Find(0)->m_dwTimeout;
  EXPECT_EQ(nTimeout, 400u);
  for (int round = 0; round < 3; ++round) {
    // The comparison is strict: an age of exactly 400 ms does not trigger yet, 401 does.
    clock->Advance(nTimeout);
    EXPECT_EQ(tx.RetransmitPass(), 0) << "not past its time-out yet";
    clock->Advance(1);
    EXPECT_EQ(tx.RetransmitPass(), 1);
    EXPECT_FLOAT_EQ(host.stats.m_fRtoShown, static_cast<float>(nTimeout + 1));
    // Sending renews the send time, so the next round measures its 400 ms from here.
    host.Pump();
    EXPECT_EQ(tx.GetInFlight().Find(0)->m_dwTimeout, nTimeout) << "no exponential backoff";
  }
  EXPECT_EQ(host.stats.m_nTimeoutRetransmits, 3);
  // The first send and three repeats.
  EXPECT_EQ(host.stats.m_nTransmissions, 4);
  EXPECT_DOUBLE_EQ(host.cc.GetInFlight(), 110) << "retransmissions add nothing in flight";
}

TEST_F(PelkChannelTx, ThreeEqualCumulativeNumbersHoldTheController) {
  SendAndPump(4);
  Ack(1, {});
  Ack(1, {});
  EXPECT_EQ(host.cc.IsHolding(), 0);
  // The first acknowledgement sets the number and the next two repeat it; only the third equal
  // number starts the hold. A higher number ends it.
  Ack(1, {});
  EXPECT_EQ(host.cc.IsHolding(), 1);
  Ack(2, {});
  EXPECT_EQ(host.cc.IsHolding(), 0);
}

TEST_F(PelkChannelTx, EchoedClockFeedsTheEstimator) {
  SendAndPump(1);
  clock->Advance(42);
  // Only the low 16 bits of the send time travel: 200000 becomes 3392. The difference to the
  // current clock, taken in 16 bits, is still 42 ms.
  CPelkPacket* p = AckPacket(1, {}, kPelkTypeSack, kPelkInfoEcho, static_cast<uint16_t>(200000));
  tx.OnAckPacket(p);
  p->Release();
  EXPECT_FLOAT_EQ(host.rtt.GetMinRtt(), 20) << "the seeded minimum stays below the sample";
  // One eighth of the new sample is mixed in: 17.5 + 5.25 = 22.75.
  EXPECT_FLOAT_EQ(host.rtt.GetSrtt(), 0.875f * 20 + 0.125f * 42);
}

}  // namespace
