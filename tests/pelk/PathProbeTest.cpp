/*
 * Runs the probe's ping loop against a fake clock, so send times and total duration can be checked
 * to the millisecond. The scripted core closes the loop: sending records the time and the bytes,
 * and waiting advances the clock and may hand an echo back to the probe partway through. A test
 * adjusts the core's fields before its one blocking call, then reads what the core recorded.
 */
#include "pelk/link/PathProbe.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/Clock.h"

namespace {

// A core whose wait jumps the fake clock and whose peer may answer each ping after a set delay.
class ScriptedCore : public CPathProbeCore {
 public:
  explicit ScriptedCore(platform::FakeClock& clock) : m_clock(clock) {}
  int IsProbeConnected() override { return m_bConnected ? 1 : 0; }
  int SendProbeDatagram(const uint8_t* pData, int nLength) override {
    m_sentAt.push_back(platform::NowMs());
    m_last.assign(pData, pData + nLength);
    m_bAwaitingEcho = true;
    return nLength;
  }
  void ProbeWait(uint32_t nMs) override {
    // The echo must fall strictly inside the wait that follows a ping. With a 7 ms reply and a 200
    // ms wait the clock moves 7, the result is set and read back, then the clock moves the other
    // 193.
    if (m_bAwaitingEcho && m_replyAfterMs && *m_replyAfterMs < nMs) {
      m_clock.Advance(*m_replyAfterMs);
      m_pProbe->SetResult(*m_replyAfterMs);
      uint32_t ms = 0;
      m_resultDuringWait = m_pProbe->GetResult(&ms) ? std::optional<uint32_t>(ms) : std::nullopt;
      m_clock.Advance(nMs - *m_replyAfterMs);
    } else {
      m_clock.Advance(nMs);
    }
    // A reply slower than the wait is lost, not carried into the next one.
    m_bAwaitingEcho = false;
  }

  platform::FakeClock& m_clock;
  CPathProbe* m_pProbe = nullptr;
  bool m_bConnected = true;
  std::optional<uint32_t> m_replyAfterMs;
  std::optional<uint32_t> m_resultDuringWait;
  bool m_bAwaitingEcho = false;
  std::vector<uint32_t> m_sentAt;
  std::vector<uint8_t> m_last;
};

class PathProbeTest : public ::testing::Test {
 protected:
  platform::ScopedFakeClock m_clock{1000};
  ScriptedCore m_core{*m_clock};
  CPathProbe m_probe{&m_core};
  // Core and probe point at each other, so this link can only be made once both exist.
  void SetUp() override { m_core.m_pProbe = &m_probe; }
};

TEST_F(PathProbeTest, EchoWithinTenMsEndsAfterFirstWait) {
  m_core.m_replyAfterMs = 7;
  m_probe.Probe();
  ASSERT_EQ(m_core.m_sentAt.size(), 1u);
  // The echo at 1007 does not cut the wait short: 1000 + 200.
  EXPECT_EQ(m_clock->NowMs(), 1200u);
  ASSERT_TRUE(m_core.m_resultDuringWait.has_value());
  EXPECT_EQ(*m_core.m_resultDuringWait, 7u);
  // The ping itself: 10 bytes, clock of the send, seq 0, info 0x34.
  const std::vector<uint8_t> expect = {0, 0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0x34};
  EXPECT_EQ(m_core.m_last, expect);
  // Once the probe has returned it reports nothing (the result is read while it runs).
  uint32_t ms = 99;
  EXPECT_EQ(m_probe.GetResult(&ms), 0);
}

TEST_F(PathProbeTest, NoAnswerSendsThirteenPingsAndReturnsAfter2600Ms) {
  m_probe.Probe();
  std::vector<uint32_t> expect;
  // Sends at 1000, 1200 and so on to 3400; one more 200 ms wait ends at 3600.
  for (uint32_t t = 0; t <= 2400; t += 200) expect.push_back(1000 + t);
  EXPECT_EQ(m_core.m_sentAt, expect);
  EXPECT_EQ(m_clock->NowMs(), 3600u);
  uint32_t ms = 0;
  EXPECT_EQ(m_probe.GetResult(&ms), 0);
}

TEST_F(PathProbeTest, NotConnectedReturnsAtOnceWithoutSending) {
  m_core.m_bConnected = false;
  m_probe.Probe();
  EXPECT_TRUE(m_core.m_sentAt.empty());
  EXPECT_EQ(m_clock->NowMs(), 1000u);
}

TEST_F(PathProbeTest, SilentProbeWaitsWithoutPinging) {
  m_probe.ProbeSilent(0);
  EXPECT_TRUE(m_core.m_sentAt.empty());
  EXPECT_EQ(m_clock->NowMs(), 3600u);
}

}  // namespace
