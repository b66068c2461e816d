// The process clock: milliseconds, 32 bits, wrapping (timeGetTime semantics). Tests install a fake
// clock and jump time; every timed wait in the platform layer counts on this clock.
#pragma once
#include <cstdint>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t NowMs() = 0;
  // Wall-clock seconds since 1970 for log lines.
  virtual int64_t UnixSeconds() = 0;
  // True for a clock that only moves when told to.
  virtual bool IsManual() const { return false; }
};

Clock& GetClock();
inline uint32_t NowMs() { return GetClock().NowMs(); }
// Installs a clock for the whole process (nullptr restores the real one). Not thread-safe against
// concurrent installs; tests install before they start threads.
void SetClock(Clock* clock);

// Sleeps on the process clock: with a fake clock, until fake time reaches the deadline.
void SleepMs(uint32_t ms);

// A manual clock for tests. Advance wakes every timed wait and sleep of the platform layer.
class FakeClock : public Clock {
 public:
  explicit FakeClock(uint32_t startMs = 0, int64_t unixSeconds = 1700000000);
  uint32_t NowMs() override;
  int64_t UnixSeconds() override;
  bool IsManual() const override { return true; }
  void Advance(uint32_t ms);
  void Set(uint32_t ms);

 private:
  struct State;
  State* m_pState;
 public:
  ~FakeClock() override;
};

// Installs a FakeClock for the lifetime of the guard.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(uint32_t startMs = 0) : m_clock(startMs) { SetClock(&m_clock); }
  ~ScopedFakeClock() { SetClock(nullptr); }
  FakeClock& operator*() { return m_clock; }
  FakeClock* operator->() { return &m_clock; }

 private:
  FakeClock m_clock;
};

// Wakes every timed wait so it re-reads the clock (FakeClock calls this on Advance).
void NotifyClockChanged();

}  // namespace platform
