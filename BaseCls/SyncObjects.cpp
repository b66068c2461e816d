#include "BaseCls/SyncObjects.h"

#include <map>
#include <new>

namespace {

// Named events of this process. Entries are weak so that the last owner's destructor closes the event.
struct NamedEvents {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<platform::Event>> events;
};

NamedEvents& GetNamedEvents() {
  static NamedEvents* p = new NamedEvents();  // never destroyed: events may close during unload
  return *p;
}

std::shared_ptr<platform::Event> MakeEvent(bool bManual, bool bInitial) {
  try {
    return std::make_shared<platform::Event>(bManual, bInitial);
  } catch (...) {
    return nullptr;
  }
}

// Serialises the take of CEventLock so that a manual-reset token goes to one guard only.
std::mutex& GetTokenLock() {
  static std::mutex* p = new std::mutex();
  return *p;
}

}  // namespace

CMyEvent::CMyEvent(void*, int bManualReset, int bInitialState) { Create(bManualReset, bInitialState, nullptr); }

CMyEvent::CMyEvent(void*, int bManualReset, int bInitialState, const std::string& strName) {
  Create(bManualReset, bInitialState, &strName);
}

CMyEvent::~CMyEvent() {
  if (!m_hEvent) return;
  NamedEvents& named = GetNamedEvents();
  std::lock_guard<std::mutex> guard(named.lock);
  m_hEvent.reset();
  for (auto it = named.events.begin(); it != named.events.end();) {
    if (it->second.expired())
      it = named.events.erase(it);
    else
      ++it;
  }
}

void CMyEvent::Create(int bManualReset, int bInitialState, const std::string* pName) {
  const bool bManual = (bManualReset & 0xFF) != 0;
  const bool bInitial = (bInitialState & 0xFF) != 0;
  if (!pName || pName->empty()) {
    m_hEvent = MakeEvent(bManual, bInitial);
    return;
  }
  NamedEvents& named = GetNamedEvents();
  std::lock_guard<std::mutex> guard(named.lock);
  try {
    std::weak_ptr<platform::Event>& slot = named.events[*pName];
    m_hEvent = slot.lock();
    if (!m_hEvent) {
      m_hEvent = MakeEvent(bManual, bInitial);
      slot = m_hEvent;
    }
  } catch (...) {
    m_hEvent.reset();
  }
}

bool CMyEvent::Wait() { return m_hEvent && m_hEvent->Wait(platform::kInfinite) == platform::WaitResult::Signalled; }

bool CMyEvent::TryWait() { return WaitFor(0); }

bool CMyEvent::WaitFor(uint32_t nMilliseconds) {
  return m_hEvent && m_hEvent->Wait(nMilliseconds) == platform::WaitResult::Signalled;
}

bool CMyEvent::WaitPumping() {
  return platform::WaitPumping(m_hEvent.get(), platform::kInfinite) == platform::WaitResult::Signalled;
}

bool CMyEvent::Set() {
  if (!m_hEvent) return false;
  m_hEvent->Set();
  return true;
}

bool CMyEvent::Reset() {
  if (!m_hEvent) return false;
  m_hEvent->Reset();
  return true;
}

bool CMyEvent::Pulse() {
  if (!m_hEvent) return false;
  m_hEvent->Pulse();
  return true;
}

CMyManualEvent::CMyManualEvent(int bInitialState) : CMyEvent(nullptr, 1, bInitialState) {}

CMyManualEvent::CMyManualEvent(const std::string& strName, int bInitialState)
    : CMyEvent(nullptr, 1, bInitialState, strName) {}

CEventLock::CEventLock(CMyEvent* pEvent, bool bPump, bool bArmed) : m_bArmed(bArmed), m_bPump(bPump), m_pEvent(pEvent) {
  if (!m_pEvent) return;
  for (;;) {
    const bool bSignalled = m_bPump ? m_pEvent->WaitPumping() : m_pEvent->Wait();
    if (!bSignalled) return;  // invalid handle: no token to take
    if (!m_pEvent->GetHandle()->IsManualReset()) {
      m_pEvent->Reset();  // the auto-reset wait has already taken the token
      m_bTaken = true;
      return;
    }
    // Wait-then-reset is two steps; only one guard may see the token still there and take it.
    std::lock_guard<std::mutex> guard(GetTokenLock());
    if (m_pEvent->TryWait()) {
      m_pEvent->Reset();
      m_bTaken = true;
      return;
    }
  }
}

CEventLock::~CEventLock() {
  if (m_pEvent && m_bArmed) m_pEvent->Set();
}
