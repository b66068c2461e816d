/*
 * Reads the wall clock and a monotonic nanosecond counter, breaks Unix seconds down into local or
 * UTC fields, and sets the time zone that local conversion uses.
 */
#include <stdlib.h>
#include <time.h>

#include "platform/internal/WallTimeCore.h"

namespace platform {

namespace internal {

int64_t RealUnixMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t RealCounterNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// One tick is one nanosecond, so this must change together with RealCounterNow.
int64_t RealCounterFrequency() { return 1000000000LL; }

bool NativeLocalTime(int64_t unixSeconds, BrokenDownTime* out) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm result{};
  return localtime_r(&t, &result) && FromTm(result, out);
}

bool NativeUtcTime(int64_t unixSeconds, BrokenDownTime* out) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm result{};
  return gmtime_r(&t, &result) && FromTm(result, out);
}

}  // namespace internal

void SetProcessTimeZone(const std::string& tz) {
  if (tz.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", tz.c_str(), 1);
  }
  // localtime_r need not reread TZ by itself, so the change is applied here.
  tzset();
}

}  // namespace platform
