// Tick threads on the fake clock: first tick one period after the start, none after Stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "BaseCls/TimerThread.h"
#include "platform/Clock.h"

namespace {

// Measures its limit on the real clock even while a fake one drives the timers, so a missing tick
// fails the assertion after 30 seconds instead of hanging.
bool WaitUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // hang guard only
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Records the time of each tick. Ticks arrive on the timer's thread while the test reads them, so
// the list is touched only under m_lock.
class CountingTimer : public CTimerThread {
 public:
  ~CountingTimer() { Stop(false); }  // OnTimer reads this object's members
  void OnTimer(int) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_ticks.push_back(platform::NowMs());
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_ticks.size();
  }
  std::vector<uint32_t> Ticks() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_ticks;
  }

 private:
  std::mutex m_lock;
  std::vector<uint32_t> m_ticks;
};

TEST(TimerThread, FreshTimerIsIdleAndStopsAtOnce) {
  CountingTimer t;
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.GetPeriod(), 1000);
  t.Stop(true);
  t.Stop(false);
  EXPECT_FALSE(t.IsRunning());
}

TEST(TimerThread, FirstTickOnePeriodAfterStartWhateverDueTimeAndNoneAfterStop) {
  platform::ScopedFakeClock clock(5000);
  CountingTimer t;
  t.StartFrom(0x7000000000000000LL, 250);  // far in the future: ignored
  // The clock may move only after the thread has entered its timed wait, since the period is
  // counted from there.
  ASSERT_TRUE(WaitUntil([&] { return t.IsRunning() && platform::TimedWaiterCount() >= 1; }));
  // One millisecond short of the period; the next step reaches 5250 and causes the first tick.
  clock->Advance(249);
  clock->Advance(1);
  ASSERT_TRUE(WaitUntil([&] { return t.Count() == 1; }));
  for (size_t n = 2; n <= 4; ++n) {
    // The thread must be back in its wait before the next step, or the later ticks would not fall
    // exactly 250 ms apart.
    ASSERT_TRUE(WaitUntil([&] { return platform::TimedWaiterCount() >= 1; }));
    clock->Advance(250);
    ASSERT_TRUE(WaitUntil([&] { return t.Count() == n; }));
  }
  EXPECT_EQ(t.Ticks(), (std::vector<uint32_t>{5250, 5500, 5750, 6000}));
  t.Stop(false);
  EXPECT_FALSE(t.IsRunning());
  // The two steps cover 1200 ms, more than four periods, so a timer still alive would have had
  // time to tick.
  clock->Advance(600);
  clock->Advance(600);
  EXPECT_EQ(t.Count(), 4u);  // Stop joined: nothing can tick later
}

TEST(TimerThread, CallbackReplacesOnTimer) {
  platform::ScopedFakeClock clock(1);
  CountingTimer t;
  std::atomic<int> calls{0};
  t.SetCallback([&] { ++calls; });
  t.StartWithPeriod(100);
  ASSERT_TRUE(WaitUntil([&] { return t.IsRunning() && platform::TimedWaiterCount() >= 1; }));
  clock->Advance(100);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  t.Stop(true);
  // With a callback set, OnTimer is not called, so nothing was recorded.
  EXPECT_EQ(t.Count(), 0u);
}

TEST(TimerThread, RestartAfterStopAndDestroyWhileTicking) {
  // Real clock, 1 ms period: the destructor stops a busy timer (TSan/ASan see the join).
  for (int round = 0; round < 3; ++round) {
    auto t = std::make_unique<CountingTimer>();
    t->StartWithPeriod(1);
    ASSERT_TRUE(WaitUntil([&] { return t->Count() >= 2; }));
    t->Stop(false);
    // No tick can follow the stop, so this count is a firm base: two more ticks prove that the
    // restart works.
    const size_t n = t->Count();
    t->StartWithPeriod(1);
    ASSERT_TRUE(WaitUntil([&] { return t->Count() >= n + 2; }));
    // Destroys the timer while it is still running, without a Stop call before.
    t.reset();
  }
}

class CountingWaitable : public CWaitableTimerWorker {
 public:
  // Stops the thread while m_ticks and this class's OnTimer still exist; once this destructor has
  // finished, a late tick would find neither.
  ~CountingWaitable() override { CWaitableTimerWorker::Stop(); }
  void OnTimer(int64_t) override { ++m_ticks; }
  std::atomic<int> m_ticks{0};
};

class CountingWaitableBase : public CWaitableTimerThread {
 public:
  ~CountingWaitableBase() override { CWaitableTimerThread::Stop(); }
  void OnTimer(int64_t) override { ++m_ticks; }
  std::atomic<int> m_ticks{0};
};

TEST(WaitableTimerThread, StartBeforeCreateTimerDoesNothing) {
  CountingWaitableBase t;
  // StartAfter needs the timer that CreateTimer makes; without it no thread is started either.
  t.StartAfter(10, 10);
  EXPECT_FALSE(t.IsActive());
  EXPECT_EQ(t.Join(false), -1);  // no thread
}

TEST(WaitableTimerThread, TicksOnItsThreadUntilStop) {
  platform::ScopedFakeClock clock(100);
  CountingWaitableBase base;
  CountingWaitable worker;
  ASSERT_TRUE(base.CreateTimer());
  ASSERT_TRUE(worker.CreateTimer());
  base.StartAfter(50, 50);
  worker.StartAfter(50, 0);  // one shot
  ASSERT_TRUE(base.IsActive());
  // Two timed waits mean that both threads have taken up their 50 ms delay before the clock moves.
  ASSERT_TRUE(WaitUntil([&] { return platform::TimedWaiterCount() >= 2; }));
  clock->Advance(50);
  // The repeating timer may tick again, hence "at least"; the one-shot timer must stay at exactly
  // one.
  ASSERT_TRUE(WaitUntil([&] { return base.m_ticks.load() >= 1 && worker.m_ticks.load() == 1; }));
  base.Stop();
  worker.Stop();
  const int n = base.m_ticks.load();
  // 500 ms would be ten periods of the repeating timer.
  clock->Advance(500);
  EXPECT_EQ(base.m_ticks.load(), n);
  EXPECT_EQ(worker.m_ticks.load(), 1);
  EXPECT_FALSE(base.IsActive());
}

TEST(WaitableTimerThread, SecondStartThreadThrowsMinusOne) {
  CountingWaitableBase t;
  ASSERT_TRUE(t.CreateTimer());
  // This already starts the thread, and the long delay keeps the timer from firing during the
  // test.
  t.StartAfter(100000, 0);
  // EXPECT_THROW checks only the type, so the inner handler checks the value and throws it on.
  EXPECT_THROW(
      {
        try {
          t.StartThread();
        } catch (int n) {
          EXPECT_EQ(n, -1);
          throw;
        }
      },
      int);
  t.Stop();
}

}  // namespace
