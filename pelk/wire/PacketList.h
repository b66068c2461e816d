// A locked list of packet references with the sum of their lengths.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "pelk/base/PelkObject.h"

class CPelkPacket;

class CPacketList : public CPelkLock {
 public:
  CPacketList() : CPelkLock(true) {}
  explicit CPacketList(bool bLocked) : CPelkLock(bLocked) {}
  ~CPacketList() override;

  // Both take a reference of their own.
  void PushBack(CPelkPacket* pPacket);
  void PushFront(CPelkPacket* pPacket);
  // The head, whose reference passes to the caller, or null.
  CPelkPacket* Pop();
  // Pop for a packet that moves on to another count: its length is added to `counter` before it
  // leaves this list's byte count, so a reader that loads GetByteCountOrdered and then `counter`
  // never misses it.
  CPelkPacket* PopInto(std::atomic<int64_t>& counter);
  // Copies up to n bytes from the head packets; a packet only partly read leaves its remaining
  // bytes in a new packet at the head. Returns the bytes copied.
  int32_t Read(void* pBuffer, int32_t n);
  // The head without a reference, or null.
  CPelkPacket* Peek();
  void Clear();
  int64_t GetByteCount() const { return m_nBytes.load(std::memory_order_relaxed); }
  int64_t GetByteCountOrdered() const { return m_nBytes.load(); }
  int32_t GetCount() const { return m_nCount.load(std::memory_order_acquire); }
  bool IsEmpty() const { return GetCount() == 0; }
  // Moves the packet whose seq field equals nSeq to the tail and returns it (no reference), or null.
  CPelkPacket* MoveToBack(int32_t nSeq);

 private:
  std::deque<CPelkPacket*> m_list;
  std::atomic<int32_t> m_nCount{0};
  std::atomic<int64_t> m_nBytes{0};
};

// A first-in, first-out hand-over of packet references between two threads: a ring that grows when
// it must and never shrinks, so the steady path allocates nothing, and whole batches go in and come
// out under one lock.
class CPacketRefQueue {
 public:
  CPacketRefQueue() = default;
  ~CPacketRefQueue();  // Clear
  CPacketRefQueue(const CPacketRefQueue&) = delete;
  CPacketRefQueue& operator=(const CPacketRefQueue&) = delete;

  // Takes a reference of its own. True when the queue was empty before.
  bool Push(CPelkPacket* pPacket);
  // Adopts the callers' references of n packets, in order. True when the queue was empty before.
  bool PushAdopt(CPelkPacket* const* ppPackets, int32_t n);
  // Up to nMax packets from the head, whose references pass to the caller; the number taken.
  int32_t Take(CPelkPacket** ppOut, int32_t nMax);
  void Clear();
  int32_t GetCount() const { return m_nCount.load(std::memory_order_acquire); }
  bool IsEmpty() const { return GetCount() == 0; }

 private:
  // Under m_lock.
  void Grow();
  void PushLocked(CPelkPacket* pPacket);
  int32_t TakeLocked(CPelkPacket** ppOut, int32_t nMax);

  mutable std::mutex m_lock;
  std::vector<CPelkPacket*> m_ring;  // size is a power of two (or 0)
  size_t m_nHead = 0;
  size_t m_nSize = 0;
  std::atomic<int32_t> m_nCount{0};
};
