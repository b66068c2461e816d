// Events and threads of the transport's active objects.
#pragma once
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/Sync.h"

// Manual-reset event, created not signalled. Timed waits count on the process clock.
class CPelkEvent {
 public:
  CPelkEvent();
  ~CPelkEvent();
  CPelkEvent(const CPelkEvent&) = delete;
  CPelkEvent& operator=(const CPelkEvent&) = delete;

  void Set();
  void Reset();
  // 1 when the event is or becomes signalled within the time, else 0.
  int32_t Wait(uint32_t dwMs);
  int32_t Wait() { return Wait(platform::kInfinite); }

 private:
  platform::Event m_event;
};

// A thread whose body is Run. Start does nothing while a thread is known (started and not yet
// joined); an exception leaving Run ends the thread quietly. Subclasses must Join before their own
// destruction: the base destructor joins only as a last resort.
class CPelkThread {
 public:
  CPelkThread() = default;
  CPelkThread(const CPelkThread&) = delete;
  CPelkThread& operator=(const CPelkThread&) = delete;
  virtual ~CPelkThread();
  virtual int32_t Run() = 0;

  // 1 when a new thread was started.
  int32_t Start();
  void Join();
  bool IsStarted();
  // Waits on the event while a thread is known; returns 1.
  int32_t WaitEvent(CPelkEvent& event, uint32_t dwMs);

 private:
  static void Entry(CPelkThread* pThread);

  std::mutex m_mutex;
  std::thread m_thread;
};

// The thread-body interface of the transport's active objects: an object overrides the body that
// one of its threads runs.
class CPelkRunnable {
 public:
  virtual ~CPelkRunnable() = default;
  virtual void ThreadBody0() {}
  virtual void ThreadBody1() {}
  virtual void ThreadBody2() {}
};

// Runs one thread body (index 0, 1 or 2) of an owner; joins in its destructor.
class CPelkRunner : public CPelkThread {
 public:
  ~CPelkRunner() override;
  int32_t Run() override;
  // With a non-null owner: joins a previous run, then starts the body. Returns CPelkThread::Start.
  int32_t Start(CPelkRunnable* pOwner, int32_t nIndex);

 private:
  CPelkRunnable* m_pOwner = nullptr;
  int32_t m_nIndex = 0;
};
