/*
 * Reads and writes RTP and RTCP packets in network byte order and keeps the per-source counts that
 * reception reports carry. Parsing checks each length before it reads the bytes behind it, and an
 * RTP payload is handed out as a pointer into the caller's buffer, which must outlive the view.
 * The statistics judge sequence numbers as they arrive, and MakeReport turns the counts into a
 * block that BuildRtcpCompound can write. The sequence extender keeps state of its own. Nothing
 * here locks, so calls on one object must be serialised by its owner.
 */
#include "platform/veng/VengRtp.h"

#include <cstring>

namespace veng {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void Append32(std::string& s, uint32_t v) {
  uint8_t b[4];
  Put32(b, v);
  s.append(reinterpret_cast<const char*>(b), 4);
}
// Fills in the length field of the RTCP packet that begins at `start`, in 32-bit words less one.
// It measures to the end of the string, so it must run once the packet is complete and padded,
// before the next one is appended. An RR with one block has 8 + 24 = 32 bytes and gets 32 / 4 - 1
// = 7.
void SetLength(std::string& s, size_t start) {
  const size_t words = (s.size() - start) / 4 - 1;
  uint8_t b[2];
  Put16(b, static_cast<uint16_t>(words));
  s[start + 2] = static_cast<char>(b[0]);
  s[start + 3] = static_cast<char>(b[1]);
}

constexpr uint32_t kRtpSeqMod = 1u << 16;
// A step forward of up to 2999 is accepted, and the numbers skipped count as lost.
constexpr uint32_t kMaxDropout = 3000;
// A step back of 1 to 99 is accepted as a late packet. Modulo 65536, 99 back is 65437, just above
// the 65436 limit in Update, while 100 back is 65436 and counts as a jump.
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kMinSequential = 2;

}  // namespace

// `out` is written only after every check has passed, so a false return leaves it as it was.
bool ParseRtp(const uint8_t* p, int n, RtpPacketView& out) {
  if (!p || n < 1 || n > kMaxRtpPacketBytes) return false;
  if (n < kRtpHeaderBytes) return false;
  if ((p[0] >> 6) != 2) return false;
  const uint8_t pt = p[1] & 0x7F;
  // Without the top bit, RTCP types 200 to 204 read as 72 to 76 (200 - 128 = 72).
  if (pt >= 72 && pt <= 76) return false;  // RTCP SR..APP sharing the stream (RFC 5761)
  const int cc = p[0] & 0x0F;
  int header = kRtpHeaderBytes + 4 * cc;
  if (header > n) return false;
  if (p[0] & 0x10) {  // extension: 4-byte head, then its length in words
    if (header + 4 > n) return false;
    // The length word leaves out the extension's own 4-byte head. It sits after the CSRC list, so
    // the head must be known to fit before it is read.
    header += 4 + 4 * Be16(p + header + 2);
    if (header > n) return false;
  }
  int end = n;
  if (p[0] & 0x20) {
    // The last byte counts itself among the padding, so 0 is invalid. The upper bound keeps the
    // padding out of the header; the payload may end up empty but never negative.
    const int pad = p[n - 1];
    if (pad == 0 || pad > end - header) return false;
    end -= pad;
  }
  out.bMarker = (p[1] & 0x80) != 0;
  out.nPayloadType = pt;
  out.nSequence = Be16(p + 2);
  out.nTimestamp = Be32(p + 4);
  out.nSsrc = Be32(p + 8);
  out.pPayload = p + header;
  out.nPayloadBytes = end - header;
  return true;
}

// `p` needs room for 12 bytes. The first byte, 0x80, means version 2 with no padding, extension or
// CSRC list.
int WriteRtpHeader(uint8_t* p, bool marker, uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc) {
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
  Put16(p + 2, seq);
  Put32(p + 4, ts);
  Put32(p + 8, ssrc);
  return kRtpHeaderBytes;
}

std::string BuildRtcpCompound(uint32_t ssrc, const RtcpSenderInfo* sender, const RtcpReportBlock* block,
                              const std::string& cname, bool bye) {
  std::string s;
  const size_t start = s.size();
  s.push_back(static_cast<char>(0x80 | (block ? 1 : 0)));
  s.push_back(static_cast<char>(sender ? kRtcpSR : kRtcpRR));
  s.append(2, '\0');
  Append32(s, ssrc);
  if (sender) {
    Append32(s, sender->nNtpMsw);
    Append32(s, sender->nNtpLsw);
    Append32(s, sender->nRtpTimestamp);
    Append32(s, sender->nPacketCount);
    Append32(s, sender->nOctetCount);
  }
  if (block) {
    Append32(s, block->nSsrc);
    int32_t lost = block->nCumulativeLost;
    // Clamped to the signed 24-bit range before masking: 0x800000 would otherwise be read back as
    // -8388608. A loss of -1 goes out as 0xFFFFFF.
    if (lost > 0x7FFFFF) lost = 0x7FFFFF;
    if (lost < -0x800000) lost = -0x800000;
    Append32(s, (static_cast<uint32_t>(block->nFractionLost) << 24) | (static_cast<uint32_t>(lost) & 0xFFFFFF));
    Append32(s, block->nExtendedMaxSeq);
    Append32(s, block->nJitter);
    Append32(s, block->nLsr);
    Append32(s, block->nDlsr);
  }
  SetLength(s, start);

  const size_t sdes = s.size();
  s.push_back(static_cast<char>(0x81));
  s.push_back(static_cast<char>(kRtcpSDES));
  s.append(2, '\0');
  Append32(s, ssrc);
  // The item's length is a single byte, so a longer name is cut to 255.
  const size_t nameLen = cname.size() > 255 ? 255 : cname.size();
  s.push_back(1);  // CNAME
  s.push_back(static_cast<char>(nameLen));
  s.append(cname, 0, nameLen);
  // At least one zero is always written. A 4-character name gives 4 + 4 + 2 + 4 + 1 = 15 bytes and
  // takes one more zero to reach 16.
  s.push_back('\0');  // end of the item list, then pad to a word
  while ((s.size() - sdes) % 4) s.push_back('\0');
  SetLength(s, sdes);

  if (bye) {
    const size_t b = s.size();
    s.push_back(static_cast<char>(0x81));
    s.push_back(static_cast<char>(kRtcpBYE));
    s.append(2, '\0');
    Append32(s, ssrc);
    SetLength(s, b);
  }
  return s;
}

// Two passes: the first proves that the packet lengths fit the buffer, the second reads the
// contents. `out` is cleared at the start and filled along the way, so after a false return it may
// hold part of the data and must be ignored.
bool ParseRtcpCompound(const uint8_t* p, int n, RtcpParsed& out) {
  out = RtcpParsed{};
  if (!p || n < 8 || n % 4 != 0) return false;
  if ((p[0] >> 6) != 2 || (p[0] & 0x20) || (p[1] != kRtcpSR && p[1] != kRtcpRR)) return false;
  // Walk the lengths first: they must add up to n exactly.
  int pos = 0;
  while (pos < n) {
    if (n - pos < 4 || (p[pos] >> 6) != 2) return false;
    // At least 4, so the walk always advances.
    const int len = (Be16(p + pos + 2) + 1) * 4;
    if (len > n - pos) return false;
    if ((p[pos] & 0x20) && pos + len != n) return false;  // padding only on the last packet
    pos += len;
  }
  if (pos != n) return false;
  pos = 0;
  while (pos < n) {
    const uint8_t* q = p + pos;
    const int len = (Be16(q + 2) + 1) * 4;
    const int count = q[0] & 0x1F;
    const uint8_t type = q[1];
    if (type == kRtcpSR || type == kRtcpRR) {
      // An SR has 20 bytes of sender information between the SSRC and the blocks: 4 + 4 + 20 = 28.
      // Bytes left over after the last block are skipped.
      const int fixed = type == kRtcpSR ? 28 : 8;
      if (len < fixed + 24 * count) return false;
      out.nSenderSsrc = Be32(q + 4);
      if (type == kRtcpSR) {
        out.bHasSenderInfo = true;
        out.sender.nNtpMsw = Be32(q + 8);
        out.sender.nNtpLsw = Be32(q + 12);
        out.sender.nRtpTimestamp = Be32(q + 16);
        out.sender.nPacketCount = Be32(q + 20);
        out.sender.nOctetCount = Be32(q + 24);
      }
      for (int i = 0; i < count; ++i) {
        const uint8_t* r = q + fixed + 24 * i;
        RtcpReportBlock b;
        b.nSsrc = Be32(r);
        b.nFractionLost = r[4];
        uint32_t lost = (static_cast<uint32_t>(r[5]) << 16) | (static_cast<uint32_t>(r[6]) << 8) | r[7];
        // Extends the sign from 24 to 32 bits: 0xFFFFFF becomes -1.
        if (lost & 0x800000) lost |= 0xFF000000u;
        b.nCumulativeLost = static_cast<int32_t>(lost);
        b.nExtendedMaxSeq = Be32(r + 8);
        b.nJitter = Be32(r + 12);
        b.nLsr = Be32(r + 16);
        b.nDlsr = Be32(r + 20);
        out.blocks.push_back(b);
      }
    } else if (type == kRtcpSDES) {
      // Only the first chunk's CNAME is of interest; every item must stay inside the packet.
      if (count > 0 && len >= 8) {
        int i = 8;
        // An item type of 0 ends the list. An item that overruns the packet only ends the reading
        // of this SDES; the compound is still accepted.
        while (i + 2 <= len && q[i] != 0) {
          const int itemLen = q[i + 1];
          if (i + 2 + itemLen > len) break;
          if (q[i] == 1) out.cname.assign(reinterpret_cast<const char*>(q + i + 2), static_cast<size_t>(itemLen));
          i += 2 + itemLen;
        }
      }
    } else if (type == kRtcpBYE) {
      if (4 + 4 * count > len) return false;
      for (int i = 0; i < count; ++i) out.byeSsrcs.push_back(Be32(q + 4 + 4 * i));
    }
    pos += len;
  }
  return true;
}

// Starts the counts afresh at `seq` but leaves the jitter state alone. The bad-sequence mark
// becomes 65537, which no 16-bit number can match.
void CRtpSourceStats::Init(uint16_t seq) {
  m_nBaseSeq = seq;
  m_nMaxSeq = seq;
  m_nBadSeq = kRtpSeqMod + 1;
  m_nCycles = 0;
  m_nReceived = 0;
  m_nReceivedPrior = 0;
  m_nExpectedPrior = 0;
}

bool CRtpSourceStats::Update(uint16_t seq) {
  if (!m_bStarted) {
    m_bStarted = true;
    Init(seq);
    // Makes this first packet look like the successor of the one before, so it counts towards
    // probation. With 10 then 11, the first returns false; the second ends probation and becomes
    // the base, with one packet received.
    m_nMaxSeq = static_cast<uint16_t>(seq - 1);
    m_nProbation = kMinSequential;
  }
  const uint16_t udelta = static_cast<uint16_t>(seq - m_nMaxSeq);
  if (m_nProbation) {
    if (seq == static_cast<uint16_t>(m_nMaxSeq + 1)) {
      m_nProbation--;
      m_nMaxSeq = seq;
      if (m_nProbation == 0) {
        Init(seq);
        m_nReceived++;
        return true;
      }
    } else {
      // A gap during probation starts the run again with this packet as its first, so one more in
      // sequence is needed.
      m_nProbation = kMinSequential - 1;
      m_nMaxSeq = seq;
    }
    return false;
  } else if (udelta < kMaxDropout) {
    // A smaller number after a forward step means the 16-bit counter wrapped: from 65535 to 2 is a
    // step of 3, and the extended maximum becomes 65538.
    if (seq < m_nMaxSeq) m_nCycles += kRtpSeqMod;
    m_nMaxSeq = seq;
  } else if (udelta <= kRtpSeqMod - kMaxMisorder) {
    if (seq == m_nBadSeq) {
      Init(seq);  // the source restarted
    } else {
      // A large jump is refused once, and its successor is remembered. After a jump to 5000 the
      // packet is dropped, but if 5001 comes next the source is taken to have restarted there.
      m_nBadSeq = (seq + 1u) & (kRtpSeqMod - 1);
      return false;
    }
  } else {
    // duplicate or reordered
  }
  m_nReceived++;
  return true;
}

// Both times must be in the same clock units. The first call only stores a transit time, since
// jitter needs a difference between two packets.
void CRtpSourceStats::UpdateJitter(uint32_t rtpTs, uint32_t arrivalTs) {
  const int32_t transit = static_cast<int32_t>(arrivalTs - rtpTs);
  if (!m_bHaveTransit) {
    m_bHaveTransit = true;
    m_nTransit = transit;
    return;
  }
  // Differences modulo 2^32 (the peer picks the timestamps).
  const int64_t d = static_cast<int32_t>(static_cast<uint32_t>(transit) - static_cast<uint32_t>(m_nTransit));
  m_nTransit = transit;
  // The 64-bit `d` lets the most negative 32-bit difference be negated without overflow.
  const uint32_t ad = static_cast<uint32_t>(d < 0 ? -d : d);
  // Moves the average a sixteenth of the way towards the new difference, in units of 1/16. From 0,
  // a difference of 160 gives 160, reported as 10; a difference of 0 then gives 160 - 10 = 150,
  // reported as 9.
  m_nJitter += ad - ((m_nJitter + 8) >> 4);
}

// Counts both ends of the range: base 100, maximum 109 and 8 received give 10 - 8 = 2. Accepted
// duplicates count as received, so the result can be negative.
int32_t CRtpSourceStats::CumulativeLost() const {
  if (!m_bStarted || m_nProbation) return 0;
  const int64_t expected = static_cast<int64_t>(ExtendedMax()) - m_nBaseSeq + 1;
  return static_cast<int32_t>(expected - m_nReceived);
}

// Each call closes the interval for the loss fraction, so call it once per report sent. The LSR
// and DLSR fields stay 0 here.
RtcpReportBlock CRtpSourceStats::MakeReport(uint32_t ssrc) {
  RtcpReportBlock b;
  b.nSsrc = ssrc;
  b.nExtendedMaxSeq = ExtendedMax();
  b.nCumulativeLost = CumulativeLost();
  b.nJitter = Jitter();
  const uint32_t expected = ExtendedMax() - m_nBaseSeq + 1;
  const uint32_t expectedInterval = expected - m_nExpectedPrior;
  m_nExpectedPrior = expected;
  const uint32_t receivedInterval = m_nReceived - m_nReceivedPrior;
  m_nReceivedPrior = m_nReceived;
  const int64_t lostInterval = static_cast<int64_t>(expectedInterval) - receivedInterval;
  // The fraction is in 256ths: 2 lost of 10 expected gives 512 / 10 = 51. Duplicates can make the
  // interval's loss negative, which is reported as 0.
  b.nFractionLost = (expectedInterval == 0 || lostInterval <= 0)
                        ? 0
                        : static_cast<uint8_t>((lostInterval << 8) / expectedInterval);
  return b;
}

uint32_t CSequenceExtender::Extend(uint16_t seq) {
  if (!m_bStarted) {
    m_bStarted = true;
    m_nHighest = (1u << 16) + seq;  // room below for packets that arrive early and out of order
    return m_nHighest;
  }
  // The signed 16-bit difference picks the nearest candidate. With 131071 as the highest (low half
  // 65535), 2 is 3 ahead and gives 131074, while 65530 is 5 behind and gives 131066 without moving
  // the highest.
  const int16_t diff = static_cast<int16_t>(seq - static_cast<uint16_t>(m_nHighest));
  const uint32_t ext = m_nHighest + static_cast<uint32_t>(static_cast<int32_t>(diff));
  if (diff > 0) m_nHighest = ext;
  return ext;
}

}  // namespace veng
