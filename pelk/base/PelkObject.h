// The transport's own runtime: a switchable recursive lock, a pooled reference-counted object and
// the pool that recycles such objects.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

// A recursive lock that can be switched off for structures owned by one thread. A new lock is off.
class CPelkLock {
 public:
  CPelkLock() = default;
  explicit CPelkLock(bool bEnabled) { Init(bEnabled); }
  CPelkLock(const CPelkLock&) = delete;
  CPelkLock& operator=(const CPelkLock&) = delete;
  virtual ~CPelkLock() = default;

  // Call before the object is shared between threads.
  void Init(bool bEnabled) { m_bEnabled = bEnabled; }
  bool IsEnabled() const { return m_bEnabled; }
  void Lock() {
    if (!m_bEnabled) return;
    // The lists and pools hold their lock for a few instructions: a short spin takes it from a
    // holder on another core without putting this thread to sleep and waking it again.
    for (int i = 0; i < kSpins; ++i) {
      if (m_cs.try_lock()) return;
      Pause();
    }
    m_cs.lock();
  }
  void Unlock() {
    if (m_bEnabled) m_cs.unlock();
  }
  // True when the lock was taken (always for a disabled lock).
  bool TryLock() { return !m_bEnabled || m_cs.try_lock(); }

 private:
  static constexpr int kSpins = 64;
  static void Pause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }

  bool m_bEnabled = false;
  std::recursive_mutex m_cs;
};

// Scoped lock: held from construction until Unlock or destruction, so every way out releases it.
class CPelkAutoLock {
 public:
  explicit CPelkAutoLock(CPelkLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~CPelkAutoLock() { Unlock(); }
  CPelkAutoLock(const CPelkAutoLock&) = delete;
  CPelkAutoLock& operator=(const CPelkAutoLock&) = delete;
  void Unlock() {
    if (m_bHeld) {
      m_bHeld = false;
      m_lock.Unlock();
    }
  }

 private:
  CPelkLock& m_lock;
  bool m_bHeld = true;
};

class CObjectPool;

// Reference-counted object that may belong to a pool. Unlike CRefCounted, AddRef returns the count
// as it was before the add. At the last Release a pooled object is recycled (OnReuse, then back to
// its pool); an object without a pool is destroyed.
class CPelkObject {
 public:
  CPelkObject() = default;
  CPelkObject(const CPelkObject&) = delete;
  CPelkObject& operator=(const CPelkObject&) = delete;

  virtual int32_t AddRef();
  virtual int32_t Release();
  // Clears per-use state; runs when the object is taken from and when it returns to its pool.
  virtual void OnReuse() {}
  virtual void Destroy() { delete this; }
  virtual ~CPelkObject() = default;
  virtual int32_t GetRefCount() const { return m_nRef.load(std::memory_order_acquire); }

  CObjectPool* GetOwner() const { return m_pOwner; }

 private:
  friend class CObjectPool;
  friend struct CPoolThreadCache;
  CObjectPool* m_pOwner = nullptr;
  CPelkObject* m_pPoolNext = nullptr;  // free-list link while the object sits in its pool or a cache
  std::atomic<int32_t> m_nRef{0};
};

class CPelkObjectFactory {
 public:
  virtual ~CPelkObjectFactory() = default;
  // A new object, or null when it cannot be made.
  virtual CPelkObject* Create() = 0;
};

// Recycles objects of one kind. The free list is first in, first out and keeps at most 1025
// objects: Put appends while the list holds 1024 or fewer.
//
// A pool that lives for the whole process may also keep a small cache per thread (EnableThreadCache):
// Get and Put then use the calling thread's cache and move objects to and from the shared list in
// batches, one lock per batch, so threads that hand objects to each other at a high rate do not
// meet on the pool's lock for every object. Each cache holds at most kThreadCacheMax objects beside
// the shared list and gives them back when its thread ends, and the shared list keeps up to
// kCachedKeepLimit objects.
class CObjectPool : private CPelkLock {
 public:
  static constexpr int32_t kKeepLimit = 1024;
  // A pool with thread caches serves the transfer roads, which hold several thousand packets at
  // their peak (send queue, window, acknowledged packets waiting for delivery); it keeps what it
  // handed out up to this many, so a steady transfer allocates nothing.
  static constexpr int32_t kCachedKeepLimit = 16384;
  static constexpr int32_t kThreadCacheMax = 256;
  static constexpr int32_t kThreadCacheBatch = 64;

  explicit CObjectPool(CPelkObjectFactory* pFactory = nullptr);
  ~CObjectPool() override;

  // An object holding one reference for the caller, or null when none could be made.
  CPelkObject* Get();
  // Takes back an object whose last reference was released.
  void Put(CPelkObject* pObject);
  void SetFactory(CPelkObjectFactory* pFactory);
  // Destroys every object on the free list.
  void Clear();
  // Objects on the shared free list (the threads' caches are not counted).
  int32_t GetFreeCount();
  // Only for a pool that is never destroyed (a thread's cache outlives any use of it). Call before
  // the pool is shared. Without effect on Windows, whose thread-exit hooks are not relied on here.
  void EnableThreadCache();

  // The shared list's side of the caches: up to nMax objects chained through their pool links, and
  // a chain given back. For the caches only.
  CPelkObject* TakeChain(int32_t nMax, int32_t* pTaken);
  void PutChain(CPelkObject* pHead, int32_t n);

 private:
  int32_t KeepLimit() const { return m_bThreadCache ? kCachedKeepLimit : kKeepLimit; }
  CPelkObject* GetShared();
  void PutShared(CPelkObject* pObject);

  CPelkObjectFactory* m_pFactory = nullptr;
  CPelkObject* m_pHead = nullptr;
  CPelkObject* m_pTail = nullptr;
  int32_t m_nCount = 0;
  bool m_bThreadCache = false;
};
