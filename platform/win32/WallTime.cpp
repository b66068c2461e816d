/*
 * Reads the Windows clocks and breaks Unix seconds into calendar fields through the C run time.
 * Local results depend on the process-wide zone, which SetProcessTimeZone changes for later
 * NativeLocalTime calls; the UTC path does not use it.
 */
#include <windows.h>

#include <stdlib.h>
#include <time.h>

#include "platform/internal/WallTimeCore.h"

namespace platform {

// Our records are the Windows ones, field for field.
static_assert(sizeof(platform::SYSTEMTIME) == sizeof(::SYSTEMTIME));
static_assert(offsetof(platform::SYSTEMTIME, wDayOfWeek) == offsetof(::SYSTEMTIME, wDayOfWeek));
static_assert(offsetof(platform::SYSTEMTIME, wMilliseconds) == offsetof(::SYSTEMTIME, wMilliseconds));
static_assert(sizeof(platform::FILETIME) == sizeof(::FILETIME));
static_assert(offsetof(platform::FILETIME, dwHighDateTime) == offsetof(::FILETIME, dwHighDateTime));

namespace internal {

int64_t RealUnixMs() {
  ::FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // FILETIME counts 100 ns units, so 10000 of them make one millisecond; the division drops the
  // rest.
  return (ticks - kFileTimeUnixEpoch) / 10000;
}

int64_t RealCounterNow() {
  LARGE_INTEGER v;
  ::QueryPerformanceCounter(&v);
  return v.QuadPart;
}

int64_t RealCounterFrequency() {
  LARGE_INTEGER v;
  // The result is positive even when the query fails, so a caller may divide by it.
  if (!::QueryPerformanceFrequency(&v) || v.QuadPart <= 0) return 1000;
  return v.QuadPart;
}

bool NativeLocalTime(int64_t unixSeconds, BrokenDownTime* out) {
  const __time64_t t = static_cast<__time64_t>(unixSeconds);
  tm result{};
  return _localtime64_s(&result, &t) == 0 && FromTm(result, out);
}

bool NativeUtcTime(int64_t unixSeconds, BrokenDownTime* out) {
  const __time64_t t = static_cast<__time64_t>(unixSeconds);
  tm result{};
  return _gmtime64_s(&result, &t) == 0 && FromTm(result, out);
}

}  // namespace internal

void SetProcessTimeZone(const std::string& tz) {
  _putenv_s("TZ", tz.c_str());  // an empty value removes it
  // The run time keeps the zone it parsed earlier; this call makes it read the changed TZ.
  _tzset();
}

}  // namespace platform
