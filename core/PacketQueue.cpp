/*
 * Assembles media frames from numbered packages and holds them in a bounded list, from which they
 * are taken by age, by lowest index or by a given index. StorePackage fills a frame and decides
 * when it is complete; the queue's bCompleteOnly searches rest on that mark. The Find...Locked
 * helpers take no lock themselves, so their callers hold it until they are done with the iterator.
 * The mutex is recursive because Add calls DropHead with the lock held.
 */
#include "core/PacketQueue.h"

#include <algorithm>
#include <cstring>

#include "platform/Clock.h"

bool CFramePacket::AllocFrame(int32_t nSize) {
  if (nSize < 0 || nSize > kMaxFrameSize) return false;
  m_Buffer.Reserve(nSize);
  // The capacity shows whether the reservation worked; the length must not be set beyond it.
  if (m_Buffer.GetCapacity() < nSize) return false;
  m_Buffer.SetLength(nSize);
  return true;
}

int CFramePacket::StorePackage(int nIndex, int nPackageSize, const void* pData, int nLength) {
  // These checks come before the write to m_bReceived, which has room for kMaxPackages entries
  // only.
  if (nIndex < 0 || m_nPackageCount < 1 || m_nPackageCount > kMaxPackages || nIndex >= m_nPackageCount) {
    return nIndex;
  }
  if (pData != nullptr && nLength > 0 && nPackageSize > 0) {
    // Worked out in 64 bits so that a large index times a large size cannot overflow. With
    // packages of 1024 bytes, index 2 starts at 2048, and in a 2500-byte frame at most 452 bytes
    // are copied.
    const int64_t nOffset = static_cast<int64_t>(nIndex) * nPackageSize;
    const int64_t nRoom = static_cast<int64_t>(m_Buffer.GetLength()) - nOffset;
    if (nRoom > 0) {
      std::memcpy(m_Buffer.GetData() + nOffset, pData, static_cast<size_t>(std::min<int64_t>(nRoom, nLength)));
    }
  }
  // The package counts as received even when no bytes were copied. A duplicate writes its bytes
  // again and changes no count.
  m_bReceived[nIndex] = 1;
  for (int i = 0; i < m_nPackageCount; ++i) {
    if (!m_bReceived[i]) {
      m_bComplete = false;
      // With packages 0 and 2 of 3 stored, this returns 1.
      return i;
    }
  }
  m_bComplete = true;
  return m_nPackageCount;
}

int CFramePacket::CountReceived() const {
  // The count is a public field, so it is clamped to keep the loop inside m_bReceived.
  const int n = std::clamp(m_nPackageCount, 0, kMaxPackages);
  int nCount = 0;
  for (int i = 0; i < n; ++i) nCount += m_bReceived[i] ? 1 : 0;
  return nCount;
}

uint32_t CPacketQueue::Now(uint32_t nNow) const { return nNow != 0 ? nNow : platform::NowMs(); }

int CPacketQueue::Add(std::unique_ptr<CFramePacket> pPacket, int nDrop) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  if (pPacket == nullptr) return 1;
  // A tick of 0 means not yet stamped; a tick set by the caller is kept.
  if (pPacket->m_nArrivalTick == 0) pPacket->m_nArrivalTick = platform::NowMs();
  m_List.push_back(std::move(pPacket));
  // The new packet is already counted here: with a maximum of 2, the third one pushes out the
  // oldest. With an nDrop other than 1 nothing is dropped and the list grows past the maximum.
  if (static_cast<int>(m_List.size()) > m_nMax) DropHead(nDrop);
  return 1;
}

void CPacketQueue::DropHead(int nFlag) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  if (nFlag == 1 && !m_List.empty()) m_List.pop_front();
}

void CPacketQueue::CollectByAge(uint32_t nNow, const Visitor& visit) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  const uint32_t now = Now(nNow);
  for (const auto& p : m_List) {
    if (PassesAge(Age(p->m_nArrivalTick, now)) && visit) visit(*p);
  }
}

CPacketQueue::List::iterator CPacketQueue::FindDueLocked(uint32_t nNow) {
  const uint32_t now = Now(nNow);
  // Steps back before each read because end() holds no packet; an empty list never enters the
  // loop.
  for (auto it = m_List.end(); it != m_List.begin();) {
    --it;
    if (PassesAge(Age((*it)->m_nArrivalTick, now))) return it;
  }
  return m_List.end();
}

std::unique_ptr<CFramePacket> CPacketQueue::TakeDue(uint32_t nNow, bool bCompleteOnly) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  auto it = FindDueLocked(nNow);
  // Only the one packet found is tested for completeness; an incomplete one ends the search
  // instead of passing it on to an older packet.
  if (it == m_List.end() || (bCompleteOnly && !(*it)->IsComplete())) return nullptr;
  auto p = std::move(*it);
  // The move leaves a null pointer in the node, so the node must go before the lock does: the
  // other operations dereference every node they meet.
  m_List.erase(it);
  return p;
}

bool CPacketQueue::VisitDue(uint32_t nNow, bool bCompleteOnly, const Visitor& visit) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  auto it = FindDueLocked(nNow);
  if (it == m_List.end() || (bCompleteOnly && !(*it)->IsComplete())) return false;
  if (visit) visit(**it);
  return true;
}

CPacketQueue::List::iterator CPacketQueue::FindLowestLocked(bool bCompleteOnly) {
  auto best = m_List.end();
  for (auto it = m_List.begin(); it != m_List.end(); ++it) {
    // Incomplete packets are passed over here, so a complete frame 7 is found although frame 6
    // still lacks packages.
    if (bCompleteOnly && !(*it)->IsComplete()) continue;
    // The strict comparison keeps the packet nearer the head when two share an index. As unsigned,
    // -1 is the highest index, not the lowest.
    if (best == m_List.end() ||
        static_cast<uint32_t>((*it)->m_nFrameIndex) < static_cast<uint32_t>((*best)->m_nFrameIndex)) {
      best = it;
    }
  }
  return best;
}

std::unique_ptr<CFramePacket> CPacketQueue::TakeLowestIndex(bool bCompleteOnly) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  auto it = FindLowestLocked(bCompleteOnly);
  if (it == m_List.end()) return nullptr;
  auto p = std::move(*it);
  m_List.erase(it);
  return p;
}

bool CPacketQueue::VisitLowestIndex(bool bCompleteOnly, const Visitor& visit) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  auto it = FindLowestLocked(bCompleteOnly);
  if (it == m_List.end()) return false;
  if (visit) visit(**it);
  return true;
}

CPacketQueue::List::iterator CPacketQueue::FindIndexLocked(int nIndex) {
  return std::find_if(m_List.begin(), m_List.end(), [&](const auto& p) { return p->m_nFrameIndex == nIndex; });
}

std::unique_ptr<CFramePacket> CPacketQueue::FindIndex(int nIndex, bool bCompleteOnly) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  auto it = FindIndexLocked(nIndex);
  // Only the first match is judged: a complete duplicate behind an incomplete one is not found.
  if (it == m_List.end() || (bCompleteOnly && !(*it)->IsComplete())) return nullptr;
  auto p = std::move(*it);
  m_List.erase(it);
  return p;
}

bool CPacketQueue::VisitIndex(int nIndex, bool bCompleteOnly, const Visitor& visit) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  auto it = FindIndexLocked(nIndex);
  if (it == m_List.end() || (bCompleteOnly && !(*it)->IsComplete())) return false;
  if (visit) visit(**it);
  return true;
}

void CPacketQueue::PurgeBelow(int nIndex) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  m_List.remove_if([&](const auto& p) {
    // PurgeBelow(5) removes 3 and 4 and keeps 5; an index of -1 stays too, being the largest
    // unsigned value.
    return static_cast<uint32_t>(p->m_nFrameIndex) < static_cast<uint32_t>(nIndex);
  });
}

void CPacketQueue::PurgeIndex(int nIndex) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  m_List.remove_if([&](const auto& p) { return p->m_nFrameIndex == nIndex; });
}

void CPacketQueue::DeleteAll() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  m_List.clear();
}

size_t CPacketQueue::GetCount() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return m_List.size();
}
