/*
 * Two packet lists share one wake event. A push that calls for a wake-up checks the pushing thread
 * for an installed CDeferredSignals: with one, the event is held until Flush; without, it is set
 * at once.
 */
#include "pelk/net/DeliveryQueue.h"

#include "pelk/wire/SmartBuff.h"

namespace {
thread_local CDeferredSignals* t_pSignals = nullptr;
}  // namespace

void CDeferredSignals::Add(CPelkEvent* pEvent) {
  for (int32_t i = 0; i < m_nCount; ++i) {
    if (m_events[i] == pEvent) return;
  }
  // With 16 distinct events held, a seventeenth is set now: its reader may wake early, but no
  // wake-up is lost.
  if (m_nCount == kMaxEvents) {
    pEvent->Set();
    return;
  }
  m_events[m_nCount++] = pEvent;
}

void CDeferredSignals::Flush() {
  for (int32_t i = 0; i < m_nCount; ++i) m_events[i]->Set();
  m_nCount = 0;
}

CDeferredSignals* CDeferredSignals::Current() { return t_pSignals; }

CDeferredSignals::Scope::Scope(CDeferredSignals* pSignals) : m_pSignals(pSignals), m_pPrevious(t_pSignals) {
  t_pSignals = pSignals;
}

CDeferredSignals::Scope::~Scope() {
  // Events still held are set before the outer scope returns, so no reader is left waiting.
  if (m_pSignals != nullptr) m_pSignals->Flush();
  t_pSignals = m_pPrevious;
}

CDualPacketQueue::~CDualPacketQueue() { Clear(); }

void CDualPacketQueue::Signal() {
  CPelkEvent* pEvent = m_pEvent.load();
  if (pEvent == nullptr) return;
  // On a host worker the wake-up waits for the end of the turn, which hands over the rest too.
  if (CDeferredSignals* pDeferred = t_pSignals) {
    pDeferred->Add(pEvent);
  } else {
    pEvent->Set();
  }
}

void CDualPacketQueue::PushReceived(CPelkPacket* pPacket) {
  if (pPacket && m_received.Push(pPacket)) Signal();
}

void CDualPacketQueue::PushAcked(CPelkPacket* pPacket) {
  // Packets added to a non-empty list rely on the wake-up already given or owed.
  if (pPacket && m_acked.Push(pPacket)) Signal();
}

CPelkPacket* CDualPacketQueue::Pop(int32_t bReceived) {
  CPelkPacket* p = nullptr;
  return Take(bReceived, &p, 1) == 1 ? p : nullptr;
}

int32_t CDualPacketQueue::Take(int32_t bReceived, CPelkPacket** ppOut, int32_t nMax) {
  return bReceived ? m_received.Take(ppOut, nMax) : m_acked.Take(ppOut, nMax);
}

int32_t CDualPacketQueue::GetCount(int32_t bReceived) const {
  return bReceived ? m_received.GetCount() : m_acked.GetCount();
}

// The event stays as it is, so a reader may wake to empty lists.
void CDualPacketQueue::Clear() {
  m_received.Clear();
  m_acked.Clear();
}
