// Round-trip estimation, the congestion window with its rate and gap estimators, and statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "PelkTestHost.h"
#include "platform/Clock.h"

namespace {

using pelktest::RecordingHost;

// Feeds a round-trip sample of nMs at the current time.
void Sample(CRttEstimator& rtt, uint32_t nMs) { rtt.AddSample(static_cast<uint16_t>(CPelkClock::Now() - nMs)); }

// Every row starts from a fresh estimator, whose reset state shows in the ignored row: minimum and
// SRTT 1000, deviation 10, RTO 1000. The first row works out as SRTT 1000 + (100 - 1000) / 8 =
// 887.5, deviation 10 + 0.15 * (787.5 - 10) = 126.625 and RTO 887.5 + 4 * 126.625 = 1394. Samples
// of 0 and 1 bypass this smoothing and set the state outright.
TEST(PelkRtt, SamplePins) {
  struct Case {
    const char* name;
    float fSeedSrtt;  // 0: keep the reset value
    uint32_t nSample;
    float fMin, fSrtt, fVar, fRto;
  };
  const Case cases[] = {
      {"from reset", 0, 100, 100, 887.5f, 126.625f, 1394},
      {"minimum follows the old SRTT", 50, 100, 50, 56.25f, 25.0f, 156.25f},
      {"zero", 0, 0, 1, 1, 0, 1},
      {"one", 0, 1, 1, 1, 0, 1},
      {"10000 is used", 0, 10000, 1000, 2125, 1189.75f, 6884},
      {"10001 is ignored", 0, 10001, 1000, 1000, 10, 1000},
  };
  // The low 16 bits of this start time are zero, so a non-zero sample yields a stamp from before
  // the wrap: 100 ms ago becomes 0xFF9C.
  platform::ScopedFakeClock clock(0x00370000);
  for (const Case& c : cases) {
    CRttEstimator rtt;
    if (c.fSeedSrtt != 0) rtt.SetSrtt(c.fSeedSrtt);
    Sample(rtt, c.nSample);
    EXPECT_FLOAT_EQ(rtt.GetMinRtt(), c.fMin) << c.name;
    EXPECT_FLOAT_EQ(rtt.GetSrtt(), c.fSrtt) << c.name;
    EXPECT_FLOAT_EQ(rtt.GetRttVar(), c.fVar) << c.name;
    EXPECT_FLOAT_EQ(rtt.GetRto(), c.fRto) << c.name;
  }
}

// The age is the 16-bit difference between now and the stamp: 0x0005 - 0xFFF0 wraps to 0x15 = 21.
// A stamp slightly ahead of the clock wraps to a huge age, which the limit of 10000 ms discards.
TEST(PelkRtt, SampleIsTakenModulo65536AcrossTheClockWrap) {
  platform::ScopedFakeClock clock(0x00010005);
  CRttEstimator rtt;
  rtt.AddSample(0xFFF0);  // sent 21 ms ago, before the 16-bit clock wrapped
  EXPECT_FLOAT_EQ(rtt.GetMinRtt(), 21);
  rtt.AddSample(0x0010);  // "sent" in the future: 65525 ms, ignored
  EXPECT_FLOAT_EQ(rtt.GetMinRtt(), 21);
}

// The interval is a cached copy of the RTO, raised to at least 50 and renewed once a full SRTT,
// here the reset value of 1000 ms, has passed since the last renewal.
TEST(PelkRtt, RetransmitIntervalFollowsRtoOncePerSrttWithFloor50) {
  platform::ScopedFakeClock clock(1000);
  CRttEstimator rtt;
  rtt.SetRto(30);
  EXPECT_FLOAT_EQ(rtt.GetRetransmitInterval(), 50);
  clock->Advance(1000);
  // This read renews the cache at time 2000 although the value stays 50, which is why the 500 set
  // next must wait another 1000 ms.
  EXPECT_FLOAT_EQ(rtt.GetRetransmitInterval(), 50);
  rtt.SetRto(500);
  EXPECT_FLOAT_EQ(rtt.GetRetransmitInterval(), 50) << "not refreshed within one SRTT";
  clock->Advance(1000);
  EXPECT_FLOAT_EQ(rtt.GetRetransmitInterval(), 500);
  rtt.SetRto(800);
  clock->Advance(999);
  EXPECT_FLOAT_EQ(rtt.GetRetransmitInterval(), 500);
  // The limit is inclusive: 999 ms keeps the old value, exactly 1000 ms takes the new one.
  clock->Advance(1);
  EXPECT_FLOAT_EQ(rtt.GetRetransmitInterval(), 800);
}

TEST(PelkRate, FilterUsesTheSinglePrecisionWeight) {
  platform::ScopedFakeClock clock(100);
  RecordingHost host;
  CRateEstimator rate(&host);
  clock->Advance(8);
  rate.AddBytes(1000);  // gap 0.125 * 8 = 1 ms, so 1000 bytes/ms
  // This is 1 - 0.85f rather than 0.15. EXPECT_DOUBLE_EQ tolerates a few units in the last place,
  // so computing the weight in double precision would fail here.
  const double k = 0.1499999761581421;
  // The sample of 1000 is averaged with the starting value 1.0, weighted by k and added to 0.85 of
  // the old rate: 500.5 * 0.15 + 0.85, about 75.9.
  const double dRate = 0.5 * (1000 + 1.0) * k + 0.85 * 1.0;
  EXPECT_DOUBLE_EQ(rate.GetRate(), dRate);
  EXPECT_DOUBLE_EQ(rate.GetDeviation(), k * (1000 - dRate));
  EXPECT_DOUBLE_EQ(rate.GetTrend(), 0.25 * (1000 - dRate) / dRate);
  EXPECT_FALSE(rate.IsStable());

  rate.AddBytes(0);
  EXPECT_DOUBLE_EQ(rate.GetRate(), dRate) << "no bytes, no event";
  clock->Advance(4001);  // beyond 4 x RTO (1000): a gap after idleness is no sample
  rate.AddBytes(1000);
  EXPECT_DOUBLE_EQ(rate.GetRate(), dRate);
}

// Opens the controller's state to the tests.
class ProbeCC : public CCongestionControl {
 public:
  using CCongestionControl::AdjustWindow;
  using CCongestionControl::m_dCeiling;
  using CCongestionControl::m_dDeficit;
  using CCongestionControl::m_dInFlight;
  using CCongestionControl::m_dLossRatio;
  using CCongestionControl::m_dPeakRate;
  using CCongestionControl::m_dPeakWindow;
  using CCongestionControl::m_dRateWindow;
  using CCongestionControl::m_dTarget;
  using CCongestionControl::m_dWindow;
  using CCongestionControl::m_dWindowRate;
  using CCongestionControl::m_gap;
  using CCongestionControl::m_ackRate;
  using CCongestionControl::m_periodRate;

  // The list is kept by hand: a floating-point field added to the controller is covered by the
  // random test once it also stands here.
  bool AllFinite() const {
    const double values[] = {m_dInFlight, m_dWindow,     m_dCeiling,    m_dTarget,
                             m_dPeakRate, m_dDeficit,    m_dPeakWindow, m_dWindowRate,
                             m_dRateWindow, m_dLossRatio, m_ackRate.GetRate(), m_ackRate.GetTrend(),
                             m_ackRate.GetDeviation(), m_periodRate.GetRate(), m_periodRate.GetTrend(),
                             m_gap.GetAverageGap(), m_gap.GetJitter(), m_gap.GetRatio()};
    for (double v : values) {
      if (!std::isfinite(v)) return false;
    }
    return true;
  }
};

class PelkCongestion : public ::testing::Test {
 protected:
  PelkCongestion() : clock(50000) {
    cc.SetOwner(&host);
    cc.Reset();
  }
  // Declaration order matters: the fake clock is built first and destroyed last, so host and
  // controller live entirely on fake time.
  platform::ScopedFakeClock clock;
  RecordingHost host;
  ProbeCC cc;
};

TEST_F(PelkCongestion, ResetState) {
  EXPECT_DOUBLE_EQ(cc.GetWindow(), 2048);
  EXPECT_DOUBLE_EQ(cc.GetCeiling(), 1024.0 * 128);
  EXPECT_DOUBLE_EQ(cc.GetTarget(), 1024);
  EXPECT_DOUBLE_EQ(cc.GetInFlight(), 0);
  // Sending is allowed while the bytes in flight are strictly below the window: 2047 of 2048
  // passes, 2048 does not.
  cc.AddInFlight(2047);
  EXPECT_TRUE(cc.CanSend());
  cc.AddInFlight(1);
  EXPECT_FALSE(cc.CanSend());
}

TEST_F(PelkCongestion, GrowStepIsSmallAboveTheCeiling) {
  struct Case {
    double dCeiling, dGrowth;
  };
  host.rtt.SetSrtt(100);
  host.rtt.SetMinRtt(100);  // no queueing delay: the judgement is to grow
  for (const Case& c : {Case{4000, 256}, Case{8192, 1024}}) {
    // Reset comes first because it would put the window back to 2048 and the ceiling to 131072,
    // wiping the values under test.
    cc.Reset();
    cc.m_dWindow = 4096;
    cc.m_dCeiling = c.dCeiling;
    cc.AdjustWindow(1, 0);
    EXPECT_DOUBLE_EQ(cc.GetWindow(), 4096 + c.dGrowth) << "ceiling " << c.dCeiling;
  }
}

// The new ceiling is the larger of the reduced window and the rate window. The reduction is 5
// percent, or 10 percent at a loss ratio of 0.2, so 100000 gives 95000 or 90000, while a rate
// window of 97000 or 120000 takes over. A retransmission drops the window to the ceiling at once;
// loss alone trims it gently if it lies above.
TEST_F(PelkCongestion, RetransmissionAndLossCutTheWindow) {
  struct Case {
    const char* name;
    int32_t bRetransmit;
    double dLoss, dWindow, dRateWindow, dCeilingAfter, dWindowAfter;
  };
  // One 1024-byte segment squared over the window, about 10.49 bytes; the fourth row loses 1.5
  // times that, about 15.7.
  const double f = 1024.0 * 1024 / 100000;
  const Case cases[] = {
      {"retransmit, no loss", 1, 0, 100000, 2048, 95000, 95000},
      {"retransmit, heavy loss", 1, 0.2, 100000, 2048, 90000, 90000},
      {"retransmit, supported by the ack rate", 1, 0, 100000, 97000, 97000, 97000},
      {"loss without retransmission", 0, 0, 100000, 2048, 95000, 100000 - 1.5 * f},
      {"loss below the rate window", 0, 0, 100000, 120000, 120000, 120000},
  };
  for (const Case& c : cases) {
    cc.Reset();
    cc.m_dWindow = c.dWindow;
    cc.m_dRateWindow = c.dRateWindow;
    // For the heavy row, 0.2 / 0.75 is stored, and the weight of 0.75 brings it back to 0.2.
    cc.m_dLossRatio = c.dLoss / 0.75;  // blended with the statistics' loss ratio of 0
    cc.AdjustWindow(0, c.bRetransmit);
    EXPECT_DOUBLE_EQ(cc.GetCeiling(), c.dCeilingAfter) << c.name;
    EXPECT_DOUBLE_EQ(cc.GetWindow(), c.dWindowAfter) << c.name;
  }
}

// The setting counts units of 1024 bytes, so 8 means 8192. It is changed after the fixture's
// Reset, so the events themselves have to apply it.
TEST_F(PelkCongestion, FixedWindowHoldsAfterEveryEvent) {
  host.config.nFixedWindow = 8;
  cc.AddInFlight(50000);
  cc.OnAcked(1024);
  EXPECT_DOUBLE_EQ(cc.GetWindow(), 8192);
  cc.OnRetransmit(1024);
  EXPECT_DOUBLE_EQ(cc.GetWindow(), 8192);
  cc.OnLoss(1024);
  EXPECT_DOUBLE_EQ(cc.GetWindow(), 8192);
}

// The idle limit is strict: a timer at exactly 3000 ms after the last ack changes nothing, one at
// 3500 ms restarts. The rate window then sits one segment above the new window, 2048 + 1024 =
// 3072.
TEST_F(PelkCongestion, IdleForThreeSecondsRestartsThenTheNextAckGrows) {
  host.rtt.SetSrtt(50);
  host.rtt.SetMinRtt(50);
  cc.AddInFlight(100000);
  cc.OnAcked(1024);
  cc.m_dWindow = 60000;
  clock->Advance(3000);
  cc.OnTimer();
  EXPECT_DOUBLE_EQ(cc.GetWindow(), 60000) << "3000 ms is not yet idle";
  clock->Advance(500);
  cc.OnTimer();
  EXPECT_DOUBLE_EQ(cc.GetWindow(), 2048);
  EXPECT_DOUBLE_EQ(cc.m_dRateWindow, 3072);
  EXPECT_DOUBLE_EQ(cc.GetTarget(), 1024.0 * 128);
  EXPECT_DOUBLE_EQ(cc.GetInFlight(), 100000 - 1024) << "a restart keeps the bytes in flight";
  clock->Advance(20);
  cc.OnAcked(1024);
  EXPECT_DOUBLE_EQ(cc.GetWindow(), 3072);
}

// NoteWindow pulls the ceiling down from 30000 to the current window. Whatever the window does
// during the run, ending it brings back the noted 10000 and clears the hold.
TEST_F(PelkCongestion, DuplicateRunHoldsAndRestoresTheWindow) {
  cc.m_dWindow = 10000;
  cc.m_dCeiling = 30000;
  cc.SetHold(1);
  cc.NoteWindow();
  EXPECT_DOUBLE_EQ(cc.GetCeiling(), 10000);
  cc.m_dWindow = 8000;
  cc.EndDuplicateRun();
  EXPECT_DOUBLE_EQ(cc.GetWindow(), 10000);
  EXPECT_EQ(cc.IsHolding(), 0);
}

// The fixed seed, and plain remainders instead of library distributions, make the event sequence
// the same on every platform, so a failing event number can be reproduced.
TEST_F(PelkCongestion, NoNanOrInfinityAfterAnySequenceOfEvents) {
  std::mt19937 rng(99);
  for (int i = 0; i < 20000; ++i) {
    switch (rng() % 8) {
      case 0: cc.OnAcked(static_cast<double>(rng() % 70000)); break;
      case 1: cc.OnAcked(0); break;
      case 2: cc.OnRetransmit(static_cast<double>(rng() % 5000)); break;
      case 3: cc.OnTimer(); break;
      case 4: cc.AddInFlight(static_cast<double>(rng() % 5000)); break;
      case 5: Sample(host.rtt, rng() % 3); break;  // round trips of 0 to 2 ms
      case 6: host.rtt.SetMinRtt(static_cast<float>(rng() % 2)); break;  // a peer's announcement of 0 or 1
      case 7:
        // The counters grow independently, so a retransmit can be counted while transmissions are
        // still 0, which puts a zero denominator before the loss ratio.
        host.stats.m_nTransmissions += static_cast<int32_t>(rng() % 3);
        host.stats.m_nFastRetransmits += static_cast<int32_t>(rng() % 2);
        break;
    }
    // Half of the steps take no time, giving zero gaps to divide by; four in ten take up to 39 ms,
    // and the rest up to 4999 ms, enough to cross the idle limit.
    const uint32_t r = rng() % 10;
    clock->Advance(r < 5 ? 0 : r < 9 ? rng() % 40 : rng() % 5000);
    ASSERT_TRUE(cc.AllFinite()) << "after event " << i;
  }
  EXPECT_GE(host.rtt.GetSrtt(), 1.0f);
  EXPECT_GE(host.rtt.GetMinRtt(), 1.0f);
}

// ---- statistics ----

TEST(PelkStatsTest, FormatBytes) {
  struct Case {
    uint64_t nBytes;
    const char* text;
  };
  // A unit changes only above its limit: 1024 stays in bytes and 1048576 stays in KB, while one
  // byte more moves up.
  const Case cases[] = {{0, "0B"},           {1024, "1024B"},        {1025, "1.00KB"},
                        {1048576, "1024.00KB"}, {1048577, "1.00MB"}, {5u * 1048576 + 524288, "5.50MB"}};
  for (const Case& c : cases) {
    char buf[32];
    const int32_t n = CPelkStats::FormatByteCount(buf, sizeof buf, c.nBytes);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(n, static_cast<int32_t>(std::strlen(c.text)));
  }
  // Three characters and the terminator fit. The return value is the length actually stored, 3,
  // not the 6 that the full "1.00MB" would need.
  char tiny[4];
  EXPECT_EQ(CPelkStats::FormatByteCount(tiny, sizeof tiny, 1048577), 3);
  EXPECT_STREQ(tiny, "1.0");
}

TEST(PelkStatsTest, RateStepsEvery250Ms) {
  platform::ScopedFakeClock clock(10000);
  CPelkStats stats;
  stats.AddAckedBytes(1024);
  stats.AddReceivedBytes(4000);
  clock->Advance(100);
  stats.UpdateRates();
  EXPECT_EQ(stats.m_nStepCounter, 0) << "too early for a step";
  // The early call consumed nothing, so this step covers the whole 500 ms since the start: 1024 /
  // 0.5 = 2048 and 4000 / 0.5 = 8000.
  clock->Advance(400);
  stats.UpdateRates();
  EXPECT_EQ(stats.m_nStepCounter, 1);
  EXPECT_EQ(stats.m_nRateHistory[1], 2048u) << "1024 bytes in 0.5 s";
  // The two empty slots count as zero: 2048 / 3 = 682.67, cut to 682. The received side gives 8000
  // / 3 * 0.15 = 400.
  EXPECT_EQ(stats.GetRate(1), 682u) << "mean of the three slots, truncated";
  EXPECT_EQ(stats.m_nRateHistory[4], 8000u);
  EXPECT_NEAR(stats.GetRate(0), 400, 1) << "0.15 x the mean of the received slots";
  clock->Advance(100);
  stats.UpdateRates();
  EXPECT_EQ(stats.m_nStepCounter, 1) << "100 ms after a step";
}

// The second add carries the total past 32 bits, while the rate must come from the difference
// alone: 1124 bytes in 0.5 s is 2248.
TEST(PelkStatsTest, RatesStayRightPastFourGiB) {
  platform::ScopedFakeClock clock(10000);
  CPelkStats stats;
  stats.AddAckedBytes(0xFFFFFFFFull - 100);
  // Exactly 250 ms is enough for a step, which is why the next one fills slot 2.
  clock->Advance(250);
  stats.UpdateRates();
  stats.AddAckedBytes(1124);
  clock->Advance(500);
  stats.UpdateRates();
  EXPECT_EQ(stats.m_nRateHistory[2], 2248u);
  EXPECT_EQ(stats.GetAckedBytes(), 0xFFFFFFFFull + 1024);
}

TEST(PelkStatsTest, AverageRateAndLossRatio) {
  platform::ScopedFakeClock clock(10000);
  CPelkStats stats;
  stats.AddReceivedBytes(4096);
  EXPECT_EQ(stats.GetAverageRate(0), 0u) << "no time since the reset";
  clock->Advance(2000);
  EXPECT_EQ(stats.GetAverageRate(0), 2048u);
  EXPECT_EQ(stats.GetAverageRate(1), 0u);
  // With no transmissions the ratio reads 0 rather than dividing by zero; later it is (3 + 2) /
  // 100.
  EXPECT_DOUBLE_EQ(stats.GetLossRatio(), 0);
  stats.m_nTransmissions = 100;
  stats.m_nFastRetransmits = 3;
  stats.m_nTimeoutRetransmits = 2;
  EXPECT_DOUBLE_EQ(stats.GetLossRatio(), 0.05);
}

// The whole string is compared, so the dashes and the one space belong to the format. The final
// ratio is (3 + 1) / 40 = 0.10.
TEST(PelkStatsTest, DebugLineGolden) {
  CPelkStats stats;
  stats.m_fWindow = 8192;
  stats.m_fRtoShown = 400.5f;
  stats.m_fSrtt = 52.25f;
  stats.m_fMinRtt = 50;
  stats.m_nSendBase = 10;
  stats.m_nSendWindowEnd = 138;
  stats.m_nRecvBase = 7;
  stats.m_nRecvWindowEnd = 135;
  stats.m_nUnacked = 4;
  stats.m_nDuplicates = 1;
  stats.m_nOutsideWindow = 2;
  stats.m_nFastRetransmits = 3;
  stats.m_nTimeoutRetransmits = 1;
  stats.m_nAckedUnreported = 5;
  stats.m_nTransmissions = 40;
  EXPECT_STREQ(stats.FormatDebugLine(),
               "w:8192.00-rto:400.50-rtt:52.25-mr:50.00-S1:10-E1:138-S2:7-E2:135-cs:4- es:0-uc:4-O:1:D:2-Q:3-T:1-ok:5-L:0.10");
}

// The writer adds 3 at a time, so a torn or half-applied value would show as a step backwards or
// as a number not divisible by 3. The reader stops at the full total, 20000 * 3.
TEST(PelkStatsTest, ByteCountersReadWhileWritten) {
  CPelkStats stats;
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) stats.AddAckedBytes(3);
  });
  uint64_t nLast = 0;
  while (nLast < 60000) {
    const uint64_t n = stats.GetAckedBytes();
    ASSERT_GE(n, nLast);
    ASSERT_EQ(n % 3, 0u);
    nLast = n;
  }
  writer.join();
}

}  // namespace
