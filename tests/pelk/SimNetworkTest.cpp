// The simulated network the transport tests run on: its delays, its faults and its bottleneck.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/SimNetwork.h"
#include "platform/Clock.h"

namespace {

using testsupport::SimNetwork;
using testsupport::SimPathCounters;
using testsupport::SimPathProfile;

struct Arrival {
  uint32_t dwAt;
  uint32_t nIndex;
};

// Stores the number in the first four bytes in the machine's own order, and the receivers copy it
// back the same way. nSize must be at least 4.
std::vector<uint8_t> Numbered(uint32_t n, size_t nSize = 8) {
  std::vector<uint8_t> d(nSize, 0);
  std::memcpy(d.data(), &n, 4);
  return d;
}

TEST(SimNetworkTest, DelayJitterAndTimeAcrossTheClockWrap) {
  // The clock starts 256 ms before it wraps, so the 1000 ms run ends at 744. The simulation must
  // compare times by their difference, since a plain comparison would fail across the wrap.
  platform::ScopedFakeClock clock(0xFFFFFF00u);
  SimNetwork net(*clock, 3);
  net.SetPath(0, SimPathProfile{.nDelayMs = 30, .nJitterMs = 10});
  net.SetPath(1, SimPathProfile{.nDelayMs = 5});
  std::vector<Arrival> atB, atA;
  net.SetReceiver(1, [&](const uint8_t* p, int32_t n) {
    ASSERT_EQ(n, 8);
    uint32_t i;
    std::memcpy(&i, p, 4);
    atB.push_back({platform::NowMs(), i});
  });
  net.SetReceiver(0, [&](const uint8_t* p, int32_t) {
    uint32_t i;
    std::memcpy(&i, p, 4);
    atA.push_back({platform::NowMs(), i});
  });
  // All 200 datagrams leave at the same instant, so only jitter can change the order in which they
  // arrive.
  for (uint32_t i = 0; i < 200; ++i) {
    const std::vector<uint8_t> d = Numbered(i);
    net.Send(0, d.data(), 8);
  }
  const std::vector<uint8_t> back = Numbered(7);
  net.Send(1, back.data(), 8);
  int nTimer = 0;
  net.AddTimer(100, [&] { ++nTimer; });
  net.RunFor(1000);
  EXPECT_EQ(net.Elapsed(), 1000u);
  EXPECT_EQ(platform::NowMs(), 0xFFFFFF00u + 1000u) << "simulated time wraps the 32-bit clock";
  // The tenth call falls exactly at the end of the run, so timers due at the last millisecond
  // still fire.
  EXPECT_EQ(nTimer, 10);
  ASSERT_EQ(atB.size(), 200u);
  bool bOvertaken = false;
  for (size_t k = 0; k < atB.size(); ++k) {
    // Unsigned subtraction gives the right delay even for arrivals after the wrap. Jitter only
    // adds to the delay, which gives the range of 30 to 40 ms.
    const uint32_t d = atB[k].dwAt - 0xFFFFFF00u;
    EXPECT_GE(d, 30u);
    EXPECT_LE(d, 40u);
    if (k > 0 && atB[k].nIndex < atB[k - 1].nIndex) bOvertaken = true;
  }
  EXPECT_TRUE(bOvertaken) << "jitter lets later datagrams overtake";
  ASSERT_EQ(atA.size(), 1u);
  EXPECT_EQ(atA[0].dwAt - 0xFFFFFF00u, 5u);
  EXPECT_EQ(net.InTransit(), 0u);
}

TEST(SimNetworkTest, FaultRatesAndCounters) {
  struct Case {
    const char* name;
    SimPathProfile profile;
    double dDeliveredPerSent;
  };
  const Case cases[] = {
      {"loss", SimPathProfile{.nDelayMs = 10, .dLossRate = 0.2}, 0.8},
      {"duplication", SimPathProfile{.nDelayMs = 10, .dDuplicateRate = 0.25}, 1.25},
      {"reordering", SimPathProfile{.nDelayMs = 10, .dReorderRate = 0.3, .nReorderDelayMs = 40}, 1.0},
  };
  for (const Case& c : cases) {
    // Each case gets its own clock and network, so its counters start at zero and its random
    // sequence does not depend on the cases before it.
    platform::ScopedFakeClock clock(1000);
    SimNetwork net(*clock, 11);
    net.SetPath(0, c.profile);
    std::vector<uint32_t> got;
    net.SetReceiver(1, [&](const uint8_t* p, int32_t) {
      uint32_t i;
      std::memcpy(&i, p, 4);
      got.push_back(i);
    });
    constexpr uint32_t kCount = 4000;
    for (uint32_t i = 0; i < kCount; ++i) {
      const std::vector<uint8_t> d = Numbered(i);
      net.Send(0, d.data(), 8);
      // Sending one datagram per millisecond over a constant delay keeps them in order, so a later
      // one can overtake only when the reordering fault holds one back.
      net.RunFor(1);
    }
    // Lets the last datagrams arrive, including delayed ones, so that the sums below balance.
    net.RunFor(100);
    const SimPathCounters k = net.GetCounters(0);
    EXPECT_EQ(k.nSent, kCount) << c.name;
    EXPECT_EQ(k.nDelivered, got.size()) << c.name;
    EXPECT_EQ(k.nDelivered, k.nSent - k.nLost - k.nQueueDrops + k.nDuplicated) << c.name;
    // With 4000 datagrams the tolerance of 0.03 is more than four standard deviations for each of
    // these rates.
    EXPECT_NEAR(static_cast<double>(got.size()) / kCount, c.dDeliveredPerSent, 0.03) << c.name;
    // Duplicates do not break the order, because is_sorted accepts equal neighbours.
    const bool bInOrder = std::is_sorted(got.begin(), got.end());
    EXPECT_EQ(bInOrder, c.profile.dReorderRate == 0) << c.name;
    if (c.profile.dReorderRate > 0) {
      EXPECT_NEAR(static_cast<double>(k.nReordered) / kCount, 0.3, 0.03);
    }
  }
}

TEST(SimNetworkTest, BottleneckSpacesDatagramsAndDropsTheTail) {
  platform::ScopedFakeClock clock(500);
  SimNetwork net(*clock, 1);
  // 100 bytes per ms through a queue of 5000 bytes: five 1000-byte datagrams fit.
  net.SetPath(0, SimPathProfile{.nDelayMs = 20, .nRateBytesPerSec = 100000, .nQueueBytes = 5000});
  std::vector<uint32_t> arrivals;
  net.SetReceiver(1, [&](const uint8_t*, int32_t n) {
    EXPECT_EQ(n, 1000);
    arrivals.push_back(platform::NowMs() - 500);
  });
  const std::vector<uint8_t> d(1000, 0xAB);
  for (int i = 0; i < 20; ++i) net.Send(0, d.data(), 1000);
  // Checked before any time passes, so the decision to drop is made at the moment of sending.
  EXPECT_EQ(net.GetCounters(0).nQueueDrops, 15u);
  EXPECT_TRUE(net.RunUntil([&] { return arrivals.size() == 5; }, 1000));
  // Each datagram takes 1000 / 100 = 10 ms to leave the bottleneck and then 20 ms to travel, so
  // the first arrives at 30 ms and the others follow 10 ms apart.
  EXPECT_EQ(arrivals, (std::vector<uint32_t>{30, 40, 50, 60, 70}));
  net.Send(0, d.data(), 1000);  // the queue has drained
  net.RunFor(100);
  ASSERT_EQ(arrivals.size(), 6u);
  // RunUntil stopped at the fifth arrival, at 70 ms. With nothing queued ahead of it, this
  // datagram needs just 10 + 20 ms.
  EXPECT_EQ(arrivals[5], 70u + 30u);
}

}  // namespace
