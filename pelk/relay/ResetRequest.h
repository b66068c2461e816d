// A reset that a caller asks for and the runner thread carries out (the relay and hole-punch
// clients): the caller returns once the runner has cleared, or once the client is stopped.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CResetRequest {
 public:
  void Set() { m_bReset.store(1); }
  // Waits under the client's lock until the runner has served the request or stopped is set.
  void Wait(std::mutex& lock, const std::atomic<int32_t>& stopped) {
    std::unique_lock<std::mutex> guard(lock);
    m_Done.wait(guard, [&] { return stopped.load() || !m_bReset.load(); });
  }
  // On the runner: clears under the client's lock when a reset is asked for, then wakes the waiters.
  template <typename Clear>
  void Serve(std::mutex& lock, Clear clear) {
    if (!m_bReset.load()) return;
    {
      std::lock_guard<std::mutex> guard(lock);
      clear();
      m_bReset.store(0);
    }
    m_Done.notify_all();
  }

 private:
  std::atomic<int32_t> m_bReset{0};
  std::condition_variable m_Done;
};
