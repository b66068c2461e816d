/*
 * Checks a stopwatch that turns counter readings into microseconds, mostly on a fake clock so that
 * results are exact. The calibration offset is shared by the whole class, so a guard puts it back
 * to 0. The last test restarts one stopwatch while another thread reads it, through a subclass
 * whose lock hooks use a real mutex.
 */
#include "BaseCls/Stopwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/Clock.h"

namespace {

class OffsetGuard {
 public:
  explicit OffsetGuard(int64_t counts) { CStopwatch::SetCalibrationOffset(counts); }
  ~OffsetGuard() { CStopwatch::SetCalibrationOffset(0); }
};

TEST(Stopwatch, ClassValues) {
  EXPECT_TRUE(CStopwatch::IsAvailable());
  EXPECT_EQ(platform::CounterFrequency(), CStopwatch::GetFrequency());
  EXPECT_DOUBLE_EQ(1000000.0 / CStopwatch::GetFrequency(), CStopwatch::MicrosecondsPerCount());
  EXPECT_DOUBLE_EQ(1000.0 * CStopwatch::SecondsPerCount(), CStopwatch::MillisecondsPerCount());
}

TEST(Stopwatch, OnFakeCounter) {
  platform::ScopedFakeClock clock;
  CStopwatch notStarted;
  EXPECT_EQ(0.0, notStarted.GetElapsedMicroseconds());

  CStopwatch sw;
  sw.Start();
  EXPECT_EQ(0.0, sw.GetElapsedMicroseconds());
  clock->Advance(50);
  EXPECT_EQ(50000.0, sw.GetElapsedMicroseconds());
  sw.Sample(0);
  sw.Sample(nullptr);

  CStopwatch frozen;
  // A negative start is read as a stored duration: one frequency's worth of counts gives 1000000
  // microseconds, although the clock has already moved by 50 ms.
  frozen.m_nStart = -CStopwatch::GetFrequency();
  EXPECT_EQ(1000000.0, frozen.GetElapsedMicroseconds());

  // A negative offset shortens every measurement, never below 0.
  const int64_t tenMs = CStopwatch::GetFrequency() / 100;
  // 50 ms less 10 ms gives 40000 microseconds; for the fresh stopwatch 5 - 10 is negative and is
  // raised to 0.
  OffsetGuard guard(-tenMs);
  EXPECT_EQ(40000.0, sw.GetElapsedMicroseconds());
  CStopwatch fresh;
  fresh.Start();
  clock->Advance(5);
  EXPECT_EQ(0.0, fresh.GetElapsedMicroseconds());
}

TEST(Stopwatch, RealCounterIsOrdered) {
  CStopwatch sw;
  sw.Start();
  const double first = sw.GetElapsedMicroseconds();
  const double second = sw.GetElapsedMicroseconds();
  EXPECT_GE(first, 0.0);
  EXPECT_GE(second, first);
}

// A subclass with a real lock may be restarted from another thread while it is read.
class LockedStopwatch : public CStopwatch {
 public:
  void Lock() override { m_lock.lock(); }
  void Unlock() override { m_lock.unlock(); }

 private:
  std::mutex m_lock;
};

TEST(Stopwatch, RestartWhileRead) {
  LockedStopwatch sw;
  sw.Start();
  std::atomic<bool> stop{false};
  std::thread restarter([&] {
    // The stop flag ends the restarts early once the reader has finished its 2000 readings.
    for (int i = 0; i < 2000 && !stop.load(); ++i) sw.Start();
  });
  for (int i = 0; i < 2000; ++i) ASSERT_GE(sw.GetElapsedMicroseconds(), 0.0);
  stop.store(true);
  restarter.join();
}

}  // namespace
