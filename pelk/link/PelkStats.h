// Per-link transfer statistics: counters, rates over 250 ms steps, copies of the round-trip and
// window figures, and a one-line summary. Written on the transport worker; the two byte counters
// are atomic because the file progress reads them from other threads.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

class CPelkStats {
 public:
  CPelkStats() { Reset(); }
  virtual ~CPelkStats() = default;

  // Writes the rate (recent step rate or average since the reset) as "%dB", "%.2fKB" or "%.2fMB".
  virtual int32_t FormatBytes(char* pBuffer, size_t nSize, int32_t nWhich, int32_t bRecent);
  // Acknowledged rate when nWhich is not 0, else the received rate, in bytes per second.
  virtual uint32_t GetRate(int32_t nWhich);
  // Bytes since the reset per second; 0 in the millisecond of the reset.
  virtual uint64_t GetAverageRate(int32_t nWhich);
  virtual const char* FormatDebugLine();
  virtual void Reset();
  // One rate step when at least 250 ms passed since the last.
  virtual void UpdateRates();
  // Retransmissions per transmission, 0 when nothing was transmitted.
  virtual double GetLossRatio() const;

  static int32_t FormatByteCount(char* pBuffer, size_t nSize, uint64_t nBytes);

  void AddReceivedBytes(uint64_t n) { m_nReceivedBytes.fetch_add(n, std::memory_order_relaxed); }
  void AddAckedBytes(uint64_t n) { m_nAckedBytes.fetch_add(n, std::memory_order_relaxed); }
  uint64_t GetReceivedBytes() const { return m_nReceivedBytes.load(std::memory_order_relaxed); }
  uint64_t GetAckedBytes() const { return m_nAckedBytes.load(std::memory_order_relaxed); }

  std::atomic<uint64_t> m_nReceivedBytes{0};  // payload delivered in order on any receive channel
  std::atomic<uint64_t> m_nAckedBytes{0};     // payload of sent packets acknowledged in order
  uint32_t m_dwResetTime = 0;
  uint32_t m_dwQueryTime = 0;
  int32_t m_nAckedPackets = 0;
  int32_t m_nTransmissions = 0;  // packets handed to the pump, retransmissions included
  int32_t m_nSendBase = 0;       // "S1"
  int32_t m_nSendWindowEnd = 0;  // "E1"
  int32_t m_nRecvBase = 0;       // "S2"
  int32_t m_nRecvWindowEnd = 0;  // "E2"
  int32_t m_nSendNext = 0;
  int32_t m_nDataAcks = 0;
  int32_t m_nAllAcks = 0;
  uint64_t m_nAckedSnapshot = 0;
  uint64_t m_nReceivedSnapshot = 0;
  uint32_t m_dwRateTime = 0;
  uint32_t m_nReceivedRate = 0;
  uint32_t m_nAckedRate = 0;
  uint32_t m_dwStepTime = 0;
  int32_t m_nDuplicates = 0;     // "O"
  int32_t m_nOutsideWindow = 0;  // "D"
  float m_fWindow = 0;           // "w"
  float m_fRtoShown = 0;         // "rto": time-out or age of the last retransmitted packet
  float m_fSrtt = 0;             // "rtt"
  float m_fMinRtt = 0;           // "mr"
  float m_fRttVar = 0;
  int32_t m_nUnacked = 0;          // "uc": new packets handed to the pump minus those acknowledged
  int32_t m_nAckedUnreported = 0;  // "ok": acknowledged, waiting for lower numbers
  int32_t m_nEarly = 0;            // "es"
  int32_t m_nInFlight = 0;
  int32_t m_nFastRetransmits = 0;     // "Q"
  int32_t m_nTimeoutRetransmits = 0;  // "T"
  char m_szLine[1024] = {};
  uint32_t m_nRateHistory[6] = {};  // three acknowledged-rate then three received-rate samples
  uint8_t m_nStepCounter = 0;
};
