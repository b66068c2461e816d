// Critical section with its scoped lock, events, and the event token guard.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "platform/Sync.h"

// A critical section as the owner embeds it: re-entrant for the thread that holds it. Init and Delete
// mark the owner's constructor and destructor; the lock itself is always usable.
class CMyCriticalSection {
 public:
  CMyCriticalSection* Init() { return this; }
  void Delete() {}
  void Enter() { m_section.lock(); }
  void Leave() { m_section.unlock(); }
  bool TryEnter() { return m_section.try_lock(); }

 private:
  std::recursive_mutex m_section;
};

// Enters the section for the life of one block.
class CScopedLock {
 public:
  explicit CScopedLock(CMyCriticalSection& section) : m_pSection(&section) { m_pSection->Enter(); }
  explicit CScopedLock(CMyCriticalSection* pSection) : m_pSection(pSection) {
    if (m_pSection) m_pSection->Enter();
  }
  ~CScopedLock() {
    if (m_pSection) m_pSection->Leave();
  }
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;

 private:
  CMyCriticalSection* m_pSection;
};

using HANDLE_EVENT = platform::Event*;

// An event object. Events made with the same name share one event in this process, as named Win32
// events do (the first creator's flags hold). A failed creation leaves a null handle; every wait on
// it then reports false and Set/Reset/Pulse report failure.
class CMyEvent {
 public:
  // Each flag counts by its low byte only.
  CMyEvent(void* pSecurityAttributes, int bManualReset, int bInitialState);
  CMyEvent(void* pSecurityAttributes, int bManualReset, int bInitialState, const std::string& strName);
  virtual ~CMyEvent();
  CMyEvent(const CMyEvent&) = delete;
  CMyEvent& operator=(const CMyEvent&) = delete;

  HANDLE_EVENT GetHandle() const { return m_hEvent.get(); }
  bool Wait();
  bool TryWait();
  bool WaitFor(uint32_t nMilliseconds);
  // Waits while dispatching the calling thread's window messages. Ends when the event is signalled or
  // at once when the handle is invalid; a quit request met meanwhile is posted again for the caller's
  // own loop. True when the event was signalled.
  bool WaitPumping();
  bool Set();
  bool Reset();
  bool Pulse();

 private:
  void Create(int bManualReset, int bInitialState, const std::string* pName);
  std::shared_ptr<platform::Event> m_hEvent;
};

// Always manual-reset, no security attributes.
class CMyManualEvent : public CMyEvent {
 public:
  explicit CMyManualEvent(int bInitialState);
  CMyManualEvent(const std::string& strName, int bInitialState);
  ~CMyManualEvent() override = default;
};

// Takes an event as a token for one block: the constructor waits for it (pumping when asked) and takes
// it; the destructor gives it back when armed. Two guards never take the same token at once, also on a
// manual-reset event.
class CEventLock {
 public:
  CEventLock(CMyEvent* pEvent, bool bPump, bool bArmed);
  ~CEventLock();
  CEventLock(const CEventLock&) = delete;
  CEventLock& operator=(const CEventLock&) = delete;
  bool HasToken() const { return m_bTaken; }

 private:
  bool m_bArmed;
  bool m_bPump;
  CMyEvent* m_pEvent;
  bool m_bTaken = false;
};
