/*
 * Steers how many bytes may be in flight, using round-trip times, acknowledged byte rates and the
 * loss ratio. OnAcked feeds the estimators, then goes through OnEvent to AdjustWindow, which asks
 * Evaluate whether to grow, shrink or hold; OnRetransmit and OnLoss share that path but lower the
 * window and its ceiling instead of asking. OnTimer feeds the slower per-period rate and returns
 * to starting values after a long silence.
 */
#include "pelk/link/CongestionControl.h"

#include <algorithm>
#include <cmath>

#include "pelk/link/ChannelHost.h"
#include "pelk/base/PelkClock.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/link/PelkStats.h"
#include "pelk/link/RttEstimator.h"

namespace {
// The rate filter's weight: 0.15 as the single-precision value just below it (0x3E199999), widened.
constexpr double kRateWeight = 0.1499999761581421;
// Divisions by round-trip figures use at least this many milliseconds.
constexpr double kMinMs = 1.0;
}  // namespace

void CRateEstimator::Reset() {
  m_dwLastTime = CPelkClock::Now();
  m_dRate = 1.0;
  m_dGap = 0;
  m_dDeviation = 0;
  m_dTrend = 0;
}

// Divides the bytes by the smoothed gap between calls, then filters: about 0.075 of the new figure
// plus 0.925 of the old. After a reset, 1200 bytes at 10 ms give a gap of 1.25, a raw rate of 960
// and a filtered rate near 73.
void CRateEstimator::AddBytes(double b) {
  if (b == 0) return;
  const uint32_t dwNow = CPelkClock::Now();
  const int32_t d = PelkElapsed(m_dwLastTime, dwNow);
  m_dwLastTime = dwNow;
  if (d < 0) return;
  // A pause beyond four retransmission time-outs counts as idle time, not as a slow rate. The
  // timestamp has already moved, so the next sample starts from here.
  if (m_pCore != nullptr && d > 4.0 * m_pCore->HostRtt().GetRto()) return;
  // The floor keeps the division finite when calls fall within the same millisecond.
  m_dGap = std::max(0.125 * d + 0.875 * m_dGap, 0.05);
  const double f = b / m_dGap;
  if (m_dRate <= 0) m_dRate = f;
  m_dRate = 0.5 * (f + m_dRate) * kRateWeight + 0.85 * m_dRate;
  m_dDeviation = 0.85 * m_dDeviation + kRateWeight * (f - m_dRate);
  if (m_dRate > 0) m_dTrend = 0.25 * (f - m_dRate) / m_dRate + 0.75 * m_dTrend;
}

bool CRateEstimator::IsStable() const { return std::fabs(m_dTrend) < 0.07; }

void CGapEstimator::Reset() {
  m_fAverageGap = 0;
  m_fJitter = 0;
  // Backdating makes the first measured gap at least 300 ms. The old ratio survives, but IsJittery
  // ignores it until ten events have replaced it.
  m_dwLastTime = CPelkClock::Now() - 300;
  m_nEvents = 0;
}

void CGapEstimator::OnEvent() {
  ++m_nEvents;
  const uint32_t dwNow = CPelkClock::Now();
  const float e = static_cast<float>(dwNow - m_dwLastTime);
  m_dwLastTime = dwNow;
  const float d0 = e - m_fAverageGap;
  if (m_fAverageGap < 1.0f) m_fAverageGap = d0;
  const float d = d0;
  m_fAverageGap = 0.85f * m_fAverageGap + 0.15f * e;
  // The deviation is signed, so shorter gaps cancel longer ones and the ratio rises only while
  // gaps lengthen.
  m_fJitter = 0.8f * m_fJitter + 0.2f * d;
  m_fRatio = m_fAverageGap != 0.0f ? m_fJitter / m_fAverageGap : 0.0f;
}

void CCongestionControl::SetOwner(CChannelHost* pCore) {
  m_pCore = pCore;
  m_ackRate.SetOwner(pCore);
  m_periodRate.SetOwner(pCore);
}

int32_t CCongestionControl::WindowPackets() const {
  if (m_nWindowPacketsOverride > 0) return m_nWindowPacketsOverride;
  return m_pCore != nullptr ? m_pCore->HostConfig().nWindow : 0;
}

double CCongestionControl::MaxWindow() const {
  return static_cast<double>(GetPelkSettings().nPacketSize) * WindowPackets();
}

// The ceiling comes from the owner's configuration, so a reset before SetOwner leaves it at 0
// unless an override is set.
void CCongestionControl::Reset() {
  const PelkSettings& s = GetPelkSettings();
  const uint32_t dwNow = CPelkClock::Now();
  m_gap.Reset();
  m_ackRate.Reset();
  m_periodRate.Reset();
  m_dInFlight = 0;
  m_dWindow = s.nInitWindow;
  m_dCeiling = MaxWindow();
  m_dTarget = 1024;
  m_dPeakRate = s.nInitWindow;
  m_dDeficit = 0;
  m_dPeakWindow = 0;
  m_dWindowRate = s.nInitWindow;
  m_dRateWindow = s.nInitWindow;
  m_dLossRatio = 0;
  m_nAckedThisPeriod = 0;
  m_dwDecayTime = dwNow;
  m_nAckEvents = 0;
  m_dwLastAckTime = dwNow;
  m_bHold = 0;
  m_nTransmitSnapshot = 0;
  m_nRetransmitSnapshot = 0;
}

int32_t CCongestionControl::Evaluate() {
  const double P = GetPelkSettings().nPacketSize;
  CRttEstimator* pRtt = m_pCore != nullptr ? &m_pCore->HostRtt() : nullptr;
  const double dSrtt = std::max(pRtt != nullptr ? static_cast<double>(pRtt->GetSrtt()) : 1000.0, kMinMs);
  const double dMin = std::max(pRtt != nullptr ? static_cast<double>(pRtt->GetMinRtt()) : 1000.0, kMinMs);
  const uint32_t dwNow = CPelkClock::Now();

  // r is the rate in bytes per second at the smoothed round trip, e what the minimum round trip
  // would add, and u one packet per minimum round trip.
  const double r = m_dWindow / (dSrtt / 1000.0);
  const double e = m_dWindow / (dMin / 1000.0) - r;
  const double u = P / (dMin / 1000.0);
  const double k = m_dPeakRate - r;
  const double a = m_ackRate.GetRate() * 1000.0;
  const double q = dSrtt / std::max(dMin, 10.0);
  int32_t b = 0;
  // Strong queueing takes at least 20 ms off the round trip, so the delay does not inflate the
  // rate-based window. With 300 ms against a minimum of 100, q is 3 and b is 20.
  if (q > 2.5 && dMin > 10.0) b = static_cast<int32_t>(std::max(2.0 * q * q, 20.0));
  const double w = std::min(std::max(dSrtt - b, 1.0) / 1000.0 * a, MaxWindow());
  const bool bStable = m_ackRate.IsStable();

  m_dRateWindow = 0.15 * w + 0.85 * m_dRateWindow;
  m_dWindowRate = 0.85 * m_dWindowRate + 0.15 * r;
  m_dDeficit = 0.25 * k + 0.75 * m_dDeficit;

  if (m_dPeakRate < r) {
    m_dPeakRate = 0.05 * r + 0.95 * m_dPeakRate;
    if (bStable) {
      const double dBase = dSrtt > 1.5 * dMin ? std::min(m_dRateWindow, m_dWindow) : m_dWindow;
      m_dTarget = 0.3 * dBase + 0.7 * m_dTarget;
    } else if (dSrtt < 5.0 * dMin) {
      m_dTarget = 0.3 * m_dWindow + 0.7 * m_dTarget;
    }
    m_dTarget = std::max(std::min(m_dTarget, 2.0 * m_dRateWindow), P);
  }

  // The peak rate decays by 5% only after the deficit has stayed large for a whole retransmit
  // interval; a smaller deficit restarts that clock.
  if (m_dDeficit > std::max(0.35 * m_dPeakRate, u)) {
    const float fInterval = pRtt != nullptr ? pRtt->GetRetransmitInterval() : 1000.0f;
    if (static_cast<double>(dwNow - m_dwDecayTime) > fInterval) {
      m_dPeakRate *= 0.95;
      m_dwDecayTime = dwNow;
    }
  } else {
    m_dwDecayTime = dwNow;
  }

  // Less than about one packet is queued. With 1000-byte packets, a 20000-byte window and a 100 ms
  // minimum, 104 ms gives e = 7692 against u = 10000 and grows; 120 ms gives 33333 and goes on.
  if (e < u) return kGrow;
  if (m_gap.IsJittery(1.0f) || e > 10.0 * u) {
    if (2.0 * m_dWindow < m_dCeiling) m_dCeiling = m_dWindow;
  }
  if (m_dWindow <= m_dRateWindow) return kGrow;
  const double p = m_dWindow / std::max(m_dTarget, 1.0);
  if (bStable && p > 1.25) return kShrink;
  if (m_periodRate.IsStable() && p > 1.2) return kHold;
  return kGrow;
}

void CCongestionControl::AdjustWindow(int32_t bAck, int32_t bRetransmit) {
  const double P = GetPelkSettings().nPacketSize;
  const double f = P * P / std::max(m_dWindow, 1.0);

  const CPelkStats* pStats = m_pCore != nullptr ? &m_pCore->HostStats() : nullptr;
  m_dLossRatio = 0.25 * (pStats != nullptr ? pStats->GetLossRatio() : 0.0) + 0.75 * m_dLossRatio;
  // Every 100 calls the counters' change since the last snapshot is blended in, so recent loss
  // weighs beside the overall ratio.
  if (m_nEventCounter >= 100) {
    if (pStats != nullptr) {
      const int32_t nRetransmits = pStats->m_nTimeoutRetransmits + pStats->m_nFastRetransmits;
      const int32_t N = pStats->m_nTransmissions - m_nTransmitSnapshot;
      const int32_t R = nRetransmits - m_nRetransmitSnapshot;
      if (N != 0 && static_cast<double>(R) / N >= 0) {
        m_dLossRatio = 0.25 * static_cast<double>(R) / N + 0.75 * m_dLossRatio;
      }
      m_nTransmitSnapshot = pStats->m_nTransmissions;
      m_nRetransmitSnapshot = nRetransmits;
    }
    m_nEventCounter = 0;
  }
  ++m_nEventCounter;

  if (bAck) {
    const int32_t j = Evaluate();
    if (j == kHold) return;
    // Below the ceiling each acknowledgement adds a whole packet; above it only P*P/window, 50
    // bytes for 1000-byte packets and a 20000-byte window, or roughly one packet per window.
    const double dStep = m_dWindow > m_dCeiling ? f : P;
    m_dWindow += j == kShrink ? -dStep : dStep;
    m_dPeakWindow = std::max(m_dPeakWindow, m_dWindow);
    const double m = std::max(10.0 * m_dWindow / P, 100.0);
    if (static_cast<double>(m_nAckEvents) > m) {
      m_nAckEvents = 0;
      if (m_dPeakWindow / std::max(m_dWindow, 1.0) < 1.05) m_dPeakWindow += P;
    }
    return;
  }

  // The factor stays between 0.9 and 0.95: a loss ratio of 0.05 gives 0.9025, and 0.06 already
  // reaches the floor.
  const double F = m_dLossRatio < 0.05 ? 0.95 : std::max(0.95 * (1.0 - m_dLossRatio), 0.9);
  // The measured rate window bounds the cut, so a window below it is lifted rather than reduced.
  m_dCeiling = std::max(F * m_dWindow, m_dRateWindow);
  if (bRetransmit) {
    m_dWindow = m_dCeiling;
  } else if (m_dWindow < m_dCeiling) {
    m_dWindow = m_dCeiling;
  } else {
    m_dWindow -= 1.5 * f;
  }
  if (m_dPeakWindow / std::max(m_dWindow, 1.0) > 1.15) m_dPeakWindow *= 0.95;
}

// Unlike Reset, keeps the target and the rate window. Neither touches the outstanding packets
// here: m_dInFlight must survive, or CanSend would admit too much.
void CCongestionControl::Restart() {
  const double dInit = GetPelkSettings().nInitWindow;
  m_dCeiling = MaxWindow();
  m_dWindow = dInit;
  m_dPeakRate = m_dPeakWindow = m_dWindowRate = dInit;
  m_dDeficit = 0;
  m_dLossRatio = 0;
  m_gap.Reset();
  m_ackRate.Reset();
  m_periodRate.Reset();
}

void CCongestionControl::OnEvent(int32_t bAck, int32_t bRetransmit, double /*dBytes*/) {
  const PelkSettings& s = GetPelkSettings();
  AdjustWindow(bAck, bRetransmit);
  // Order matters: restart first, then the cap, and the fixed window last so that it overrides
  // both.
  if (m_dCeiling <= 2.0 * s.nInitWindow || m_dWindow <= s.nInitWindow) Restart();
  m_dWindow = std::min(m_dWindow, MaxWindow());
  m_nAckEvents += bAck ? 1 : 0;
  const int32_t nFixed = m_pCore != nullptr ? m_pCore->HostConfig().nFixedWindow : 0;
  if (nFixed != 0) m_dWindow = static_cast<double>(nFixed) * s.nPacketSize;
}

void CCongestionControl::OnAcked(double dBytes) {
  m_dwLastAckTime = CPelkClock::Now();
  // Acknowledgements of no new bytes still count for arrival regularity and the silence test, but
  // leave the window alone.
  m_gap.OnEvent();
  if (dBytes == 0) return;
  m_nAckedThisPeriod += static_cast<uint32_t>(dBytes);
  m_dInFlight -= dBytes;
  m_ackRate.AddBytes(dBytes);
  OnEvent(1, 0, dBytes);
}

void CCongestionControl::OnRetransmit(double dBytes) {
  if (dBytes != 0) OnEvent(0, 1, dBytes);
}

void CCongestionControl::OnLoss(double dBytes) {
  if (dBytes != 0) OnEvent(0, 0, dBytes);
}

void CCongestionControl::OnTimer() {
  // AddBytes ignores an empty period, so the next sample's gap spans it.
  m_periodRate.AddBytes(m_nAckedThisPeriod);
  m_nAckedThisPeriod = 0;
  const uint32_t dwNow = CPelkClock::Now();
  // The acknowledgement time is not renewed here, so the restart repeats on each tick until one
  // arrives.
  if (dwNow - m_dwLastAckTime <= 3000) return;
  const PelkSettings& s = GetPelkSettings();
  m_dCeiling = MaxWindow();
  m_dWindow = s.nInitWindow;
  m_dPeakRate = m_dPeakWindow = s.nInitWindow;
  m_dRateWindow = 3.0 * s.nPacketSize;
  m_dTarget = MaxWindow();
  m_dDeficit = 0;
  m_dWindowRate = s.nInitWindow;
  m_dLossRatio = 0;
  m_gap.Reset();
  m_ackRate.Reset();
  m_periodRate.Reset();
}

void CCongestionControl::NoteWindow() {
  if (2.0 * m_dWindow < m_dCeiling) m_dCeiling = m_dWindow;
}

// Raises the window to the ceiling only if that at most doubles it: 30000 under 50000 becomes
// 50000, while 20000 pulls the ceiling down to 20000.
void CCongestionControl::EndDuplicateRun() {
  NoteWindow();
  if (m_dWindow < m_dCeiling) m_dWindow = m_dCeiling;
  m_bHold = 0;
}
