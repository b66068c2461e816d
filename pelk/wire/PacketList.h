// A locked list of packet references with the sum of their lengths.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>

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
  // Copies up to n bytes from the head packets; a packet only partly read leaves its remaining
  // bytes in a new packet at the head. Returns the bytes copied.
  int32_t Read(void* pBuffer, int32_t n);
  // The head without a reference, or null.
  CPelkPacket* Peek();
  void Clear();
  int64_t GetByteCount() const { return m_nBytes.load(std::memory_order_relaxed); }
  int32_t GetCount() const { return m_nCount.load(std::memory_order_acquire); }
  bool IsEmpty() const { return GetCount() == 0; }
  // Moves the packet whose seq field equals nSeq to the tail and returns it (no reference), or null.
  CPelkPacket* MoveToBack(int32_t nSeq);

 private:
  std::deque<CPelkPacket*> m_list;
  std::atomic<int32_t> m_nCount{0};
  std::atomic<int64_t> m_nBytes{0};
};
