/*
 * Runs periodic ticks on a thread owned by the timer object, in two independent forms. In the
 * first, Run waits on a stop event until the next deadline and passes each tick through TimerProc
 * to the callback or OnTimer. In the second, Start, CancelTimer and Stop change atomic flags and a
 * deadline, then signal a wake event; Run reads them again on each pass and calls OnTimer when the
 * deadline is reached. That form needs CreateTimer first, because its loop leaves when no timer is
 * recorded.
 */
#include "BaseCls/TimerThread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/Clock.h"

namespace {

constexpr int64_t kUnixToFileTimeSeconds = 11644473600LL;
constexpr uint32_t kWaitSliceMs = 10000;
constexpr uint32_t kArmPollMs = 100;

// Split of a file time for the tick's two 32-bit halves.
int64_t NowAsFileTime() {
  return (platform::GetClock().UnixSeconds() + kUnixToFileTimeSeconds) * 10000000LL;
}

bool IsCurrentThread(const platform::PumpableThread* pThread) {
  return pThread != nullptr && pThread->GetId() == std::this_thread::get_id();
}

}  // namespace

bool TimerThreadAlwaysTrue() { return true; }

// ---- CTimerThread ---------------------------------------------------------------------------------

CTimerThread::CTimerThread() = default;

CTimerThread::~CTimerThread() { Stop(false); }

int64_t CTimerThread::LocalTimeToFileTime(time_t tTime) {
  // A local calendar time names one instant; its UTC file time follows from the instant.
  return (static_cast<int64_t>(tTime) + kUnixToFileTimeSeconds) * 10000000LL;
}

void CTimerThread::SetCallback(Callback callback) {
  std::lock_guard<std::mutex> guard(m_CallbackLock);
  m_Callback = std::move(callback);
}

void CTimerThread::Start() {
  // A fresh object records no thread (0), yet takes this path like the original: harmless.
  if (m_nHandleState.load() != -1) Stop(true);
  // Must come before the new thread exists: a signal left by the last Stop would end its loop at
  // the first wait.
  m_StopEvent.Reset();
  // Set here rather than in Run, so a Stop that follows at once waits for the thread to arm.
  m_bRunning = 1;
  auto pThread = std::make_unique<platform::PumpableThread>();
  if (!pThread->Start([this] { Run(); })) {
    std::printf("CreateThread failed (%d)\n", errno);
    std::fflush(stdout);
    m_bRunning = 0;
    return;
  }
  std::lock_guard<std::mutex> guard(m_ThreadLock);
  m_pThread = std::move(pThread);
  m_nHandleState = 1;
}

void CTimerThread::StartWithPeriod(int nPeriodMs) {
  SetPeriod(nPeriodMs);
  Start();
}

void CTimerThread::StartFrom(int64_t nDueTime, int nPeriodMs) {
  m_nDueTime = nDueTime;
  m_nPeriod = nPeriodMs;
  Start();
}

void CTimerThread::StartAt(time_t tTime, int nPeriodMs) {
  m_nDueTime = LocalTimeToFileTime(tTime);
  m_nPeriod = nPeriodMs;
  Start();
}

int CTimerThread::Run() {
  // Read once: SetPeriod during a run takes effect at the next Start. The minimum of 1 keeps the
  // catch-up loop below moving forward.
  const uint32_t nPeriod = static_cast<uint32_t>(std::max(1, m_nPeriod.load()));
  // The recorded due time is replaced: the first tick is one period from now.
  m_nDueTime = -static_cast<int64_t>(nPeriod) * 10000;
  uint32_t nNext = platform::NowMs() + nPeriod;
  m_bArmed = 1;
  for (;;) {
    // The signed difference survives the wrap of the 32-bit clock: next 5 minus now 0xFFFFFFFB is
    // 10 ms left.
    const int32_t nLeft = static_cast<int32_t>(nNext - platform::NowMs());
    if (nLeft > 0) {
      if (m_StopEvent.Wait(static_cast<uint32_t>(nLeft)) == platform::WaitResult::Signalled) break;
      continue;
    }
    if (m_StopEvent.Wait(0) == platform::WaitResult::Signalled) break;
    const int64_t nFire = NowAsFileTime();
    TimerProc(0, static_cast<uint32_t>(nFire), static_cast<uint32_t>(static_cast<uint64_t>(nFire) >> 32));
    // A late tick does not queue the ones it missed.
    const uint32_t nNow = platform::NowMs();
    // With a period of 100, a deadline of 1000 and a tick that ends at 1250, the next deadline
    // becomes 1300.
    do {
      nNext += nPeriod;
    } while (static_cast<int32_t>(nNext - nNow) <= 0);
  }
  m_bArmed = 0;
  m_bRunning = 0;
  return 0;
}

void CTimerThread::TimerProc(int nArgument, uint32_t, uint32_t) {
  Callback callback;
  {
    // Copied under the lock and called outside it, so a callback may call SetCallback without a
    // deadlock.
    std::lock_guard<std::mutex> guard(m_CallbackLock);
    callback = m_Callback;
  }
  if (callback) {
    callback();
  } else {
    OnTimer(nArgument);
  }
}

void CTimerThread::Stop(bool bPump) {
  while (m_bRunning.load()) {
    if (m_bArmed.load()) {
      m_StopEvent.Set();
      break;
    }
    platform::SleepMs(kArmPollMs);  // the thread has not armed its ticks yet
  }
  std::unique_ptr<platform::PumpableThread> pThread;
  {
    std::lock_guard<std::mutex> guard(m_ThreadLock);
    if (IsCurrentThread(m_pThread.get())) {
      // Stopped from its own tick: the loop ends when the tick returns; the next Stop or Start joins.
      m_StopEvent.Set();
      return;
    }
    // Taken out under the lock and joined outside it, so a second Stop finds nothing left to join.
    pThread = std::move(m_pThread);
  }
  if (pThread != nullptr) {
    // Always joined, pumping or not: a thread left running could tick into a dead object.
    m_StopEvent.Set();
    if (bPump) {
      pThread->JoinPumping();
    } else {
      pThread->Join();
    }
    // Lets the next Start skip its Stop. A stop from the tick itself returns earlier, so the Start
    // after it still joins the old thread.
    m_nHandleState = -1;
  }
  m_bRunning = 0;
  m_bArmed = 0;
}

// ---- CWaitableTimerThread -------------------------------------------------------------------------

CWaitableTimerThread::CWaitableTimerThread() = default;

CWaitableTimerThread::~CWaitableTimerThread() {
  CWaitableTimerThread::Stop();
  m_bQuit = true;
  m_Wake.Set();
  std::unique_ptr<platform::PumpableThread> pThread;
  {
    std::lock_guard<std::recursive_mutex> guard(m_ThreadLock);
    pThread = std::move(m_pThread);
  }
  if (pThread != nullptr && !IsCurrentThread(pThread.get())) pThread->Join();
}

bool CWaitableTimerThread::CreateTimer() {
  m_bTimer = true;
  return true;
}

bool CWaitableTimerThread::CancelTimer() {
  if (!m_bTimer.load()) return true;
  m_bTimer = false;
  Disarm();
  return true;
}

bool CWaitableTimerThread::OnTimerThread() const { return IsCurrentThread(m_pThread.get()); }

// Turns the due time into a deadline: -50000000 gives 5000 ms, and an absolute time already past
// gives 0, a tick at once. The cap of 0x7FFFFFFF keeps Run's signed difference positive.
void CWaitableTimerThread::Arm() {
  const int64_t nDue = m_nDueTime.load();
  uint32_t nDelay;
  if (nDue < 0) {
    nDelay = static_cast<uint32_t>(std::min<int64_t>(-nDue / 10000, 0x7FFFFFFF));
  } else {
    const int64_t nDeltaMs = (nDue - NowAsFileTime()) / 10000;
    nDelay = static_cast<uint32_t>(std::clamp<int64_t>(nDeltaMs, 0, 0x7FFFFFFF));
  }
  m_nDeadlineMs = platform::NowMs() + nDelay;
  m_bArmed = true;
  m_Wake.Set();
}

void CWaitableTimerThread::Disarm() {
  m_bArmed = false;
  m_Wake.Set();
}

void CWaitableTimerThread::StartThread() {
  std::lock_guard<std::recursive_mutex> guard(m_ThreadLock);
  if (m_pThread != nullptr) throw -1;
  m_bQuit = false;
  auto pThread = std::make_unique<platform::PumpableThread>();
  // Set before the thread starts, since a body that ends quickly could otherwise clear it first
  // and leave it true.
  m_bRunning = true;
  if (!pThread->Start([this] {
        try {
          Run();
        } catch (...) {
          // An exception inside the body ends the thread with result 0.
        }
        m_bRunning = false;
      })) {
    m_bRunning = false;
    throw static_cast<int>(errno);
  }
  m_pThread = std::move(pThread);
}

void CWaitableTimerThread::Start(int64_t nDueTime, int nPeriodMs) {
  if (!m_bTimer.load()) return;
  m_nDueTime = nDueTime;
  m_nPeriod = nPeriodMs;
  // A new Run returns at once without this flag. When Run takes it, it arms again, so a relative
  // due time counts from then.
  m_bRearm = true;
  Arm();
  std::lock_guard<std::recursive_mutex> guard(m_ThreadLock);
  // A finished thread is joined before it is replaced. On the tick's own thread the running loop
  // just picks up the re-arm.
  if (m_pThread != nullptr && !m_bRunning.load() && !OnTimerThread()) {
    m_pThread->Join();  // ended by itself: its handle is closed here
    m_pThread.reset();
  }
  if (m_pThread == nullptr) StartThread();
}

void CWaitableTimerThread::StartAfter(int nMs, int nPeriodMs) { Start(static_cast<int64_t>(nMs) * -10000, nPeriodMs); }

int CWaitableTimerThread::Join(bool bPump) {
  platform::PumpableThread* pThread;
  {
    std::lock_guard<std::recursive_mutex> guard(m_ThreadLock);
    pThread = m_pThread.get();
  }
  if (pThread == nullptr) return -1;
  if (IsCurrentThread(pThread)) return -1;
  if (bPump) {
    pThread->JoinPumping();
  } else {
    pThread->Join();
  }
  return 0;
}

int CWaitableTimerThread::Run() {
  if (!m_bTimer.load() || !m_bRearm.load()) return 0;
  for (;;) {
    if (m_bRearm.exchange(false)) Arm();
    // Wait in slices until the deadline, a re-arm, the timer's end or the object's end.
    for (;;) {
      if (m_bQuit.load()) return 0;
      if (!m_bTimer.load()) {
        // The outer loop consumes the re-arm; if the timer is still gone, the next pass returns.
        if (m_bRearm.load()) break;
        return 0;
      }
      if (m_bRearm.load()) break;
      uint32_t nWait = kWaitSliceMs;
      if (m_bArmed.load()) {
        const int32_t nLeft = static_cast<int32_t>(m_nDeadlineMs.load() - platform::NowMs());
        if (nLeft <= 0) {
          // The next deadline is set before the tick, so a Start made inside OnTimer is not
          // overwritten. With a period of 0 or less there is one tick and the thread keeps
          // waiting.
          const int nPeriod = m_nPeriod.load();
          if (nPeriod > 0) {
            m_nDeadlineMs = platform::NowMs() + static_cast<uint32_t>(nPeriod);
          } else {
            m_bArmed = false;
          }
          // The tick.
          if (m_bStopRequested.load()) {
            Stop();
          } else if (!m_bInTick.exchange(true)) {
            OnTimer(NowAsFileTime());
            m_bInTick = false;
          }
          continue;
        }
        nWait = std::min<uint32_t>(nWait, static_cast<uint32_t>(nLeft));
      }
      m_Wake.Wait(nWait);
    }
  }
}

// Cancelling the timer makes Run leave, and the wake ends its current wait. The thread record is
// dropped only after a successful join, so the next Start makes a new thread.
void CWaitableTimerThread::Stop() {
  if (m_bTimer.load()) CancelTimer();
  m_Wake.Set();
  if (OnTimerThread()) return;
  if (Join(true) == 0) {
    std::lock_guard<std::recursive_mutex> guard(m_ThreadLock);
    m_pThread.reset();
  }
}

// ---- CWaitableTimerWorker -------------------------------------------------------------------------

CWaitableTimerWorker::~CWaitableTimerWorker() { CWaitableTimerWorker::Stop(); }

// Unlike the base form this does not test for a timer: without one, a new thread finds none in Run
// and ends.
void CWaitableTimerWorker::Start(int64_t nDueTime, int nPeriodMs) {
  m_nDueTime = nDueTime;
  m_nPeriod = nPeriodMs;
  m_bRearm = true;  // the thread body arms
  m_Wake.Set();
  std::lock_guard<std::recursive_mutex> guard(m_ThreadLock);
  if (m_pThread != nullptr && !m_bRunning.load() && !OnTimerThread()) {
    m_pThread->Join();
    m_pThread.reset();
  }
  if (m_pThread == nullptr) StartThread();
}

void CWaitableTimerWorker::Stop() {
  if (m_bTimer.load()) CancelTimer();
  m_Wake.Set();
  if (OnTimerThread()) return;
  if (Join(false) == 0) {
    std::lock_guard<std::recursive_mutex> guard(m_ThreadLock);
    m_pThread.reset();
  }
}
