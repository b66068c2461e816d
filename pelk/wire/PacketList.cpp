#include "pelk/wire/PacketList.h"
#include "pelk/wire/PacketPool.h"

#include <cstring>

#include "pelk/base/PelkSettings.h"
#include "pelk/wire/SmartBuff.h"

CPacketList::~CPacketList() { Clear(); }

void CPacketList::PushBack(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return;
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
  if (m_list.empty()) return nullptr;
  CPelkPacket* pPacket = m_list.front();
  m_list.pop_front();
  m_nBytes.fetch_sub(pPacket->GetLength(), std::memory_order_relaxed);
  m_nCount.fetch_sub(1, std::memory_order_release);
  return pPacket;
}

int32_t CPacketList::Read(void* pBuffer, int32_t n) {
  if (n <= 0 || pBuffer == nullptr || IsEmpty()) return 0;
  uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
  int32_t nCopied = 0;
  CPelkAutoLock guard(*this);
  while (nCopied < n) {
    CPelkPacket* pPacket = Pop();
    if (pPacket == nullptr) break;
    const int32_t nLen = pPacket->GetLength();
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
        pRest->Release();
      }
    }
    pPacket->Release();
  }
  return nCopied;
}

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
      m_list.push_back(pPacket);
      return pPacket;
    }
  }
  return nullptr;
}
