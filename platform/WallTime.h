// Wall-clock time in the shapes the Windows time calls use: SYSTEMTIME and FILETIME records (laid
// out as the Windows ones, field for field), the current local and UTC time read from the process
// clock (so tests set it), the FILETIME conversions, and the C run time's broken-down time through
// its thread-safe forms.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;  // 0 Sunday .. 6 Saturday
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// 100-ns units since 1601-01-01 00:00, split in two 32-bit halves.
struct FILETIME {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};
static_assert(sizeof(FILETIME) == 8);

inline int64_t FileTimeToInt64(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
inline FILETIME Int64ToFileTime(int64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<uint32_t>(static_cast<uint64_t>(v));
  ft.dwHighDateTime = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
  return ft;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31), and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// The current time of the process clock's wall time, local or UTC.
void GetLocalTime(SYSTEMTIME* out);
void GetSystemTime(SYSTEMTIME* out);

// As the Windows calls: FileTimeToSystemTime fails for values with the top bit set or beyond year
// 30827; SystemTimeToFileTime checks every field (month, day of that month, hour, ...).
bool FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out);
bool SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out);
// These apply the bias in force now (not the one at the converted date), as Windows does.
bool LocalFileTimeToFileTime(const FILETIME* in, FILETIME* out);
bool FileTimeToLocalFileTime(const FILETIME* in, FILETIME* out);
// Local minus UTC, in seconds, at the process clock's current wall time.
int64_t CurrentLocalBiasSeconds();

// struct tm's content with the full year and month 1-12.
struct BrokenDownTime {
  int year = 0;
  int month = 0;   // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int dayOfWeek = 0;  // 0 Sunday
  int dayOfYear = 0;  // 0-365
  int isDst = 0;
};
// localtime_r / localtime_s: false when the run time cannot convert the value.
bool LocalTimeFromUnix(int64_t unixSeconds, BrokenDownTime* out);
bool UtcTimeFromUnix(int64_t unixSeconds, BrokenDownTime* out);

// Sets the process's time zone (TZ, then tzset/_tzset), for tests. The same POSIX-style text works
// on both targets for a fixed offset: "KST-9" is nine hours east of UTC. Empty unsets TZ.
void SetProcessTimeZone(const std::string& tz);

}  // namespace platform
