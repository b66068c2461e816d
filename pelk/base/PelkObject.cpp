/*
 * Counts references and recycles objects. The last Release of a pooled object resets it and hands
 * it to its pool; Get resets it again and returns it with one reference. With thread caches on,
 * Get and Put first try the calling thread's own stack, and turn to the locked shared list to
 * refill an empty stack, drain a full one or serve a thread with no cache slot left. Objects that
 * find no room are destroyed after the pool's lock is released.
 */
#include "pelk/base/PelkObject.h"

#include <new>

int32_t CPelkObject::AddRef() { return m_nRef.fetch_add(1, std::memory_order_relaxed); }

// Returns the count after the drop. Acquire-release ordering lets the thread that reaches zero see
// the writes other threads made before their own Release.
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

// The calling thread's caches of the pools that keep them (a thread uses very few pools).
struct CPoolThreadCache {
  struct Entry {
    CObjectPool* pPool = nullptr;
    CPelkObject* pHead = nullptr;
    int32_t nCount = 0;
  };
  static constexpr int kPools = 4;
  Entry entries[kPools];
  bool bEnded = false;  // objects released while the thread ends go to the shared lists

  ~CPoolThreadCache() {
    // Set before the chains go back: destroying a surplus object in PutChain may release other
    // pooled objects on this thread, and they must not enter a cache that is being emptied.
    bEnded = true;
    for (Entry& e : entries) {
      if (e.pPool != nullptr && e.nCount > 0) e.pPool->PutChain(e.pHead, e.nCount);
      e = Entry();
    }
  }
  // Slots fill in order and are not freed until the thread ends, so an empty slot proves the pool
  // has none further on. A fifth pool on one thread gets null and works on the shared list.
  Entry* Find(CObjectPool* pPool) {
    if (bEnded) return nullptr;
    for (Entry& e : entries) {
      if (e.pPool == pPool) return &e;
      if (e.pPool == nullptr) {
        e.pPool = pPool;
        return &e;
      }
    }
    return nullptr;
  }
  static CPelkObject* Pop(Entry& e) {
    CPelkObject* p = e.pHead;
    e.pHead = p->m_pPoolNext;
    p->m_pPoolNext = nullptr;
    --e.nCount;
    return p;
  }
  static void Push(Entry& e, CPelkObject* p) {
    p->m_pPoolNext = e.pHead;
    e.pHead = p;
    ++e.nCount;
  }
};

namespace {
#ifndef _WIN32
thread_local CPoolThreadCache t_poolCache;
#endif
}  // namespace

CObjectPool::CObjectPool(CPelkObjectFactory* pFactory) : CPelkLock(true), m_pFactory(pFactory) {}

CObjectPool::~CObjectPool() { Clear(); }

void CObjectPool::EnableThreadCache() {
#ifndef _WIN32
  m_bThreadCache = true;
#endif
}

CPelkObject* CObjectPool::TakeChain(int32_t nMax, int32_t* pTaken) {
  CPelkAutoLock guard(*this);
  CPelkObject* pHead = nullptr;
  CPelkObject* pLast = nullptr;
  int32_t n = 0;
  while (n < nMax && m_pHead != nullptr) {
    CPelkObject* p = m_pHead;
    m_pHead = p->m_pPoolNext;
    p->m_pPoolNext = nullptr;
    if (pLast != nullptr) {
      pLast->m_pPoolNext = p;
    } else {
      pHead = p;
    }
    pLast = p;
    ++n;
  }
  // An emptied list must drop its tail, or the next Put would link behind an object that has left.
  if (m_pHead == nullptr) m_pTail = nullptr;
  m_nCount -= n;
  *pTaken = n;
  return pHead;
}

// Follows the links up to null and ignores the count, so the chain must be null-terminated.
void CObjectPool::PutChain(CPelkObject* pHead, int32_t /*n*/) {
  CPelkObject* pExtra = nullptr;
  {
    CPelkAutoLock guard(*this);
    while (pHead != nullptr) {
      CPelkObject* p = pHead;
      pHead = p->m_pPoolNext;
      p->m_pPoolNext = nullptr;
      if (m_nCount <= KeepLimit()) {
        if (m_pTail != nullptr) {
          m_pTail->m_pPoolNext = p;
        } else {
          m_pHead = p;
        }
        m_pTail = p;
        ++m_nCount;
      } else {
        p->m_pPoolNext = pExtra;
        pExtra = p;
      }
    }
  }
  while (pExtra != nullptr) {
    CPelkObject* p = pExtra;
    pExtra = p->m_pPoolNext;
    p->Destroy();
  }
}

CPelkObject* CObjectPool::Get() {
  CPelkObject* pObject = nullptr;
#ifndef _WIN32
  if (m_bThreadCache) {
    if (CPoolThreadCache::Entry* e = t_poolCache.Find(this)) {
      if (e->nCount == 0) {
        int32_t n = 0;
        e->pHead = TakeChain(kThreadCacheBatch, &n);
        e->nCount = n;
      }
      if (e->nCount > 0) pObject = CPoolThreadCache::Pop(*e);
    }
  }
#endif
  if (pObject == nullptr) pObject = GetShared();
  if (pObject == nullptr) return nullptr;
  pObject->OnReuse();
  pObject->AddRef();
  return pObject;
}

CPelkObject* CObjectPool::GetShared() {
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
      // Set at creation and kept through recycling; the last Release finds the pool by it.
      pObject->m_pOwner = this;
    }
  }
  return pObject;
}

void CObjectPool::Put(CPelkObject* pObject) {
  if (pObject == nullptr) return;
#ifndef _WIN32
  if (m_bThreadCache) {
    if (CPoolThreadCache::Entry* e = t_poolCache.Find(this)) {
      CPoolThreadCache::Push(*e, pObject);
      if (e->nCount > kThreadCacheMax) {
        // Give the oldest half back in one batch.
        CPelkObject* pKeep = e->pHead;
        // At 257 objects the 191 steps end on the 192nd, so the newest 192 stay and 65 go back.
        // The link is cut there because both chains must end in null.
        for (int32_t i = 1; i < kThreadCacheMax - kThreadCacheBatch; ++i) pKeep = pKeep->m_pPoolNext;
        CPelkObject* pGive = pKeep->m_pPoolNext;
        pKeep->m_pPoolNext = nullptr;
        const int32_t nGive = e->nCount - (kThreadCacheMax - kThreadCacheBatch);
        e->nCount -= nGive;
        PutChain(pGive, nGive);
      }
      return;
    }
  }
#endif
  PutShared(pObject);
}

void CObjectPool::PutShared(CPelkObject* pObject) {
  {
    CPelkAutoLock guard(*this);
    if (m_nCount <= KeepLimit()) {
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
    // Read first, because Destroy normally frees the object that holds the link.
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
