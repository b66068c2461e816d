/*
 * Keeps dates and time spans as signed 64-bit counts of 100 ns ticks, dates counting from
 * 1601-01-01, each with a status of valid, invalid or null. Setters gather calendar parts and pass
 * them through PartsToTicks; getters and formatting go back through TicksToParts. Formatting
 * copies the parts into FormatFields, and Expand writes the result into a Sink, for dates and
 * spans alike. The operators share Combine, and storing and loading share StoreParts and
 * LoadParts, so a change to one of these helpers affects both classes.
 */
#include "BaseCls/HiResDateTime.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/Resources.h"

namespace {

constexpr int64_t kTicksPerUs = 10;
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerHour = 3600 * kTicksPerSecond;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
constexpr int32_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr char kInvalidText[] = "Invalid datetime";
// Years are shifted by this (100 cycles of 400 years) before dividing; 1601-01-01 is then this many
// days after 1 March of the shifted year 0.
constexpr int32_t kYearShift = 40000;
// The shifted year 1600 is 41600, or 104 whole cycles of 146097 days; the 306 days from 1 March to
// 31 December complete the total of 15194394.
constexpr int64_t kMarchDays1601 = (kYearShift + 1600) / 400 * 146097LL + 306;

// C++ division rounds toward zero, but times before 1601 need rounding down: FloorDiv(-1, 10) is
// -1, where -1 / 10 is 0. An exact quotient is left as it is.
inline int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// a += b * c, false on overflow.
inline bool AddProduct(int64_t* a, int64_t b, int64_t c) {
  int64_t p = 0;
  return !__builtin_mul_overflow(b, c, &p) && !__builtin_add_overflow(*a, p, a);
}

// INT64_MIN has no positive counterpart, so it becomes INT64_MAX, one tick short, instead of
// overflowing.
int64_t Abs64(int64_t v) { return v < 0 ? (v == INT64_MIN ? INT64_MAX : -v) : v; }

// --- formatting ---------------------------------------------------------------------------------

// What one Format call prints: the fields strftime sees, and the replacements.
struct FormatFields {
  int64_t year;  // tm_year + 1900
  int month, day, hour, minute, second, dayOfWeek /*0 Sunday*/, dayOfYear /*0-365*/;
  int ms, us, ns;
  int64_t spanDays;
  bool span;
};

// Writes into a fixed buffer; in cut mode extra text is dropped, else it marks an overflow.
class Sink {
 public:
  // The room counts text alone and no terminator: FormatInto holds one byte back for it, and
  // FormatText needs none because it builds its string from Length().
  Sink(char* buf, size_t room, bool cut) : m_buf(buf), m_room(room), m_cut(cut) {}
  void Put(char c) {
    if (m_len < m_room) {
      m_buf[m_len++] = c;
    } else if (!m_cut) {
      m_overflow = true;
    }
  }
  void Put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(s[i]);
  }
  // As "%0*lld", without the cost of snprintf.
  void PutNumber(int64_t v, int width) {
    // The largest 64-bit magnitude has 20 digits, so 24 bytes are enough. The digits come out
    // lowest first and are written in reverse.
    char tmp[24];
    int n = 0;
    // Negating as unsigned is defined for INT64_MIN too, where -v would overflow.
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) Put('-');
    // The minus sign counts toward the width, as in printf: -5 at width 3 becomes "-05".
    for (int i = n; i < width - (v < 0 ? 1 : 0); ++i) Put('0');
    while (n) Put(tmp[--n]);
  }
  size_t Length() const { return m_len; }
  bool Overflow() const { return m_overflow; }

 private:
  char* m_buf;
  size_t m_room;
  bool m_cut;
  size_t m_len = 0;
  bool m_overflow = false;
};

// Expects a value of zero or more, which the placeholders provide; a negative one would count as a
// single digit.
int DigitCount(int64_t v) {
  int n = 1;
  while (v >= 10) v /= 10, ++n;
  return n;
}

const char* const kDayShort[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayLong[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthShort[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthLong[12] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};

// Conversions handed to the C run time. The Windows run time ends the process on one it does not
// know, so there only its documented ones go; anything else is copied as written.
bool RuntimeConversion(char c) {
#ifdef _WIN32
  // strchr also finds the terminator of its string, so a zero character has to be ruled out first.
  return c != 0 && std::strchr("cxXUWzZ", c) != nullptr;
#else
  // E and O are modifiers, not conversions of their own.
  return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && c != 'E' && c != 'O';
#endif
}

void PutRuntime(Sink& out, const FormatFields& f, bool alt, char c) {
#ifdef _WIN32
  if (f.year < 1900 || f.year > 9999) return;  // outside what that run time accepts
#endif
  std::tm t{};
  t.tm_year = static_cast<int>(f.year - 1900);
  t.tm_mon = f.month - 1;
  t.tm_mday = f.day;
  t.tm_hour = f.hour;
  t.tm_min = f.minute;
  t.tm_sec = f.second;
  t.tm_wday = f.dayOfWeek;
  t.tm_yday = f.dayOfYear;
  t.tm_isdst = 0;
  // Builds "%c" or "%#c" around the given letter; without '#', the third element already ends the
  // string.
  const char spec[4] = {'%', alt ? '#' : c, alt ? c : '\0', '\0'};
  char tmp[256];
  // strftime returns 0 when the text doesn't fit or is empty, and then nothing is written.
  const size_t n = std::strftime(tmp, sizeof tmp, spec, &t);
  out.Put(tmp, n);
}

// One conversion of the strftime stage; false when it is not one of ours.
bool PutConversion(Sink& out, const FormatFields& f, bool alt, char c) {
  // The '#' flag removes leading zeros: hour 5 prints as "05" for %H and as "5" for %#H.
  const int w2 = alt ? 1 : 2;
  switch (c) {
    case 'Y': out.PutNumber(f.year, 1); return true;
    // The second remainder keeps the result in 0 to 99 for years before 0: year -1 gives -1, then
    // 99.
    case 'y': out.PutNumber(((f.year % 100) + 100) % 100, w2); return true;
    case 'm': out.PutNumber(f.month, w2); return true;
    case 'd': out.PutNumber(f.day, w2); return true;
    case 'H': out.PutNumber(f.hour, w2); return true;
    // On the 12-hour clock both 0 and 12 print as 12, while 13 prints as 1.
    case 'I': out.PutNumber(f.hour % 12 == 0 ? 12 : f.hour % 12, w2); return true;
    case 'M': out.PutNumber(f.minute, w2); return true;
    case 'S': out.PutNumber(f.second, w2); return true;
    case 'j': out.PutNumber(f.dayOfYear + 1, alt ? 1 : 3); return true;
    case 'p': out.Put(f.hour < 12 ? "AM" : "PM", 2); return true;
    case 'a': out.Put(kDayShort[f.dayOfWeek], 3); return true;
    case 'A': out.Put(kDayLong[f.dayOfWeek], std::strlen(kDayLong[f.dayOfWeek])); return true;
    case 'b': out.Put(kMonthShort[f.month - 1], 3); return true;
    case 'B': out.Put(kMonthLong[f.month - 1], std::strlen(kMonthLong[f.month - 1])); return true;
    case 'w': out.PutNumber(f.dayOfWeek, 1); return true;
    default: return false;
  }
}

// The value a placeholder stands for, or false when c is not a placeholder here.
bool Placeholder(const FormatFields& f, char c, int64_t* value) {
  switch (c) {
    case 's': *value = f.ms; return true;
    case 'u': *value = f.us; return true;
    case 'n': *value = f.ns; return true;
    case 'D':
      // For a date, 'D' is no placeholder and goes on to the strftime stage; for a span it is the
      // number of whole days.
      if (!f.span) return false;
      *value = f.spanDays;
      return true;
    default: return false;
  }
}

// Both stages in one pass: the placeholders are replaced in the format (each only when the replaced
// format still fits formatLimit bytes with its terminator), then the strftime conversions run.
// "%%" is one unit in both stages, so a placeholder is never looked for inside it.
void Expand(Sink& out, const FormatFields& f, const char* format, size_t formatLimit) {
  size_t formatLen = std::strlen(format);
  // A limited format is read as if it had first been copied into a buffer of formatLimit bytes, so
  // a limit of 8 keeps 7 characters. The limit must be at least 1, or the subtraction would wrap;
  // SIZE_MAX means no limit.
  if (formatLimit != SIZE_MAX && formatLen > formatLimit - 1) formatLen = formatLimit - 1;  // as copied
  // Tracks how long the format would be with the placeholders met so far replaced; the limit
  // applies to this length, not to the length of the output.
  size_t replacedLen = formatLen;
  for (size_t i = 0; i < formatLen;) {
    const char ch = format[i];
    if (ch != '%') {
      out.Put(ch);
      ++i;
      continue;
    }
    if (i + 1 >= formatLen) {  // a lone percent at the end
      out.Put('%');
      break;
    }
    if (format[i + 1] == '%') {
      out.Put('%');
      i += 2;
      continue;
    }
    const bool alt = format[i + 1] == '#';
    const size_t specLen = alt ? 3 : 2;
    // "%#" at the very end has no letter to convert, so it is copied as written, like a lone
    // percent.
    if (alt && i + 2 >= formatLen) {
      out.Put("%#", 2);
      break;
    }
    const char c = format[i + specLen - 1];
    int64_t value = 0;
    if (Placeholder(f, c, &value)) {
      // Fractions are padded to three digits, so 7 ms prints as "007", or "7" with '#'. The day
      // count is never padded.
      const int width = (alt || c == 'D') ? 1 : 3;
      const size_t digits = static_cast<size_t>(std::max(DigitCount(value), width));
      // With "%s.%u" and a limit of 7, the length starts at 5. Replacing %s makes it 6, which fits
      // with its terminator; replacing %u would make it 7, needing 8 bytes, so %u is left to the
      // strftime stage.
      const size_t grown = replacedLen - specLen + digits;
      if (formatLimit == SIZE_MAX || grown + 1 <= formatLimit) {
        replacedLen = grown;
        out.PutNumber(value, width);
        i += specLen;
        continue;
      }
      // Not replaced: the conversion goes to strftime as written.
    }
    if (!PutConversion(out, f, alt, c)) {
      if (RuntimeConversion(c)) {
        PutRuntime(out, f, alt, c);
      } else {
        // An unknown conversion is copied with its percent sign and any '#'.
        out.Put(format + i, specLen);
      }
    }
    i += specLen;
  }
}

// Weekday and day of year count from 1 in the parts but from 0 here, as strftime and the name
// tables expect. yearOffset is 0 for dates and moves the year for spans.
FormatFields FieldsOf(const HiResDateTimeParts& p, int64_t yearOffset) {
  FormatFields f{};
  f.year = p.nYear + yearOffset;
  f.month = p.nMonth;
  f.day = p.nDay;
  f.hour = p.nHour;
  f.minute = p.nMinute;
  f.second = p.nSecond;
  f.dayOfWeek = p.nDayOfWeek - 1;
  f.dayOfYear = p.nDayOfYear - 1;
  f.ms = p.nMillisecond;
  f.us = p.nMicrosecond;
  f.ns = p.nNanosecond;
  return f;
}

// Needs a size of at least 1, which both callers check. Text that doesn't fit with its terminator
// is not cut: the buffer is set to an empty string and the result is null.
char* FormatInto(const FormatFields& f, char* buffer, int size, const char* format) {
  Sink out(buffer, static_cast<size_t>(size) - 1, false);
  Expand(out, f, format, static_cast<size_t>(size));
  if (out.Overflow()) {
    buffer[0] = '\0';
    return nullptr;
  }
  buffer[out.Length()] = '\0';
  return buffer;
}

// Unlike FormatInto, this cuts text after kMaxFormatLength characters and returns what fits.
std::string FormatText(const FormatFields& f, const char* format) {
  char buf[CHiResDateTime::kMaxFormatLength + 1];
  Sink out(buf, CHiResDateTime::kMaxFormatLength, true);
  Expand(out, f, format, SIZE_MAX);
  return std::string(buf, out.Length());
}

char* PutInvalid(char* buffer, int size) {
  // Cuts the message to the room there is: a buffer of 8 bytes receives "Invalid" and the
  // terminator.
  const size_t n = std::min(sizeof kInvalidText - 1, static_cast<size_t>(size) - 1);
  std::memcpy(buffer, kInvalidText, n);
  buffer[n] = '\0';
  return buffer;
}

// The stored form takes 12 bytes: the status, then the high half of the ticks, then the low half.
// LoadParts depends on this order.
bool StoreParts(CArchive& ar, int32_t status, int64_t ticks) {
  ar.WriteInt32(status);
  ar.WriteUInt32(static_cast<uint32_t>(static_cast<uint64_t>(ticks) >> 32));
  ar.WriteUInt32(static_cast<uint32_t>(static_cast<uint64_t>(ticks)));
  return true;
}

bool LoadParts(CArchive& ar, int32_t* status, int64_t* ticks) {
  uint32_t s = 0, hi = 0, lo = 0;
  // Peeking at all three values before moving means that a short archive or an unknown status
  // leaves the position and both outputs untouched. A negative status is also refused, since as
  // unsigned it is far above 2.
  if (!ar.PeekUInt32(0, &s) || !ar.PeekUInt32(4, &hi) || !ar.PeekUInt32(8, &lo) || s > 2) return false;
  ar.Skip(12);
  *status = static_cast<int32_t>(s);
  *ticks = static_cast<int64_t>(static_cast<uint64_t>(hi) << 32 | lo);
  return true;
}

}  // namespace

// --- parts and ticks ----------------------------------------------------------------------------

bool PartsToTicks(const HiResDateTimeParts& p, int64_t* ticks) {
  // The year limits keep the shifted year between 11000 and 69000, so the unsigned arithmetic
  // below can't wrap. Month is the one part besides the year that has a range check; the others
  // may be too large or negative and carry over. On failure *ticks is not written.
  if (!ticks || p.nYear > 29000 || p.nYear < -29000 || p.nMonth < 1 || p.nMonth > 12) return false;
  // The day number of the formula (365 y + y/4 - y/100 + y/400 + days before the month + day, less
  // one in January and February of a leap year, floor division), counted from 1 March so that the
  // leap day comes last, with the year shifted by whole 400-year cycles to keep the divisions on
  // positive numbers.
  const uint32_t month = static_cast<uint32_t>(p.nMonth);
  // January and February belong to the March-based year that began the year before.
  const uint32_t yy = static_cast<uint32_t>(p.nYear + kYearShift) - (month <= 2 ? 1 : 0);
  const uint32_t era = yy / 400;
  const uint32_t yoe = yy - era * 400;
  // Gives the days from 1 March to the start of the month. July is month 4 counting from March:
  // (153 * 4 + 2) / 5 = 122, the sum of 31, 30, 31 and 30.
  const uint32_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  // For 1601-01-01, era is 104, yoe is 0 and doy is 306, so the result is day 0. The day of the
  // month is simply added, so 32 January becomes 1 February.
  const int64_t dayNumber = static_cast<int64_t>(era) * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy +
                            (static_cast<int64_t>(p.nDay) - 1) - kMarchDays1601;
  // Parts within their usual ranges from a year whose ticks always fit: no overflow is possible.
  if (p.nYear >= -27000 && static_cast<uint32_t>(p.nDay) <= 31 && static_cast<uint32_t>(p.nHour) < 24 &&
      static_cast<uint32_t>(p.nMinute) < 60 && static_cast<uint32_t>(p.nSecond) < 60 &&
      static_cast<uint32_t>(p.nMillisecond) < 1000 && static_cast<uint32_t>(p.nMicrosecond) < 1000 &&
      static_cast<uint32_t>(p.nNanosecond) < 1000) {
    *ticks = (dayNumber * 86400 + p.nHour * 3600 + p.nMinute * 60 + p.nSecond) * kTicksPerSecond +
             p.nMillisecond * kTicksPerMs + p.nMicrosecond * kTicksPerUs + (p.nNanosecond + 50) / 100;
    return true;
  }
  // Carrying each part into the next larger one keeps the sum, so the sum is taken directly: whole
  // seconds and the sub-second ticks apart, so that a value near the lower limit, whose whole
  // seconds alone would not fit in ticks, still converts exactly.
  int64_t seconds = p.nSecond;
  // Nanoseconds round to the nearest tick, so 149 gives 1 and 150 gives 2.
  int64_t sub = (static_cast<int64_t>(p.nNanosecond) + 50) / 100;
  if (!AddProduct(&seconds, dayNumber, 86400) || !AddProduct(&seconds, p.nHour, 3600) ||
      !AddProduct(&seconds, p.nMinute, 60) || !AddProduct(&sub, p.nMillisecond, kTicksPerMs) ||
      !AddProduct(&sub, p.nMicrosecond, kTicksPerUs))
    return false;
  // Rounding down leaves sub between 0 and 9999999. With -1 ms and 0 seconds, sub is -10000, the
  // carry is -1, and sub becomes 9990000 with seconds at -1.
  const int64_t carry = FloorDiv(sub, kTicksPerSecond);
  if (__builtin_add_overflow(seconds, carry, &seconds)) return false;
  sub -= carry * kTicksPerSecond;
  // Gives both parts the same sign so that the product below stays in range. For the lowest tick
  // value, the seconds rounded down are -922337203686, whose ticks overflow; one second more fits,
  // and sub supplies the remaining -4775808.
  if (seconds < 0 && sub > 0) {
    seconds += 1;
    sub -= kTicksPerSecond;
  }
  int64_t t = sub;
  if (!AddProduct(&t, seconds, kTicksPerSecond)) return false;
  *ticks = t;
  return true;
}

namespace {

// Month and day from days since 1 March of year 0, in 400-year cycles; March first puts 29 February
// last in its year.
template <class Int>
inline void CivilFromMarchDays(Int z, HiResDateTimeParts* p) {
  // z must not be negative, because this division rounds toward zero and Int may be unsigned. The
  // caller passes days from 1601 on, which meet this.
  const Int era = z / 146097;
  const Int doe = z - era * 146097;
  // The three corrections take out the leap days, so that dividing by 365 gives the year of the
  // cycle. On the last day, 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without them it
  // would be 400.
  const Int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const Int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Reverses the month formula of PartsToTicks: day 122 gives (610 + 2) / 153 = 4, which is July,
  // and the next line gives day 122 - 122 + 1 = 1.
  const Int mp = (5 * doy + 2) / 153;
  p->nDay = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  p->nMonth = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  p->nYear = static_cast<int32_t>(yoe + era * 400 + (p->nMonth <= 2 ? 1 : 0));
  // 1 January is day 306 from 1 March; from March on, the year's own February counts.
  const bool leap = yoe % 4 == 0 && (yoe % 100 != 0 || yoe == 0);
  p->nDayOfYear = static_cast<int32_t>(doy >= 306 ? doy - 305 : doy + 60 + (leap ? 1 : 0));
}

}  // namespace

void TicksToParts(int64_t ticks, HiResDateTimeParts* p) {
  if (ticks >= 0) {
    // From 1601 on, every division is of a positive number by a constant.
    const uint64_t t = static_cast<uint64_t>(ticks);
    const uint64_t seconds = t / kTicksPerSecond;
    const uint32_t rem = static_cast<uint32_t>(t - seconds * kTicksPerSecond);
    p->nMillisecond = static_cast<int32_t>(rem / kTicksPerMs);
    // rem / 10 is the number of microseconds within the second; the remainder by 1000 removes the
    // milliseconds already taken.
    p->nMicrosecond = static_cast<int32_t>(rem / 10 % 1000);
    p->nNanosecond = static_cast<int32_t>(rem % 10 * 100);
    const uint64_t days = seconds / 86400;
    const uint32_t sod = static_cast<uint32_t>(seconds - days * 86400);
    p->nHour = static_cast<int32_t>(sod / 3600);
    p->nMinute = static_cast<int32_t>(sod / 60 % 60);
    p->nSecond = static_cast<int32_t>(sod % 60);
    // Weekdays run from 1 for Sunday to 7 for Saturday. Day 0, 1601-01-01, gives 2, a Monday.
    p->nDayOfWeek = static_cast<int32_t>((days + 1) % 7 + 1);  // 584753 is 1 more than a multiple of 7
    // 584754 - 60 is 584694, the days from 1 March of year 0 to 1601-01-01: four cycles of 146097
    // plus 306.
    CivilFromMarchDays<uint32_t>(static_cast<uint32_t>(days + 584754 - 60), p);  // days < 2^24 here
    return;
  }
  // Before 1601, seconds and days round down so that the time of day stays positive. Tick -1 gives
  // second -1 with rem 9999999, then day -1 and second 86399 of it: 1600-12-31 23:59:59, 999 ms,
  // 999 us, 900 ns.
  const int64_t seconds = FloorDiv(ticks, kTicksPerSecond);
  int64_t rem = ticks % kTicksPerSecond;  // not ticks - seconds * 10^7, which overflows near the limit
  if (rem < 0) rem += kTicksPerSecond;
  p->nMillisecond = static_cast<int32_t>(rem / kTicksPerMs);
  p->nMicrosecond = static_cast<int32_t>(rem / 10 % 1000);
  p->nNanosecond = static_cast<int32_t>(rem % 10 * 100);
  const int64_t days = FloorDiv(seconds, 86400);
  const int64_t sod = seconds - days * 86400;
  p->nHour = static_cast<int32_t>(sod / 3600);
  p->nMinute = static_cast<int32_t>(sod / 60 % 60);
  p->nSecond = static_cast<int32_t>(sod % 60);
  p->nDayOfWeek = static_cast<int32_t>((days + 584753) - FloorDiv(days + 584753, 7) * 7 + 1);
  // Days from 1 March of year 0, in 400-year cycles; March first puts 29 February last in its year.
  const int64_t z = days + 584754 - 60;
  // Rounding down keeps doe between 0 and 146096 even before year 0, where z is negative; the
  // formulas that follow depend on that range.
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int32_t day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  const int32_t month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  p->nYear = static_cast<int32_t>(year);
  p->nMonth = month;
  p->nDay = day;
  // Here the day of the year comes from the finished month and day. The leap day is added from
  // March on, since 29 February is already counted by its own day number.
  p->nDayOfYear = kDaysBefore[month - 1] + day + (month > 2 && IsLeap(year) ? 1 : 0);
}

// --- CHiResDateTime -----------------------------------------------------------------------------

CHiResDateTime::CHiResDateTime(int year, int month, int day, int hour, int minute, int second, int ms, int us,
                               int ns) {
  SetDateTime(year, month, day, hour, minute, second, ms, us, ns);
}

// Returns false so that a setter can end with "return Fail()". The ticks are cleared, so a failed
// setter doesn't leave the former time behind.
bool CHiResDateTime::Fail() {
  m_status = invalid;
  m_ticks = 0;
  return false;
}

bool CHiResDateTime::SetDateTime(const HiResDateTimeParts& parts) {
  int64_t ticks = 0;
  if (!PartsToTicks(parts, &ticks)) return Fail();
  m_ticks = ticks;
  m_status = valid;
  return true;
}

// Returns the object itself and not a success flag, so callers such as SetFromSystemTime read
// m_status afterwards.
CHiResDateTime& CHiResDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second, int ms,
                                            int us, int ns) {
  HiResDateTimeParts p;
  p.nYear = year;
  p.nMonth = month;
  p.nDay = day;
  p.nHour = hour;
  p.nMinute = minute;
  p.nSecond = second;
  p.nMillisecond = ms;
  p.nMicrosecond = us;
  p.nNanosecond = ns;
  SetDateTime(p);
  return *this;
}

bool CHiResDateTime::SetCurrent(bool local) {
  platform::SYSTEMTIME st;
  if (local) {
    platform::GetLocalTime(&st);
  } else {
    platform::GetSystemTime(&st);
  }
  return SetFromSystemTime(st);
}

bool CHiResDateTime::SetFromSystemTime(const platform::SYSTEMTIME& v) {
  // The weekday in v is not used, since it follows from the date. A SYSTEMTIME stops at
  // milliseconds, so the finer parts are 0.
  SetDateTime(v.wYear, v.wMonth, v.wDay, v.wHour, v.wMinute, v.wSecond, v.wMilliseconds, 0, 0);
  return m_status == valid;
}

// Going through SYSTEMTIME drops whatever is finer than a millisecond, although a FILETIME counts
// the same 100 ns units as the ticks.
bool CHiResDateTime::SetFromFileTime(const platform::FILETIME& value) {
  platform::SYSTEMTIME st;
  if (!platform::FileTimeToSystemTime(&value, &st)) return Fail();
  return SetFromSystemTime(st);
}

bool CHiResDateTime::SetFromDate(DATE value) {
  OleDateParts p;
  if (!DateToParts(value, &p)) return Fail();
  // Dates taken from a DATE have whole seconds; the fractions are set to 0. SetFromOleDateTime and
  // ParseDateTime also end here.
  SetDateTime(p.nYear, p.nMonth, p.nDay, p.nHour, p.nMinute, p.nSecond, 0, 0, 0);
  return m_status == valid;
}

bool CHiResDateTime::SetFromOleDateTime(const COleDateTime& value) {
  if (value.GetStatus() != COleDateTime::valid) return Fail();
  return SetFromDate(value.m_dt);
}

namespace {
bool SetFromBrokenDown(CHiResDateTime& dt, const platform::BrokenDownTime& t) {
  dt.SetDateTime(t.year, t.month, t.day, t.hour, t.minute, t.second, 0, 0, 0);
  return dt.GetStatus() == CHiResDateTime::valid;
}
}  // namespace

bool CHiResDateTime::SetFromTime(const CTime& value) {
  platform::BrokenDownTime t;
  if (!value.GetLocalTm(&t)) return Fail();
  return SetFromBrokenDown(*this, t);
}

// The stored parts are local time, as in SetFromTime, so LocalToUtc is what turns the result into
// UTC.
bool CHiResDateTime::SetFromTimeT(std::time_t value) {
  platform::BrokenDownTime t;
  if (!platform::LocalTimeFromUnix(static_cast<int64_t>(value), &t)) return Fail();
  return SetFromBrokenDown(*this, t);
}

bool CHiResDateTime::ParseDateTime(const std::string& text, uint32_t flags) {
  DATE d = 0;
  if (!VarDateFromStr(text, flags, &d)) return Fail();
  return SetFromDate(d);
}

namespace {
bool ConvertFileTime(CHiResDateTime& dt, bool toUtc) {
  if (dt.GetStatus() != CHiResDateTime::valid) return false;
  // The ticks can be passed on unchanged because a FILETIME also counts 100 ns units from
  // 1601-01-01.
  const platform::FILETIME in = platform::Int64ToFileTime(dt.GetTicks());
  platform::FILETIME out;
  platform::SYSTEMTIME st;
  const bool ok = toUtc ? platform::LocalFileTimeToFileTime(&in, &out) : platform::FileTimeToLocalFileTime(&in, &out);
  // A failed conversion returns before dt is changed, so the object keeps its time and stays
  // valid. On success the result has whole milliseconds, because it comes back through SYSTEMTIME.
  if (!ok || !platform::FileTimeToSystemTime(&out, &st)) return false;
  return dt.SetFromSystemTime(st);
}
}  // namespace

bool CHiResDateTime::LocalToUtc() { return ConvertFileTime(*this, true); }
bool CHiResDateTime::UtcToLocal() { return ConvertFileTime(*this, false); }

bool CHiResDateTime::GetParts(HiResDateTimeParts* parts) const {
  if (m_status != valid || !parts) return false;
  TicksToParts(m_ticks, parts);
  return true;
}

// Defines a getter that works out all parts anew and returns one, or -1 when the object isn't
// valid. Code that needs several parts does the work once by calling GetParts.
#define KESTRO_PART_GETTER(name, field)        \
  int CHiResDateTime::name() const {            \
    HiResDateTimeParts p;                       \
    return GetParts(&p) ? p.field : -1;         \
  }
KESTRO_PART_GETTER(GetYear, nYear)
KESTRO_PART_GETTER(GetMonth, nMonth)
KESTRO_PART_GETTER(GetDay, nDay)
KESTRO_PART_GETTER(GetHour, nHour)
KESTRO_PART_GETTER(GetMinute, nMinute)
KESTRO_PART_GETTER(GetSecond, nSecond)
KESTRO_PART_GETTER(GetMillisecond, nMillisecond)
KESTRO_PART_GETTER(GetMicrosecond, nMicrosecond)
KESTRO_PART_GETTER(GetNanosecond, nNanosecond)
KESTRO_PART_GETTER(GetDayOfWeek, nDayOfWeek)
KESTRO_PART_GETTER(GetDayOfYear, nDayOfYear)
#undef KESTRO_PART_GETTER

bool CHiResDateTime::GetAsSystemTime(platform::SYSTEMTIME* out) const {
  HiResDateTimeParts p;
  // The year has to fit the unsigned 16-bit field, so dates outside 0 to 65535 are refused before
  // anything is written.
  if (!out || !GetParts(&p) || p.nYear < 0 || p.nYear > 65535) return false;
  out->wYear = static_cast<uint16_t>(p.nYear);
  out->wMonth = static_cast<uint16_t>(p.nMonth);
  out->wDayOfWeek = static_cast<uint16_t>(p.nDayOfWeek - 1);
  out->wDay = static_cast<uint16_t>(p.nDay);
  out->wHour = static_cast<uint16_t>(p.nHour);
  out->wMinute = static_cast<uint16_t>(p.nMinute);
  out->wSecond = static_cast<uint16_t>(p.nSecond);
  out->wMilliseconds = static_cast<uint16_t>(p.nMillisecond);
  return true;
}

// Parts below a second are left out. Failure returns 0, which is also the DATE of 1899-12-30, so
// the status has to be checked to tell them apart.
DATE CHiResDateTime::GetAsDate() const {
  HiResDateTimeParts p;
  DATE d = 0;
  if (!GetParts(&p) || !PartsToDate(p.nYear, p.nMonth, p.nDay, p.nHour, p.nMinute, p.nSecond, &d)) return 0;
  return d;
}

char* CHiResDateTime::Format(char* buffer, int size, const char* format) const {
  if (!buffer || size <= 0 || m_status == null) return nullptr;
  // An invalid date or a missing format yields the "Invalid datetime" text and a non-null result,
  // while a null date was refused above. The string overload returns an empty string in all three
  // cases.
  if (m_status != valid || !format) return PutInvalid(buffer, size);
  HiResDateTimeParts p;
  TicksToParts(m_ticks, &p);
  return FormatInto(FieldsOf(p, 0), buffer, size, format);
}

std::string CHiResDateTime::Format(const char* format) const {
  if (m_status != valid || !format) return std::string();
  HiResDateTimeParts p;
  TicksToParts(m_ticks, &p);
  return FormatText(FieldsOf(p, 0), format);
}

std::string CHiResDateTime::Format(uint32_t resourceId) const {
  std::string format;
  if (!platform::LoadResourceString(resourceId, &format)) return std::string();
  return Format(format.c_str());
}

// Goes through GetAsDate, so the text has no fractions of a second. The locale argument has no
// effect.
std::string CHiResDateTime::FormatVar(uint32_t flags, uint32_t /*locale: en-US*/) const {
  std::string text;
  if (m_status != valid || !VarBstrFromDate(GetAsDate(), flags, &text)) return std::string();
  return text;
}

std::string CHiResDateTime::FormatUtc(const char* format) const {
  // Converts a copy, because LocalToUtc changes the object it is called on.
  CHiResDateTime utc = *this;
  return utc.LocalToUtc() ? utc.Format(format) : std::string();
}

std::string CHiResDateTime::FormatUtc(uint32_t resourceId) const {
  CHiResDateTime utc = *this;
  return utc.LocalToUtc() ? utc.Format(resourceId) : std::string();
}

std::string CHiResDateTime::FormatVarUtc(uint32_t flags, uint32_t locale) const {
  CHiResDateTime utc = *this;
  return utc.LocalToUtc() ? utc.FormatVar(flags, locale) : std::string();
}

namespace {
// The status rule of every operator: null wins, then invalid; then the sum, or invalid on overflow.
template <class R, class A, class B>
R Combine(const A& a, const B& b, bool subtract) {
  // Works on the raw status and ticks that both classes have, so one body serves date plus or
  // minus span, date minus date, and span plus or minus span; R decides the type of the result.
  R r;
  r.m_ticks = 0;
  if (a.m_status == 2 || b.m_status == 2) {
    r.m_status = 2;
  } else if (a.m_status != 0 || b.m_status != 0) {
    r.m_status = 1;
  } else {
    int64_t t = 0;
    const bool overflow = subtract ? __builtin_sub_overflow(a.m_ticks, b.m_ticks, &t)
                                   : __builtin_add_overflow(a.m_ticks, b.m_ticks, &t);
    r.m_status = overflow ? 1 : 0;
    // On overflow t holds a wrapped value, so it is replaced by 0.
    r.m_ticks = overflow ? 0 : t;
  }
  return r;
}
}  // namespace

CHiResDateTime CHiResDateTime::operator+(const CHiResTimeSpan& span) const {
  return Combine<CHiResDateTime>(*this, span, false);
}
CHiResDateTime CHiResDateTime::operator-(const CHiResTimeSpan& span) const {
  return Combine<CHiResDateTime>(*this, span, true);
}
CHiResTimeSpan CHiResDateTime::operator-(const CHiResDateTime& other) const {
  return Combine<CHiResTimeSpan>(*this, other, true);
}

void CHiResDateTime::Store(CArchive& ar) const { StoreParts(ar, m_status, m_ticks); }
bool CHiResDateTime::Load(CArchive& ar) { return LoadParts(ar, &m_status, &m_ticks); }
// The archive's mode picks the direction. Storing reports true, while loading may return false and
// then leaves the object as it was.
bool CHiResDateTime::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    Store(ar);
    return true;
  }
  return Load(ar);
}

// --- CHiResTimeSpan -----------------------------------------------------------------------------

CHiResTimeSpan::CHiResTimeSpan(int days, int hours, int minutes, int seconds, int ms, int us, int ns) {
  SetTimeSpan(days, hours, minutes, seconds, ms, us, ns);
}

bool CHiResTimeSpan::SetTimeSpan(int days, int hours, int minutes, int seconds, int ms, int us, int ns) {
  const int64_t n = ns;
  int64_t t = n >= 0 ? (n + 50) / 100 : (n - 50) / 100;  // half away from zero
  // Each product and each running sum is checked. Days alone may reach 10675199; one more
  // overflows, and the span becomes invalid with 0 ticks.
  if (!AddProduct(&t, days, kTicksPerDay) || !AddProduct(&t, hours, kTicksPerHour) ||
      !AddProduct(&t, minutes, kTicksPerMinute) || !AddProduct(&t, seconds, kTicksPerSecond) ||
      !AddProduct(&t, ms, kTicksPerMs) || !AddProduct(&t, us, kTicksPerUs)) {
    m_status = invalid;
    m_ticks = 0;
    return false;
  }
  m_status = valid;
  m_ticks = t;
  return true;
}

// The totals round toward zero, so -36 hours is -1 day. They don't look at the status.
int64_t CHiResTimeSpan::GetTotalDays() const { return m_ticks / kTicksPerSecond / 86400; }
int64_t CHiResTimeSpan::GetTotalHours() const { return m_ticks / kTicksPerSecond / 3600; }
int64_t CHiResTimeSpan::GetTotalMinutes() const { return m_ticks / kTicksPerSecond / 60; }
int64_t CHiResTimeSpan::GetTotalSeconds() const { return m_ticks / kTicksPerSecond; }
int64_t CHiResTimeSpan::GetTotalMilliseconds() const { return m_ticks / kTicksPerMs; }
int64_t CHiResTimeSpan::GetTotalMicroseconds() const { return m_ticks / kTicksPerUs; }
int64_t CHiResTimeSpan::GetTotalNanoseconds() const {
  int64_t r = 0;
  // Nanoseconds are 100 times the ticks and leave the 64-bit range at about 292 years; beyond that
  // the result stays at the limit of the matching sign.
  if (__builtin_mul_overflow(m_ticks, int64_t{100}, &r)) return m_ticks < 0 ? INT64_MIN : INT64_MAX;
  return r;
}
int64_t CHiResTimeSpan::GetDays() const { return GetTotalDays(); }
// These getters return what is left after the larger units, and a negative span makes them
// negative too: -90 minutes gives -1 hour and -30 minutes.
int CHiResTimeSpan::GetHours() const { return static_cast<int>(m_ticks / kTicksPerSecond % 86400 / 3600); }
int CHiResTimeSpan::GetMinutes() const { return static_cast<int>(m_ticks / kTicksPerSecond % 3600 / 60); }
int CHiResTimeSpan::GetSeconds() const { return static_cast<int>(m_ticks / kTicksPerSecond % 60); }
int CHiResTimeSpan::GetMilliseconds() const { return static_cast<int>(m_ticks % kTicksPerSecond / kTicksPerMs); }
int CHiResTimeSpan::GetMicroseconds() const { return static_cast<int>(m_ticks % kTicksPerMs / kTicksPerUs); }
int CHiResTimeSpan::GetNanoseconds() const { return static_cast<int>(m_ticks % 10 * 100); }

namespace {
// Formats a span as the date that lies its length after 1601-01-01, without its sign. 36 hours
// becomes 1601-01-02 12:00, so %H prints 12 and %D prints 1, while %d prints 02, the day of the
// month. The year offset of 299 makes a span shorter than a year print 1900 for %Y.
FormatFields SpanFields(int64_t ticks) {
  const int64_t a = Abs64(ticks);
  HiResDateTimeParts p;
  TicksToParts(a, &p);
  // strftime sees tm_year = year - 1601.
  FormatFields f = FieldsOf(p, 1900 - 1601);
  f.span = true;
  f.spanDays = a / kTicksPerDay;
  return f;
}
}  // namespace

char* CHiResTimeSpan::Format(char* buffer, int size, const char* format) const {
  // A missing format returns null here, whereas the date version writes the invalid text for it.
  if (!buffer || size <= 0 || !format || m_status == null) return nullptr;
  if (m_status != valid) return PutInvalid(buffer, size);
  return FormatInto(SpanFields(m_ticks), buffer, size, format);
}

std::string CHiResTimeSpan::Format(const char* format) const {
  if (m_status != valid || !format) return std::string();
  return FormatText(SpanFields(m_ticks), format);
}

std::string CHiResTimeSpan::Format(uint32_t resourceId) const {
  std::string format;
  if (!platform::LoadResourceString(resourceId, &format)) return std::string();
  return Format(format.c_str());
}

CHiResTimeSpan CHiResTimeSpan::operator+(const CHiResTimeSpan& o) const {
  return Combine<CHiResTimeSpan>(*this, o, false);
}
CHiResTimeSpan CHiResTimeSpan::operator-(const CHiResTimeSpan& o) const {
  return Combine<CHiResTimeSpan>(*this, o, true);
}

// Uses the same 12-byte form as a date, with nothing in it to tell the two apart, so the reader
// must know which type comes next.
void CHiResTimeSpan::Store(CArchive& ar) const { StoreParts(ar, m_status, m_ticks); }
bool CHiResTimeSpan::Load(CArchive& ar) { return LoadParts(ar, &m_status, &m_ticks); }
bool CHiResTimeSpan::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    Store(ar);
    return true;
  }
  return Load(ar);
}
