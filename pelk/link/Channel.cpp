/*
 * Runs one channel of numbered packets with acknowledgement and retransmission, on slot tables
 * indexed by sequence number. When sending, Send numbers a packet into m_inFlight, Transmit queues
 * it, an acknowledgement moves it to m_acked, and DrainAcked hands it to the core in number order.
 * When receiving, OnData parks packets in m_received, delivers the run starting at m_nBase and
 * schedules an acknowledgement, which may wait for Tick. Both directions use m_nBase as the lower
 * window edge, so an object serves just the direction given to Attach, which must be called first.
 */
#include "pelk/link/Channel.h"
#include "pelk/wire/PacketPool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pelk/link/CongestionControl.h"
#include "pelk/base/PelkAssert.h"
#include "pelk/base/PelkClock.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/link/PelkStats.h"
#include "pelk/link/RttEstimator.h"

namespace {
constexpr const char* kFile = "Channel";
constexpr int kLineNumberInUse = 69;
constexpr int kLineOutsideWindow = 94;
constexpr int kLineCumulativeMove = 318;
constexpr int kLineNoCore = 339;
constexpr int kLineSackInsert = 477;
constexpr int kLineSackErase = 478;
constexpr int kLineBadMode = 544;

using pelkwire::GetLe16;
using pelkwire::InfoHas;
using pelkwire::InfoWithFlag;
using pelkwire::MakeInfo;
using pelkwire::PutLe16;
using pelkwire::PutLe32;
constexpr int32_t kInfo = pelkwire::kInfoOffset;
}  // namespace

// ---- CSeqPacketMap ----

int32_t CSeqPacketMap::Insert(CPelkPacket* pPacket) {
  // Returns 0 for null, for a failed table allocation and for an occupied slot, so callers can't
  // tell a duplicate from lack of memory. On success the map holds its own reference.
  if (pPacket == nullptr) return 0;
  if (!m_pSlots) {
    m_pSlots.reset(new (std::nothrow) CPelkPacket*[kSlots]());
    if (!m_pSlots) return 0;
  }
  CPelkPacket*& slot = m_pSlots[Slot(pPacket->GetSeq())];
  if (slot != nullptr) return 0;
  pPacket->AddRef();
  slot = pPacket;
  ++m_nCount;
  return 1;
}

// Passes the map's reference to the caller, who must Release the packet. Remove is the variant
// that releases it itself.
CPelkPacket* CSeqPacketMap::Take(int32_t nSeq) {
  if (Find(nSeq) == nullptr) return nullptr;
  CPelkPacket*& slot = m_pSlots[Slot(nSeq)];
  CPelkPacket* p = slot;
  slot = nullptr;
  --m_nCount;
  return p;
}

int32_t CSeqPacketMap::Remove(int32_t nSeq) {
  CPelkPacket* p = Take(nSeq);
  if (p == nullptr) return 0;
  p->Release();
  return 1;
}

void CSeqPacketMap::Clear() {
  if (!m_pSlots || m_nCount == 0) return;
  for (int32_t i = 0; i < kSlots && m_nCount > 0; ++i) {
    if (m_pSlots[i] != nullptr) {
      CPelkPacket* p = m_pSlots[i];
      // The slot and the count are updated before Release, so the table no longer refers to a
      // packet that may be destroyed.
      m_pSlots[i] = nullptr;
      --m_nCount;
      p->Release();
    }
  }
}

// Walks the numbers from nBase up to nEnd and returns borrowed pointers, without adding
// references. The nCount limit applies in number order, before the grouping: with a limit of 2 and
// packets 5 (fast), 6 (new) and 7 (timed out), 5 and 6 are chosen and come out as 6, 5.
int32_t CSeqPacketMap::Pick(CPelkPacket** ppOut, int32_t nBase, int32_t nCount, const CChannel& channel,
                            int32_t nMode, int32_t nEnd) const {
  if (nCount <= 0 || m_nCount == 0) return 0;
  const int32_t nSpan = std::clamp(PelkSeqDiff(nEnd, nBase), 0, kSlots);
  nCount = std::min(nCount, CChannel::kMaxPick);
  const bool bNew = nMode == kPickNew || nMode == kPickAll;
  const bool bOld = nMode == kPickRetransmit || nMode == kPickAll;
  const uint32_t dwNow = CPelkClock::Now();
  const int32_t nThreshold = channel.FastRetransmitThreshold();
  // Category per chosen packet: 0 new, 1 time-out, 2 fast.
  CPelkPacket* chosen[CChannel::kMaxPick];
  uint8_t category[CChannel::kMaxPick];
  int32_t nChosen = 0;
  int32_t nSeen = 0;
  for (int32_t i = 0; i < nSpan && nSeen < m_nCount && nChosen < nCount; ++i) {
    CPelkPacket* p = Find(PelkSeqAdd(nBase, i));
    if (p == nullptr) continue;
    ++nSeen;
    if (p->m_bAcked) continue;
    if (bNew && p->m_nSendCount == 0 && p->m_nState == 0) {
      chosen[nChosen] = p;
      category[nChosen++] = 0;
    } else if (bOld && p->m_nState == 2) {
      if (p->m_nDupCount >= nThreshold) {
        p->m_bFastPick = 1;
        chosen[nChosen] = p;
        category[nChosen++] = 2;
      } else if (dwNow - p->m_dwSendTime > p->m_dwTimeout) {
        p->m_bFastPick = 0;
        chosen[nChosen] = p;
        category[nChosen++] = 1;
      }
    }
  }
  int32_t nOut = 0;
  for (uint8_t c = 0; c < 3; ++c) {
    for (int32_t i = 0; i < nChosen; ++i) {
      // One pass per category keeps number order inside each group: new packets first, then
      // time-outs, then fast retransmissions.
      if (category[i] == c) ppOut[nOut++] = chosen[i];
    }
  }
  return nOut;
}

// ---- CChannel: both sides ----

void CChannel::Attach(CChannelHost* pCore, int32_t nChannelNo, int32_t bSend) {
  m_pCore = pCore;
  m_nChannelNo = static_cast<uint8_t>(nChannelNo & 3);
  m_bSend = bSend;
  Reset();
}

int32_t CChannel::Window() const {
  if (m_pCore == nullptr) return 128;
  const int32_t n = m_pCore->HostConfig().nWindow;
  // The map of an acknowledgement has room for 720 numbers.
  return std::clamp(n, 1, 8 * kMaxMapBytes);
}

// One bit per number in the window: 128 numbers need 16 bytes.
int32_t CChannel::MapBytes() const { return Window() / 8; }

void CChannel::Reset() {
  if (m_pCore == nullptr) PelkAssertFailed(kFile, kLineNoCore);
  m_acked.Clear();
  m_inFlight.Clear();
  m_nUnackedBytes.store(0);
  m_received.Clear();
  m_nBase = 0;
  // The base is 0 here, so the window end equals the window size; afterwards the two move in step.
  m_nWindowEnd = Window();
  m_nNextNumber = 0;
  m_nAckBytes = 0;
  m_nPendingAcks = 0;
  m_nHighestSent = m_nHighestReceived = m_nHighestSacked = 0;
  m_nRepeatCount = 0;
  m_bRepeat = 0;
  m_bHoleMode = 0;
  m_nDupAcks = 0;
  m_nLastCumulative = 0;
  m_nNewFrom = 0;
  std::memset(m_ackBuffer, 0, sizeof m_ackBuffer);
  m_ackBuffer[kInfo] = MakeInfo(kPelkTypeSack);
  // Backdated by 300 ms, so the first acknowledgement isn't held back if the configured delay is
  // 300 ms or less.
  m_dwLastAckTime = m_dwTriggerTime = CPelkClock::Now() - 300;
}

// ---- Receive side ----

void CChannel::OnData(CPelkPacket* pPacket) {
  if (pPacket == nullptr || m_pCore == nullptr) return;
  // A packet that came in on a socket other than the current one is dropped without an
  // acknowledgement.
  if (pPacket->m_pSocket != m_pCore->HostCurrentSocket()) return;
  CPelkStats& stats = m_pCore->HostStats();
  const int32_t n = pPacket->GetSeq();
  if (PelkSeqLess(n, m_nBase)) {
    ++stats.m_nOutsideWindow;
    // The number was already delivered or given up, so the sender needs a fresh acknowledgement.
    // Two calls count as two pending ones: with nAckEvery at 2, the batch is full and goes out
    // even inside the delay.
    ScheduleAck(pPacket, 1);
    ScheduleAck(pPacket, 1);
    return;
  }
  if (!PelkSeqLess(n, m_nWindowEnd)) {
    PelkAssertFailed(kFile, kLineOutsideWindow);
    ++stats.m_nOutsideWindow;
    ScheduleAck(pPacket, 1);
    return;
  }
  if (!m_received.Insert(pPacket)) {
    ++stats.m_nDuplicates;
    ScheduleAck(pPacket, 1);
    ScheduleAck(pPacket, 1);
    return;
  }
  if (PelkSeqLess(m_nHighestReceived, n)) {
    m_nHighestReceived = n;
    // A new highest number ends hole mode, so acknowledgements carry the map again unless
    // DeliverInOrder re-enters the mode just below.
    m_bHoleMode = 0;
  }
  // Delivery comes first because the acknowledgement reports m_nBase, which this call may advance.
  DeliverInOrder();
  ScheduleAck(pPacket, 0);
}

void CChannel::Report(CPelkPacket* pPacket) {
  m_pCore->HostStats().AddReceivedBytes(static_cast<uint64_t>(pPacket->GetPayloadLength()));
  m_pCore->PushReceived(pPacket);
}

// Delivers the unbroken run at the base. If a gap remains and the channel's limit is above 0,
// holding that many packets makes it stop waiting for the missing ones; a limit of 0 waits
// indefinitely.
void CChannel::DeliverInOrder() {
  while (CPelkPacket* p = m_received.Take(m_nBase)) {
    Report(p);
    p->Release();
    m_nBase = PelkSeqAdd(m_nBase, 1);
    m_nWindowEnd = PelkSeqAdd(m_nWindowEnd, 1);
  }
  const int32_t nLimit = m_pCore->HostConfig().nHoleLimit[m_nChannelNo];
  if (nLimit > 0 && !m_bHoleMode && m_received.GetCount() >= nLimit) {
    DeliverPastHoles();
    m_bHoleMode = 1;
  }
}

// Advances by as many numbers as packets are held, not until the table is empty. With base 10 and
// 11, 12 and 14 held, it passes 10, 11 and 12: 10 is given up, 11 and 12 are delivered, and 14
// stays with the base at 13. If 10 arrives later, OnData treats it as old.
void CChannel::DeliverPastHoles() {
  const int32_t c = m_received.GetCount();
  for (int32_t i = 0; i < c; ++i) {
    CPelkPacket* p = m_received.Take(m_nBase);
    m_nBase = PelkSeqAdd(m_nBase, 1);
    m_nWindowEnd = PelkSeqAdd(m_nWindowEnd, 1);
    if (p != nullptr) {
      Report(p);
      p->Release();
    }
  }
}

void CChannel::ScheduleAck(const CPelkPacket* pPacket, int32_t bForced) {
  if (m_pCore == nullptr) return;
  const PelkSettings& s = GetPelkSettings();
  // The buffer is rebuilt for each packet, so a gathered acknowledgement echoes the clock and
  // takes the type of the latest one.
  std::memset(m_ackBuffer, 0, sizeof m_ackBuffer);
  int32_t nType = kPelkTypeSack;
  if (pPacket->GetType() == kPelkTypeControl) {
    nType = kPelkTypeControlAck;
  } else if (m_bHoleMode) {
    nType = kPelkTypeCumulativeAck;
  }
  m_ackBuffer[kInfo] = MakeInfo(nType, m_nChannelNo, kPelkInfoEcho);
  PutLe16(m_ackBuffer + 3, pPacket->GetClock());
  const uint32_t dwNow = CPelkClock::Now();
  m_dwTriggerTime = dwNow;
  ++m_nPendingAcks;
  // bForced skips only this check; SendAck applies the same delay and count limits again.
  if (m_pCore->HostAckMode() != 1 && !bForced && dwNow - m_dwLastAckTime < static_cast<uint32_t>(s.nAckDelayMs) &&
      m_nPendingAcks < s.nAckEvery) {
    return;
  }
  // Arms the repeats in Tick and restarts their count, since there is new state to report.
  m_bRepeat = 1;
  m_nRepeatCount = 0;
  SendAck();
}

void CChannel::BuildSackMap() {
  const int32_t nBytes = MapBytes();
  uint8_t* pMap = m_ackBuffer + kPelkHeaderSize;
  // Tick can cause a send without ScheduleAck having cleared the buffer, so bits from the previous
  // map must be removed here.
  std::memset(pMap, 0, static_cast<size_t>(kMaxMapBytes));
  // The base is the next number wanted; everything below it has been delivered or given up.
  PutLe32(m_ackBuffer + 5, static_cast<uint32_t>(m_nBase));
  const int32_t nHeld = m_received.GetCount();
  int32_t nFound = 0;
  for (int32_t j = 0; j < nBytes * 8 && nFound < nHeld; ++j) {
    if (m_received.Contains(PelkSeqAdd(m_nBase, j))) {
      // The highest bit of a byte is the lowest number: with base 100 and 102 held, byte 0 becomes
      // 0x20.
      pMap[j / 8] = static_cast<uint8_t>(pMap[j / 8] | (0x80 >> (j % 8)));
      ++nFound;
    }
  }
  m_ackBuffer[kInfo] = InfoWithFlag(m_ackBuffer[kInfo], kPelkInfoNoMap, nFound == 0);
}

void CChannel::SendAck() {
  if (m_pCore == nullptr || m_nPendingAcks == 0) return;
  const PelkSettings& s = GetPelkSettings();
  const uint32_t dwNow = CPelkClock::Now();
  // Ack mode 1 acknowledges every data packet at once; only mode 2 gathers them.
  if (m_pCore->HostAckMode() != 1 && dwNow - m_dwLastAckTime < static_cast<uint32_t>(s.nAckDelayMs) &&
      m_nPendingAcks < s.nAckEvery) {
    return;
  }
  // Adds the time the acknowledgement was held here to the echoed clock, so the sender's
  // round-trip sample leaves it out. Clock 1000 held for 15 ms goes out as 1015, wrapping at 16
  // bits.
  PutLe16(m_ackBuffer + 3, static_cast<uint16_t>(GetLe16(m_ackBuffer + 3) + (dwNow - m_dwTriggerTime)));
  BuildSackMap();
  int32_t nLength = kPelkHeaderSize + MapBytes();
  if (m_bHoleMode || InfoHas(m_ackBuffer[kInfo], kPelkInfoNoMap)) {
    // A datagram without its map says so, so the sender never reads missing bits as gaps.
    m_ackBuffer[kInfo] = InfoWithFlag(m_ackBuffer[kInfo], kPelkInfoNoMap, true);
    nLength = kPelkHeaderSize;
  }
  CPelkPacket* pAck = AllocPacket();
  if (pAck != nullptr) {
    if (uint8_t* p = pAck->Resize(nLength)) {
      std::memcpy(p, m_ackBuffer, static_cast<size_t>(nLength));
      m_pCore->SendNow(pAck);
    }
    pAck->Release();
  }
  // Cleared even if no packet could be allocated; the repeats in Tick can still report the state
  // later.
  m_nPendingAcks = 0;
  // The clock in the buffer has now been adjusted, so a repeat must not offer it as another
  // round-trip sample.
  m_ackBuffer[kInfo] = InfoWithFlag(m_ackBuffer[kInfo], kPelkInfoEcho, false);
  m_dwLastAckTime = dwNow;
}

// Sends acknowledgements that were held back, and repeats the last state in case it was lost.
// After more than twice the delay without a send it adds one pending acknowledgement, up to
// nAckEvery times, then stops until ScheduleAck arms it again.
void CChannel::Tick() {
  if (m_bSend || m_pCore == nullptr) return;
  const PelkSettings& s = GetPelkSettings();
  if (m_nPendingAcks == 0 && m_bRepeat && CPelkClock::Now() - m_dwLastAckTime > 2u * s.nAckDelayMs) {
    if (m_nRepeatCount < s.nAckEvery) {
      ++m_nPendingAcks;
      ++m_nRepeatCount;
    } else {
      m_bRepeat = 0;
      m_nRepeatCount = 0;
    }
  }
  SendAck();
}

// ---- Send side ----

int32_t CChannel::Send(CPelkPacket* pPacket, int32_t nKind, bool bCounted) {
  if (pPacket == nullptr) return 0;
  const int32_t nLength = pPacket->GetLength();
  if (nLength < kPelkHeaderSize || !Number(pPacket, nKind)) {
    if (bCounted) m_nUnackedBytes.fetch_sub(nLength);
    return 0;
  }
  if (!bCounted) m_nUnackedBytes.fetch_add(nLength);
  return 1;
}

bool CChannel::Number(CPelkPacket* pPacket, int32_t nKind) {
  pPacket->SetSeq(m_nNextNumber);
  pPacket->SetInfo(MakeInfo(nKind, m_nChannelNo));
  pPacket->m_pChannel = this;
  if (!m_inFlight.Insert(pPacket)) {
    PelkAssertFailed(kFile, kLineNumberInUse);
    return false;
  }
  // Advances only after a successful insert, so a refused packet leaves no gap in the numbering.
  m_nNextNumber = PelkSeqAdd(m_nNextNumber, 1);
  return true;
}

// The distance runs from the oldest packet not yet drained, so one gap fills the window even if
// later packets are acknowledged. With base 100 and window 128, number 227 may still be assigned,
// 228 may not.
bool CChannel::CanSend() const { return m_bSend && PelkSeqDiff(m_nNextNumber, m_nBase) < Window(); }

int32_t CChannel::FastRetransmitThreshold() const {
  return m_pCore != nullptr && m_pCore->HostAckMode() == 1 ? 1 : 2;
}

// Does not ask congestion control for permission; TransmitIfAllowed does that for new packets,
// while retransmissions go out regardless.
int32_t CChannel::Transmit(int32_t nCount, int32_t nMode) {
  if (m_pCore == nullptr || nCount < 1) return 0;
  if (nMode != CSeqPacketMap::kPickNew && nMode != CSeqPacketMap::kPickAll &&
      nMode != CSeqPacketMap::kPickRetransmit) {
    PelkAssertFailed(kFile, kLineBadMode);
    return 0;
  }
  CPelkPacket* picked[kMaxPick];
  // Numbers below m_nNewFrom have been queued before, so a search for new packets skips them. The
  // base is used once it has caught up.
  const int32_t nFrom = nMode == CSeqPacketMap::kPickNew && PelkSeqLess(m_nBase, m_nNewFrom) ? m_nNewFrom : m_nBase;
  const int32_t n = m_inFlight.Pick(picked, nFrom, nCount, *this, nMode, m_nNextNumber);
  if (n == 0) return 0;
  CPelkStats& stats = m_pCore->HostStats();
  const uint32_t dwNow = CPelkClock::Now();
  double dNew = 0, dFast = 0, dTimeout = 0;
  for (int32_t i = 0; i < n; ++i) {
    CPelkPacket* p = picked[i];
    const double dLen = p->GetLength();
    if (p->m_nSendCount == 0 && p->m_nState == 0) {
      dNew += dLen;
      ++stats.m_nUnacked;
      if (!PelkSeqLess(p->GetSeq(), m_nNewFrom)) m_nNewFrom = PelkSeqAdd(p->GetSeq(), 1);
    } else if (p->m_bFastPick) {
      stats.m_fRtoShown = static_cast<float>(p->m_dwTimeout);
      ++stats.m_nFastRetransmits;
      // Clearing the count means another fast retransmission needs fresh evidence of loss.
      p->m_nDupCount = 0;
      dFast += dLen;
    } else {
      stats.m_fRtoShown = static_cast<float>(dwNow - p->m_dwSendTime);
      ++stats.m_nTimeoutRetransmits;
      p->m_nDupCount = 0;
      dTimeout += dLen;
    }
    ++stats.m_nTransmissions;
    p->m_nState = 1;
    m_pCore->QueueTransmit(p);
  }
  CCongestionControl& cc = m_pCore->HostCongestion();
  if (dFast + dTimeout > 0) cc.OnRetransmit(dFast + dTimeout);
  // Only first transmissions add to the bytes in flight; repeated bytes are reported through
  // OnRetransmit.
  cc.AddInFlight(dNew);
  return n;
}

int32_t CChannel::TransmitIfAllowed() {
  if (m_pCore == nullptr || !m_pCore->HostCongestion().CanSend()) return 0;
  return Transmit(1, CSeqPacketMap::kPickNew);
}

void CChannel::OnTransmitted(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return;
  const int32_t n = pPacket->GetSeq();
  // Relies on m_nSendCount still being 0 at a first transmission, so this must run before the
  // count is raised.
  if (pPacket->m_nSendCount == 0 && PelkSeqLess(m_nHighestSent, n)) m_nHighestSent = n;
  pPacket->m_dwTimeout = PacketTimeout();
  // Remembers the highest number sent up to this transmission, so OnAck can tell whether something
  // sent later has arrived.
  pPacket->m_nSentHighest = m_nHighestSent;
}

uint32_t CChannel::PacketTimeout() {
  const PelkSettings& s = GetPelkSettings();
  float t = m_pCore != nullptr ? 1.5f * m_pCore->HostRtt().GetRetransmitInterval() : 0.0f;
  // Written as a negation so that a NaN interval also falls back to the minimum. An interval of
  // 200 ms gives 300 ms, if the limits allow it.
  if (!(t >= static_cast<float>(s.nMinRtoMs))) t = static_cast<float>(s.nMinRtoMs);
  if (t > static_cast<float>(s.nMaxRtoMs)) t = static_cast<float>(s.nMaxRtoMs);
  return static_cast<uint32_t>(t);
}

bool CChannel::MarkAcked(CPelkPacket* p, int nAssertLine) {
  // Inserted into m_acked before leaving m_inFlight, so a reference exists throughout and p stays
  // usable after the Release below.
  if (!m_acked.Insert(p)) {
    PelkAssertFailed(kFile, nAssertLine);
    return false;
  }
  CPelkPacket* pTaken = m_inFlight.Take(p->GetSeq());
  if (pTaken == nullptr) {
    PelkAssertFailed(kFile, kLineSackErase);
  } else {
    m_nUnackedBytes.fetch_sub(pTaken->GetLength());
    pTaken->Release();
  }
  p->m_bAcked = 1;
  m_nAckBytes += static_cast<uint32_t>(p->GetLength());
  CPelkStats& stats = m_pCore->HostStats();
  ++stats.m_nAckedUnreported;
  --stats.m_nUnacked;
  return true;
}

int32_t CChannel::AckCumulative(int32_t c) {
  // Read before the loop because MarkAcked shrinks the table while the loop runs.
  const int32_t nInFlight = m_inFlight.GetCount();
  if (!PelkSeqLess(m_nBase, c) || nInFlight == 0) return 0;
  int32_t nSeen = 0, nAcked = 0;
  for (int32_t s = m_nBase; PelkSeqLess(s, c) && nSeen < nInFlight; s = PelkSeqAdd(s, 1)) {
    CPelkPacket* p = m_inFlight.Find(s);
    if (p == nullptr) continue;
    ++nSeen;
    // Packets in state 1, queued again by Transmit, are passed over and need a later
    // acknowledgement.
    if (p->m_bAcked || p->m_nState != 2) continue;
    if (MarkAcked(p, kLineCumulativeMove)) ++nAcked;
  }
  return nAcked;
}

void CChannel::OnAck(const CPelkPacket* pPacket) {
  if (m_pCore == nullptr || pPacket == nullptr || !m_bSend) return;
  CCongestionControl& cc = m_pCore->HostCongestion();
  m_nAckBytes = 0;
  const int32_t c = pPacket->GetSeq();
  const uint8_t nInfo = pPacket->GetInfo();

  if (c != m_nLastCumulative) {
    if (m_nDupAcks != 0 && cc.IsHolding()) cc.EndDuplicateRun();
    m_nLastCumulative = c;
    m_nDupAcks = 0;
  } else {
    // Counts repeats of the same cumulative number. After a move to 50, two more acknowledgements
    // with 50 bring the count to 2 and set the hold; a different number ends the run.
    if (m_nDupAcks < 0xFF) ++m_nDupAcks;
    if (m_nDupAcks >= 2 && !cc.IsHolding()) {
      cc.SetHold(1);
      cc.NoteWindow();
    }
  }
  if (InfoHas(nInfo, kPelkInfoEcho)) m_pCore->HostRtt().AddSample(pPacket->GetClock());

  const int32_t nInFlight = m_inFlight.GetCount();
  if (nInFlight == 0) return;
  AckCumulative(c);
  const int32_t nBelow = PelkSeqAdd(c, -1);
  if (PelkSeqLess(m_nHighestSacked, nBelow)) m_nHighestSacked = nBelow;

  CPelkPacket* skipped[kMaxPick];
  int32_t nSkipped = 0;
  // An acknowledgement that was overtaken has c below the base, and its map is ignored. The base
  // hasn't moved yet in this call, as DrainAcked runs last.
  if (!InfoHas(nInfo, kPelkInfoNoMap) && !PelkSeqLess(c, m_nBase)) {
    const uint8_t* pMap = pPacket->GetPayload();
    const int32_t nMapBits = 8 * pPacket->GetPayloadLength();
    const int32_t nWindow = Window();
    int32_t nSeen = 0;
    for (int32_t j = 0; j < nWindow && nSeen < nInFlight; ++j) {
      const int32_t s = PelkSeqAdd(c, j);
      if (PelkSeqLess(m_nHighestSent, s)) break;
      CPelkPacket* p = m_inFlight.Find(s);
      if (p == nullptr) continue;
      ++nSeen;
      if (p->m_bAcked || p->m_nState != 2) continue;
      // The length test comes first, so numbers past the end of a short map count as not held and
      // nothing is read beyond the payload.
      const bool bHeld = j < nMapBits && (pMap[j / 8] & (0x80 >> (j % 8))) != 0;
      if (bHeld) {
        if (PelkSeqLess(m_nHighestSacked, s)) m_nHighestSacked = s;
        MarkAcked(p, kLineSackInsert);
      } else if (nSkipped < kMaxPick) {
        // Gaps are only collected here, since m_nHighestSacked isn't final until the whole map is
        // read: at gap 10, a set bit for 12 hasn't been seen yet.
        skipped[nSkipped++] = p;
      }
    }
  }
  if (nSkipped > 0) {
    const uint32_t dwNow = CPelkClock::Now();
    const float fMinAge = std::max(static_cast<float>(GetPelkSettings().nTickMs), m_pCore->HostRtt().GetMinRtt());
    for (int32_t i = 0; i < nSkipped; ++i) {
      CPelkPacket* p = skipped[i];
      // A gap counts as loss evidence only if the packet is old enough to have been acknowledged
      // and something sent after it has arrived. Packet 10, first sent as the highest number,
      // counts once 12 is held; resent when 20 was the highest, it needs 21 or above.
      if (static_cast<float>(dwNow - p->m_dwSendTime) >= fMinAge && PelkSeqLess(p->m_nSentHighest, m_nHighestSacked) &&
          p->m_nDupCount < 0xFF) {
        ++p->m_nDupCount;
      }
    }
  }
  DrainAcked();
  cc.OnAcked(m_nAckBytes);
}

// Handles acknowledgements from a receiver in hole mode. They carry no map, so there is no gap
// counting, and neither a round-trip sample nor the duplicate count is touched.
void CChannel::OnCumulativeAck(int32_t c) {
  if (m_pCore == nullptr || !m_bSend) return;
  m_nAckBytes = 0;
  if (m_inFlight.GetCount() == 0) return;
  AckCumulative(c);
  const int32_t nBelow = PelkSeqAdd(c, -1);
  if (PelkSeqLess(m_nHighestSacked, nBelow)) m_nHighestSacked = nBelow;
  // Report and account these packets now: nothing else would take their bytes out of flight.
  DrainAcked();
  m_pCore->HostCongestion().OnAcked(m_nAckBytes);
}

void CChannel::OnAckPacket(const CPelkPacket* pPacket) {
  if (pPacket == nullptr || !m_bSend) return;
  if (pPacket->GetType() == kPelkTypeCumulativeAck) {
    OnCumulativeAck(pPacket->GetSeq());
  } else {
    OnAck(pPacket);
  }
  // Runs after the gaps are counted, so a packet that has just reached the threshold is resent at
  // once, at most six per acknowledgement.
  Transmit(6, CSeqPacketMap::kPickRetransmit);
}

// Hands over only the unbroken run at the base: with base 10 and 10, 11 and 13 acknowledged, 10
// and 11 go to the core, the base becomes 12, and 13 waits for 12.
void CChannel::DrainAcked() {
  if (m_pCore == nullptr) return;
  CPelkStats& stats = m_pCore->HostStats();
  int32_t nHanded = 0;
  while (CPelkPacket* p = m_acked.Take(m_nBase)) {
    m_nBase = PelkSeqAdd(m_nBase, 1);
    m_nWindowEnd = PelkSeqAdd(m_nWindowEnd, 1);
    stats.AddAckedBytes(static_cast<uint64_t>(p->GetPayloadLength()));
    ++stats.m_nAckedPackets;
    --stats.m_nAckedUnreported;
    m_pCore->PushAcked(p);
    p->Release();
    ++nHanded;
  }
  // Requiring a handed packet keeps an acknowledgement that changes nothing from reporting
  // completion again.
  if (nHanded > 0 && m_acked.GetCount() == 0 && IsIdle()) m_pCore->HostSendDone(*this);
}

bool CChannel::IsIdle() const {
  return m_inFlight.GetCount() == 0 && m_acked.GetCount() == 0 && m_nBase == m_nNextNumber;
}

// Unlike DrainAcked, this reports completion whenever nothing is in flight, even if no packet was
// ever sent.
int32_t CChannel::CheckSendDone() {
  if (m_pCore == nullptr || m_inFlight.GetCount() != 0) return 0;
  m_pCore->HostSendDone(*this);
  return 1;
}
