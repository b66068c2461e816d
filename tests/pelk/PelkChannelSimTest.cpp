// Channels end to end over the simulated network: exactly-once in-order delivery under loss,
// reordering and duplication; hole-limited channels that must not stall; a bottleneck link.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/SimChannelLink.h"
#include "pelk/wire/PacketPool.h"
#include "platform/Clock.h"

namespace {

using testsupport::SimChannelEndpoint;
using testsupport::SimChannelPair;
using testsupport::SimPathProfile;

// Payload of packet i on stream s: its index, then bytes derived from both; 1 to 300 bytes.
int32_t PayloadLength(int s, uint32_t i) { return static_cast<int32_t>(4 + (i * 7919u + s * 131u) % 297u); }
// The index goes into the first four bytes so that a receiver can rebuild the whole expected
// payload from the packet alone. Lengths start at 4 for that reason: packet 1 of stream 0 has 4 +
// 7919 % 297 = 201 bytes.
std::vector<uint8_t> Payload(int s, uint32_t i) {
  std::vector<uint8_t> d(static_cast<size_t>(PayloadLength(s, i)));
  std::memcpy(d.data(), &i, 4);
  for (size_t k = 4; k < d.size(); ++k) d[k] = static_cast<uint8_t>(i * 31u + k * 7u + static_cast<uint32_t>(s));
  return d;
}

// One stream of numbered payloads from one endpoint's channel to the other's.
struct Stream {
  SimChannelEndpoint* pFrom;
  SimChannelEndpoint* pTo;
  int nChannel;  // endpoint channel index; 4 is the control pair
  int32_t nKind;
  uint32_t nTotal;
  // Each counter is also the next index expected at its stage, so a loss, a repeat or a swap shows
  // up as a mismatch without keeping a list.
  uint32_t nQueued = 0;
  uint32_t nReceived = 0;
  uint32_t nAcked = 0;
  int nBadPayloads = 0;
  int nOutOfOrder = 0;

  // Called from a timer, it refills the sender's queue to 64 packets, so that thousands of
  // payloads are not queued up front. Does nothing once nTotal have been queued.
  void TopUp() {
    while (nQueued < nTotal && pFrom->QueuedPackets(nChannel) < 64) {
      const std::vector<uint8_t> d = Payload(nChannel, nQueued);
      // The control pair has its own index for lookups but is queued as channel 0. There nKind
      // alone tells its packets from those of the stream on channel 0.
      pFrom->Queue(nChannel == SimChannelEndpoint::kControl ? 0 : nChannel, d.data(), static_cast<int32_t>(d.size()),
                   nKind);
      ++nQueued;
    }
  }
  void OnReceived(CPelkPacket* p) {
    uint32_t i = 0;
    // A payload too short for an index reads as packet 0 and then fails the length comparison
    // below.
    if (p->GetPayloadLength() >= 4) std::memcpy(&i, p->GetPayload(), 4);
    // The count advances by one whatever arrived, so after a skipped packet every later one in
    // sequence counts as out of order too.
    if (i != nReceived) ++nOutOfOrder;
    const std::vector<uint8_t> d = Payload(nChannel, i);
    if (static_cast<size_t>(p->GetPayloadLength()) != d.size() ||
        std::memcmp(p->GetPayload(), d.data(), d.size()) != 0) {
      ++nBadPayloads;
    }
    ++nReceived;
  }
  void OnAcked(CPelkPacket* p) {
    // Relies on numbering from 0 with one number per payload: the first packet reported
    // acknowledged must carry 0, the next 1.
    if (p->GetSeq() != static_cast<int32_t>(nAcked)) ++nOutOfOrder;
    ++nAcked;
  }
  // Delivery alone is not enough, since the last acknowledgements may still be lost on their way
  // back and leave the sender retransmitting.
  bool Done() const {
    return nReceived == nTotal && nAcked == nTotal && pFrom->SendChannel(nChannel).IsIdle();
  }
};

// Routes every endpoint's reports to its streams.
void Wire(std::vector<Stream>& streams, SimChannelEndpoint& e) {
  e.onReceived = [&streams, &e](int nChannel, CPelkPacket* p) {
    for (Stream& s : streams) {
      if (s.pTo == &e && s.nChannel == nChannel) s.OnReceived(p);
    }
  };
  e.onAcked = [&streams, &e](int nChannel, CPelkPacket* p) {
    for (Stream& s : streams) {
      if (s.pFrom == &e && s.nChannel == nChannel) s.OnAcked(p);
    }
  };
}

TEST(PelkChannelSim, TenThousandPacketsArriveExactlyOnceInOrderDespiteFaults) {
  // Start just before the 32-bit clock wraps, so the run crosses it.
  platform::ScopedFakeClock clock(0xFFFFFFFFu - 20000u);
  SimChannelPair link(*clock, 4242);
  const SimPathProfile faulty{.nDelayMs = 20,
                              .nJitterMs = 8,
                              .dLossRate = 0.05,
                              .dDuplicateRate = 0.03,
                              .dReorderRate = 0.05,
                              .nReorderDelayMs = 30};
  // Both directions are faulty, so acknowledgements get lost, doubled and reordered just like
  // data.
  link.Net().SetPath(0, faulty);
  link.Net().SetPath(1, faulty);
  SimChannelEndpoint& a = link.A();
  SimChannelEndpoint& b = link.B();
  std::vector<Stream> streams = {
      {&a, &b, 0, kPelkTypeStream, 10000},
      {&a, &b, 3, kPelkTypeFileData, 10000},
      {&b, &a, 1, kPelkTypeFileControl, 10000},
      {&a, &b, SimChannelEndpoint::kControl, kPelkTypeControl, 2000},
  };
  Wire(streams, a);
  Wire(streams, b);
  link.Net().AddTimer(5, [&] {
    for (Stream& s : streams) s.TopUp();
  });
  const bool bDone = link.Net().RunUntil(
      [&] {
        for (const Stream& s : streams) {
          if (!s.Done()) return false;
        }
        return true;
      },
      30u * 60u * 1000u);
  // These checks come before the assertion on bDone, so a run that hits its time limit still
  // reports which channel fell short and by how much.
  for (const Stream& s : streams) {
    SCOPED_TRACE(testing::Message() << "channel " << s.nChannel);
    EXPECT_EQ(s.nReceived, s.nTotal);
    EXPECT_EQ(s.nAcked, s.nTotal);
    EXPECT_EQ(s.nOutOfOrder, 0);
    EXPECT_EQ(s.nBadPayloads, 0);
    const CChannel& tx = s.pFrom->SendChannel(s.nChannel);
    // An empty window that ends at nTotal also shows that retransmissions reuse their number:
    // 10000 payloads take exactly the numbers 0 to 9999.
    EXPECT_EQ(tx.GetBase(), tx.GetNextNumber());
    EXPECT_EQ(tx.GetNextNumber(), static_cast<int32_t>(s.nTotal));
  }
  ASSERT_TRUE(bDone);
  // Bytes enter the count on first transmission and must leave it exactly once. A remainder would
  // shrink the usable window for good, and a double release would push it below zero.
  EXPECT_DOUBLE_EQ(a.Congestion().GetInFlight(), 0);
  EXPECT_DOUBLE_EQ(b.Congestion().GetInFlight(), 0);
  EXPECT_EQ(a.Stats().m_nUnacked, 0);
  EXPECT_EQ(a.Stats().m_nAckedUnreported, 0);
  EXPECT_GT(b.Stats().m_nDuplicates + b.Stats().m_nOutsideWindow, 0) << "the faults did happen";
  // Both recovery paths must have run, otherwise the test would pass without covering one of them.
  EXPECT_GT(a.Stats().m_nFastRetransmits, 0);
  EXPECT_GT(a.Stats().m_nTimeoutRetransmits, 0);
}

TEST(PelkChannelSim, HoleLimitedChannelSkipsLossesAndNeverStalls) {
  platform::ScopedFakeClock clock(1000);
  SimChannelPair link(*clock, 77);
  link.Net().SetPath(0, SimPathProfile{.nDelayMs = 15, .nJitterMs = 5, .dLossRate = 0.1});
  link.Net().SetPath(1, SimPathProfile{.nDelayMs = 15});
  SimChannelEndpoint& a = link.A();
  SimChannelEndpoint& b = link.B();
  // Only the receiver is given the limit; the sender has to cope with the skipped numbers through
  // the acknowledgements it gets.
  b.Config().nHoleLimit[2] = 4;
  constexpr uint32_t kTotal = 3000;
  uint32_t nQueued = 0, nAcked = 0, nDelivered = 0;
  // Signed and wider than the index, so that -1 can stand for nothing delivered yet and packet 0
  // still counts as a step forward.
  int64_t nLastIndex = -1;
  int nBackwards = 0;
  a.onAcked = [&](int, CPelkPacket*) { ++nAcked; };
  b.onReceived = [&](int, CPelkPacket* p) {
    uint32_t i;
    std::memcpy(&i, p->GetPayload(), 4);
    // Equal counts as backwards too, which catches a packet delivered twice. Gaps are allowed
    // here, unlike in the test above.
    if (static_cast<int64_t>(i) <= nLastIndex) ++nBackwards;
    nLastIndex = i;
    ++nDelivered;
  };
  link.Net().AddTimer(5, [&] {
    while (nQueued < kTotal && a.QueuedPackets(2) < 64) {
      const std::vector<uint8_t> d = Payload(2, nQueued++);
      a.Queue(2, d.data(), static_cast<int32_t>(d.size()));
    }
  });
  // Waits for acknowledgements, not deliveries: a packet the receiver skipped is never delivered
  // but must still be acknowledged, or the sender would resend it for ever.
  const bool bDone = link.Net().RunUntil(
      [&] { return nQueued == kTotal && nAcked == kTotal && a.SendChannel(2).IsIdle(); }, 10u * 60u * 1000u);
  ASSERT_TRUE(bDone) << "acknowledged " << nAcked << " of " << kTotal << ", in flight "
                     << a.Congestion().GetInFlight();
  EXPECT_DOUBLE_EQ(a.Congestion().GetInFlight(), 0) << "cumulative-only acknowledgements release their bytes";
  EXPECT_EQ(nBackwards, 0);
  EXPECT_LE(nDelivered, kTotal);
  // The lower bound keeps a channel that skips nearly everything from passing as one that never
  // stalls.
  EXPECT_GT(nDelivered, kTotal / 2);
}

TEST(PelkChannelSim, BottleneckKeepsTheQueueShortAndTheLinkBusy) {
  platform::ScopedFakeClock clock(1000);
  SimChannelPair link(*clock, 5);
  constexpr uint32_t kRate = 200000;
  // Only the data direction has a rate limit. At 200000 bytes per second and a 50 ms round trip
  // about 10000 bytes fill the link; anything beyond that waits in the queue.
  link.Net().SetPath(0, SimPathProfile{.nDelayMs = 25, .nRateBytesPerSec = kRate, .nQueueBytes = 65536});
  link.Net().SetPath(1, SimPathProfile{.nDelayMs = 25});
  SimChannelEndpoint& a = link.A();
  SimChannelEndpoint& b = link.B();
  uint64_t nBytes = 0;
  // Counts whole datagrams with their headers, because the link rate is spent on those as well.
  b.onReceived = [&](int, CPelkPacket* p) { nBytes += static_cast<uint64_t>(p->GetLength()); };
  const std::vector<uint8_t> payload(static_cast<size_t>(GetMaxPayload()), 0x33);
  // Keeps the sender's queue at 64 packets, so the window and not a lack of data sets the pace.
  link.Net().AddTimer(5, [&] {
    while (a.QueuedPackets(0) < 64) a.Queue(0, payload.data(), static_cast<int32_t>(payload.size()));
  });
  double dMaxWindow = 0, dMaxSrtt = 0;
  link.Net().AddTimer(100, [&] {
    // The first 20 seconds are left out, so overshoot while the window is still finding its level
    // does not count against the limits.
    if (link.Net().Elapsed() < 20000) return;
    dMaxWindow = std::max(dMaxWindow, a.Congestion().GetWindow());
    dMaxSrtt = std::max(dMaxSrtt, static_cast<double>(a.Rtt().GetSrtt()));
  });
  link.Net().RunFor(20000);
  // Both snapshots mark the end of the settling time; the throughput and the drops below are
  // differences from them.
  const uint64_t nSettled = nBytes;
  const uint64_t nDropsSettled = link.Net().GetCounters(0).nQueueDrops;
  link.Net().RunFor(40000);
  const double dThroughput = static_cast<double>(nBytes - nSettled) / 40.0;
  // Over the 40 measured seconds that means at least 140000 bytes per second.
  EXPECT_GE(dThroughput, 0.7 * kRate);
  // Delay-based: the window stops growing long before the 64 KB queue fills, so nothing is
  // dropped once settled, and the round trip stays far from the full-queue delay (about 380 ms).
  EXPECT_EQ(link.Net().GetCounters(0).nQueueDrops, nDropsSettled);
  EXPECT_LT(dMaxWindow, 0.5 * 131072);
  // Allows 200 ms where the empty path takes 50. A full queue alone would add 65536 / 200000 s,
  // about 328 ms.
  EXPECT_LT(dMaxSrtt, 4 * 50.0);
}

}  // namespace
