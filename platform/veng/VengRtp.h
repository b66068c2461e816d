// RTP and RTCP (RFC 3550) as the engine writes and checks them: every received byte comes from a
// peer, so nothing here trusts a count, a length or a padding byte.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace veng {

constexpr int kRtpHeaderBytes = 12;
constexpr int kMaxRtpPacketBytes = 807;
constexpr uint8_t kRtcpSR = 200, kRtcpRR = 201, kRtcpSDES = 202, kRtcpBYE = 203, kRtcpAPP = 204;

struct RtpPacketView {
  bool bMarker = false;
  uint8_t nPayloadType = 0;
  uint16_t nSequence = 0;
  uint32_t nTimestamp = 0;
  uint32_t nSsrc = 0;
  const uint8_t* pPayload = nullptr;
  int nPayloadBytes = 0;
};

// False for anything that is not a well-formed RTP packet of 1 to 807 bytes (an RTCP packet type
// included).
bool ParseRtp(const uint8_t* p, int n, RtpPacketView& out);
// Writes the 12-byte header; returns kRtpHeaderBytes.
int WriteRtpHeader(uint8_t* p, bool marker, uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc);

// One report block (RFC 3550 6.4.1).
struct RtcpReportBlock {
  uint32_t nSsrc = 0;
  uint8_t nFractionLost = 0;
  int32_t nCumulativeLost = 0;  // 24-bit signed on the wire
  uint32_t nExtendedMaxSeq = 0;
  uint32_t nJitter = 0;
  uint32_t nLsr = 0;
  uint32_t nDlsr = 0;
};

struct RtcpSenderInfo {
  uint32_t nNtpMsw = 0, nNtpLsw = 0, nRtpTimestamp = 0, nPacketCount = 0, nOctetCount = 0;
};

// Builds a compound packet: SR (when `sender`) or RR, at most one report block, SDES CNAME, and a BYE
// when asked.
std::string BuildRtcpCompound(uint32_t ssrc, const RtcpSenderInfo* sender, const RtcpReportBlock* block,
                              const std::string& cname, bool bye);

struct RtcpParsed {
  bool bHasSenderInfo = false;
  uint32_t nSenderSsrc = 0;
  RtcpSenderInfo sender;
  std::vector<RtcpReportBlock> blocks;
  std::string cname;
  std::vector<uint32_t> byeSsrcs;
};

// The compound checks of RFC 3550 A.2 (version 2, SR or RR first, lengths adding up to n, padding
// only on the last packet), then each packet read within its own length. False: ignore it all.
bool ParseRtcpCompound(const uint8_t* p, int n, RtcpParsed& out);

// Received-stream statistics of RFC 3550 A.1 (sequence validation), A.3 (loss) and A.8 (jitter).
class CRtpSourceStats {
 public:
  void Init(uint16_t seq);
  // False while the source is on probation or for a packet judged bad.
  bool Update(uint16_t seq);
  void UpdateJitter(uint32_t rtpTs, uint32_t arrivalTs);
  RtcpReportBlock MakeReport(uint32_t ssrc);  // advances the interval of the loss fraction
  uint32_t ExtendedMax() const { return m_nCycles + m_nMaxSeq; }
  uint32_t Received() const { return m_nReceived; }
  int32_t CumulativeLost() const;
  uint32_t Jitter() const { return m_nJitter >> 4; }
  bool Started() const { return m_bStarted; }
  void Clear() { *this = CRtpSourceStats(); }

 private:
  bool m_bStarted = false;
  uint16_t m_nMaxSeq = 0;
  uint32_t m_nCycles = 0;
  uint32_t m_nBaseSeq = 0;
  uint32_t m_nBadSeq = 0x10001;
  uint32_t m_nProbation = 0;
  uint32_t m_nReceived = 0;
  uint32_t m_nExpectedPrior = 0;
  uint32_t m_nReceivedPrior = 0;
  bool m_bHaveTransit = false;
  int32_t m_nTransit = 0;
  uint32_t m_nJitter = 0;  // scaled by 16
};

// Extends 16-bit sequence numbers to 32 bits around the highest seen (for ordering in the buffer).
class CSequenceExtender {
 public:
  uint32_t Extend(uint16_t seq);
  void Reset() { m_bStarted = false; }

 private:
  bool m_bStarted = false;
  uint32_t m_nHighest = 0;
};

}  // namespace veng
