/*
 * Turns echoed clocks into a smoothed round-trip time, a deviation and a timeout, and hands out a
 * retransmit interval that follows the timeout in steps. Accepted samples update the estimates at
 * once; the interval is recomputed only when someone asks for it.
 */
#include "pelk/link/RttEstimator.h"

#include <cmath>

#include "pelk/base/PelkClock.h"
#include "pelk/base/PelkSettings.h"

namespace {
constexpr float kIntervalFloor = 50.0f;
}

void CRttEstimator::Reset() {
  m_fSrtt = 1000.0f;
  m_fRto = 1000.0f;
  m_fRttVar = 10.0f;
  m_fMinRtt = 1000.0f;
  m_fRetransmitInterval = 0.0f;
  m_dwRefreshTime = CPelkClock::Now();
}

void CRttEstimator::AddSample(uint16_t v) {
  // The cast back to 16 bits lets the difference wrap: now 5 and echo 65530 give 11 ms.
  const uint16_t nSample = static_cast<uint16_t>(CPelkClock::Now16() - v);
  if (nSample > GetPelkSettings().nMaxRtoMs) return;
  if (nSample <= 1) {
    m_fRttVar = 0.0f;
    m_fSrtt = m_fMinRtt = m_fRto = 1.0f;
    return;
  }
  const float s = static_cast<float>(nSample);
  float fMin = m_fMinRtt;
  if (s < fMin) fMin = s;
  if (m_fSrtt < fMin) fMin = m_fSrtt;
  m_fMinRtt = fMin < 1.0f ? 1.0f : fMin;
  m_fSrtt = 0.875f * m_fSrtt + 0.125f * s;
  float fVar = 0.85f * m_fRttVar + 0.15f * std::fabs(m_fSrtt - s);
  if (fVar < m_fMinRtt / 2.0f) fVar = m_fMinRtt / 2.0f;
  m_fRttVar = fVar;
  // Straight after a Reset, a sample of 100 gives SRTT 887.5, deviation 126.625 and RTO 1394.
  m_fRto = m_fSrtt + 4.0f * m_fRttVar;
}

float CRttEstimator::GetRetransmitInterval() {
  // Zero marks an interval not computed since the last Reset.
  if (m_fRetransmitInterval == 0.0f) m_fRetransmitInterval = m_fRto <= kIntervalFloor ? kIntervalFloor : m_fRto;
  const uint32_t dwNow = CPelkClock::Now();
  if (static_cast<float>(dwNow - m_dwRefreshTime) < m_fSrtt) return m_fRetransmitInterval;
  m_dwRefreshTime = dwNow;
  m_fRetransmitInterval = m_fRto <= kIntervalFloor ? kIntervalFloor : m_fRto;
  return m_fRetransmitInterval;
}
