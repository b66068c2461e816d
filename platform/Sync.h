// Events, pumping waits and threads whose end a pumping wait can see.
#pragma once
#include <functional>
#include <memory>
#include <thread>

#include "platform/Types.h"

namespace platform {

enum class WaitResult { Signalled, Timeout, Failed };

// A Win32-style event. Timed waits count on the process clock (see Clock.h), so a fake clock in tests
// ends them by advancing time. A Set before a Wait is never lost.
class Event {
 public:
  Event(bool manualReset, bool initialState);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Releases every current waiter of a manual event, or one waiter of an auto event; leaves it reset.
  void Pulse();
  // Signalled, or Timeout once timeoutMs passed on the process clock (0: just a test).
  WaitResult Wait(uint32_t timeoutMs = kInfinite);
  bool IsManualReset() const;
  // Threads now blocked in a wait for this event (tests use it to pulse only once all wait).
  int GetWaiterCount() const;

  struct Impl;
  Impl* GetImpl() const { return m_pImpl.get(); }

 private:
  std::unique_ptr<Impl> m_pImpl;
};

// Waits for the event while dispatching the calling thread's messages, so a library thread blocked in
// SendHostMessage to one of this thread's windows can never deadlock the waiter. Never spins.
// A null event returns Failed at once. When the wait takes the thread's quit, it keeps waiting (still
// serving sent items, leaving posted ones queued) until the event or the time-out, then posts the quit
// again so the caller's own loop sees it.
WaitResult WaitPumping(Event* event, uint32_t timeoutMs = kInfinite);

// Waits for any (bAll false) or every (bAll true) one of the events, blocking on them rather than
// polling; timed on the process clock, so a fake clock ends it. Returns the index of the signalled
// event (0 when all were asked for), or -1 on time-out or with no usable event. An auto event's signal
// is taken only by the wait that reports it; with bAll each is taken as it comes.
int WaitForEvents(int count, Event* const* events, bool bAll, uint32_t timeoutMs = kInfinite);

// A std::thread that signals an event when its body returns, so its end can be awaited pumping.
class PumpableThread {
 public:
  PumpableThread();
  ~PumpableThread();  // joins
  PumpableThread(const PumpableThread&) = delete;
  PumpableThread& operator=(const PumpableThread&) = delete;

  bool Start(std::function<void()> body);
  bool Joinable() const;
  bool IsRunning() const;
  std::thread::id GetId() const;
  void Join();
  // Waits for the body to end while pumping, then joins. Joining oneself is refused (returns false).
  bool JoinPumping();

 private:
  std::thread m_thread;
  std::shared_ptr<Event> m_done;  // shared with the body, which may outlive a self-destroyed object
};

}  // namespace platform
