/*
 * Pins down the date and span classes, whose value is a signed 64-bit count of 100 ns ticks, with
 * 1601-01-01 as tick 0 for dates, beside a status of valid, invalid or null. Dates are mostly
 * built through Make, then read back through the getters, the formatters, the archive bytes and
 * the conversions to other time types. A random comparison with std::chrono covers the calendar
 * arithmetic, while the other tests cover chosen values, limits and failures. The local-time test
 * needs the FixedZone fixture and a fake clock, which fix the zone and the current time.
 */
#include "BaseCls/HiResDateTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

#include "platform/Clock.h"
#include "platform/Resources.h"

namespace {

// A date that SetDateTime refuses still comes back, with status invalid, so callers can test bad
// input in one expression.
CHiResDateTime Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0, int us = 0, int ns = 0) {
  CHiResDateTime dt;
  dt.SetDateTime(y, mo, d, h, mi, s, ms, us, ns);
  return dt;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(HiResDateTime, EdgeCases) {
  const CHiResDateTime epoch = Make(1601, 1, 1);
  EXPECT_EQ(0, epoch.GetTicks());
  EXPECT_EQ(2, epoch.GetDayOfWeek());  // Monday

  // A day past the month's end carries: February 2012 has 29 days, so day 30 is 1 March.
  const CHiResDateTime feb30 = Make(2012, 2, 30);
  EXPECT_EQ(CHiResDateTime::valid, feb30.GetStatus());
  EXPECT_EQ(2012, feb30.GetYear());
  EXPECT_EQ(3, feb30.GetMonth());
  EXPECT_EQ(1, feb30.GetDay());

  // A month outside 1 to 12 does not carry but makes the date invalid, and the getters then give
  // -1.
  const CHiResDateTime month13 = Make(2012, 13, 1);
  EXPECT_EQ(CHiResDateTime::invalid, month13.GetStatus());
  EXPECT_EQ(-1, month13.GetYear());
  EXPECT_EQ(-1, month13.GetNanosecond());
  EXPECT_EQ(CHiResDateTime::invalid, Make(2012, 0, 1).GetStatus());

  const CHiResDateTime leap = Make(2000, 2, 29, 12);
  EXPECT_EQ(60, leap.GetDayOfYear());
  EXPECT_EQ(3, leap.GetDayOfWeek());  // Tuesday

  // Nanoseconds are rounded to whole ticks of 100: 150 becomes 2 ticks and 149 becomes 1.
  EXPECT_EQ(200, Make(2020, 5, 5, 0, 0, 0, 0, 0, 150).GetNanosecond());
  EXPECT_EQ(100, Make(2020, 5, 5, 0, 0, 0, 0, 0, 149).GetNanosecond());

  // Parts beyond their range carry: 25 hours is the next day at 01:00, 1000 ms a second.
  const CHiResDateTime carried = Make(2020, 12, 31, 23, 59, 59, 1000);
  EXPECT_EQ(2021, carried.GetYear());
  EXPECT_EQ(1, carried.GetMonth());
  EXPECT_EQ(1, carried.GetDay());
  EXPECT_EQ(0, carried.GetSecond());

  const CHiResDateTime point = Make(2021, 6, 7, 8, 9, 10, 7);
  EXPECT_EQ("10.007", point.Format("%S.%s"));

  CHiResTimeSpan minusTwoDays(-2, 0, 0, 0);
  char buf[16];
  ASSERT_NE(nullptr, minusTwoDays.Format(buf, sizeof buf, "%#D"));
  EXPECT_STREQ("2", buf);

  const CHiResTimeSpan zero = point - point;
  EXPECT_EQ(0, zero.GetTicks());
  EXPECT_EQ(CHiResTimeSpan::valid, zero.GetStatus());
}

TEST(HiResDateTime, YearRangeAndOverflow) {
  EXPECT_EQ(CHiResDateTime::invalid, Make(29001, 1, 1).GetStatus());
  EXPECT_EQ(CHiResDateTime::invalid, Make(-29001, 1, 1).GetStatus());
  EXPECT_EQ(CHiResDateTime::valid, Make(29000, 12, 31, 23, 59, 59, 999, 999, 900).GetStatus());
  // Accepted years whose ticks leave the 64-bit range fail rather than wrap.
  EXPECT_EQ(CHiResDateTime::invalid, Make(-29000, 1, 1).GetStatus());
  // Ticks reach about 29227 years to either side of 1601, so year -27000 fits while -29000 does
  // not.
  EXPECT_EQ(CHiResDateTime::valid, Make(-27000, 1, 1).GetStatus());
  EXPECT_EQ(CHiResDateTime::invalid, Make(2000, 1, 2147483647, 2147483647).GetStatus());

  CHiResDateTime big;
  big.SetTicks(INT64_MAX - 5);
  // Adding 10000000 ticks to a value 5 below the limit overflows; the result is invalid with its
  // ticks at 0.
  const CHiResDateTime sum = big + CHiResTimeSpan(0, 0, 0, 1);
  EXPECT_EQ(CHiResDateTime::invalid, sum.GetStatus());
  EXPECT_EQ(0, sum.GetTicks());
  // One tick is 100 ns, so a tenth of the limit times 100 would overflow; the total sticks at the
  // limit instead.
  EXPECT_EQ(INT64_MAX, CHiResTimeSpan(INT64_MAX / 10).GetTotalNanoseconds());
  EXPECT_EQ(INT64_MIN, CHiResTimeSpan(INT64_MIN / 10).GetTotalNanoseconds());
  EXPECT_EQ(-1234500, CHiResTimeSpan(-12345).GetTotalNanoseconds());
}

TEST(HiResDateTime, RoundTripAgainstChrono) {
  using namespace std::chrono;
  // The fixed seed makes a failure repeatable. The years drawn stay inside the tick range at both
  // ends, so each real calendar date must come out valid.
  std::mt19937_64 rng(20261227);
  std::uniform_int_distribution<int> year(-27000, 29000), month(1, 12), day(1, 31), hour(0, 23), minute(0, 59),
      ms(0, 999), us(0, 999), ns100(0, 9);
  // chrono counts days from 1970, so this is -134774; subtracting it moves the count to 1601.
  const int64_t epochDays = sys_days{std::chrono::year{1601} / 1 / 1}.time_since_epoch().count();
  for (int i = 0; i < 100000; ++i) {
    const year_month_day ymd{std::chrono::year{year(rng)}, std::chrono::month{static_cast<unsigned>(month(rng))},
                             std::chrono::day{static_cast<unsigned>(day(rng))}};
    if (!ymd.ok()) continue;  // 31 April and the like are exercised by the carry tests
    const int h = hour(rng), mi = minute(rng), s = minute(rng), m = ms(rng), u = us(rng), n = ns100(rng) * 100;
    CHiResDateTime dt = Make(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                             static_cast<int>(static_cast<unsigned>(ymd.day())), h, mi, s, m, u, n);
    ASSERT_EQ(CHiResDateTime::valid, dt.GetStatus()) << static_cast<int>(ymd.year());
    const int64_t days = sys_days{ymd}.time_since_epoch().count() - epochDays;
    // days is 64 bits wide, which lifts the sum of seconds out of int range before it is
    // multiplied into ticks.
    const int64_t expected = (days * 86400 + h * 3600 + mi * 60 + s) * 10000000LL + m * 10000LL + u * 10LL + n / 100;
    ASSERT_EQ(expected, dt.GetTicks());

    HiResDateTimeParts p;
    ASSERT_TRUE(dt.GetParts(&p));
    ASSERT_EQ(static_cast<int>(ymd.year()), p.nYear);
    ASSERT_EQ(static_cast<int>(static_cast<unsigned>(ymd.month())), p.nMonth);
    ASSERT_EQ(static_cast<int>(static_cast<unsigned>(ymd.day())), p.nDay);
    ASSERT_EQ(h, p.nHour);
    ASSERT_EQ(mi, p.nMinute);
    ASSERT_EQ(s, p.nSecond);
    ASSERT_EQ(m, p.nMillisecond);
    ASSERT_EQ(u, p.nMicrosecond);
    ASSERT_EQ(n, p.nNanosecond);
    // c_encoding starts at 0 for Sunday, while nDayOfWeek starts at 1.
    ASSERT_EQ(static_cast<int>(weekday{sys_days{ymd}}.c_encoding()) + 1, p.nDayOfWeek);
    const int64_t doy = (sys_days{ymd} - sys_days{ymd.year() / 1 / 1}).count() + 1;
    ASSERT_EQ(doy, p.nDayOfYear);
  }
}

TEST(HiResDateTime, OleDate) {
  struct Case {
    DATE date;
    int y, mo, d, h, mi, s;
  };
  // The whole part picks the day, counted from 1899-12-30, and the fraction is a time of day
  // without sign: -1.25 is one day back, 29 December, at 06:00, not 18:00 on the 28th.
  const Case cases[] = {
      {2.25, 1900, 1, 1, 6, 0, 0},
      {-1.25, 1899, 12, 29, 6, 0, 0},
      {0.0, 1899, 12, 30, 0, 0, 0},
      {-657434.0, 100, 1, 1, 0, 0, 0},
      {2958465.0, 9999, 12, 31, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CHiResDateTime dt;
    ASSERT_TRUE(dt.SetFromDate(c.date)) << c.date;
    EXPECT_EQ(c.y, dt.GetYear()) << c.date;
    EXPECT_EQ(c.mo, dt.GetMonth()) << c.date;
    EXPECT_EQ(c.d, dt.GetDay()) << c.date;
    EXPECT_EQ(c.h, dt.GetHour()) << c.date;
    EXPECT_EQ(c.mi, dt.GetMinute()) << c.date;
    EXPECT_EQ(c.s, dt.GetSecond()) << c.date;
    EXPECT_DOUBLE_EQ(c.date, Make(c.y, c.mo, c.d, c.h, c.mi, c.s).GetAsDate()) << c.date;
  }
  CHiResDateTime dt;
  // One day outside each bound of the table above; a refused DATE also leaves the object invalid.
  EXPECT_FALSE(dt.SetFromDate(-657435.0));
  EXPECT_EQ(CHiResDateTime::invalid, dt.GetStatus());
  EXPECT_FALSE(dt.SetFromDate(2958466.0));
  // Half a second rounds away from zero, on both sides of day 0.
  ASSERT_TRUE(dt.SetFromDate(1.0 + 10.5 / 86400));
  EXPECT_EQ(11, dt.GetSecond());
  ASSERT_TRUE(dt.SetFromDate(-1.0 - 10.5 / 86400));
  EXPECT_EQ(11, dt.GetSecond());
  ASSERT_TRUE(dt.SetFromDate(1.0 + 10.4 / 86400));
  EXPECT_EQ(10, dt.GetSecond());

  EXPECT_TRUE(dt.SetFromOleDateTime(COleDateTime(2020, 2, 29, 13, 14, 15)));
  EXPECT_EQ("2020-02-29 13:14:15", dt.Format("%Y-%m-%d %H:%M:%S"));
  EXPECT_FALSE(dt.SetFromOleDateTime(COleDateTime(2021, 2, 29, 0, 0, 0)));
}

TEST(HiResDateTime, Archive) {
  CHiResDateTime dt;
  dt.SetTicks(0x0123456789ABCDEFLL);
  CArchive out;
  dt.Store(out);
  // Twelve bytes, each field little-endian: the status, then the upper half of the ticks,
  // 0x01234567, then the lower, 0x89ABCDEF.
  EXPECT_EQ("00 00 00 00 67 45 23 01 EF CD AB 89", Hex(out.GetBytes()));

  CArchive in(out.GetBytes());
  CHiResDateTime back;
  ASSERT_TRUE(back.Serialize(in));
  EXPECT_EQ(dt, back);

  CArchive shortIn(out.GetBytes().substr(0, 11));
  CHiResDateTime untouched = Make(2000, 1, 1);
  EXPECT_FALSE(untouched.Load(shortIn));
  EXPECT_EQ(Make(2000, 1, 1), untouched);

  CHiResTimeSpan span(-5);
  span.SetStatus(CHiResTimeSpan::null);
  CArchive spanOut;
  span.Store(spanOut);
  // A null span keeps its ticks in the archive: status 2, then -5 as FFFFFFFF and FFFFFFFB.
  EXPECT_EQ("02 00 00 00 FF FF FF FF FB FF FF FF", Hex(spanOut.GetBytes()));
  std::string bad = spanOut.GetBytes();
  bad[0] = 7;  // no such status
  CArchive badIn(bad);
  CHiResTimeSpan loaded;
  EXPECT_FALSE(loaded.Load(badIn));
}

TEST(HiResDateTime, FormatForms) {
  struct Case {
    int y, mo, d, h, mi, s, ms;
    const char* format;
    const char* expected;
  };
  // Here %s is milliseconds, # drops leading zeros, and a % with nothing after it is copied.
  // Percent pairs are taken from the left, so %%%s is one percent sign followed by 000. %w counts
  // from 0 for Sunday, unlike GetDayOfWeek, and 4 March 1850 is day 31 + 28 + 4 = 63.
  const Case cases[] = {
      {1601, 1, 1, 0, 0, 0, 0, "%Y-%m-%d %H:%M:%S.%s", "1601-01-01 00:00:00.000"},
      {9999, 12, 31, 23, 59, 59, 999, "%Y-%m-%d %H:%M:%S.%s", "9999-12-31 23:59:59.999"},
      {1850, 3, 4, 5, 6, 7, 8, "%#m/%#d/%Y %#H:%M:%#S.%#s", "3/4/1850 5:06:7.8"},
      {1850, 3, 4, 15, 6, 7, 8, "%y %I %p %j %#j %a %A %b %B %w", "50 03 PM 063 63 Mon Monday Mar March 1"},
      {2024, 1, 2, 0, 0, 0, 0, "%I %p", "12 AM"},
      {2024, 1, 2, 0, 0, 0, 0, "100%% %%s %s", "100% %s 000"},
      {2024, 1, 2, 0, 0, 0, 0, "%%%s", "%000"},
      {2024, 1, 2, 0, 0, 0, 0, "end %", "end %"},
  };
  for (const Case& c : cases) {
    const CHiResDateTime dt = Make(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    char buf[64];
    ASSERT_EQ(buf, dt.Format(buf, sizeof buf, c.format)) << c.format;
    EXPECT_STREQ(c.expected, buf) << c.format;
    EXPECT_EQ(c.expected, dt.Format(c.format)) << c.format;
  }
  const CHiResDateTime micro = Make(2001, 2, 3, 4, 5, 6, 7, 8, 900);
  EXPECT_EQ("007 7 008 8 900 900", micro.Format("%s %#s %u %#u %n %#n"));

  // Exactly fitting, then one byte short: the empty string and a null result.
  const CHiResDateTime dt = Make(2024, 1, 2, 3, 4, 5, 6);
  // The text has 23 characters, so 24 bytes just hold it with the terminator.
  char exact[24];
  ASSERT_NE(nullptr, dt.Format(exact, sizeof exact, "%Y-%m-%d %H:%M:%S.%s"));
  EXPECT_STREQ("2024-01-02 03:04:05.006", exact);
  char small[23];
  // Filled so that the empty string below can only come from Format writing a terminator.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(nullptr, dt.Format(small, sizeof small, "%Y-%m-%d %H:%M:%S.%s"));
  EXPECT_STREQ("", small);

  CHiResDateTime invalid = Make(2024, 13, 1);
  char buf[8];
  // An invalid date writes the word Invalid, which with its terminator fills the 8 bytes, while
  // the string form gives an empty string. A null date gives a null pointer instead.
  EXPECT_EQ(buf, invalid.Format(buf, sizeof buf, "%Y"));
  EXPECT_STREQ("Invalid", buf);
  EXPECT_EQ("", invalid.Format("%Y"));
  CHiResDateTime nul;
  nul.SetStatus(CHiResDateTime::null);
  EXPECT_EQ(nullptr, nul.Format(buf, sizeof buf, "%Y"));
  EXPECT_EQ(nullptr, dt.Format(nullptr, 8, "%Y"));
  EXPECT_EQ(nullptr, dt.Format(buf, 0, "%Y"));

  // The string form is cut to 127 characters.
  EXPECT_EQ(std::string(127, 'a'), dt.Format(std::string(200, 'a').c_str()));

  platform::RegisterResourceString(4711, "%d.%m.%Y");
  // The unsigned argument selects the overload that takes the format from the string resources; an
  // id that is not registered gives an empty string.
  EXPECT_EQ("02.01.2024", dt.Format(4711u));
  EXPECT_EQ("", dt.Format(4712u));
  platform::UnregisterResourceString(4711);
}

TEST(HiResDateTime, SpanParts) {
  const CHiResTimeSpan span(1, 2, 3, 4, 5, 6, 750);
  EXPECT_EQ(1, span.GetDays());
  EXPECT_EQ(26, span.GetTotalHours());
  EXPECT_EQ(2, span.GetHours());
  EXPECT_EQ(3, span.GetMinutes());
  EXPECT_EQ(4, span.GetSeconds());
  EXPECT_EQ(5, span.GetMilliseconds());
  EXPECT_EQ(6, span.GetMicroseconds());
  // 750 ns is 7.5 ticks and rounds to 8.
  EXPECT_EQ(800, span.GetNanoseconds());
  EXPECT_EQ("1 02:03:04.005 006 800", span.Format("%D %H:%M:%S.%s %u %n"));

  const CHiResTimeSpan negative(0, 0, 0, 0, 0, 0, -150);  // half away from zero: -2 units
  EXPECT_EQ(-2, negative.GetTicks());
  const CHiResTimeSpan minus(-1, -2, -3, -4, -5, -6, -700);
  EXPECT_EQ(-2, minus.GetHours());
  EXPECT_EQ(-5, minus.GetMilliseconds());
  EXPECT_EQ(-700, minus.GetNanoseconds());
  // No sign is written: the breakdown is of the absolute value.
  EXPECT_EQ("1 02:03:04.005", minus.Format("%D %H:%M:%S.%s"));

  // Carries run upward: 1001 ms is 1 s 1 ms, 62 s is 1 min 2 s, 62 min is 1 h 2 min, and 26 h is 1
  // day 2 h.
  const CHiResTimeSpan carried(0, 25, 61, 61, 1001, 0, 0);
  EXPECT_EQ(1, carried.GetDays());
  EXPECT_EQ(2, carried.GetHours());
  EXPECT_EQ(2, carried.GetMinutes());
  EXPECT_EQ(2, carried.GetSeconds());
  EXPECT_EQ(1, carried.GetMilliseconds());
  EXPECT_EQ(CHiResTimeSpan::invalid, CHiResTimeSpan(2147483647, 2147483647, 0, 0).GetStatus());
}

TEST(HiResDateTime, ArithmeticStatus) {
  const CHiResDateTime a = Make(2020, 1, 1);
  CHiResDateTime nul;
  nul.SetStatus(CHiResDateTime::null);
  const CHiResDateTime bad = Make(2020, 13, 1);
  CHiResTimeSpan nullSpan;
  nullSpan.SetStatus(CHiResTimeSpan::null);
  const CHiResTimeSpan day(1, 0, 0, 0);

  EXPECT_EQ(Make(2020, 1, 2), a + day);
  EXPECT_EQ(Make(2019, 12, 31), a - day);
  // Null outranks invalid when both meet in one operation.
  EXPECT_EQ(CHiResDateTime::null, (bad + nullSpan).GetStatus());
  EXPECT_EQ(CHiResDateTime::null, (nul - day).GetStatus());
  EXPECT_EQ(CHiResDateTime::invalid, (bad + day).GetStatus());
  EXPECT_EQ(0, (bad + day).GetTicks());
  EXPECT_EQ(CHiResTimeSpan::null, (a - nul).GetStatus());
  EXPECT_EQ(CHiResTimeSpan::invalid, (a - bad).GetStatus());
  EXPECT_EQ(day.GetTicks() * 2, (day + day).GetTicks());
}

TEST(HiResDateTime, NegativeTicksBreakDown) {
  CHiResDateTime dt;
  // Breaking down a negative count must round towards the past: truncation towards zero would put
  // this tick in 1601. The last moment of 1600 is a Sunday, the day before Monday 1601-01-01, and
  // falls on day 366 because 1600 is a leap year.
  dt.SetTicks(-1);  // 100 ns before 1601
  EXPECT_EQ(1600, dt.GetYear());
  EXPECT_EQ(12, dt.GetMonth());
  EXPECT_EQ(31, dt.GetDay());
  EXPECT_EQ(23, dt.GetHour());
  EXPECT_EQ(999, dt.GetMillisecond());
  EXPECT_EQ(900, dt.GetNanosecond());
  EXPECT_EQ(1, dt.GetDayOfWeek());  // Sunday
  EXPECT_EQ(366, dt.GetDayOfYear());
}

TEST(HiResDateTime, VarFormAndParse) {
  struct Case {
    const char* text;
    uint32_t flags;
    int y, mo, d, h, mi, s;
    const char* formatted;  // FormatVar(0) of the result
  };
  // A text without a date lands on 1899-12-30, day 0 of DATE, and FormatVar leaves out that date
  // just as it leaves out a time of midnight. 12:00 am is hour 0 and 12:30 PM stays 12. The flags
  // keep just one half of the text: with VAR_TIMEVALUEONLY the date falls back to day 0.
  const Case cases[] = {
      {"2024-03-05", 0, 2024, 3, 5, 0, 0, 0, "3/5/2024"},
      {"2024/3/5 7:08", 0, 2024, 3, 5, 7, 8, 0, "3/5/2024 7:08:00 AM"},
      {"3/5/2024 7:08:09 PM", 0, 2024, 3, 5, 19, 8, 9, "3/5/2024 7:08:09 PM"},
      {"12/31/9999 12:00 am", 0, 9999, 12, 31, 0, 0, 0, "12/31/9999"},
      {"12:30:15 PM", 0, 1899, 12, 30, 12, 30, 15, "12:30:15 PM"},
      {"23:59", 0, 1899, 12, 30, 23, 59, 0, "11:59:00 PM"},
      {"1/2/1800 06:07:08", 0, 1800, 1, 2, 6, 7, 8, "1/2/1800 6:07:08 AM"},
      {"2024-03-05 10:11:12", VAR_TIMEVALUEONLY, 1899, 12, 30, 10, 11, 12, "10:11:12 AM"},
      {"2024-03-05 10:11:12", VAR_DATEVALUEONLY, 2024, 3, 5, 0, 0, 0, "3/5/2024"},
  };
  for (const Case& c : cases) {
    CHiResDateTime dt;
    ASSERT_TRUE(dt.ParseDateTime(c.text, c.flags)) << c.text;
    EXPECT_EQ(Make(c.y, c.mo, c.d, c.h, c.mi, c.s), dt) << c.text;
    const std::string text = dt.FormatVar();
    EXPECT_EQ(c.formatted, text) << c.text;
    CHiResDateTime back;
    ASSERT_TRUE(back.ParseDateTime(text)) << text;
    EXPECT_EQ(dt, back) << text;
  }
  EXPECT_EQ("10:11:12 AM", Make(2024, 3, 5, 10, 11, 12).FormatVar(VAR_TIMEVALUEONLY));
  EXPECT_EQ("3/5/2024", Make(2024, 3, 5, 10, 11, 12).FormatVar(VAR_DATEVALUEONLY));
  // Midnight on day 0 would leave out both halves, so the time is written.
  EXPECT_EQ("12:00:00 AM", Make(1899, 12, 30).FormatVar());
  EXPECT_EQ("12:00:00 AM", Make(10000, 1, 1).FormatVar());  // outside 0-9999: DATE 0
  EXPECT_EQ("", Make(2024, 13, 1).FormatVar());

  // Parsing does not carry as SetDateTime does, so 2/30/2024 fails. With AM or PM the hour must be
  // 1 to 12, which rules out 13:00 PM and 0:00 AM; two-digit years, one-digit minutes and a
  // doubled space are refused too.
  for (const char* text : {"", "tomorrow", "2024-13-01", "2/30/2024", "2024-03-05T10:11", "24:00", "13:00 PM",
                           "3/5/24", "2024-03-05 10:1", "2024-03-05  10:11", "10:11:12 XM", "0:00 AM",
                           "99/1/2024", "0050-01-01"}) {
    CHiResDateTime dt = Make(2000, 1, 1);
    EXPECT_FALSE(dt.ParseDateTime(text)) << text;
    EXPECT_EQ(CHiResDateTime::invalid, dt.GetStatus()) << text;
  }
}

// TZ set for the process: setenv/tzset on Linux, _putenv_s/_tzset in the Windows run time (Wine's
// run time reads TZ the same way).
class FixedZone : public testing::Test {
 protected:
  // POSIX zone strings give the offset west of UTC, so KST-9 lies nine hours east.
  void SetUp() override { platform::SetProcessTimeZone("KST-9"); }
  // The zone belongs to the process; clearing it keeps later tests from running in this one.
  void TearDown() override { platform::SetProcessTimeZone(""); }
};

TEST_F(FixedZone, LocalAndUtc) {
  platform::ScopedFakeClock clock;
  clock->SetUnixMs(1700000000123LL);  // 2023-11-14 22:13:20.123 UTC
  EXPECT_EQ(9 * 3600, platform::CurrentLocalBiasSeconds());

  CHiResDateTime utc;
  ASSERT_TRUE(utc.SetCurrent(false));
  EXPECT_EQ("2023-11-14 22:13:20.123", utc.Format("%Y-%m-%d %H:%M:%S.%s"));
  CHiResDateTime local;
  ASSERT_TRUE(local.SetCurrent(true));
  EXPECT_EQ("2023-11-15 07:13:20.123", local.Format("%Y-%m-%d %H:%M:%S.%s"));

  // LocalToUtc and UtcToLocal change the object itself, so a copy is converted and local stays as
  // the value to compare with.
  CHiResDateTime converted = local;
  ASSERT_TRUE(converted.LocalToUtc());
  EXPECT_EQ(utc, converted);
  ASSERT_TRUE(converted.UtcToLocal());
  EXPECT_EQ(local, converted);
  // FormatUtc takes the object as local time and converts before writing; local keeps its value,
  // which the SYSTEMTIME checks below rely on.
  EXPECT_EQ("2023-11-14 22:13", local.FormatUtc("%Y-%m-%d %H:%M"));
  EXPECT_EQ("11/14/2023 10:13:20 PM", local.FormatVarUtc());

  CHiResDateTime fromTimeT;
  ASSERT_TRUE(fromTimeT.SetFromTimeT(static_cast<std::time_t>(1700000000)));
  EXPECT_EQ("2023-11-15 07:13:20", fromTimeT.Format("%Y-%m-%d %H:%M:%S"));
  ASSERT_TRUE(fromTimeT.SetFromTime(CTime(0)));
  EXPECT_EQ("1970-01-01 09:00:00", fromTimeT.Format("%Y-%m-%d %H:%M:%S"));

  // Before 1601 there is no FILETIME: false, nothing changed.
  CHiResDateTime old = Make(1500, 1, 1);
  EXPECT_FALSE(old.LocalToUtc());
  EXPECT_EQ(Make(1500, 1, 1), old);
  CHiResDateTime bad = Make(2000, 13, 1);
  EXPECT_FALSE(bad.UtcToLocal());
  EXPECT_EQ("", Make(1500, 1, 1).FormatUtc("%Y"));

  platform::SYSTEMTIME st;
  ASSERT_TRUE(local.GetAsSystemTime(&st));
  EXPECT_EQ(2023, st.wYear);
  // wDayOfWeek starts at 0 for Sunday, so it is one less than GetDayOfWeek.
  EXPECT_EQ(3, st.wDayOfWeek);  // Wednesday
  EXPECT_EQ(123, st.wMilliseconds);
  EXPECT_FALSE(bad.GetAsSystemTime(&st));
}

TEST(HiResDateTime, FileTime) {
  CHiResDateTime dt;
  ASSERT_TRUE(dt.SetFromFileTime(platform::Int64ToFileTime(Make(2010, 7, 8, 9, 10, 11, 12, 13, 14).GetTicks())));
  EXPECT_EQ(Make(2010, 7, 8, 9, 10, 11, 12), dt);  // to the millisecond
  // A negative count is refused, and unlike a failed LocalToUtc this leaves the object invalid.
  EXPECT_FALSE(dt.SetFromFileTime(platform::Int64ToFileTime(-1)));
  EXPECT_EQ(CHiResDateTime::invalid, dt.GetStatus());
}

}  // namespace
