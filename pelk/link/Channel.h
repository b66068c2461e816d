// One direction of one numbered packet stream of a connection: the send side numbers packets,
// keeps them until acknowledged, picks (re)transmissions and reports acknowledged packets in
// order; the receive side holds early packets, delivers in order and builds acknowledgements with
// a selective-acknowledgement map.
//
// Acknowledgement datagram (types 4, 11, 12): header with the echoed clock (the data packet's
// clock plus the hold time), seq = next expected, info = echo bit | no-map bit | type | channel<<6,
// then nWindow/8 map bytes unless the no-map bit is set or the receiver skips holes. Map bit j
// (byte j/8, bit 7 - j%8) is set when number next-expected + j is held.
//
// Threading: every operation runs on the transport worker; the owner serialises Reset with it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "pelk/link/ChannelHost.h"
#include "pelk/wire/SmartBuff.h"

class CChannel;

// Sequence number -> packet, for keys that lie within 1024 of each other (a window is at most
// 720). Direct-indexed, so lookups cost O(1) and inserting allocates nothing after the first use.
class CSeqPacketMap {
 public:
  static constexpr int32_t kSlots = 1024;
  enum PickMode { kPickNew = 0, kPickAll = 1, kPickRetransmit = 2 };

  CSeqPacketMap() = default;
  ~CSeqPacketMap() { Clear(); }
  CSeqPacketMap(const CSeqPacketMap&) = delete;
  CSeqPacketMap& operator=(const CSeqPacketMap&) = delete;

  // Keys by the packet's seq field and takes a reference; 0 without change when the number is
  // present or its slot is taken by a number 1024 or more away.
  int32_t Insert(CPelkPacket* pPacket);
  // No reference taken.
  CPelkPacket* Find(int32_t nSeq) const {
    if (!m_pSlots) return nullptr;
    CPelkPacket* p = m_pSlots[Slot(nSeq)];
    return p != nullptr && p->GetSeq() == nSeq ? p : nullptr;
  }
  bool Contains(int32_t nSeq) const { return Find(nSeq) != nullptr; }
  // Erases and releases; 0 when absent.
  int32_t Remove(int32_t nSeq);
  // Erases; the map's reference passes to the caller. Null when absent.
  CPelkPacket* Take(int32_t nSeq);
  void Clear();
  int32_t GetCount() const { return m_nCount; }
  // Walks base, base+1, ... (at most 1024 numbers, until every packet was seen or nCount were
  // chosen), skipping acknowledged packets. Writes new packets first, then those past their
  // time-out, then those due for fast retransmission. Returns the number written. With nEnd the
  // walk also stops there (no packet is numbered at or beyond it).
  int32_t Pick(CPelkPacket** ppOut, int32_t nBase, int32_t nCount, const CChannel& channel, int32_t nMode) const {
    return Pick(ppOut, nBase, nCount, channel, nMode, PelkSeqAdd(nBase, kSlots));
  }
  int32_t Pick(CPelkPacket** ppOut, int32_t nBase, int32_t nCount, const CChannel& channel, int32_t nMode,
               int32_t nEnd) const;

 private:
  static int32_t Slot(int32_t nSeq) { return static_cast<int32_t>(static_cast<uint32_t>(nSeq) & (kSlots - 1)); }
  std::unique_ptr<CPelkPacket*[]> m_pSlots;
  int32_t m_nCount = 0;
};

class CChannel {
 public:
  static constexpr int32_t kAckBufferSize = 100;
  static constexpr int32_t kMaxMapBytes = kAckBufferSize - kPelkHeaderSize;
  static constexpr int32_t kMaxPick = 1024;

  CChannel() = default;
  CChannel(const CChannel&) = delete;
  CChannel& operator=(const CChannel&) = delete;

  // Gives the channel its core and number; bSend marks a send channel. Then Reset.
  void Attach(CChannelHost* pCore, int32_t nChannelNo, int32_t bSend);
  // Empties the maps and starts numbering at 0.
  void Reset();

  // Receive side.
  void OnData(CPelkPacket* pPacket);
  void Tick();
  void BuildSackMap();
  void ScheduleAck(const CPelkPacket* pPacket, int32_t bForced);
  void SendAck();
  void DeliverInOrder();
  void DeliverPastHoles();

  // Send side.
  // Numbers the packet, stamps kind and channel into its info byte and keeps it in flight. With
  // bCounted its bytes are already in the unacknowledged count (moved there by the send queue).
  int32_t Send(CPelkPacket* pPacket, int32_t nKind, bool bCounted = false);
  bool CanSend() const;
  // Mode 0 new packets, 2 retransmissions, 1 both. Returns the number picked.
  int32_t Transmit(int32_t nCount, int32_t nMode);
  int32_t TransmitIfAllowed();
  int32_t RetransmitPass() { return Transmit(1, CSeqPacketMap::kPickRetransmit); }
  // An acknowledgement datagram for this channel (types 4, 11 and 12).
  void OnAckPacket(const CPelkPacket* pPacket);
  void OnAck(const CPelkPacket* pPacket);
  // A cumulative-only (type 12) acknowledgement: acknowledges below c, reports the packets in
  // order and their bytes to the congestion controller.
  void OnCumulativeAck(int32_t c);
  void DrainAcked();
  void OnTransmitted(CPelkPacket* pPacket);
  uint32_t PacketTimeout();
  bool IsIdle() const;
  int32_t CheckSendDone();
  int32_t FastRetransmitThreshold() const;

  int32_t GetChannelNo() const { return m_nChannelNo; }
  bool IsSendChannel() const { return m_bSend != 0; }
  int32_t GetBase() const { return m_nBase; }
  int32_t GetWindowEnd() const { return m_nWindowEnd; }
  int32_t GetNextNumber() const { return m_nNextNumber; }
  int32_t GetHighestSent() const { return m_nHighestSent; }
  int32_t GetHighestReceived() const { return m_nHighestReceived; }
  int32_t GetHighestSacked() const { return m_nHighestSacked; }
  int32_t GetInFlightCount() const { return m_inFlight.GetCount(); }
  int32_t GetAckedCount() const { return m_acked.GetCount(); }
  int32_t GetReceivedCount() const { return m_received.GetCount(); }
  int32_t GetPendingAcks() const { return m_nPendingAcks; }
  bool IsHoleMode() const { return m_bHoleMode != 0; }
  const CSeqPacketMap& GetInFlight() const { return m_inFlight; }
  // Bytes of the packets numbered and not yet acknowledged. Written on the worker, read from any
  // thread (a send-side queue limit), so a plain atomic rather than a lock on every datagram.
  int64_t GetUnackedBytes() const { return m_nUnackedBytes.load(); }
  std::atomic<int64_t>& UnackedCounter() { return m_nUnackedBytes; }

 private:
  // Acknowledges in-flight packets below c that were sent; returns how many.
  int32_t AckCumulative(int32_t c);
  bool Number(CPelkPacket* pPacket, int32_t nKind);
  // Moves one sent packet from the in-flight to the acknowledged map.
  bool MarkAcked(CPelkPacket* pPacket, int nAssertLine);
  void Report(CPelkPacket* pPacket);
  int32_t Window() const;
  int32_t MapBytes() const;

  CChannelHost* m_pCore = nullptr;
  uint8_t m_ackBuffer[kAckBufferSize] = {};
  CSeqPacketMap m_acked;
  CSeqPacketMap m_inFlight;
  CSeqPacketMap m_received;
  int32_t m_nBase = 0;
  int32_t m_nWindowEnd = 0;
  int32_t m_nNextNumber = 0;
  uint32_t m_nAckBytes = 0;
  int32_t m_nPendingAcks = 0;
  uint32_t m_dwLastAckTime = 0;
  uint32_t m_dwTriggerTime = 0;
  int32_t m_nHighestSent = 0;
  int32_t m_nHighestReceived = 0;
  int32_t m_nHighestSacked = 0;
  uint8_t m_nRepeatCount = 0;
  uint8_t m_bRepeat = 0;
  uint8_t m_nChannelNo = 0;
  int32_t m_bSend = 0;
  int32_t m_bHoleMode = 0;
  uint8_t m_nDupAcks = 0;
  int32_t m_nLastCumulative = 0;
  // Every number below this one was already picked once, so a walk for new packets starts here.
  int32_t m_nNewFrom = 0;
  std::atomic<int64_t> m_nUnackedBytes{0};
};
