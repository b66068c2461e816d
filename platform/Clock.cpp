/*
 * Supplies the process time from either the real clock or an installed one, and ends timed waits
 * when that time is changed by hand. A finite wait enters its thread's waker in a shared registry,
 * then alternates between testing its deadline and blocking. A clock change stores the new time
 * first and signals the registered wakers afterwards, so each woken thread tests its deadline
 * against the new value.
 */
#include "platform/Clock.h"
#include "platform/internal/CallCount.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/internal/WaitCore.h"
#include "platform/internal/WallTimeCore.h"

namespace platform {
namespace {

class RealClock : public Clock {
 public:
  uint32_t NowMs() override { return internal::RealNowMs(); }
  int64_t UnixSeconds() override { return internal::RealUnixSeconds(); }
  int64_t UnixMs() override { return internal::RealUnixMs(); }
};

RealClock& TheRealClock() {
  static RealClock* clock = new RealClock;  // never destroyed: threads may read it during exit
  return *clock;
}

std::atomic<Clock*> g_clock{nullptr};

// Holds borrowed pointers, one entry per finite TimedBlock. Signals are sent with the lock held,
// so a block cannot deregister halfway through a notification.
struct WaiterRegistry {
  std::mutex lock;
  std::vector<internal::ThreadWaker*> waiters;
};

WaiterRegistry& Registry() {
  static WaiterRegistry* registry = new WaiterRegistry;
  return *registry;
}

}  // namespace

int64_t Clock::CounterNow() { return internal::RealCounterNow(); }

int64_t CounterFrequency() {
  static const int64_t frequency = internal::RealCounterFrequency();
  return frequency;
}

Clock& GetClock() {
  Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock ? *clock : TheRealClock();
}

void SetClock(Clock* clock) {
  g_clock.store(clock, std::memory_order_release);
  NotifyClockChanged();
}

void NotifyClockChanged() {
  WaiterRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (internal::ThreadWaker* w : r.waiters) w->Signal();
}

size_t BlockedThreadCount() {
  const int64_t n = internal::g_blockedThreads.load();
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t TimedWaiterCount() {
  WaiterRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.waiters.size();
}

void SleepMs(uint32_t ms) {
  if (ms == 0) return;
  internal::TimedBlock block(ms);
  while (!block.Expired()) block.Block();
}

FakeClock::FakeClock(uint32_t startMs, int64_t unixSeconds)
    : m_nowMs(startMs), m_unixMs(unixSeconds * 1000) {}

uint32_t FakeClock::NowMs() { return m_nowMs.load(); }

int64_t FakeClock::UnixSeconds() { return m_unixMs.load() / 1000; }

int64_t FakeClock::UnixMs() { return m_unixMs.load(); }

void FakeClock::SetUnixMs(int64_t unixMs) { m_unixMs.store(unixMs); }

int64_t FakeClock::CounterNow() {
  // Whole milliseconds of counts, exact for the frequencies the systems report (1e9, 1e7).
  const int64_t f = CounterFrequency();
  const int64_t ms = 1000 + m_advancedMs.load();
  // Splitting off whole seconds keeps the product small: 1500 ms advanced at 1e7 counts per second
  // gives 2 * 1e7 + 500 * 1e7 / 1000 = 25,000,000.
  return ms / 1000 * f + ms % 1000 * f / 1000;
}

void FakeClock::Advance(uint32_t ms) {
  m_nowMs.fetch_add(ms);
  m_unixMs.fetch_add(ms);
  m_advancedMs.fetch_add(ms);
  NotifyClockChanged();
}

// A jump back also ends waits: a start of 1000 and a new time of 500 make the unsigned elapsed
// time almost 2^32.
void FakeClock::Set(uint32_t ms) {
  m_nowMs.store(ms);
  NotifyClockChanged();
}

namespace internal {

TimedBlock::TimedBlock(uint32_t timeoutMs)
    : m_start(NowMs()), m_timeout(timeoutMs), m_pWaker(CurrentWaker().get()) {
  if (m_timeout != kInfinite) {
    WaiterRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.waiters.push_back(m_pWaker);
    m_registered = true;
  }
}

TimedBlock::~TimedBlock() {
  if (m_registered) {
    WaiterRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = std::find(r.waiters.begin(), r.waiters.end(), m_pWaker);
    // Erases a single entry, because the same thread's waker may be listed again for another
    // block.
    if (it != r.waiters.end()) r.waiters.erase(it);
  }
}

bool TimedBlock::Expired() const {
  if (m_timeout == kInfinite) return false;
  // Unsigned subtraction survives the wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
  return static_cast<uint32_t>(NowMs() - m_start) >= m_timeout;
}

uint32_t TimedBlock::RealWaitMs() const {
  // Under a manual clock real time says nothing about the deadline, so only a signal ends the
  // wait.
  if (m_timeout == kInfinite || GetClock().IsManual()) return kInfinite;
  const uint32_t elapsed = NowMs() - m_start;
  // The deadline may pass after the caller's Expired test; without this the subtraction would wrap
  // to a huge wait.
  if (elapsed >= m_timeout) return 0;
  return m_timeout - elapsed;
}

void TimedBlock::Block() const { m_pWaker->WaitReal(RealWaitMs()); }

}  // namespace internal
}  // namespace platform
