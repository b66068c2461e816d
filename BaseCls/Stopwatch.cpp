/*
 * Measures elapsed time as a difference of platform counter readings, converted to microseconds by
 * the counter frequency. The frequency is read once and, like the calibration offset, shared by
 * all stopwatches.
 */
#include "BaseCls/Stopwatch.h"

#include <atomic>
#include <mutex>

#include "platform/Clock.h"

namespace {
std::once_flag g_classOnce;
std::atomic<int64_t> g_frequency{0};
std::atomic<int64_t> g_offset{0};
}  // namespace

void CStopwatch::InitClass() {
  std::call_once(g_classOnce, [] { g_frequency.store(platform::CounterFrequency()); });
}

CStopwatch::CStopwatch() { InitClass(); }

CStopwatch::CStopwatch(const CStopwatch& other) : m_nStart(other.m_nStart) { InitClass(); }

CStopwatch& CStopwatch::operator=(const CStopwatch& other) {
  m_nStart = other.m_nStart;
  return *this;
}

// A frequency of 1 or less counts as having no usable counter.
bool CStopwatch::IsAvailable() { return GetFrequency() > 1; }

int64_t CStopwatch::GetFrequency() {
  InitClass();
  return g_frequency.load();
}

int64_t CStopwatch::GetCalibrationOffset() { return g_offset.load(); }
void CStopwatch::SetCalibrationOffset(int64_t counts) { g_offset.store(counts); }

double CStopwatch::SecondsPerCount() { return 1.0 / static_cast<double>(GetFrequency()); }
double CStopwatch::MillisecondsPerCount() { return 1000.0 / static_cast<double>(GetFrequency()); }
double CStopwatch::MicrosecondsPerCount() { return 1000000.0 / static_cast<double>(GetFrequency()); }

void CStopwatch::Start() {
  // Read before locking, so a wait for the lock does not delay the start point.
  const int64_t now = platform::CounterNow();
  Lock();
  m_nStart = now;
  Unlock();
}

double CStopwatch::GetElapsedMicroseconds() {
  // A private copy, taken under both locks, so another thread may restart this one meanwhile.
  CStopwatch copy;
  Lock();
  copy.Lock();
  copy.m_nStart = m_nStart;
  copy.Unlock();
  Unlock();

  copy.Lock();
  int64_t elapsed = 0;
  const int64_t start = copy.m_nStart;
  if (start > 0) {
    const int64_t now = platform::CounterNow();
    const int64_t offset = g_offset.load();
    // Clamps at 0: with start 1000, now 1500 and offset -20 the result is 480, with offset -600 it
    // is 0.
    elapsed = start - now >= offset ? 0 : now - start + offset;
  } else {
    // A start of 0 or less is taken as a negated count: -500 gives 500 without reading the
    // counter.
    elapsed = -start;
  }
  copy.Unlock();
  return static_cast<double>(elapsed) * 1000000.0 / static_cast<double>(GetFrequency());
}

void CStopwatch::Sample(int) { (void)GetElapsedMicroseconds(); }
void CStopwatch::Sample(void*) { (void)GetElapsedMicroseconds(); }
