/*
 * Holds packet references in two containers: a list with packet and byte totals, and a ring that
 * passes batches between threads. Putting a packet in takes or adopts a reference, and taking it
 * out hands that reference to the caller, who must release it. Contents change under a lock, while
 * atomic counts let emptiness be tested without it. A packet's length must stay the same while it
 * is listed, because removal subtracts the length it has then.
 */
#include "pelk/wire/PacketList.h"
#include "pelk/wire/PacketPool.h"

#include <cstring>

#include "pelk/base/PelkSettings.h"
#include "pelk/wire/SmartBuff.h"

CPacketList::~CPacketList() { Clear(); }

void CPacketList::PushBack(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return;
  // Taken before the packet becomes visible, since another thread may pop and release it at once.
  pPacket->AddRef();
  CPelkAutoLock guard(*this);
  m_list.push_back(pPacket);
  m_nBytes.fetch_add(pPacket->GetLength(), std::memory_order_relaxed);
  m_nCount.fetch_add(1, std::memory_order_release);
}

void CPacketList::PushFront(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return;
  pPacket->AddRef();
  CPelkAutoLock guard(*this);
  m_list.push_front(pPacket);
  m_nBytes.fetch_add(pPacket->GetLength(), std::memory_order_relaxed);
  m_nCount.fetch_add(1, std::memory_order_release);
}

CPelkPacket* CPacketList::Pop() {
  if (IsEmpty()) return nullptr;
  CPelkAutoLock guard(*this);
  // Tested again under the lock, because another thread may have taken the last packet since the
  // unlocked test.
  if (m_list.empty()) return nullptr;
  CPelkPacket* pPacket = m_list.front();
  m_list.pop_front();
  m_nBytes.fetch_sub(pPacket->GetLength(), std::memory_order_relaxed);
  m_nCount.fetch_sub(1, std::memory_order_release);
  return pPacket;
}

CPelkPacket* CPacketList::PopInto(std::atomic<int64_t>& counter) {
  if (IsEmpty()) return nullptr;
  CPelkAutoLock guard(*this);
  if (m_list.empty()) return nullptr;
  CPelkPacket* pPacket = m_list.front();
  m_list.pop_front();
  // Added first and with the default ordering: for a 100-byte packet a reader may briefly count
  // 200 but not 0. Relaxed operations would lose that guarantee.
  counter.fetch_add(pPacket->GetLength());
  m_nBytes.fetch_sub(pPacket->GetLength());
  m_nCount.fetch_sub(1, std::memory_order_release);
  return pPacket;
}

int32_t CPacketList::Read(void* pBuffer, int32_t n) {
  if (n <= 0 || pBuffer == nullptr || IsEmpty()) return 0;
  uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
  int32_t nCopied = 0;
  // Held over the whole read so that no other reader gets in between a Pop and the PushFront of
  // its remainder. Both lock again, so the lock has to be re-entrant.
  CPelkAutoLock guard(*this);
  while (nCopied < n) {
    CPelkPacket* pPacket = Pop();
    if (pPacket == nullptr) break;
    const int32_t nLen = pPacket->GetLength();
    // Reading 150 bytes from packets of 100 and 80 takes 100, then 50, and the last 30 return to
    // the head in a new packet.
    const int32_t nTake = nLen < n - nCopied ? nLen : n - nCopied;
    if (nTake > 0) std::memcpy(pOut + nCopied, pPacket->GetData(), static_cast<size_t>(nTake));
    nCopied += nTake;
    if (nTake < nLen) {
      CPelkPacket* pRest = AllocPacket();
      if (pRest != nullptr) {
        uint8_t* p = pRest->Resize(nLen - nTake);
        if (p != nullptr) {
          std::memcpy(p, pPacket->GetData() + nTake, static_cast<size_t>(nLen - nTake));
          PushFront(pRest);
        }
        // PushFront took its own reference, so the one from AllocPacket is dropped.
        pRest->Release();
      }
    }
    pPacket->Release();
  }
  return nCopied;
}

// The pointer is good only while nobody else removes and releases the head.
CPelkPacket* CPacketList::Peek() {
  CPelkAutoLock guard(*this);
  return m_list.empty() ? nullptr : m_list.front();
}

void CPacketList::Clear() {
  while (CPelkPacket* pPacket = Pop()) pPacket->Release();
}

CPelkPacket* CPacketList::MoveToBack(int32_t nSeq) {
  CPelkAutoLock guard(*this);
  for (auto it = m_list.begin(); it != m_list.end(); ++it) {
    if ((*it)->GetSeq() == nSeq) {
      CPelkPacket* pPacket = *it;
      m_list.erase(it);
      // The list's reference moves along with the packet, so neither the reference count nor the
      // totals change.
      m_list.push_back(pPacket);
      return pPacket;
    }
  }
  return nullptr;
}

CPacketRefQueue::~CPacketRefQueue() { Clear(); }

void CPacketRefQueue::Grow() {
  const size_t nOld = m_ring.size();
  std::vector<CPelkPacket*> ring(nOld == 0 ? 256 : nOld * 2, nullptr);
  // Unwraps the ring to start at 0: with 256 entries and head 200, slots 200 to 255 come first,
  // then 0 to 199. An empty ring has no entries, so its mask is not used.
  for (size_t i = 0; i < m_nSize; ++i) ring[i] = m_ring[(m_nHead + i) & (nOld - 1)];
  m_ring.swap(ring);
  m_nHead = 0;
}

void CPacketRefQueue::PushLocked(CPelkPacket* pPacket) {
  if (m_nSize == m_ring.size()) Grow();
  // The mask wraps the index because the size is a power of two: head 250 plus 10 entries in a
  // ring of 256 gives slot 4.
  m_ring[(m_nHead + m_nSize) & (m_ring.size() - 1)] = pPacket;
  ++m_nSize;
}

int32_t CPacketRefQueue::TakeLocked(CPelkPacket** ppOut, int32_t nMax) {
  int32_t n = 0;
  while (n < nMax && m_nSize > 0) {
    ppOut[n++] = m_ring[m_nHead];
    m_nHead = (m_nHead + 1) & (m_ring.size() - 1);
    --m_nSize;
  }
  return n;
}

bool CPacketRefQueue::Push(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return false;
  pPacket->AddRef();
  return PushAdopt(&pPacket, 1);
}

bool CPacketRefQueue::PushAdopt(CPelkPacket* const* ppPackets, int32_t n) {
  // Nothing is adopted on this path; the references stay with the caller.
  if (ppPackets == nullptr || n <= 0) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  const bool bWasEmpty = m_nSize == 0;
  for (int32_t i = 0; i < n; ++i) PushLocked(ppPackets[i]);
  m_nCount.store(static_cast<int32_t>(m_nSize), std::memory_order_release);
  return bWasEmpty;
}

int32_t CPacketRefQueue::Take(CPelkPacket** ppOut, int32_t nMax) {
  if (ppOut == nullptr || nMax <= 0 || IsEmpty()) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  const int32_t n = TakeLocked(ppOut, nMax);
  m_nCount.store(static_cast<int32_t>(m_nSize), std::memory_order_release);
  return n;
}

void CPacketRefQueue::Clear() {
  CPelkPacket* batch[64];
  int32_t n;
  // Taking batches first means the packets are released outside m_lock.
  while ((n = Take(batch, 64)) > 0) {
    for (int32_t i = 0; i < n; ++i) batch[i]->Release();
  }
}
