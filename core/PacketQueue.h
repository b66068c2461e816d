// Media frames assembled from packages, and the locked bounded queue that reorders them.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "BaseCls/Object.h"
#include "BaseCls/RefBuffer.h"

class CFramePacket : public CObject {
 public:
  static constexpr int kMaxPackages = 30;
  static constexpr int32_t kMaxFrameSize = 8 * 1024 * 1024;

  CFramePacket() = default;
  ~CFramePacket() override = default;

  // Sizes the buffer to nSize bytes; a size below 0 or above 8 MiB (a peer's figure) is refused.
  bool AllocFrame(int32_t nSize);
  // Copies one package to nIndex * nPackageSize (as far as the buffer reaches). A package outside
  // 0..count-1, or a count outside 1..30, is ignored and writes nothing. Returns the index when
  // ignored, else the first package still missing, or the count when none is.
  int StorePackage(int nIndex, int nPackageSize, const void* pData, int nLength);
  // Whole frames are complete; assembled ones once every package 0..count-1 arrived.
  bool IsComplete() const { return m_nPackageCount == 0 || m_bComplete; }
  int CountReceived() const;

  CRefBuffer m_Buffer;
  uint32_t m_nArrivalTick = 0;
  int m_nFrameIndex = 0;
  std::string m_strFormat;
  int m_nPackageCount = 0;
  bool m_bComplete = false;
  int m_bReceived[kMaxPackages] = {};
  int m_bKeyFrame = 0;
};

// Every operation holds the lock for its whole run. A packet taken out is handed over owned; one
// looked at without removal is seen only through a visitor called under the lock.
class CPacketQueue {
 public:
  using Visitor = std::function<void(const CFramePacket&)>;
  static constexpr int kDefaultMax = 30;
  static constexpr uint32_t kAgeLimitA = 20;
  static constexpr uint32_t kAgeLimitB = 1000;

  explicit CPacketQueue(int nMax = kDefaultMax) : m_nMax(nMax) {}
  ~CPacketQueue() { DeleteAll(); }
  CPacketQueue(const CPacketQueue&) = delete;
  CPacketQueue& operator=(const CPacketQueue&) = delete;

  // Age in unsigned 32-bit milliseconds, so it holds across the clock's wrap.
  static uint32_t Age(uint32_t nArrival, uint32_t nNow) { return nNow - nArrival; }
  // The age window of the reorder logic. "Above A or below B" passes every packet with A < B; no caller
  // shows another intent, so it stays as the senders wrote it.
  bool PassesAge(uint32_t nAge) const { return nAge > m_nAgeA || nAge < m_nAgeB; }

  // Stamps the arrival tick when it is 0; drops the head with nDrop 1 once above the maximum. 1.
  int Add(std::unique_ptr<CFramePacket> pPacket, int nDrop);
  void DropHead(int nFlag);
  // Visits, in queue order, every packet passing the age test; they stay queued. nNow 0 reads the clock.
  void CollectByAge(uint32_t nNow, const Visitor& visit);
  // From the tail, the first packet passing the age test (null when bCompleteOnly and it is not complete).
  std::unique_ptr<CFramePacket> TakeDue(uint32_t nNow, bool bCompleteOnly);
  bool VisitDue(uint32_t nNow, bool bCompleteOnly, const Visitor& visit);
  // The lowest frame index, compared unsigned.
  std::unique_ptr<CFramePacket> TakeLowestIndex(bool bCompleteOnly);
  bool VisitLowestIndex(bool bCompleteOnly, const Visitor& visit);
  // The first packet from the head with that index.
  std::unique_ptr<CFramePacket> FindIndex(int nIndex, bool bCompleteOnly);
  bool VisitIndex(int nIndex, bool bCompleteOnly, const Visitor& visit);
  // Deletes every packet whose index is below nIndex (unsigned), or equal to it.
  void PurgeBelow(int nIndex);
  void PurgeIndex(int nIndex);
  void DeleteAll();
  size_t GetCount();
  int GetMax() const { return m_nMax; }

 private:
  using List = std::list<std::unique_ptr<CFramePacket>>;
  uint32_t Now(uint32_t nNow) const;
  List::iterator FindDueLocked(uint32_t nNow);
  List::iterator FindLowestLocked(bool bCompleteOnly);
  List::iterator FindIndexLocked(int nIndex);

  int m_nMax;
  List m_List;
  std::recursive_mutex m_Lock;
  uint32_t m_nAgeA = kAgeLimitA;
  uint32_t m_nAgeB = kAgeLimitB;
};
