// The hand-over between a host worker and an endpoint's delivery thread, and the wake-ups a worker's
// turn owes to delivery threads.
#pragma once
#include <atomic>
#include <cstdint>

#include "pelk/base/PelkThread.h"
#include "pelk/wire/PacketList.h"

class CPelkPacket;

// Wake-ups of delivery threads that a host worker's turn owes, given once at the end of the turn
// (at most once per event), so a turn that hands a hundred packets over wakes their reader once.
// While installed on a thread (Scope), CDualPacketQueue defers its signals to it.
class CDeferredSignals {
 public:
  static constexpr int32_t kMaxEvents = 16;
  void Add(CPelkEvent* pEvent);
  void Flush();
  static CDeferredSignals* Current();

  class Scope {
   public:
    explicit Scope(CDeferredSignals* pSignals);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CDeferredSignals* m_pSignals;
    CDeferredSignals* m_pPrevious;
  };

 private:
  CPelkEvent* m_events[kMaxEvents] = {};
  int32_t m_nCount = 0;
};

// The hand-over from the threads that process datagrams to the thread that calls the user: received
// in-order data and acknowledged sent data, one wake event for both. The event is set only when a
// list goes from empty to not empty, and the delivery thread takes each list whole (Take), so a
// busy hand-over costs one lock per batch on the taking side and no wake-up per packet.
class CDualPacketQueue {
 public:
  CDualPacketQueue() = default;
  ~CDualPacketQueue();  // Clear
  CDualPacketQueue(const CDualPacketQueue&) = delete;
  CDualPacketQueue& operator=(const CDualPacketQueue&) = delete;

  // The event to set on every push (not owned).
  void SetEvent(CPelkEvent* pEvent) { m_pEvent.store(pEvent); }
  // Both take a reference of their own; the event is set when the list was empty.
  void PushReceived(CPelkPacket* pPacket);
  void PushAcked(CPelkPacket* pPacket);
  // The first packet of the received list (1) or the acknowledged list (0), whose reference passes to
  // the caller, or null at once when it is empty.
  CPelkPacket* Pop(int32_t bReceived);
  // Up to nMax packets of one list, oldest first; their references pass to the caller. Take the
  // lists after resetting the event and before waiting on it, so no push is missed.
  int32_t Take(int32_t bReceived, CPelkPacket** ppOut, int32_t nMax);
  int32_t GetCount(int32_t bReceived) const;
  void Clear();

 private:
  void Signal();

  std::atomic<CPelkEvent*> m_pEvent{nullptr};
  CPacketRefQueue m_received;
  CPacketRefQueue m_acked;
};
