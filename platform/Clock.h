// The process clock: milliseconds, 32 bits, wrapping (timeGetTime semantics). Tests install a fake
// clock and jump time; every timed wait in the platform layer counts on this clock.
//
// How fake time ends waits: a thread in a finite timed wait (Event::Wait, WaitPumping, WaitForMessage,
// SleepMs, on both targets) registers its thread waker with the clock for the length of the wait.
// Under a manual clock it then blocks without a real time limit; FakeClock::Advance/Set (and SetClock)
// call NotifyClockChanged, which signals every registered waiter, and each re-reads the clock and ends
// once it reaches the deadline. No test needs to sleep in real time.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t NowMs() = 0;
  // Wall-clock seconds since 1970 for log lines.
  virtual int64_t UnixSeconds() = 0;
  // Wall-clock milliseconds since 1970 (the date-time values read the current time here).
  virtual int64_t UnixMs() { return UnixSeconds() * 1000; }
  // The high-resolution counter in counts of CounterFrequency() (QueryPerformanceCounter's role).
  virtual int64_t CounterNow();
  // True for a clock that only moves when told to.
  virtual bool IsManual() const { return false; }
};

Clock& GetClock();
inline uint32_t NowMs() { return GetClock().NowMs(); }
// Installs a clock for the whole process (nullptr restores the real one). Not thread-safe against
// concurrent installs; tests install before they start threads. The clock must outlive its use.
void SetClock(Clock* clock);

// Sleeps on the process clock: with a fake clock, until fake time reaches the deadline.
void SleepMs(uint32_t ms);

// Counts per second of Clock::CounterNow: 1e9 on Linux (CLOCK_MONOTONIC in nanoseconds), the
// performance-counter frequency on Windows. Fixed for the life of the process.
int64_t CounterFrequency();
inline int64_t CounterNow() { return GetClock().CounterNow(); }

// A manual clock for tests. Advance and Set wake every timed wait and sleep of the platform layer.
class FakeClock : public Clock {
 public:
  explicit FakeClock(uint32_t startMs = 0, int64_t unixSeconds = 1700000000);
  uint32_t NowMs() override;
  int64_t UnixSeconds() override;
  int64_t UnixMs() override;
  // Starts at one second's worth of counts and moves only with Advance.
  int64_t CounterNow() override;
  bool IsManual() const override { return true; }
  // Moves time forward (wrapping at 2^32); wall-clock seconds follow the same amount.
  void Advance(uint32_t ms);
  // Jumps to a millisecond value; wall-clock seconds stay.
  void Set(uint32_t ms);
  // Sets the wall clock alone (milliseconds since 1970).
  void SetUnixMs(int64_t unixMs);

 private:
  std::atomic<uint32_t> m_nowMs;
  std::atomic<int64_t> m_unixMs;
  std::atomic<int64_t> m_advancedMs{0};
};

// Installs a FakeClock for the lifetime of the guard.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(uint32_t startMs = 0) : m_clock(startMs) { SetClock(&m_clock); }
  ~ScopedFakeClock() { SetClock(nullptr); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  FakeClock& operator*() { return m_clock; }
  FakeClock* operator->() { return &m_clock; }

 private:
  FakeClock m_clock;
};

// Wakes every timed wait so it re-reads the clock (FakeClock calls this on Advance).
void NotifyClockChanged();

// Threads now in a finite timed wait on the process clock. Tests advance fake time once the thread
// under test is known to wait.
size_t TimedWaiterCount();

// Threads now blocked in a wait of the platform layer, timed or not, that nothing has woken yet: an
// event set, a message posted or a clock change takes a thread out of the count at once. Tests wait
// for their threads to settle with it.
size_t BlockedThreadCount();

// True while a datagram waits in an open datagram socket of the process (not yet read by its
// receiver). Tests wait with it for datagrams in flight to land.
bool AnyDatagramWaiting();

}  // namespace platform
