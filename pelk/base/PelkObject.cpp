#include "pelk/base/PelkObject.h"

#include <new>

int32_t CPelkObject::AddRef() { return m_nRef.fetch_add(1, std::memory_order_relaxed); }

int32_t CPelkObject::Release() {
  const int32_t nNow = m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (nNow != 0) return nNow;
  if (m_pOwner != nullptr) {
    OnReuse();
    m_pOwner->Put(this);
  } else {
    Destroy();
  }
  return 0;
}

CObjectPool::CObjectPool(CPelkObjectFactory* pFactory) : CPelkLock(true), m_pFactory(pFactory) {}

CObjectPool::~CObjectPool() { Clear(); }

CPelkObject* CObjectPool::Get() {
  CPelkObject* pObject = nullptr;
  {
    CPelkAutoLock guard(*this);
    if (m_pHead != nullptr) {
      pObject = m_pHead;
      m_pHead = pObject->m_pPoolNext;
      if (m_pHead == nullptr) m_pTail = nullptr;
      pObject->m_pPoolNext = nullptr;
      --m_nCount;
    } else {
      pObject = m_pFactory != nullptr ? m_pFactory->Create() : new (std::nothrow) CPelkObject();
      if (pObject == nullptr) return nullptr;
      pObject->m_pOwner = this;
    }
  }
  pObject->OnReuse();
  pObject->AddRef();
  return pObject;
}

void CObjectPool::Put(CPelkObject* pObject) {
  if (pObject == nullptr) return;
  {
    CPelkAutoLock guard(*this);
    if (m_nCount <= kKeepLimit) {
      pObject->m_pPoolNext = nullptr;
      if (m_pTail != nullptr) {
        m_pTail->m_pPoolNext = pObject;
      } else {
        m_pHead = pObject;
      }
      m_pTail = pObject;
      ++m_nCount;
      return;
    }
  }
  pObject->Destroy();
}

void CObjectPool::SetFactory(CPelkObjectFactory* pFactory) {
  CPelkAutoLock guard(*this);
  m_pFactory = pFactory;
}

void CObjectPool::Clear() {
  CPelkObject* pList = nullptr;
  {
    CPelkAutoLock guard(*this);
    pList = m_pHead;
    m_pHead = m_pTail = nullptr;
    m_nCount = 0;
  }
  while (pList != nullptr) {
    CPelkObject* pNext = pList->m_pPoolNext;
    pList->m_pOwner = nullptr;
    pList->Destroy();
    pList = pNext;
  }
}

int32_t CObjectPool::GetFreeCount() {
  CPelkAutoLock guard(*this);
  return m_nCount;
}
