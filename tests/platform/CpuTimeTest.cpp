// The CPU-time clocks: a thread's own time counts only its own work, the process's counts every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/CpuTime.h"

namespace {

TEST(CpuTime, ThreadTimeIsTheCallersOwnAndProcessTimeCountsAllThreads) {
  const int64_t process0 = platform::ProcessCpuNs(), own0 = platform::ThreadCpuNs();
  ASSERT_GE(process0, 0);
  ASSERT_GE(own0, 0);
  std::atomic<int64_t> busy{0};
  std::thread worker([&] {
    // Spins until its own clock shows 40 ms (the guard only ends a clock that never moves).
    const int64_t start = platform::ThreadCpuNs();
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    volatile uint64_t x = 0;
    while (platform::ThreadCpuNs() - start < 40000000 && std::chrono::steady_clock::now() < guard) {
      for (int i = 0; i < 10000; ++i) x = x + static_cast<uint64_t>(i);
    }
    busy = platform::ThreadCpuNs() - start;
  });
  worker.join();  // this thread waits: its own clock barely moves
  EXPECT_GE(busy.load(), 40000000);
  EXPECT_GE(platform::ProcessCpuNs() - process0, 30000000);
  EXPECT_LT(platform::ThreadCpuNs() - own0, 20000000);
}

}  // namespace
