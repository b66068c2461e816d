/*
 * Wraps a manual-reset event and a joinable thread for the transport's active objects. A runner
 * picks one of its owner's bodies by index, and a thread counts as started until it is joined,
 * even after its body has returned.
 */
#include "pelk/base/PelkThread.h"

CPelkEvent::CPelkEvent() : m_event(true, false) {}
CPelkEvent::~CPelkEvent() = default;
void CPelkEvent::Set() { m_event.Set(); }
void CPelkEvent::Reset() { m_event.Reset(); }
int32_t CPelkEvent::Wait(uint32_t dwMs) {
  return m_event.Wait(dwMs) == platform::WaitResult::Signalled ? 1 : 0;
}

CPelkThread::~CPelkThread() { Join(); }

void CPelkThread::Entry(CPelkThread* pThread) {
  try {
    pThread->Run();
  } catch (...) {
    // A failing body ends its thread and nothing else.
  }
}

int32_t CPelkThread::Start() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_thread.joinable()) return 0;
  try {
    m_thread = std::thread(&CPelkThread::Entry, this);
  } catch (...) {
    return 0;
  }
  return 1;
}

// Takes the thread out under the mutex and waits outside it, so a body calling IsStarted or
// WaitEvent does not deadlock. From then on WaitEvent no longer waits, even if the body is still
// running.
void CPelkThread::Join() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    thread.swap(m_thread);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // A body that ends its own runner cannot wait for itself.
    thread.detach();
    return;
  }
  thread.join();
}

bool CPelkThread::IsStarted() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_thread.joinable();
}

int32_t CPelkThread::WaitEvent(CPelkEvent& event, uint32_t dwMs) {
  if (IsStarted()) event.Wait(dwMs);
  return 1;
}

CPelkRunner::~CPelkRunner() { Join(); }

int32_t CPelkRunner::Run() {
  CPelkRunnable* pOwner = m_pOwner;
  if (pOwner == nullptr) return 0;
  switch (m_nIndex) {
    case 0: pOwner->ThreadBody0(); break;
    case 1: pOwner->ThreadBody1(); break;
    case 2: pOwner->ThreadBody2(); break;
    default: break;
  }
  return 0;
}

int32_t CPelkRunner::Start(CPelkRunnable* pOwner, int32_t nIndex) {
  if (pOwner != nullptr) {
    // The old body must be over before the fields it reads change.
    Join();
    m_pOwner = pOwner;
    m_nIndex = nIndex;
  }
  return CPelkThread::Start();
}
