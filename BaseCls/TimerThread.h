// Periodic tick threads. Ticks run on the object's own thread: a loop that waits on the stop event
// until the next deadline of the process clock (a fake clock in tests ends those waits).
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Sync.h"

// A thread that ticks every period. The first tick always comes one period after the start, whatever
// due time StartFrom or StartAt recorded (the recorded time is kept, as the callers expect, but unused).
// Stop joins the thread whether or not it pumps, and the destructor stops first, so no tick runs after
// either returns. A subclass whose OnTimer reads its own members stops in its own destructor.
class CTimerThread {
 public:
  using Callback = std::function<void()>;

  CTimerThread();
  ~CTimerThread();  // not virtual: nothing deletes a timer through its base
  CTimerThread(const CTimerThread&) = delete;
  CTimerThread& operator=(const CTimerThread&) = delete;

  virtual void OnTimer(int /*nArgument*/) {}
  // The thread body; returns 0 after a stop, 1 when the ticks could not be armed.
  virtual int Run();
  virtual void TimerProc(int nArgument, uint32_t nTimeLow, uint32_t nTimeHigh);

  void Start();
  void StartWithPeriod(int nPeriodMs);
  // nDueTime in 100-ns units, as a file time or (negative) relative.
  void StartFrom(int64_t nDueTime, int nPeriodMs);
  // tTime is a local calendar time.
  void StartAt(time_t tTime, int nPeriodMs);
  // Ends the ticks and joins the thread; with bPump the wait dispatches the caller's messages.
  void Stop(bool bPump);
  bool IsRunning() const { return m_bRunning.load() && m_bArmed.load(); }
  void SetPeriod(int nPeriodMs) { m_nPeriod = nPeriodMs; }
  int GetPeriod() const { return m_nPeriod.load(); }
  void SetCallback(Callback callback);
  int64_t GetDueTime() const { return m_nDueTime.load(); }

  // The local time as a UTC file time (100-ns units since 1601).
  static int64_t LocalTimeToFileTime(time_t tTime);

 protected:
  std::atomic<int64_t> m_nDueTime{0};
  platform::Event m_StopEvent{true, false};
  std::atomic<int> m_nPeriod{1000};

 private:
  std::mutex m_CallbackLock;
  Callback m_Callback;
  std::atomic<int> m_bRunning{0};
  std::atomic<int> m_bArmed{0};
  std::atomic<int> m_nHandleState{0};  // 0 fresh, 1 thread recorded, -1 after Stop
  std::unique_ptr<platform::PumpableThread> m_pThread;
  std::mutex m_ThreadLock;  // guards m_pThread against a Stop racing a Start
};

// A free function beside the timer that nothing calls.
bool TimerThreadAlwaysTrue();

// A timer object with its own thread. The waitable timer is a deadline record that the thread waits
// for; a tick calls OnTimer with the fire time (a file time). No ticks before CreateTimer.
class CWaitableTimerThread {
 public:
  CWaitableTimerThread();
  virtual ~CWaitableTimerThread();
  CWaitableTimerThread(const CWaitableTimerThread&) = delete;
  CWaitableTimerThread& operator=(const CWaitableTimerThread&) = delete;

  virtual void Stop();
  // nDueTime: 100-ns units, negative relative, else an absolute UTC file time.
  virtual void Start(int64_t nDueTime, int nPeriodMs);
  virtual void StartAfter(int nMs, int nPeriodMs);
  // -1 without a thread, else 0 once it has ended.
  virtual int Join(bool bPump);
  virtual int Run();
  virtual void OnTimer(int64_t /*nFireTime*/) {}

  bool CreateTimer();
  bool CancelTimer();
  void RequestStop() { m_bStopRequested = true; }
  bool HasTimer() const { return m_bTimer.load(); }
  bool IsActive() const { return m_bTimer.load() || m_bRunning.load(); }
  // Starts the thread; throws int -1 when one is recorded (nothing calls it that way).
  void StartThread();

 protected:
  // Arms the next deadline and wakes the thread.
  void Arm();
  void Disarm();
  bool OnTimerThread() const;

  std::atomic<int64_t> m_nDueTime{-1};
  std::atomic<int> m_nPeriod{0};
  std::atomic<bool> m_bRearm{true};
  std::atomic<bool> m_bStopRequested{false};
  std::atomic<bool> m_bInTick{false};
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bTimer{false};
  std::atomic<bool> m_bArmed{false};
  std::atomic<uint32_t> m_nDeadlineMs{0};
  platform::Event m_Wake{false, false};
  std::unique_ptr<platform::PumpableThread> m_pThread;
  std::recursive_mutex m_ThreadLock;
  std::atomic<bool> m_bQuit{false};
};

// The worker form: Start only records and lets the thread body arm; Stop joins without pumping.
class CWaitableTimerWorker : public CWaitableTimerThread {
 public:
  CWaitableTimerWorker() = default;
  ~CWaitableTimerWorker() override;
  void Stop() override;
  void Start(int64_t nDueTime, int nPeriodMs) override;
};
