/*
 * Tests events, timed waits under a fake clock, the clock itself and PumpableThread. Blocking
 * calls run on helper threads, and the tests mostly watch the waiter counts until those threads
 * are blocked before they signal or advance time. Fake time moves only when a test advances it, so
 * hour-long waits finish at once and at an exact millisecond.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/HostWindow.h"
#include "platform/Sync.h"

using namespace platform;

namespace {

constexpr uint32_t kHour = 3600000;

void WaitForWaiters(const Event& ev, int n) {
  while (ev.GetWaiterCount() < n) std::this_thread::yield();
}

// The count covers the whole process and takes in event waits, sleeps, pumping waits and message
// waits, so earlier timed waits must have ended first.
void WaitForTimedWaiters(size_t n) {
  while (TimedWaiterCount() < n) std::this_thread::yield();
}

// Threads blocked in Wait(kInfinite) on one event; counts those that came back.
class Waiters {
 public:
  // Returns only once the event counts n waiters, so a Pulse right afterwards finds them all. The
  // event must have no other waiters, or the count is reached too early.
  Waiters(Event& ev, int n) : m_event(ev) {
    for (int i = 0; i < n; ++i) {
      m_threads.emplace_back([this] {
        if (m_event.Wait() == WaitResult::Signalled) ++m_released;
      });
    }
    WaitForWaiters(ev, n);
  }
  // Joins without a limit, so a test has to release every waiter before this object goes.
  ~Waiters() { Join(); }
  void Join() {
    for (auto& t : m_threads) {
      if (t.joinable()) t.join();
    }
  }
  int Released() const { return m_released.load(); }
  void WaitReleased(int n) const {
    while (m_released.load() < n) std::this_thread::yield();
  }

 private:
  // Declare the event before the Waiters object, so that it is destroyed after the threads using
  // it have been joined.
  Event& m_event;
  std::atomic<int> m_released{0};
  std::vector<std::thread> m_threads;
};

}  // namespace

TEST(Event, SetResetAndTryWaitFollowTheResetMode) {
  Event autoEv(false, false);
  EXPECT_FALSE(autoEv.IsManualReset());
  EXPECT_EQ(autoEv.Wait(0), WaitResult::Timeout);
  autoEv.Set();
  autoEv.Set();  // not counted
  EXPECT_EQ(autoEv.Wait(0), WaitResult::Signalled);
  EXPECT_EQ(autoEv.Wait(0), WaitResult::Timeout);

  Event manual(true, true);
  EXPECT_TRUE(manual.IsManualReset());
  EXPECT_EQ(manual.Wait(0), WaitResult::Signalled);
  // A manual event stays signalled after a successful wait, so even this unlimited wait returns at
  // once.
  EXPECT_EQ(manual.Wait(), WaitResult::Signalled);
  manual.Reset();
  EXPECT_EQ(manual.Wait(0), WaitResult::Timeout);

  Event autoInitial(false, true);
  EXPECT_EQ(autoInitial.Wait(), WaitResult::Signalled);
  EXPECT_EQ(autoInitial.Wait(0), WaitResult::Timeout);
}

TEST(Event, PulseOnManualReleasesEveryCurrentWaiterAndLeavesItReset) {
  Event ev(true, false);
  Waiters waiters(ev, 3);
  ev.Pulse();
  waiters.Join();
  EXPECT_EQ(waiters.Released(), 3);
  EXPECT_EQ(ev.Wait(0), WaitResult::Timeout);
}

TEST(Event, PulseWithoutWaitersLeavesTheEventReset) {
  for (bool manual : {false, true}) {
    // Starts signalled, so the timeout below shows that Pulse clears a signal even when nobody is
    // there to take it.
    Event ev(manual, true);
    ev.Pulse();
    EXPECT_EQ(ev.Wait(0), WaitResult::Timeout) << "manual=" << manual;
  }
}

TEST(Event, SetOnAutoReleasesExactlyOneWaiter) {
  Event ev(false, false);
  Waiters waiters(ev, 3);
  ev.Set();
  waiters.WaitReleased(1);
  // Of three waiters one has gone; the Pulse and the last Set below then bring the count from 2 to
  // 1 to 0.
  EXPECT_EQ(ev.GetWaiterCount(), 2);
  EXPECT_EQ(waiters.Released(), 1);
  EXPECT_EQ(ev.Wait(0), WaitResult::Timeout) << "the signal went to the waiter, not to the event";
  ev.Pulse();  // one more, and no more
  waiters.WaitReleased(2);
  EXPECT_EQ(ev.GetWaiterCount(), 1);
  ev.Set();
  waiters.Join();
  EXPECT_EQ(waiters.Released(), 3);
  EXPECT_EQ(ev.Wait(0), WaitResult::Timeout);
}

TEST(Event, SetBeforeWaitIsNotLostAcrossThreads) {
  // The rounds leave open whether Set or Wait comes first; in either order the signal must stay
  // until it is taken.
  for (int round = 0; round < 200; ++round) {
    Event ev(false, false);
    std::thread setter([&] { ev.Set(); });
    EXPECT_EQ(ev.Wait(), WaitResult::Signalled);
    setter.join();
  }
}

// Real time never ends these waits: a wait that counted on it would hold the test for an hour.
class FakeTimeWait : public ::testing::Test {
 protected:
  // Starts 1001 ms short of 2^32, so an hour's deadline wraps round to 3598999, which is smaller
  // than the start. Comparing plain values would end the wait at once.
  ScopedFakeClock m_clock{0xFFFFFFFFu - 1000};  // the deadline lies past the wrap
};

TEST_F(FakeTimeWait, EventWaitTimesOutWhenFakeTimePassesTheDeadline) {
  Event ev(false, false);
  WaitResult result = WaitResult::Failed;
  uint32_t endedAt = 0;
  const uint32_t start = m_clock->NowMs();
  std::thread waiter([&] {
    result = ev.Wait(kHour);
    endedAt = NowMs();
  });
  // Advancing earlier would let the waiter start from a later time, and the two steps below would
  // not reach its deadline.
  WaitForTimedWaiters(1);
  m_clock->Advance(kHour - 1);
  m_clock->Advance(1);
  waiter.join();
  EXPECT_EQ(result, WaitResult::Timeout);
  // Unsigned subtraction gives the true span across the wrap: 3598999 - 4294966295 is 3600000
  // modulo 2^32.
  EXPECT_EQ(static_cast<uint32_t>(endedAt - start), kHour);
  EXPECT_EQ(TimedWaiterCount(), 0u);
}

TEST_F(FakeTimeWait, EventWaitShortOfTheDeadlineStillTakesTheSignal) {
  Event ev(false, false);
  WaitResult result = WaitResult::Failed;
  std::thread waiter([&] { result = ev.Wait(kHour); });
  WaitForWaiters(ev, 1);
  m_clock->Advance(kHour - 1);
  ev.Set();
  waiter.join();
  EXPECT_EQ(result, WaitResult::Signalled);
}

TEST_F(FakeTimeWait, SleepEndsOnlyOnceFakeTimeReachesItsEnd) {
  std::atomic<bool> woke{false};
  uint32_t endedAt = 0;
  const uint32_t start = m_clock->NowMs();
  std::thread sleeper([&] {
    SleepMs(kHour);
    endedAt = NowMs();
    woke = true;
  });
  WaitForTimedWaiters(1);
  // 59 steps of 60000 ms make 3540000, one minute short of the hour; the step after the check
  // completes it.
  for (int i = 0; i < 59; ++i) m_clock->Advance(60000);
  EXPECT_FALSE(woke.load());
  m_clock->Advance(60000);
  sleeper.join();
  EXPECT_EQ(static_cast<uint32_t>(endedAt - start), kHour);
}

TEST_F(FakeTimeWait, PumpingWaitsAndMessageWaitTimeOutOnFakeTime) {
  Event never(true, false);
  WaitResult pumped = WaitResult::Failed;
  std::thread pumper([&] { pumped = WaitPumping(&never, kHour); });
  WaitForTimedWaiters(1);
  m_clock->Advance(kHour);
  pumper.join();
  EXPECT_EQ(pumped, WaitResult::Timeout);

  bool held = true;
  std::thread poller([&] { held = PumpUntil([] { return false; }, kHour); });
  // The pumper has been joined, so the count was back at zero and one waiter now means the poller.
  WaitForTimedWaiters(1);
  m_clock->Advance(kHour);
  poller.join();
  EXPECT_FALSE(held);

  bool gotMessage = true;
  std::thread listener([&] { gotMessage = WaitForMessage(kHour); });
  WaitForTimedWaiters(1);
  m_clock->Advance(kHour);
  listener.join();
  EXPECT_FALSE(gotMessage);
}

TEST(FakeClock, WrapsAt32BitsAndMovesWallTimeAlong) {
  FakeClock clock(0xFFFFFFF0u, 1000);
  // 0xFFFFFFF0 + 0x20 passes 2^32 and leaves 0x10. Wall time does not wrap: 32 ms and 2000 ms
  // together move it two whole seconds, from 1000 to 1002.
  clock.Advance(0x20);
  EXPECT_EQ(clock.NowMs(), 0x10u);
  clock.Advance(2000);
  EXPECT_EQ(clock.UnixSeconds(), 1002);
  clock.Set(5);
  EXPECT_EQ(clock.NowMs(), 5u);
  EXPECT_TRUE(clock.IsManual());
}

TEST(FakeClock, InstalledClockIsTheProcessClockUntilRemoved) {
  {
    ScopedFakeClock fake(1234);
    EXPECT_EQ(NowMs(), 1234u);
    EXPECT_TRUE(GetClock().IsManual());
  }
  EXPECT_FALSE(GetClock().IsManual());
}

TEST(PumpableThread, ReportsItsRunAndRefusesToJoinItself) {
  Event go(true, false);
  PumpableThread t;
  bool selfJoin = true;
  ASSERT_TRUE(t.Start([&] {
    // Holds the body open, so that the second Start and IsRunning are tested while a thread is
    // surely active.
    go.Wait();
    // Called on the thread's own body, where waiting would never end; it must return false
    // instead.
    selfJoin = t.JoinPumping();
  }));
  EXPECT_FALSE(t.Start([] {})) << "one body at a time";
  EXPECT_TRUE(t.IsRunning());
  go.Set();
  t.Join();
  EXPECT_FALSE(selfJoin);
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(t.JoinPumping()) << "nothing left to wait for";
}
