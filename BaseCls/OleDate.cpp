/*
 * Converts between DATE values, calendar parts and en-US text. Both text functions work through
 * the parts: VarDateFromStr scans the text into numbers and leaves nearly all range checks to
 * PartsToDate, while VarBstrFromDate starts from DateToParts. Day numbers are offsets from 30
 * December 1899, and the time of day is added to the size of the number, not to its signed value,
 * so both directions treat negative days separately.
 */
#include "BaseCls/OleDate.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr double kHalfSecond = 5.787037037037037e-6;  // in days
const int64_t kDays1899 = platform::DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A tiny cursor over the text for the parser.
struct Cursor {
  const std::string& s;
  size_t i = 0;
  bool AtEnd() const { return i >= s.size(); }
  bool Peek(char c) const { return i < s.size() && s[i] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i;
    return true;
  }
  // minDigits..maxDigits decimal digits.
  bool Number(int minDigits, int maxDigits, int* out) {
    int n = 0, v = 0;
    while (i < s.size() && n < maxDigits && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    // A failed call may already have moved the cursor; the parsers give up on the whole text then,
    // so it is not put back.
    if (n < minDigits) return false;
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') return false;  // too many digits
    *out = v;
    return true;
  }
};

bool ParseDate(Cursor& c, int* y, int* m, int* d) {
  const size_t start = c.i;
  int a = 0;
  if (!c.Number(1, 4, &a)) return false;
  const size_t digits = c.i - start;
  // The digit count of the first number picks the form: 2024-3-5 is year first, 3/5/2024 is month
  // first, and three digits fit neither.
  if (digits == 4) {  // YYYY-MM-DD or YYYY/MM/DD
    // The separator found here must come again, so 2024-03/05 is refused.
    const char sep = c.Peek('-') ? '-' : '/';
    if (!c.Take(sep) || !c.Number(1, 2, m) || !c.Take(sep) || !c.Number(1, 2, d)) return false;
    *y = a;
    return true;
  }
  if (digits > 2 || !c.Take('/')) return false;  // M/D/YYYY
  *m = a;
  return c.Number(1, 2, d) && c.Take('/') && c.Number(4, 4, y);
}

bool ParseTime(Cursor& c, int* h, int* mi, int* s) {
  if (!c.Number(1, 2, h) || !c.Take(':') || !c.Number(2, 2, mi)) return false;
  *s = 0;
  if (c.Take(':') && !c.Number(2, 2, s)) return false;
  // Without a following AM or PM the cursor returns to the space, and the unread rest makes
  // VarDateFromStr refuse the text.
  const size_t save = c.i;
  if (c.Take(' ') && c.i + 2 <= c.s.size()) {
    // Setting bit 0x20 folds ASCII capitals to small letters, so PM and pm both match.
    const char p = static_cast<char>(c.s[c.i] | 0x20), m = static_cast<char>(c.s[c.i + 1] | 0x20);
    if ((p == 'a' || p == 'p') && m == 'm') {
      c.i += 2;
      // With a suffix the hour must be 1 to 12: 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes
      // 15.
      if (*h < 1 || *h > 12) return false;
      *h = *h % 12 + (p == 'p' ? 12 : 0);
      return true;
    }
  }
  c.i = save;
  return true;
}

// True when the text at the cursor starts a time ("H:" ...), not a date.
bool LooksLikeTime(const std::string& s, size_t i) {
  size_t j = i;
  while (j < s.size() && j - i < 2 && s[j] >= '0' && s[j] <= '9') ++j;
  return j > i && j < s.size() && s[j] == ':';
}

}  // namespace

bool DateToParts(DATE dt, OleDateParts* out) {
  // Written as a negated range test so that a NaN, which fails both comparisons, is refused too.
  if (!out || !(dt >= kMinDate && dt <= kMaxDate)) return false;
  // Each step rounded to a double, so the x87 unit of the 32-bit build agrees with SSE on Linux.
  volatile double adjusted = dt + (dt >= 0 ? kHalfSecond : -kHalfSecond);
  // The half second was added away from zero, so truncation rounds and may carry into the next
  // day: 1.999999 becomes about 2.0000048, which is day 2 at 00:00:00.
  const double whole = std::trunc(adjusted);
  const int64_t days = static_cast<int64_t>(whole);
  volatile double fraction = std::fabs(adjusted - whole);
  volatile double seconds = fraction * 86400.0;
  int64_t sod = static_cast<int64_t>(seconds);
  // Keeps the second within the day, so the hour below cannot come out as 24.
  if (sod > 86399) sod = 86399;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  platform::CivilFromDays(kDays1899 + days, &y, &m, &d);
  out->nYear = static_cast<int32_t>(y);
  out->nMonth = static_cast<int32_t>(m);
  out->nDay = static_cast<int32_t>(d);
  out->nHour = static_cast<int32_t>(sod / 3600);
  out->nMinute = static_cast<int32_t>(sod / 60 % 60);
  out->nSecond = static_cast<int32_t>(sod % 60);
  // Day 0 was a Saturday: 693958 % 7 is 6, plus 1 gives 7. The second modulo keeps the result in 1
  // to 7 for any sign.
  out->nDayOfWeek = static_cast<int32_t>(((days + 693958) % 7 + 7) % 7 + 1);
  return true;
}

bool PartsToDate(int year, int month, int day, int hour, int minute, int second, DATE* out) {
  // The month test must stand before DaysInMonth, which uses the month as an array index.
  if (!out || year < 0 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return false;
  const int64_t days = platform::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                       kDays1899;
  // For 29 December 1899 06:00 days is -1 and frac is 0.25; subtracting gives -1.25, which
  // DateToParts reads back as the same time.
  const double frac = (hour * 3600 + minute * 60 + second) / 86400.0;
  // Before 30 December 1899 the time still counts away from zero.
  *out = days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
  return true;
}

bool VarDateFromStr(const std::string& text, uint32_t flags, DATE* out) {
  if (!out) return false;
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  const std::string s = text.substr(b, e - b);
  Cursor c{s};
  // These defaults are the date of DATE 0, so a time alone yields just the day fraction.
  int y = 1899, m = 12, d = 30, h = 0, mi = 0, sec = 0;
  bool haveDate = false;
  if (!LooksLikeTime(s, 0)) {
    if (!ParseDate(c, &y, &m, &d)) return false;
    haveDate = true;
    // Trailing spaces are already trimmed, so a space taken here must be followed by a time.
    if (!c.AtEnd() && !c.Take(' ')) return false;
  }
  if (!c.AtEnd() && !ParseTime(c, &h, &mi, &sec)) return false;
  if (!c.AtEnd() || (!haveDate && s.empty())) return false;
  // PartsToDate accepts years from 0, but a DATE before the year 100 lies below kMinDate.
  if (haveDate && (y < 100 || y > 9999)) return false;
  // The time flag wins when both are set. The replaced half only has to parse, since PartsToDate
  // does not see its numbers.
  if (flags & VAR_TIMEVALUEONLY) {
    y = 1899, m = 12, d = 30;
  } else if (flags & VAR_DATEVALUEONLY) {
    h = mi = sec = 0;
  }
  return PartsToDate(y, m, d, h, mi, sec, out);
}

bool VarBstrFromDate(DATE dt, uint32_t flags, std::string* out) {
  OleDateParts p;
  if (!out || !DateToParts(dt, &p)) return false;
  const bool timeZero = p.nHour == 0 && p.nMinute == 0 && p.nSecond == 0;
  const bool noDate = p.nYear == 1899 && p.nMonth == 12 && p.nDay == 30;
  bool showDate = !noDate, showTime = !timeZero;
  if (flags & VAR_TIMEVALUEONLY) {
    showDate = false;
    showTime = true;
  } else if (flags & VAR_DATEVALUEONLY) {
    showDate = true;
    showTime = false;
  } else if (!showDate && !showTime) {
    showTime = true;  // DATE 0: the time alone
  }
  // The longest text, such as 12/30/9999 12:59:59 PM, has 22 characters, so nothing is cut and n
  // is the true length.
  char buf[64];
  int n = 0;
  if (showDate) n += std::snprintf(buf + n, sizeof buf - n, "%d/%d/%04d", p.nMonth, p.nDay, p.nYear);
  if (showTime) {
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    const int h12 = p.nHour % 12 == 0 ? 12 : p.nHour % 12;
    n += std::snprintf(buf + n, sizeof buf - n, "%s%d:%02d:%02d %s", showDate ? " " : "", h12, p.nMinute,
                       p.nSecond, p.nHour < 12 ? "AM" : "PM");
  }
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

COleDateTime::COleDateTime(DATE dt) : m_dt(dt) {
  // Only the status changes here; m_dt keeps the refused value, whereas SetDateTime resets it to
  // 0.
  if (!(dt >= kMinDate && dt <= kMaxDate)) m_status = invalid;
}

COleDateTime::COleDateTime(int year, int month, int day, int hour, int minute, int second) {
  SetDateTime(year, month, day, hour, minute, second);
}

bool COleDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (PartsToDate(year, month, day, hour, minute, second, &m_dt)) {
    m_status = valid;
    return true;
  }
  m_dt = 0;
  m_status = invalid;
  return false;
}

bool CTime::GetLocalTm(platform::BrokenDownTime* out) const {
  return platform::LocalTimeFromUnix(static_cast<int64_t>(m_time), out);
}
