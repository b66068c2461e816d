#include "platform/veng/VengJitterBuffer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace veng {
namespace {

constexpr int kMinTargetMs = 10;
constexpr int kMaxTargetMs = 200;
// The target covers the 99th percentile of the last 300 packets' lateness (about 9 s of 30-ms
// packets). A stream carried reliably delays every packet behind a lost datagram until its
// retransmission arrives, so lateness comes in runs; a shorter window or a lower percentile puts
// the target below one retransmission time and conceals most of each run.
constexpr size_t kTransitWindow = 300;
constexpr size_t kTargetPercent = 99;
// With nothing held, at most this many slots in a row are concealed (about half a second of 30-ms
// packets); then playout waits and buffers again, as for a sender that stopped.
constexpr int kMaxMissingRun = 16;
constexpr size_t kLearnPackets = 100;
constexpr int kLearnWaitMs = 100;
constexpr size_t kMaxConcealedKept = 64;
constexpr size_t kMaxLatePending = 8;
constexpr int kOutputRoom = 1280;

bool Quiet(const std::deque<int16_t>& fifo) {
  // Below -50 dBFS: rms under 32768 * 10^(-50/20), about 104.
  double sum = 0;
  for (int i = 0; i < CVengJitterBuffer::kBlockSamples; ++i) sum += static_cast<double>(fifo[i]) * fifo[i];
  return std::sqrt(sum / CVengJitterBuffer::kBlockSamples) < 103.6;
}

}  // namespace

void CVengJitterBuffer::Reset() {
  const VengJitterStats kept = m_stats;
  *this = CVengJitterBuffer();
  m_stats = kept;
  m_stats.nTargetMs = kMinTargetMs;
}

void CVengJitterBuffer::UpdateTarget() {
  if (m_transits.empty()) return;
  std::vector<int32_t> v(m_transits.begin(), m_transits.end());
  const int32_t lo = *std::min_element(v.begin(), v.end());
  // The percentile of a full window, also while it fills: the packets left above it (1 % of a full
  // window) are counted against the whole window, so one early stall does not set the target alone.
  constexpr size_t kLeftOut = kTransitWindow * (100 - kTargetPercent) / 100;
  int32_t high = lo;
  if (v.size() > kLeftOut) {
    const size_t k = v.size() - 1 - kLeftOut;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    high = v[k];
  }
  m_nMinTransit = lo;
  const int64_t spread = static_cast<int64_t>(high) - lo + 10;
  m_stats.nTargetMs = static_cast<int>(std::clamp<int64_t>(spread, kMinTargetMs, kMaxTargetMs));
}

bool CVengJitterBuffer::NextIsOverdue(uint32_t nowMs) const {
  // While the window is young the target knows too little: wait at least kLearnWaitMs for a missing
  // packet (the delay grows only as far as it really comes late) rather than conceal what the
  // first retransmissions bring.
  int waitMs = m_stats.nTargetMs;
  if (m_transits.size() < kLearnPackets) waitMs = std::max(waitMs, kLearnWaitMs);
  const uint32_t due = m_nNextRtpMs + static_cast<uint32_t>(m_nMinTransit) + static_cast<uint32_t>(waitMs);
  return static_cast<int32_t>(nowMs - due) >= 0;
}

void CVengJitterBuffer::Insert(uint32_t extSeq, uint32_t rtpTs, int rtpRate, const uint8_t* payload, int length,
                               uint32_t arrivalMs, IVengDecoderPort&) {
  uint32_t rtpMsNow = 0;
  if (rtpRate > 0) {
    // Relative transit: arrival minus RTP time, both in ms; only differences matter.
    // RTP time from the first packet on, so a timestamp wrap changes nothing.
    if (!m_bHaveBaseTs) {
      m_bHaveBaseTs = true;
      m_nBaseTs = rtpTs;
    }
    const int64_t rtpMs = static_cast<int64_t>(static_cast<int32_t>(rtpTs - m_nBaseTs)) * 1000 / rtpRate;
    rtpMsNow = static_cast<uint32_t>(rtpMs);
    m_transits.push_back(static_cast<int32_t>(arrivalMs - static_cast<uint32_t>(rtpMs)));
    if (m_transits.size() > kTransitWindow) m_transits.pop_front();
    UpdateTarget();
      if (m_bHaveLastTs && extSeq == m_nLastSeqForMs + 1) {
      const int ms = static_cast<int>(static_cast<int64_t>(rtpTs - m_nLastTsForMs) * 1000 / rtpRate);
      if (ms >= 10 && ms <= 120) m_nPacketMs = ms;
    }
    m_bHaveLastTs = true;
    m_nLastSeqForMs = extSeq;
    m_nLastTsForMs = rtpTs;
  }
  if (m_bStarted && static_cast<int32_t>(extSeq - m_nNextSeq) < 0) {
    // Behind the playout point: only a concealed slot can still use it, and the codec hears of it
    // on the playout thread (the receive path never runs the decoder).
    const auto it = m_concealed.find(extSeq);
    if (it != m_concealed.end() && m_late.size() < kMaxLatePending) {
      m_concealed.erase(it);
      m_late.emplace_back(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
    } else {
      m_stats.nLateDropped++;
    }
    return;
  }
  if (m_packets.count(extSeq)) {
    m_stats.nDuplicates++;
    return;
  }
  if (m_packets.size() >= kMaxPackets) {
    // Full: keep the newest, drop the oldest held packet.
    m_packets.erase(m_packets.begin());
    m_stats.nOverflow++;
  }
  m_packets.emplace(extSeq, Packet{std::string(reinterpret_cast<const char*>(payload), static_cast<size_t>(length)),
                                   arrivalMs, rtpMsNow});
}

bool CVengJitterBuffer::FillOne(uint32_t nowMs, IVengDecoderPort& port) {
  int16_t out[kOutputRoom];
  if (!m_bPlaying) {
    if (m_packets.empty()) return false;
    const uint32_t first = m_packets.begin()->first;
    const uint32_t last = m_packets.rbegin()->first;
    const int spanMs = static_cast<int>(last - first + 1) * m_nPacketMs;
    const int ageMs = static_cast<int>(nowMs - m_packets.begin()->second.nArrivalMs);
    if (spanMs < m_stats.nTargetMs && ageMs < m_stats.nTargetMs) return false;
    m_bPlaying = true;
    m_bStarted = true;
    m_nNextSeq = first;
    m_nNextRtpMs = m_packets.begin()->second.nRtpMs;
    m_nMissingRun = 0;
  }
  // A larger target adds no silence at once: the delay grows only while a packet is missing and not
  // yet due (below), so a target that rises and falls again never ratchets the delay up.
  auto it = m_packets.find(m_nNextSeq);
  if (it != m_packets.end()) {
    const int n = port.DecodeSlot(reinterpret_cast<const uint8_t*>(it->second.payload.data()),
                                  static_cast<int>(it->second.payload.size()), out);
    m_nNextRtpMs = it->second.nRtpMs + static_cast<uint32_t>(m_nPacketMs);
    m_packets.erase(it);
    m_nNextSeq++;
    m_nMissingRun = 0;
    m_stats.nDecoded++;
    for (int i = 0; i < n; ++i) m_fifo.push_back(out[i]);
    return true;
  }
  if (!m_packets.empty()) {
    // A later packet is here, so this one is missing: conceal its slot and keep it open for a late
    // arrival. Held packets are never behind the playout point, so this ends.
    Conceal(port);
    return true;
  }
  // Nothing held. Before the slot is due, wait for it (the delay grows towards the target); once it
  // is overdue, conceal it and keep its slot open: over an in-order transport the packets behind a
  // lost datagram come together once it is re-sent, and they must find their slots still ahead.
  if (!NextIsOverdue(nowMs)) {
    m_stats.nGrowBlocks++;  // this block waits for it
    return false;
  }
  if (m_nMissingRun < kMaxMissingRun) {
    Conceal(port);
    m_nMissingRun++;
    return true;
  }
  // The far end went quiet: buffer again before playing on.
  m_bPlaying = false;
  m_nMissingRun = 0;
  m_stats.nRebuffers++;
  return false;
}

void CVengJitterBuffer::Conceal(IVengDecoderPort& port) {
  int16_t out[kOutputRoom];
  const int n = port.DecodeSlot(nullptr, 0, out);
  m_concealed.insert(m_nNextSeq);
  while (m_concealed.size() > kMaxConcealedKept) m_concealed.erase(m_concealed.begin());
  m_nNextSeq++;
  m_nNextRtpMs += static_cast<uint32_t>(m_nPacketMs);
  m_stats.nConcealed++;
  for (int i = 0; i < n; ++i) m_fifo.push_back(out[i]);
}

void CVengJitterBuffer::GetBlock(int16_t* out, uint32_t nowMs, IVengDecoderPort& port) {
  for (const std::string& late : m_late) {
    if (port.LatePacketSamples() > 0) {
      port.AddLatePacket(reinterpret_cast<const uint8_t*>(late.data()), static_cast<int>(late.size()));
      m_stats.nLateAdded++;
    } else {
      m_stats.nLateDropped++;
    }
  }
  m_late.clear();
  for (;;) {
    while (m_fifo.size() < static_cast<size_t>(kBlockSamples)) {
      if (!FillOne(nowMs, port)) break;
    }
    if (m_fifo.size() < static_cast<size_t>(kBlockSamples)) break;
    // Shrink by at most one block a second while the buffered delay stays above the target.
    if (m_bShrinkPending && m_fifo.size() >= 2u * kBlockSamples) {
      if (Quiet(m_fifo) || static_cast<int32_t>(nowMs - m_nAboveSinceMs) >= 5000) {
        m_fifo.erase(m_fifo.begin(), m_fifo.begin() + kBlockSamples);
        m_bShrinkPending = false;
        m_stats.nShrinkDrops++;
        continue;
      }
    }
    break;
  }
  const size_t have = std::min(m_fifo.size(), static_cast<size_t>(kBlockSamples));
  for (size_t i = 0; i < have; ++i) out[i] = m_fifo[i];
  for (size_t i = have; i < static_cast<size_t>(kBlockSamples); ++i) out[i] = 0;
  m_fifo.erase(m_fifo.begin(), m_fifo.begin() + static_cast<long>(have));
  if (have < static_cast<size_t>(kBlockSamples) && (m_bPlaying || !m_packets.empty() || have > 0))
    m_stats.nUnderrunBlocks++;

  // The buffered delay at this point of the cycle, its least value per second against the target.
  const int bufferedMs = static_cast<int>(m_fifo.size()) / 16 + static_cast<int>(m_packets.size()) * m_nPacketMs;
  if (!m_bWindowStarted) {
    m_bWindowStarted = true;
    m_nWindowStartMs = nowMs;
    m_nWindowMinMs = bufferedMs;
  }
  m_nWindowMinMs = std::min(m_nWindowMinMs, bufferedMs);
  if (static_cast<int32_t>(nowMs - m_nWindowStartMs) >= 1000) {
    if (m_bPlaying && m_nWindowMinMs >= m_stats.nTargetMs + 10) {
      if (!m_bAboveTarget) {
        m_bAboveTarget = true;
        m_nAboveSinceMs = nowMs;
      }
      m_bShrinkPending = true;
    } else {
      m_bAboveTarget = false;
      m_bShrinkPending = false;
    }
    m_nWindowStartMs = nowMs;
    m_nWindowMinMs = bufferedMs;
  }
}

}  // namespace veng
