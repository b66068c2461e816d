// Linux: thread message queues of our own and no wave device.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/wave/WaveLayer.h"

namespace platform::wave {
namespace {

// One thread's messages: any thread may push, and the owning thread pops.
struct Queue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<ThreadMessage> messages;
};

// The lock guards both the map and the id counter.
struct Registry {
  std::mutex lock;
  // Shared ownership lets a poster keep using a queue whose thread has just ended.
  std::map<uint32_t, std::shared_ptr<Queue>> queues;
  uint32_t nextId = 1;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // outlives every thread's exit
  return *registry;
}

// The calling thread's id and queue; the queue leaves the registry when the thread ends.
struct ThreadSlot {
  uint32_t id = 0;
  std::shared_ptr<Queue> queue;
  // Once the entry is gone, posts to this id return false.
  ~ThreadSlot() {
    if (queue) {
      Registry& r = GetRegistry();
      std::lock_guard<std::mutex> guard(r.lock);
      r.queues.erase(id);
    }
  }
};
thread_local ThreadSlot t_slot;

uint32_t SlotId() {
  // Ids are given out on first use, from 1, so 0 can mean that none was taken yet.
  if (t_slot.id == 0) {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    t_slot.id = r.nextId++;
  }
  return t_slot.id;
}

}  // namespace

uint32_t CurrentThreadId() { return SlotId(); }

void EnsureMessageQueue() {
  const uint32_t id = SlotId();
  // Needs no lock, as the slot belongs to the calling thread; repeated calls keep the same queue
  // and its messages.
  if (t_slot.queue) return;
  t_slot.queue = std::make_shared<Queue>();
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.queues[id] = t_slot.queue;
}

bool PostThreadMsg(uint32_t threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  // The registry lock is held just for the lookup. The copied pointer then keeps the queue alive
  // while its own lock is taken, so a busy queue does not hold up posts to other threads.
  std::shared_ptr<Queue> q;
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.queues.find(threadId);
    if (it == r.queues.end()) return false;
    q = it->second;
  }
  std::lock_guard<std::mutex> guard(q->lock);
  q->messages.push_back({message, wParam, lParam});
  q->ready.notify_one();
  return true;
}

bool GetThreadMessage(ThreadMessage* out) {
  EnsureMessageQueue();
  Queue& q = *t_slot.queue;
  std::unique_lock<std::mutex> guard(q.lock);
  // The predicate covers messages posted before the wait began as well as spurious wakeups.
  q.ready.wait(guard, [&] { return !q.messages.empty(); });
  if (out) *out = q.messages.front();
  q.messages.pop_front();
  return true;
}

namespace internal {
WaveLayer& DefaultWaveLayer() {
  static NoDeviceWaveLayer layer;
  return layer;
}
}  // namespace internal

}  // namespace platform::wave
