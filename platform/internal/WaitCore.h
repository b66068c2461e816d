// The one blocking primitive of the platform layer. Every thread has a waker: an auto-reset signal
// that anything able to release the thread (an event, a queued message, a clock change) raises after
// changing its own state. A waiting thread registers its waker, checks its condition, and blocks on
// the waker; it re-checks after every wake, so a signal is never lost and spurious wakes are harmless.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/Sync.h"

namespace platform::internal {

class ThreadWaker {
 public:
  ThreadWaker();
  ~ThreadWaker();
  ThreadWaker(const ThreadWaker&) = delete;
  ThreadWaker& operator=(const ThreadWaker&) = delete;

  // Any thread. Remembered until the owner's next wait takes it.
  void Signal();
  // Owner thread only: returns once signalled (taking the signal) or after realMs of real time
  // (kInfinite: no limit).
  void WaitReal(uint32_t realMs);
  // The kernel event behind the waker (Windows, for MsgWaitForMultipleObjects); null elsewhere.
  void* NativeHandle() const;

  struct Native;

 private:
  Native* m_pNative;
};

// The calling thread's waker (made on first use, kept while anyone holds it).
const std::shared_ptr<ThreadWaker>& CurrentWaker();

// A time-out on the process clock for one wait. A finite one registers the thread's waker so that a
// fake clock's Advance wakes it; Block then waits without a real limit under a manual clock.
class TimedBlock {
 public:
  explicit TimedBlock(uint32_t timeoutMs);
  ~TimedBlock();
  TimedBlock(const TimedBlock&) = delete;
  TimedBlock& operator=(const TimedBlock&) = delete;

  bool Expired() const;
  // What is left in real milliseconds for a native wait: kInfinite for an endless wait or under a
  // manual clock, else the time left on the process clock (at least 1 while not expired).
  uint32_t RealWaitMs() const;
  void Block() const;

 private:
  uint32_t m_start;
  uint32_t m_timeout;
  ThreadWaker* m_pWaker;
  bool m_registered = false;
};

// A registration of the calling thread as a waiter of an event, for waits that also watch other
// things (the pumping wait). Poll takes the event's signal when it is there.
class EventWaiter {
 public:
  explicit EventWaiter(Event& event);
  ~EventWaiter();
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  bool Poll();

  struct Node {
    ThreadWaker* waker = nullptr;
    bool granted = false;
    bool listed = false;
  };

 private:
  Event::Impl* m_pImpl;
  Node m_node;
  bool m_taken = false;
};

// Real milliseconds of the host (timeGetTime / CLOCK_MONOTONIC), 32 bits, wrapping.
uint32_t RealNowMs();
int64_t RealUnixSeconds();

}  // namespace platform::internal
