/*
 * Turns a link's running byte totals into rates and short texts. UpdateRates compares the totals
 * with the snapshots of its previous step and smooths the differences into the recent rates, so
 * GetRate is only as fresh as the last UpdateRates call. GetAverageRate instead divides the totals
 * by the time since Reset, at the moment it is asked. FormatBytes picks one of the two and leaves
 * the unit to FormatByteCount.
 */
#include "pelk/link/PelkStats.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "pelk/base/PelkClock.h"

namespace {
constexpr uint32_t kStepMs = 250;

// Clamps before the cast, because converting a double beyond the 32-bit range is undefined.
// dSeconds must not be 0; UpdateRates passes at least 0.25.
uint32_t RateSample(uint64_t nBytes, double dSeconds) {
  const double d = static_cast<double>(nBytes) / dSeconds;
  return d >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
}
}  // namespace

// One clock reading starts all the timers together. The totals and their snapshots must be zeroed
// together, or the next unsigned difference would wrap to a huge rate.
void CPelkStats::Reset() {
  const uint32_t dwNow = CPelkClock::Now();
  m_nReceivedBytes.store(0, std::memory_order_relaxed);
  m_nAckedBytes.store(0, std::memory_order_relaxed);
  m_dwResetTime = m_dwQueryTime = m_dwRateTime = m_dwStepTime = dwNow;
  m_nAckedPackets = m_nTransmissions = 0;
  m_nSendBase = m_nSendWindowEnd = m_nRecvBase = m_nRecvWindowEnd = m_nSendNext = 0;
  m_nDataAcks = m_nAllAcks = 0;
  m_nAckedSnapshot = m_nReceivedSnapshot = 0;
  m_nReceivedRate = m_nAckedRate = 0;
  m_nDuplicates = m_nOutsideWindow = 0;
  m_fWindow = m_fRtoShown = m_fSrtt = m_fMinRtt = m_fRttVar = 0;
  m_nUnacked = m_nAckedUnreported = m_nEarly = m_nInFlight = 0;
  m_nFastRetransmits = m_nTimeoutRetransmits = 0;
  std::memset(m_szLine, 0, sizeof m_szLine);
  std::memset(m_nRateHistory, 0, sizeof m_nRateHistory);
  m_nStepCounter = 0;
}

void CPelkStats::UpdateRates() {
  const uint32_t dwNow = CPelkClock::Now();
  if (dwNow - m_dwStepTime < kStepMs) return;
  m_dwStepTime = dwNow;
  ++m_nStepCounter;
  const double dSeconds = static_cast<double>(dwNow - m_dwRateTime) / 1000.0;
  const int nSlot = m_nStepCounter % 3;
  // Each total is read once, so bytes added during the calculation fall into the next step.
  const uint64_t nAcked = GetAckedBytes();
  const uint64_t nReceived = GetReceivedBytes();
  m_nRateHistory[nSlot] = RateSample(nAcked - m_nAckedSnapshot, dSeconds);
  // Plain mean of three samples, summed in 64 bits to avoid overflow. After a reset, a steady 3000
  // B/s shows as 1000, 2000, then 3000.
  m_nAckedRate = static_cast<uint32_t>(
      (static_cast<uint64_t>(m_nRateHistory[0]) + m_nRateHistory[1] + m_nRateHistory[2]) / 3);
  m_nRateHistory[3 + nSlot] = RateSample(nReceived - m_nReceivedSnapshot, dSeconds);
  const double dMean =
      (static_cast<double>(m_nRateHistory[3]) + m_nRateHistory[4] + m_nRateHistory[5]) / 3.0;
  // The received rate is smoothed a second time and so lags more: the same steady 3000 B/s gives
  // 150, then 427.
  m_nReceivedRate = static_cast<uint32_t>(0.15 * dMean + 0.85 * m_nReceivedRate);
  m_dwRateTime = dwNow;
  m_nAckedSnapshot = nAcked;
  m_nReceivedSnapshot = nReceived;
}

double CPelkStats::GetLossRatio() const {
  if (m_nTransmissions == 0) return 0.0;
  return static_cast<double>(m_nTimeoutRetransmits + m_nFastRetransmits) / m_nTransmissions;
}

uint32_t CPelkStats::GetRate(int32_t nWhich) { return nWhich != 0 ? m_nAckedRate : m_nReceivedRate; }

uint64_t CPelkStats::GetAverageRate(int32_t nWhich) {
  m_dwQueryTime = CPelkClock::Now();
  const uint32_t dwMs = m_dwQueryTime - m_dwResetTime;
  if (dwMs == 0) return 0;
  const uint64_t nBytes = nWhich != 0 ? GetAckedBytes() : GetReceivedBytes();
  return static_cast<uint64_t>(static_cast<double>(nBytes) * 1000.0 / dwMs);
}

int32_t CPelkStats::FormatByteCount(char* pBuffer, size_t nSize, uint64_t b) {
  if (pBuffer == nullptr || nSize == 0) return 0;
  int n;
  // Both limits are strict, so 1024 prints as "1024B" and 1048576 as "1024.00KB".
  if (b > 1048576) {
    n = std::snprintf(pBuffer, nSize, "%.2fMB", static_cast<double>(b) / 1048576.0);
  } else if (b <= 1024) {
    n = std::snprintf(pBuffer, nSize, "%" PRIu64 "B", b);
  } else {
    n = std::snprintf(pBuffer, nSize, "%.2fKB", static_cast<double>(b) / 1024.0);
  }
  if (n < 0) return 0;
  // snprintf returns the length it wanted; a cut text reports the nSize - 1 characters actually
  // stored.
  return static_cast<size_t>(n) < nSize ? n : static_cast<int32_t>(nSize - 1);
}

int32_t CPelkStats::FormatBytes(char* pBuffer, size_t nSize, int32_t nWhich, int32_t bRecent) {
  const uint64_t b = bRecent != 0 ? GetRate(nWhich) : GetAverageRate(nWhich);
  return FormatByteCount(pBuffer, nSize, b);
}

// The result points into this object and is overwritten by the next call or Reset.
const char* CPelkStats::FormatDebugLine() {
  std::memset(m_szLine, 0, sizeof m_szLine);
  std::snprintf(m_szLine, sizeof m_szLine,
                "w:%.2f-rto:%.02f-rtt:%.2f-mr:%.2f-S1:%d-E1:%d-S2:%d-E2:%d-cs:%d- es:%d-uc:%d-O:%d:D:%d-Q:%d-T:%d-ok:%d-L:%.2f",
                static_cast<double>(m_fWindow), static_cast<double>(m_fRtoShown), static_cast<double>(m_fSrtt),
                static_cast<double>(m_fMinRtt), static_cast<int>(m_nSendBase), static_cast<int>(m_nSendWindowEnd),
                static_cast<int>(m_nRecvBase), static_cast<int>(m_nRecvWindowEnd),
                static_cast<int>(m_nTimeoutRetransmits + m_nFastRetransmits), static_cast<int>(m_nEarly),
                static_cast<int>(m_nUnacked), static_cast<int>(m_nDuplicates), static_cast<int>(m_nOutsideWindow),
                static_cast<int>(m_nFastRetransmits), static_cast<int>(m_nTimeoutRetransmits),
                static_cast<int>(m_nAckedUnreported), GetLossRatio());
  return m_szLine;
}
