/*
 * Lets a thread sleep until another thread signals it or a time limit passes, and supplies the
 * real clocks. The signalled flag is kept under the lock, so a Signal that comes before WaitReal
 * is not lost: the wait returns at once.
 */
#include "platform/internal/WaitCore.h"
#include "platform/internal/CallCount.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::internal {

struct ThreadWaker::Native {
  std::mutex lock;
  std::condition_variable cv;
  bool signalled = false;
  bool blocked = false;  // counted in g_blockedThreads
};

ThreadWaker::ThreadWaker() : m_pNative(new Native) {}
ThreadWaker::~ThreadWaker() { delete m_pNative; }

void ThreadWaker::Signal() {
  std::lock_guard<std::mutex> guard(m_pNative->lock);
  m_pNative->signalled = true;
  // The signaller takes the sleeper out of the count itself, so the count drops before the sleeper
  // can return from its wait.
  if (m_pNative->blocked) {
    m_pNative->blocked = false;
    g_blockedThreads.fetch_sub(1);
  }
  m_pNative->cv.notify_one();
}

void ThreadWaker::WaitReal(uint32_t realMs) {
  std::unique_lock<std::mutex> guard(m_pNative->lock);
  auto ready = [this] { return m_pNative->signalled; };
  if (!m_pNative->signalled) {
    CountSystemCall();
    m_pNative->blocked = true;
    g_blockedThreads.fetch_add(1);
  }
  if (realMs == kInfinite) {
    m_pNative->cv.wait(guard, ready);
  } else {
    m_pNative->cv.wait_for(guard, std::chrono::milliseconds(realMs), ready);
  }
  // Still set only after a timeout, as Signal clears it otherwise.
  if (m_pNative->blocked) {
    m_pNative->blocked = false;
    g_blockedThreads.fetch_sub(1);
  }
  // Each wait uses up the flag, so two signals before one wait wake it once.
  m_pNative->signalled = false;
}

void* ThreadWaker::NativeHandle() const { return nullptr; }

const std::shared_ptr<ThreadWaker>& CurrentWaker() {
  thread_local std::shared_ptr<ThreadWaker> waker = std::make_shared<ThreadWaker>();
  return waker;
}

uint32_t RealNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Wraps to 0 after 2^32 ms, about 49.7 days, so compare times by unsigned difference.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

int64_t RealUnixSeconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace platform::internal
