/*
 * Drives host windows through posts, sends, quits and pumping waits, mostly with the test thread
 * as the owner. Worker threads post or send to a window while the test thread pumps, since a
 * window's procedure runs on the thread that created it. RecordingWindow logs what arrives, so a
 * test can check the order, the thread and the reply. The tests run one after another on the same
 * thread and so share its queue: a message or quit left behind by one would reach the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/HostWindow.h"
#include "platform/Sync.h"

using namespace platform;

namespace {

constexpr UINT kMsgA = kWmUser + 1;
constexpr UINT kMsgB = kWmUser + 2;
constexpr UINT kNotify = 0x49AF;

struct Record {
  std::thread::id thread;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

// A window of the test thread that logs what reaches its procedure.
class RecordingWindow {
 public:
  explicit RecordingWindow(LRESULT answer = 0) : m_answer(answer) {
    // The procedure captures this, so the window must not outlive the object. Creating it in the
    // constructor body means every member is already constructed if the procedure runs during
    // creation.
    m_hwnd = CreateHostWindow([this](HWND, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
      if (msg < kWmUser) return 0;  // the system's own traffic on Windows
      std::lock_guard<std::mutex> guard(m_lock);
      m_log.push_back({std::this_thread::get_id(), msg, wp, lp});
      // The reply mixes the fixed answer with wParam, so a sender can tell that its own argument
      // was handled: answer 100 and wParam 5 give 105.
      return m_answer + static_cast<LRESULT>(wp);
    });
  }
  ~RecordingWindow() {
    if (m_hwnd) DestroyHostWindow(m_hwnd);
  }
  HWND Hwnd() const { return m_hwnd; }
  std::vector<Record> Log() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a copy made under the lock, so callers can walk it while the procedure goes on
    // logging.
    return m_log;
  }
  std::vector<UINT> Messages() {
    std::vector<UINT> out;
    for (const Record& r : Log()) out.push_back(r.msg);
    return out;
  }
  // Call this after destroying the window by hand; otherwise the destructor would destroy the same
  // handle a second time.
  void ForgetHandle() { m_hwnd = nullptr; }

 private:
  HWND m_hwnd = nullptr;
  LRESULT m_answer;
  std::mutex m_lock;
  std::vector<Record> m_log;
};

// Stops at the first result other than Dispatched. That includes Quit, so a pending quit would be
// taken here and its code dropped.
void DrainQueue() {
  while (PumpOne() == PumpResult::Dispatched) {
  }
}

// Only looks for a send and does not serve it, so the sender is still blocked on return. There is
// no time limit: if nobody sends, the test hangs.
void WaitForPendingSend() {
  while (!HasPendingSends()) std::this_thread::yield();
}

}  // namespace

TEST(HostWindow, PostsFromManyThreadsKeepEachPostersOrder) {
  RecordingWindow win;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    // wParam carries the poster's index and lParam its running number, which is what the check
    // below sorts the log by. t is captured by value because the loop changes it.
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostHostMessage(win.Hwnd(), kMsgA, t, i));
    });
  }
  for (auto& p : posters) p.join();
  DrainQueue();
  // next[p] is the number expected next from poster p. Posters may interleave freely: (0,0),
  // (2,0), (0,1) passes, while (0,1) ahead of (0,0) fails.
  std::vector<LPARAM> next(kThreads, 0);
  const auto log = win.Log();
  ASSERT_EQ(log.size(), size_t{kThreads * kEach});
  for (const Record& r : log) {
    EXPECT_EQ(r.thread, std::this_thread::get_id());
    ASSERT_EQ(r.lParam, next[r.wParam]) << "poster " << r.wParam;
    ++next[r.wParam];
  }
}

TEST(HostWindow, CrossThreadSendWaitsForTheOwnerAndIsServedBeforeEarlierPosts) {
  RecordingWindow win(100);
  std::atomic<bool> returned{false};
  LRESULT result = -1;
  std::thread sender([&] {
    // Posted by the same thread before it sends, so once the send is pending this post is already
    // in the queue.
    PostHostMessage(win.Hwnd(), kMsgA, 0, 0);
    result = SendHostMessage(win.Hwnd(), kMsgB, 5, 0);
    returned = true;
  });
  WaitForPendingSend();
  EXPECT_FALSE(returned.load()) << "a send must wait until the owner dispatches it";
  EXPECT_TRUE(win.Log().empty());
  // This single call serves the waiting send and then dispatches the post, which is why the log
  // holds both messages without further pumping.
  EXPECT_EQ(PumpOne(), PumpResult::Dispatched);
  sender.join();
  EXPECT_EQ(result, 105);
  EXPECT_EQ(win.Messages(), (std::vector<UINT>{kMsgB, kMsgA}));
  for (const Record& r : win.Log()) EXPECT_EQ(r.thread, std::this_thread::get_id());
}

TEST(HostWindow, SendOnTheOwningThreadCallsTheProcedureDirectly) {
  RecordingWindow win(7);
  EXPECT_EQ(SendHostMessage(win.Hwnd(), kMsgA, 1, 0), 8);
  EXPECT_EQ(win.Messages(), std::vector<UINT>{kMsgA});
  // Idle shows that the send went straight to the procedure and left nothing in the queue.
  EXPECT_EQ(PumpOne(), PumpResult::Idle);
}

TEST(HostWindow, DeadHandlesFailAtOnce) {
  RecordingWindow destroyed;
  const HWND destroyedHwnd = destroyed.Hwnd();
  ASSERT_TRUE(DestroyHostWindow(destroyedHwnd));
  destroyed.ForgetHandle();

  // The owner thread ends, taking its window with it.
  HWND orphan = nullptr;
  std::atomic<int> orphanCalls{0};
  std::thread owner([&] {
    // orphan is a plain variable written by the owner thread; reading it is in order only after
    // the join.
    orphan = CreateHostWindow([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
      if (msg >= kWmUser) ++orphanCalls;
      return 1;
    });
  });
  owner.join();
  ASSERT_NE(orphan, nullptr);

  const struct {
    const char* name;
    HWND hwnd;
  } cases[] = {
      {"null", nullptr},
      {"never made", reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FFF0010))},
      {"destroyed", destroyedHwnd},
      {"orphaned", orphan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsHostWindow(c.hwnd));
    EXPECT_FALSE(PostHostMessage(c.hwnd, kMsgA, 0, 0));
    // For the destroyed window 0 proves little, as its procedure would also answer 0 + 0. The
    // empty log checked at the end settles that case; the orphan would have answered 1.
    EXPECT_EQ(SendHostMessage(c.hwnd, kMsgA, 0, 0), 0);
  }
  EXPECT_EQ(orphanCalls.load(), 0);
  EXPECT_TRUE(destroyed.Log().empty());
}

TEST(HostWindow, DestroyingAWindowFailsItsPendingSend) {
  RecordingWindow win(50);
  LRESULT result = -1;
  // Had the procedure run, the result would be 50 + 1 = 51; the starting -1 would mean that the
  // send never stored a result.
  std::thread sender([&] { result = SendHostMessage(win.Hwnd(), kMsgA, 1, 0); });
  WaitForPendingSend();
  ASSERT_TRUE(DestroyHostWindow(win.Hwnd()));
  win.ForgetHandle();
  DrainQueue();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(win.Log().empty());
}

TEST(HostWindow, ThreadsSendingToEachOtherDoNotDeadlock) {
  // B sends to A's window; A's procedure sends back to B's window while B is blocked in its send.
  std::atomic<HWND> bWindow{nullptr};
  LRESULT inner = -1;
  HWND aWindow = CreateHostWindow([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
    // Runs on the test thread while b is still waiting for its own reply, so b has to serve this
    // send from inside that wait. Otherwise both threads would block for ever.
    if (msg == kMsgA) inner = SendHostMessage(bWindow.load(), kMsgB, 0, 0);
    return 3;
  });
  LRESULT outer = -1;
  std::thread b([&] {
    // The handle is stored before b sends, so the procedure of A finds it when it loads bWindow.
    bWindow = CreateHostWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 9; });
    outer = SendHostMessage(aWindow, kMsgA, 0, 0);
    DestroyHostWindow(bWindow.load());
    // Ends RunMessageLoop below, with wParam 0 as its exit code. It is posted last, after the
    // outer send has returned.
    PostHostMessage(aWindow, kWmQuit, 0, 0);
  });
  EXPECT_EQ(RunMessageLoop(), 0);
  b.join();
  DestroyHostWindow(aWindow);
  EXPECT_EQ(inner, 9);
  EXPECT_EQ(outer, 3);
}

TEST(HostWindow, JoinPumpingServesTheSendOfTheAwaitedThread) {
  // The library's stop path: the host thread waits for a thread that is blocked sending to the host.
  RecordingWindow win(40);
  char block[3056] = "_BeginAudio";
  LRESULT result = -1;
  PumpableThread worker;
  ASSERT_TRUE(worker.Start([&] {
    PostHostMessage(win.Hwnd(), kMsgA, 0, 0);
    result = SendHostMessage(win.Hwnd(), kNotify, 2, reinterpret_cast<LPARAM>(block));
  }));
  // A plain join would hang: the worker waits for a reply that only this thread can give.
  ASSERT_TRUE(worker.JoinPumping());
  EXPECT_FALSE(worker.Joinable());
  EXPECT_EQ(result, 42);
  // The join need not have dispatched the worker's post, so the rest is drained before counting.
  DrainQueue();
  const auto log = win.Log();
  ASSERT_EQ(log.size(), 2u);
  int notifies = 0;
  for (const Record& r : log) {
    EXPECT_EQ(r.thread, std::this_thread::get_id());
    if (r.msg == kNotify) {
      ++notifies;
      EXPECT_EQ(r.lParam, reinterpret_cast<LPARAM>(block));
    }
  }
  EXPECT_EQ(notifies, 1);
}

TEST(HostWindow, PumpingWaitDispatchesPostsUntilTheEventIsSet) {
  Event ready(true, false);
  std::atomic<bool> seen{false};
  HWND hwnd = CreateHostWindow([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == kMsgA) seen = true;
    return 0;
  });
  std::thread setter([&] {
    // The event is set only after the procedure has seen kMsgA, so a wait that did not dispatch
    // posts would never end.
    PostHostMessage(hwnd, kMsgA, 0, 0);
    while (!seen.load()) std::this_thread::yield();
    ready.Set();
  });
  EXPECT_EQ(WaitPumping(&ready), WaitResult::Signalled);
  setter.join();
  EXPECT_TRUE(seen.load());
  DestroyHostWindow(hwnd);
}

TEST(HostWindow, PumpingWaitThatTakesTheQuitLeavesLaterPostsAndPostsTheQuitAgain) {
  RecordingWindow win;
  Event never(true, false);
  // The quit is queued ahead of kMsgA: the wait takes it and must leave kMsgA to the caller's loop.
  PostHostMessage(win.Hwnd(), kWmQuit, 7, 0);
  PostHostMessage(win.Hwnd(), kMsgA, 0, 0);
  EXPECT_EQ(WaitPumping(&never, 0), WaitResult::Timeout);
  EXPECT_TRUE(win.Log().empty());
  int code = 0;
  // kMsgA now comes first although the quit was queued ahead of it, because the wait put the quit
  // back behind it.
  EXPECT_EQ(PumpOne(&code), PumpResult::Dispatched);
  EXPECT_EQ(win.Messages(), std::vector<UINT>{kMsgA});
  EXPECT_EQ(PumpOne(&code), PumpResult::Quit);
  EXPECT_EQ(code, 7);
  // Idle here shows that the quit was put back once and not twice.
  EXPECT_EQ(PumpOne(&code), PumpResult::Idle);
}

TEST(HostWindow, PumpingWaitKeepsServingSendsAfterTheQuit) {
  // A wait that ended at the quit would leave the worker blocked in its send for ever.
  constexpr uint32_t kHour = 3600000;
  RecordingWindow win(10);
  Event done(true, false);
  LRESULT sendResult = -1;
  PostQuit(3);
  std::thread worker([&] {
    // Once the host is in its (finite) wait it takes the quit at once; send after that.
    while (TimedWaiterCount() == 0) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    sendResult = SendHostMessage(win.Hwnd(), kMsgB, 1, 0);
    done.Set();
  });
  // The timeout has to be finite, because the worker watches TimedWaiterCount to learn that this
  // wait has begun.
  EXPECT_EQ(WaitPumping(&done, kHour), WaitResult::Signalled);
  worker.join();
  EXPECT_EQ(sendResult, 11);
  EXPECT_EQ(win.Messages(), std::vector<UINT>{kMsgB});
  // The quit survives the wait with its code and still ends the caller's loop.
  EXPECT_EQ(RunMessageLoop(), 3);
}

TEST(HostWindow, PumpUntilServesTheWorkerUntilItsConditionHolds) {
  RecordingWindow win(1);
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    SendHostMessage(win.Hwnd(), kMsgA, 0, 0);
    finished = true;  // not a message: only the re-check sees it
  });
  EXPECT_TRUE(PumpUntil([&] { return finished.load(); }, 3600000));
  worker.join();
  EXPECT_EQ(win.Messages(), std::vector<UINT>{kMsgA});
  // Without a condition the call returns false.
  EXPECT_FALSE(PumpUntil(nullptr, 0));
}

TEST(HostWindow, PumpingWaitOnNoEventFails) { EXPECT_EQ(WaitPumping(nullptr), WaitResult::Failed); }

TEST(HostWindow, QuitIsReportedOnlyOnceNoPostRemains) {
  RecordingWindow win;
  PostHostMessage(win.Hwnd(), kMsgA, 0, 0);
  // Queued between the two posts, yet RunMessageLoop dispatches kMsgB as well before it returns 5.
  PostQuit(5);
  PostHostMessage(win.Hwnd(), kMsgB, 0, 0);
  EXPECT_EQ(RunMessageLoop(), 5);
  EXPECT_EQ(win.Messages(), (std::vector<UINT>{kMsgA, kMsgB}));
  EXPECT_EQ(PumpOne(), PumpResult::Idle) << "taking the quit clears it";
}
