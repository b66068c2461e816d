#include "platform/Sync.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/internal/WaitCore.h"

namespace platform {

// A set or pulse hands the signal straight to waiting threads (marking their node granted), so an
// auto event releases exactly one of them and a pulse reaches exactly those that wait right now.
struct Event::Impl {
  std::mutex lock;
  bool manual = false;
  bool signalled = false;
  std::vector<internal::EventWaiter::Node*> waiters;  // in arrival order

  // Under the lock.
  void Grant(internal::EventWaiter::Node* node) {
    node->granted = true;
    node->listed = false;
    node->waker->Signal();
  }
  void ReleaseWaiters(bool all) {
    if (waiters.empty()) return;
    if (all) {
      for (auto* node : waiters) Grant(node);
      waiters.clear();
    } else {
      Grant(waiters.front());
      waiters.erase(waiters.begin());
    }
  }
  bool TakeSignal() {
    if (!signalled) return false;
    if (!manual) signalled = false;
    return true;
  }
};

Event::Event(bool manualReset, bool initialState) : m_pImpl(std::make_unique<Impl>()) {
  m_pImpl->manual = manualReset;
  m_pImpl->signalled = initialState;
}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  if (m_pImpl->manual) {
    m_pImpl->signalled = true;
    m_pImpl->ReleaseWaiters(true);
  } else if (!m_pImpl->waiters.empty()) {
    m_pImpl->ReleaseWaiters(false);
  } else {
    m_pImpl->signalled = true;
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->signalled = false;
}

void Event::Pulse() {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->ReleaseWaiters(m_pImpl->manual);
  m_pImpl->signalled = false;
}

bool Event::IsManualReset() const { return m_pImpl->manual; }

int Event::GetWaiterCount() const {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  return static_cast<int>(m_pImpl->waiters.size());
}

WaitResult Event::Wait(uint32_t timeoutMs) {
  {
    std::lock_guard<std::mutex> guard(m_pImpl->lock);
    if (m_pImpl->TakeSignal()) return WaitResult::Signalled;
  }
  if (timeoutMs == 0) return WaitResult::Timeout;
  internal::TimedBlock block(timeoutMs);
  internal::EventWaiter waiter(*this);
  for (;;) {
    if (waiter.Poll()) return WaitResult::Signalled;
    if (block.Expired()) return WaitResult::Timeout;
    block.Block();
  }
}

int WaitForEvents(int count, Event* const* events, bool bAll, uint32_t timeoutMs) {
  if (count <= 0 || events == nullptr) return -1;
  for (int i = 0; i < count; ++i) {
    if (events[i] == nullptr) return -1;
  }
  internal::TimedBlock block(timeoutMs);
  // Registered with every event: any set wakes this thread. A waiter granted an auto event's signal
  // that is not reported hands it back when it goes.
  std::vector<std::unique_ptr<internal::EventWaiter>> waiters;
  std::vector<bool> taken(static_cast<size_t>(count), false);
  waiters.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    waiters.push_back(std::make_unique<internal::EventWaiter>(*events[i]));
    if (!bAll && waiters.back()->Poll()) return i;
  }
  for (;;) {
    int nTaken = 0;
    for (int i = 0; i < count; ++i) {
      if (!taken[static_cast<size_t>(i)] && waiters[static_cast<size_t>(i)]->Poll()) {
        if (!bAll) return i;
        taken[static_cast<size_t>(i)] = true;
      }
      if (taken[static_cast<size_t>(i)]) ++nTaken;
    }
    if (bAll && nTaken == count) return 0;
    if (timeoutMs == 0 || block.Expired()) return -1;
    block.Block();
  }
}

namespace internal {

EventWaiter::EventWaiter(Event& event) : m_pImpl(event.GetImpl()) {
  m_node.waker = CurrentWaker().get();
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  if (m_pImpl->TakeSignal()) {
    m_taken = true;
    return;
  }
  m_node.listed = true;
  m_pImpl->waiters.push_back(&m_node);
}

EventWaiter::~EventWaiter() {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  if (m_node.listed) {
    auto& w = m_pImpl->waiters;
    w.erase(std::remove(w.begin(), w.end(), &m_node), w.end());
  } else if (m_node.granted && !m_taken && !m_pImpl->manual) {
    // Granted after the caller stopped looking: give the auto event's signal back, never lose it.
    if (!m_pImpl->waiters.empty()) {
      m_pImpl->ReleaseWaiters(false);
    } else {
      m_pImpl->signalled = true;
    }
  }
}

bool EventWaiter::Poll() {
  if (m_taken) return true;
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  if (m_node.granted) {
    m_taken = true;
    return true;
  }
  if (m_pImpl->TakeSignal()) {
    // Signalled while listed can only be a manual event set before we were granted; leave the list.
    auto& w = m_pImpl->waiters;
    w.erase(std::remove(w.begin(), w.end(), &m_node), w.end());
    m_node.listed = false;
    m_taken = true;
    return true;
  }
  return false;
}

}  // namespace internal

PumpableThread::PumpableThread() : m_done(std::make_shared<Event>(true, false)) {}

PumpableThread::~PumpableThread() {
  // A body that destroys its own thread object cannot join itself; let it finish on its own.
  if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
  Join();
}

bool PumpableThread::Start(std::function<void()> body) {
  if (m_thread.joinable() || !body) return false;
  m_done->Reset();
  std::shared_ptr<Event> done = m_done;
  try {
    m_thread = std::thread([body = std::move(body), done]() {
      body();
      done->Set();
    });
  } catch (...) {
    return false;
  }
  return true;
}

bool PumpableThread::Joinable() const { return m_thread.joinable(); }

bool PumpableThread::IsRunning() const {
  return m_thread.joinable() && m_done->Wait(0) != WaitResult::Signalled;
}

std::thread::id PumpableThread::GetId() const { return m_thread.get_id(); }

void PumpableThread::Join() {
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

bool PumpableThread::JoinPumping() {
  if (!m_thread.joinable()) return true;
  if (m_thread.get_id() == std::this_thread::get_id()) return false;
  if (WaitPumping(m_done.get()) != WaitResult::Signalled) return false;
  m_thread.join();
  return true;
}

}  // namespace platform
