/*
 * Covers events, the critical section with its scoped lock, and a guard that uses an event as a
 * token. Threads are brought into a known state by polling waiter counts or pending sends before
 * the next step, so the outcome does not hang on scheduling. Timeouts run on the fake clock, and
 * the message tests use a host window to show what a pumping wait dispatches. Threads are joined
 * before the objects they use go out of scope.
 */
#include "BaseCls/SyncObjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/HostWindow.h"

namespace {

// Polls without a timeout, so a condition that never comes true hangs the test.
void WaitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

TEST(MyEvent, TryWaitTakesAnAutoSignalAndLeavesAManualOne) {
  // The second argument chooses manual reset and the third sets the initial state; this event is
  // auto-reset and starts unsignalled.
  CMyEvent autoEvent(nullptr, 0, 0);
  EXPECT_FALSE(autoEvent.TryWait());
  EXPECT_TRUE(autoEvent.Set());
  EXPECT_TRUE(autoEvent.TryWait());
  EXPECT_FALSE(autoEvent.TryWait());

  CMyManualEvent manual(1);
  EXPECT_TRUE(manual.TryWait());
  EXPECT_TRUE(manual.TryWait());
  EXPECT_TRUE(manual.Reset());
  EXPECT_FALSE(manual.TryWait());

  // Flags count by their low byte: 0x100 is "false".
  CMyEvent lowByte(nullptr, 0x100, 0x100);
  EXPECT_FALSE(lowByte.TryWait());
  EXPECT_FALSE(lowByte.GetHandle()->IsManualReset());
}

TEST(MyEvent, WaitForEndsAtTheTimeoutOnTheProcessClock) {
  platform::ScopedFakeClock clock(1000);
  CMyEvent event(nullptr, 0, 0);
  std::atomic<int> nResult{-1};
  std::thread waiter([&] { nResult = event.WaitFor(50) ? 1 : 0; });
  // The clock may move only once the waiter is registered; otherwise its 50 ms would be counted
  // from a later time and the wait would not end at 1050.
  WaitUntil([&] { return platform::TimedWaiterCount() >= 1; });
  clock->Advance(49);
  EXPECT_EQ(-1, nResult.load());
  clock->Advance(1);
  waiter.join();
  EXPECT_EQ(0, nResult.load());

  // A Set before the wait is not lost.
  event.Set();
  EXPECT_TRUE(event.WaitFor(50));
}

TEST(MyEvent, PulseReleasesEveryManualWaiterAndSetOneAutoWaiter) {
  for (bool bManual : {true, false}) {
    SCOPED_TRACE(bManual ? "manual" : "auto");
    CMyEvent event(nullptr, bManual, 0);
    std::atomic<int> nReleased{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
      if (event.Wait()) nReleased.fetch_add(1);
    });
    // A pulse reaches only threads that are already waiting, so the three must be counted in
    // first.
    WaitUntil([&] { return event.GetHandle()->GetWaiterCount() == 3; });
    if (bManual) {
      EXPECT_TRUE(event.Pulse());
      WaitUntil([&] { return nReleased.load() == 3; });
      EXPECT_FALSE(event.TryWait()) << "a pulse leaves the event reset";
    } else {
      EXPECT_TRUE(event.Set());
      WaitUntil([&] { return nReleased.load() >= 1; });
      // The released thread must also have left the waiter count before the exact values are
      // checked.
      WaitUntil([&] { return event.GetHandle()->GetWaiterCount() <= 2; });
      EXPECT_EQ(1, nReleased.load());
      EXPECT_EQ(2, event.GetHandle()->GetWaiterCount());
      EXPECT_FALSE(event.TryWait()) << "the one signal went to one waiter";
      // The two threads still blocked need a signal apiece, or the joins below would not return.
      event.Set();
      event.Set();
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(3, nReleased.load());
  }
}

TEST(MyEvent, EventsOfOneNameAreOneEvent) {
  CMyEvent first(nullptr, 1, 0, "kestro-test-named");
  CMyManualEvent second("kestro-test-named", 0);
  CMyEvent other(nullptr, 1, 0, "kestro-test-other");
  first.Set();
  EXPECT_TRUE(second.TryWait());
  EXPECT_FALSE(other.TryWait());
  // Both objects share one underlying event, not merely the same state.
  EXPECT_EQ(first.GetHandle(), second.GetHandle());
}

TEST(MyEvent, WaitPumpingDispatchesThisThreadsMessagesUntilTheEventIsSet) {
  CMyEvent event(nullptr, 0, 0);
  std::vector<platform::UINT> seen;
  std::thread setter;
  HWND hwnd = platform::CreateHostWindow([&](HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
    // Messages below kWmUser, such as those a window gets on its own, are kept out of the recorded
    // order.
    if (msg < platform::kWmUser) return 0;
    seen.push_back(msg);
    // The event is set only from this handler, so the wait can end only if it dispatches the
    // posted message itself.
    if (msg == platform::kWmUser + 1) setter = std::thread([&] { event.Set(); });
    return 0;
  });
  ASSERT_NE(nullptr, hwnd);
  // A library thread blocked in a send to this thread must be served while we wait.
  std::thread sender([&] { platform::SendHostMessage(hwnd, platform::kWmUser + 2, 0, 0); });
  // The send must be queued before the post below, or the order checked at the end would depend on
  // timing.
  WaitUntil([] { return platform::HasPendingSends(); });
  ASSERT_TRUE(platform::PostHostMessage(hwnd, platform::kWmUser + 1, 0, 0));
  EXPECT_TRUE(event.WaitPumping());
  sender.join();
  setter.join();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(platform::kWmUser + 2, seen[0]) << "sent items are served before posted ones";
  EXPECT_EQ(platform::kWmUser + 1, seen[1]);
  platform::DestroyHostWindow(hwnd);
}

TEST(MyEvent, WaitPumpingKeepsAQuitForTheCallersLoop) {
  CMyEvent event(nullptr, 1, 0);
  HWND hwnd = platform::CreateHostWindow([](HWND, platform::UINT, platform::WPARAM, platform::LPARAM) -> platform::LRESULT { return 0; });
  ASSERT_NE(nullptr, hwnd);
  platform::PostQuit(7);
  std::thread setter([&] {
    // Sets the event only after the main thread is really waiting, so the quit is already in the
    // queue during the wait.
    WaitUntil([&] { return event.GetHandle()->GetWaiterCount() >= 1; });
    event.Set();
  });
  EXPECT_TRUE(event.WaitPumping());
  setter.join();
  int nCode = 0;
  platform::PumpResult r;
  // Empties what is left in the queue until the quit appears; its code 7 must have survived the
  // wait.
  do {
    r = platform::PumpOne(&nCode);
  } while (r == platform::PumpResult::Dispatched);
  EXPECT_EQ(platform::PumpResult::Quit, r);
  EXPECT_EQ(7, nCode);
  platform::DestroyHostWindow(hwnd);
}

TEST(ScopedLock, ReentersOnOneThreadAndExcludesOthersUntilTheLastLeave) {
  CMyCriticalSection section;
  section.Init();
  // The probe needs a thread of its own, because TryEnter on the owning thread would succeed as a
  // re-entry. It leaves again on success, so the probe does not change the lock.
  auto otherThreadCanEnter = [&] {
    bool bGot = false;
    std::thread([&] {
      bGot = section.TryEnter();
      if (bGot) section.Leave();
    }).join();
    return bGot;
  };
  {
    CScopedLock outer(section);
    {
      CScopedLock inner(&section);  // re-entry on the owning thread must not deadlock
      EXPECT_FALSE(otherThreadCanEnter());
    }
    EXPECT_FALSE(otherThreadCanEnter()) << "the outer lock still holds after the inner one left";
  }
  EXPECT_TRUE(otherThreadCanEnter());
  section.Delete();
}

TEST(EventLock, TakesTheTokenAndGivesItBackOnlyWhenArmed) {
  CMyManualEvent token(1);
  {
    // A signalled event means the token is free. The guard takes it by resetting the event, and
    // the last argument decides whether the destructor sets it again.
    CEventLock lock(&token, false, false);
    EXPECT_TRUE(lock.HasToken());
    EXPECT_FALSE(token.TryWait());
  }
  EXPECT_FALSE(token.TryWait()) << "unarmed: the event stays reset";
  token.Set();
  {
    CEventLock lock(&token, true, true);
    EXPECT_FALSE(token.TryWait());
  }
  EXPECT_TRUE(token.TryWait()) << "armed: the token is back";

  // Without an event there is nothing to wait for, and the guard reports that it holds no token.
  CEventLock none(nullptr, false, true);
  EXPECT_FALSE(none.HasToken());
}

TEST(EventLock, OneManualResetTokenGoesToOneGuardAtATime) {
  CMyManualEvent token(1);
  std::atomic<int> nInside{0};
  std::atomic<int> nMax{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // A manual-reset event can wake several waiters at once, so the guard must make sure that
        // one of them wins the token. It has to be armed here, or the next pass would wait
        // forever.
        CEventLock lock(&token, false, true);
        const int n = nInside.fetch_add(1) + 1;
        int m = nMax.load();
        // Raises the maximum without a lock: a failed exchange reloads m, and the loop ends once m
        // is at least n.
        while (n > m && !nMax.compare_exchange_weak(m, n)) {
        }
        nInside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, nMax.load());
  EXPECT_TRUE(token.TryWait());
}

}  // namespace
