/*
 * Converts between Unix time, FILETIME ticks, SYSTEMTIME fields and calendar dates, and derives
 * the local offset from UTC. Date conversions meet in a day count relative to 1970, which is
 * rebased to 1601 for ticks. The current time comes from the process clock, and the offset is
 * found by breaking that time into local fields and reading them back as if they were UTC.
 */
#include "platform/WallTime.h"

#include "platform/Clock.h"
#include "platform/internal/WallTimeCore.h"

namespace platform {

namespace internal {

// The C fields count years from 1900 and months from 0. A negative tm_isdst (unknown) is stored as
// 0.
bool FromTm(const tm& t, BrokenDownTime* out) {
  out->year = t.tm_year + 1900;
  out->month = t.tm_mon + 1;
  out->day = t.tm_mday;
  out->hour = t.tm_hour;
  out->minute = t.tm_min;
  out->second = t.tm_sec;
  out->dayOfWeek = t.tm_wday;
  out->dayOfYear = t.tm_yday;
  out->isDst = t.tm_isdst > 0;
  return true;
}

}  // namespace internal

// Civil-date arithmetic in 400-year eras (the proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  year -= month <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 falls in era -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  // March is month 0 here, and (153 * m + 2) / 5 is the number of days before month m: 31 for
  // April.
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Leap days are taken out before dividing by 365. The last term keeps the era's final day,
  // 146096, in year 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // Months 10 and 11 of the March-based year are January and February, so the year goes up by one
  // for them.
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (m <= 2);
  *month = m;
  *day = d;
}

namespace {

constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerDay = 864000000000LL;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// This is -134774, the same distance as kFileTimeUnixEpoch but in days.
const int64_t kDays1601 = DaysFromCivil(1601, 1, 1);

void SystemTimeFromUnixMs(int64_t ms, SYSTEMTIME* out) {
  FILETIME ft = Int64ToFileTime(kFileTimeUnixEpoch + ms * kTicksPerMs);
  if (!FileTimeToSystemTime(&ft, out)) *out = SYSTEMTIME{};
}

}  // namespace

bool FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out) {
  if (!in || !out) return false;
  const int64_t ticks = FileTimeToInt64(*in);
  if (ticks < 0) return false;
  const int64_t days = ticks / kTicksPerDay;
  const int64_t rest = ticks % kTicksPerDay;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(kDays1601 + days, &y, &m, &d);
  // The largest positive tick count falls in year 30828, so this cuts off only the end of the
  // range.
  if (y > 30827) return false;
  SYSTEMTIME st;
  st.wYear = static_cast<uint16_t>(y);
  st.wMonth = static_cast<uint16_t>(m);
  st.wDay = static_cast<uint16_t>(d);
  st.wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  const int64_t ms = rest / kTicksPerMs;
  st.wHour = static_cast<uint16_t>(ms / 3600000);
  st.wMinute = static_cast<uint16_t>(ms / 60000 % 60);
  st.wSecond = static_cast<uint16_t>(ms / 1000 % 60);
  st.wMilliseconds = static_cast<uint16_t>(ms % 1000);
  *out = st;
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out) {
  if (!in || !out) return false;
  const SYSTEMTIME& st = *in;
  // The month is checked before DaysInMonth uses it as a table index. wDayOfWeek is neither
  // checked nor used.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999)
    return false;
  const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1601;
  const int64_t ms = ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * 1000LL + st.wMilliseconds;
  *out = Int64ToFileTime(days * kTicksPerDay + ms * kTicksPerMs);
  return true;
}

int64_t CurrentLocalBiasSeconds() {
  const int64_t now = GetClock().UnixMs();
  // Rounds down for times before 1970 too: -1 ms belongs to second -1.
  const int64_t secs = now >= 0 ? now / 1000 : (now - 999) / 1000;
  BrokenDownTime local;
  if (!LocalTimeFromUnix(secs, &local)) return 0;
  const int64_t asUtc = DaysFromCivil(local.year, static_cast<unsigned>(local.month),
                                                static_cast<unsigned>(local.day)) * 86400 +
                        local.hour * 3600 + local.minute * 60 + local.second;
  // With local time at 09:00 and UTC at 00:00 on the same day, the result is 32400.
  return asUtc - secs;
}

namespace {

bool ShiftFileTime(const FILETIME* in, FILETIME* out, int64_t biasSeconds) {
  if (!in || !out) return false;
  const int64_t ticks = FileTimeToInt64(*in);
  const int64_t shift = biasSeconds * 10000000LL;
  int64_t result = 0;
  // A sum outside 64 bits fails and leaves the output as it was.
  if (__builtin_add_overflow(ticks, shift, &result)) return false;
  *out = Int64ToFileTime(result);
  return true;
}

}  // namespace

bool LocalFileTimeToFileTime(const FILETIME* in, FILETIME* out) {
  return ShiftFileTime(in, out, -CurrentLocalBiasSeconds());
}

bool FileTimeToLocalFileTime(const FILETIME* in, FILETIME* out) {
  return ShiftFileTime(in, out, CurrentLocalBiasSeconds());
}

void GetSystemTime(SYSTEMTIME* out) {
  if (out) SystemTimeFromUnixMs(GetClock().UnixMs(), out);
}

void GetLocalTime(SYSTEMTIME* out) {
  if (!out) return;
  const int64_t now = GetClock().UnixMs();
  // The offset is in whole seconds, so the clock's milliseconds carry over unchanged.
  SystemTimeFromUnixMs(now + CurrentLocalBiasSeconds() * 1000, out);
}

bool LocalTimeFromUnix(int64_t unixSeconds, BrokenDownTime* out) {
  return out && internal::NativeLocalTime(unixSeconds, out);
}

bool UtcTimeFromUnix(int64_t unixSeconds, BrokenDownTime* out) {
  return out && internal::NativeUtcTime(unixSeconds, out);
}

}  // namespace platform
