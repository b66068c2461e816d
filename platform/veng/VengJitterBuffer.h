// The engine's jitter buffer for one channel: packets held by extended sequence number, played slot
// by slot through the codec (decode, conceal, or hand a late packet to the codec's late-packet
// concealment), with an adaptive target delay from the packets' relative transit times.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace veng {

// The channel's current decoder, at 16 kHz output.
class IVengDecoderPort {
 public:
  virtual ~IVengDecoderPort() = default;
  // Decodes (length 0: conceals) one packet into `out` (room for 1280 samples at 16 kHz); returns
  // the samples written, 0 for nothing, -1 on a decoder failure.
  virtual int DecodeSlot(const uint8_t* payload, int length, int16_t* out) = 0;
  virtual int LatePacketSamples() = 0;
  virtual void AddLatePacket(const uint8_t* payload, int length) = 0;
};

struct VengJitterStats {
  uint32_t nDecoded = 0;
  uint32_t nConcealed = 0;
  uint32_t nLateAdded = 0;
  uint32_t nLateDropped = 0;
  uint32_t nDuplicates = 0;
  uint32_t nOverflow = 0;
  uint32_t nUnderrunBlocks = 0;
  uint32_t nShrinkDrops = 0;
  uint32_t nGrowBlocks = 0;  // silent blocks waiting for a packet not yet due (the delay grew)
  uint32_t nRebuffers = 0;   // playout stopped after a long run of missing packets
  int nTargetMs = 10;
};

class CVengJitterBuffer {
 public:
  static constexpr int kBlockSamples = 160;  // 10 ms at 16 kHz
  static constexpr size_t kMaxPackets = 50;

  void Reset();
  // A received packet; rtpRate is the payload type's clock rate. Never calls the decoder.
  void Insert(uint32_t extSeq, uint32_t rtpTs, int rtpRate, const uint8_t* payload, int length,
              uint32_t arrivalMs, IVengDecoderPort& port);
  // One 10-ms block at 16 kHz, decoding as needed; silence while nothing is playable.
  void GetBlock(int16_t* out, uint32_t nowMs, IVengDecoderPort& port);
  const VengJitterStats& Stats() const { return m_stats; }
  size_t HeldPackets() const { return m_packets.size(); }

 private:
  struct Packet {
    std::string payload;
    uint32_t nArrivalMs;
    uint32_t nRtpMs;  // RTP time in ms since the first packet's
  };
  void UpdateTarget();
  bool FillOne(uint32_t nowMs, IVengDecoderPort& port);
  void Conceal(IVengDecoderPort& port);
  // The next slot's packet should have arrived by now (the least transit plus the target).
  bool NextIsOverdue(uint32_t nowMs) const;

  std::map<uint32_t, Packet> m_packets;
  std::deque<int16_t> m_fifo;
  std::set<uint32_t> m_concealed;   // slots concealed recently, open to a late packet
  std::vector<std::string> m_late;  // late packets for concealed slots, for the next block
  std::deque<int32_t> m_transits;   // relative transit times in ms, the last kTransitWindow
  int32_t m_nMinTransit = 0;
  bool m_bHaveBaseTs = false;
  uint32_t m_nBaseTs = 0;
  bool m_bPlaying = false;
  bool m_bStarted = false;     // played once: packets before the playout point are late
  uint32_t m_nNextRtpMs = 0;   // RTP time of the next slot
  int m_nMissingRun = 0;       // slots concealed in a row with nothing held
  uint32_t m_nNextSeq = 0;
  int m_nPacketMs = 30;
  uint32_t m_nLastSeqForMs = 0;
  uint32_t m_nLastTsForMs = 0;
  bool m_bHaveLastTs = false;
  // Shrinking: the least buffered delay over the current second.
  bool m_bWindowStarted = false;
  uint32_t m_nWindowStartMs = 0;
  int m_nWindowMinMs = 0;
  bool m_bAboveTarget = false;
  uint32_t m_nAboveSinceMs = 0;
  bool m_bShrinkPending = false;
  VengJitterStats m_stats;
};

}  // namespace veng
