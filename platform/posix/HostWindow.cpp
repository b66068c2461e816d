// Host windows on Linux: a registry of handles, each owned by the thread that made it, and one queue
// per thread holding sent items (served first) and posted messages (FIFO), with a quit flag.
#include "platform/HostWindow.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Sync.h"
#include "platform/internal/PumpCore.h"
#include "platform/internal/WaitCore.h"

namespace platform {
namespace {

using internal::ThreadWaker;

enum class SendState { Pending, Done, Failed };

// Lives on the sender's stack while the target's queue holds only a pointer to it, so the sender
// must not return while the state is Pending.
struct SentItem {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  SendState state = SendState::Pending;  // under the target queue's lock
  std::shared_ptr<ThreadWaker> sender;
};

struct PostedItem {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

struct ThreadQueue {
  std::mutex lock;
  // False once the owner thread is ending. Posts and sends test it under the lock, so nothing is
  // queued that no thread would serve.
  bool alive = true;
  std::deque<SentItem*> sent;
  std::deque<PostedItem> posted;
  bool quit = false;
  int quitCode = 0;
  std::shared_ptr<ThreadWaker> waker;  // the owner's
  std::thread::id owner;

  // Under the lock: ends a pending send with 0 and wakes its sender.
  static void Fail(SentItem* item) {
    item->result = 0;
    item->state = SendState::Failed;
    item->sender->Signal();
  }
};

struct WindowRec {
  WindowProc proc;
  // Shared, so a caller that found the window just before its thread ended can still lock the
  // queue and see that it is no longer alive.
  std::shared_ptr<ThreadQueue> queue;
};

struct Registry {
  std::mutex lock;
  std::map<HWND, std::shared_ptr<WindowRec>> windows;
  uintptr_t next = 0x10000;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: thread exits may run after main
  return *registry;
}

// The shared pointer lets a caller run the window procedure without the registry lock, and keeps
// the record alive even if the procedure destroys its own window.
std::shared_ptr<WindowRec> FindWindow(HWND hwnd) {
  if (!hwnd) return nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.windows.find(hwnd);
  return it == r.windows.end() ? nullptr : it->second;
}

void ShutdownQueue(const std::shared_ptr<ThreadQueue>& q);

// The calling thread's queue; ending the thread destroys its windows and fails sends to them.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (queue) ShutdownQueue(queue);
  }
};

thread_local QueueHolder t_queue;
thread_local int t_servingSends = 0;  // depth of sent items the thread is running now

const std::shared_ptr<ThreadQueue>& CurrentQueue() {
  if (!t_queue.queue) {
    auto q = std::make_shared<ThreadQueue>();
    q->waker = internal::CurrentWaker();
    q->owner = std::this_thread::get_id();
    t_queue.queue = std::move(q);
  }
  return t_queue.queue;
}

// The windows leave the registry first, so new lookups fail; a caller that already holds a record
// then finds alive false. The registry lock is released before the queue lock is taken, and no
// function here holds both, so they cannot deadlock.
void ShutdownQueue(const std::shared_ptr<ThreadQueue>& q) {
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto it = r.windows.begin(); it != r.windows.end();) {
      if (it->second->queue == q) {
        it = r.windows.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::lock_guard<std::mutex> guard(q->lock);
  q->alive = false;
  for (SentItem* item : q->sent) ThreadQueue::Fail(item);
  q->sent.clear();
  q->posted.clear();
}

// Runs every sent item queued for the calling thread, including those that arrive meanwhile.
void ServeSends(ThreadQueue& q) {
  for (;;) {
    SentItem* item = nullptr;
    {
      std::lock_guard<std::mutex> guard(q.lock);
      if (q.sent.empty()) return;
      item = q.sent.front();
      q.sent.pop_front();
    }
    LRESULT result = 0;
    bool ran = false;
    if (auto rec = FindWindow(item->hwnd)) {
      if (rec->proc) {
        ++t_servingSends;
        // Runs with no lock held, so the procedure is free to send, post, create or destroy
        // windows.
        result = rec->proc(item->hwnd, item->msg, item->wParam, item->lParam);
        --t_servingSends;
        ran = true;
      }
    }
    std::shared_ptr<ThreadWaker> sender;
    {
      std::lock_guard<std::mutex> guard(q.lock);
      item->result = result;
      // A window destroyed after the item was taken, but before the lookup, ends the send as
      // Failed with result 0.
      item->state = ran ? SendState::Done : SendState::Failed;
      sender = item->sender;  // the item may vanish once the lock is released
    }
    sender->Signal();
  }
}

// Takes one posted message (dispatching it) or the quit. Sends are the caller's business.
PumpResult TakePosted(ThreadQueue& q, int* quitCode) {
  PostedItem item{};
  {
    std::lock_guard<std::mutex> guard(q.lock);
    // The quit flag counts only when no post is left, so messages posted before or even after
    // PostQuit are dispatched first. A posted kWmQuit message takes its turn in the queue instead.
    if (q.posted.empty()) {
      if (!q.quit) return PumpResult::Idle;
      q.quit = false;
      if (quitCode) *quitCode = q.quitCode;
      return PumpResult::Quit;
    }
    item = q.posted.front();
    q.posted.pop_front();
  }
  if (item.msg == kWmQuit) {
    if (quitCode) *quitCode = static_cast<int>(item.wParam);
    return PumpResult::Quit;
  }
  if (auto rec = FindWindow(item.hwnd)) {
    if (rec->proc) rec->proc(item.hwnd, item.msg, item.wParam, item.lParam);
  }
  return PumpResult::Dispatched;
}

bool HasPostedOrQuit(ThreadQueue& q) {
  std::lock_guard<std::mutex> guard(q.lock);
  return !q.posted.empty() || q.quit;
}

}  // namespace

HWND CreateHostWindow(WindowProc proc) {
  if (!proc) return nullptr;
  auto rec = std::make_shared<WindowRec>();
  rec->proc = std::move(proc);
  rec->queue = CurrentQueue();
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  HWND hwnd = reinterpret_cast<HWND>(r.next);
  r.next += 0x10;  // handles are never reused, so a stale one stays unknown
  r.windows.emplace(hwnd, std::move(rec));
  return hwnd;
}

// Removes the window from the registry, then clears its queue: waiting senders are released with 0
// and its posts are discarded. A procedure already running for it is not interrupted.
bool DestroyHostWindow(HWND hwnd) {
  std::shared_ptr<WindowRec> rec;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.windows.find(hwnd);
    if (!hwnd || it == r.windows.end()) return false;
    rec = std::move(it->second);
    r.windows.erase(it);
  }
  ThreadQueue& q = *rec->queue;
  std::lock_guard<std::mutex> guard(q.lock);
  for (auto it = q.sent.begin(); it != q.sent.end();) {
    if ((*it)->hwnd == hwnd) {
      ThreadQueue::Fail(*it);
      it = q.sent.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = q.posted.begin(); it != q.posted.end();) {
    // A quit message concerns the thread rather than the window, so it outlives the window it was
    // posted to.
    it = it->hwnd == hwnd && it->msg != kWmQuit ? q.posted.erase(it) : it + 1;
  }
  return true;
}

bool IsHostWindow(HWND hwnd) { return FindWindow(hwnd) != nullptr; }

bool PostHostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto rec = FindWindow(hwnd);
  if (!rec) return false;
  ThreadQueue& q = *rec->queue;
  std::lock_guard<std::mutex> guard(q.lock);
  if (!q.alive) return false;
  try {
    q.posted.push_back(PostedItem{hwnd, msg, wParam, lParam});
  } catch (...) {
    return false;
  }
  // Wakes the owner if it is blocked; if it is not, the signal is remembered and its next wait
  // returns at once.
  q.waker->Signal();
  return true;
}

LRESULT SendHostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto rec = FindWindow(hwnd);
  if (!rec) return 0;
  const std::shared_ptr<ThreadQueue>& target = rec->queue;
  // A thread sending to its own window calls the procedure directly, since queueing the item would
  // leave it waiting for itself. Such a call does not count for InSendMessage.
  if (target->owner == std::this_thread::get_id()) {
    return rec->proc ? rec->proc(hwnd, msg, wParam, lParam) : 0;
  }
  SentItem item{hwnd, msg, wParam, lParam, 0, SendState::Pending, internal::CurrentWaker()};
  {
    std::lock_guard<std::mutex> guard(target->lock);
    if (!target->alive) return 0;
    // From here until the state changes, the queue refers to this stack frame, so the loop below
    // has no time-out and no other way out.
    target->sent.push_back(&item);
    target->waker->Signal();
  }
  // While blocked, serve sends made to this thread's own windows, as Windows does, so two threads
  // sending to each other cannot deadlock.
  ThreadQueue& own = *CurrentQueue();
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(target->lock);
      if (item.state != SendState::Pending) return item.result;
    }
    ServeSends(own);
    {
      // Checked again because a procedure run by ServeSends may itself send and wait on this same
      // waker, using up the signal that announced this item. Without this second look the thread
      // could then sleep for good.
      std::lock_guard<std::mutex> guard(target->lock);
      if (item.state != SendState::Pending) return item.result;
    }
    item.sender->WaitReal(kInfinite);
  }
}

// Sets a flag on the calling thread's own queue rather than adding an entry, so a second call
// before the quit is taken just replaces the exit code.
void PostQuit(int exitCode) {
  ThreadQueue& q = *CurrentQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  q.quit = true;
  q.quitCode = exitCode;
}

bool InSendMessage() { return t_servingSends > 0; }

bool HasPendingSends() {
  ThreadQueue& q = *CurrentQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  return !q.sent.empty();
}

// Serves all waiting sends, then takes at most one post or the quit.
PumpResult PumpOne(int* quitCode) {
  ThreadQueue& q = *CurrentQueue();
  ServeSends(q);
  return TakePosted(q, quitCode);
}

// Returns with the message still queued, for PumpOne to take. Sends are served during the wait but
// do not end it.
bool WaitForMessage(uint32_t timeoutMs) {
  ThreadQueue& q = *CurrentQueue();
  internal::TimedBlock block(timeoutMs);
  for (;;) {
    ServeSends(q);
    // Looked at before the time-out, so a call with a time-out of 0 still reports a message that
    // is already there.
    if (HasPostedOrQuit(q)) return true;
    if (block.Expired()) return false;
    block.Block();
  }
}

// Each round serves sends, asks done() and then takes at most one post, so done() is asked again
// after every dispatched message. Once the quit is taken, later posts stay in the queue for the
// outer loop.
WaitResult internal::PumpingWait(const std::function<bool()>& done, uint32_t timeoutMs, uint32_t recheckMs) {
  ThreadQueue& q = *CurrentQueue();
  internal::TimedBlock block(timeoutMs);
  bool quitTaken = false;
  int quitCode = 0;
  WaitResult result = WaitResult::Timeout;
  for (;;) {
    ServeSends(q);
    // Comes before the time-out test, so a condition met right at the deadline still counts as
    // signalled.
    if (done()) {
      result = WaitResult::Signalled;
      break;
    }
    if (!quitTaken) {
      const PumpResult r = TakePosted(q, &quitCode);
      if (r == PumpResult::Quit) quitTaken = true;
      // Goes round again without blocking; the time-out is tested only when no post was taken.
      if (r != PumpResult::Idle) continue;
    }
    if (block.Expired()) break;
    const uint32_t wait = block.RealWaitMs();
    // Sleeps for the shorter of the two limits: with 5000 ms left and a recheck of 50 ms, done()
    // is asked again after 50 ms at the latest.
    internal::CurrentWaker()->WaitReal(wait < recheckMs ? wait : recheckMs);
  }
  // The quit was only held back during the wait; putting it back lets the caller's own message
  // loop see it with the same code.
  if (quitTaken) PostQuit(quitCode);
  return result;
}

}  // namespace platform
