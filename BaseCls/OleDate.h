// The framework's and OLE Automation's time types, as far as the date-time values use them: DATE
// (days from 30 December 1899 as a double), COleDateTime (a DATE with a valid flag), CTime (a
// time_t read through its local broken-down time), and the text conversions of DATE for the en-US
// forms, written here so both targets give the same text.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/WallTime.h"

typedef double DATE;

constexpr uint32_t VAR_TIMEVALUEONLY = 0x1;
constexpr uint32_t VAR_DATEVALUEONLY = 0x2;

// Valid DATE range: years 100 to 9999.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958465.0;

struct OleDateParts {
  int32_t nYear = 0;
  int32_t nMonth = 0;
  int32_t nDay = 0;
  int32_t nHour = 0;
  int32_t nMinute = 0;
  int32_t nSecond = 0;
  int32_t nDayOfWeek = 0;  // 1 Sunday .. 7 Saturday
};

// DATE to parts, rounded to the nearest second; false outside the valid range.
bool DateToParts(DATE dt, OleDateParts* out);
// Parts (years 0-9999, real month days, 0-23, 0-59, 0-59) to a DATE; false for anything else.
bool PartsToDate(int year, int month, int day, int hour, int minute, int second, DATE* out);

// en-US parsing: "YYYY-MM-DD", "YYYY/MM/DD" or "M/D/YYYY", alone or followed by "H:MM" or "H:MM:SS"
// with an optional " AM"/" PM", or a time alone. VAR_TIMEVALUEONLY and VAR_DATEVALUEONLY keep one
// half. False for any other text.
bool VarDateFromStr(const std::string& text, uint32_t flags, DATE* out);
// en-US formatting: "M/D/YYYY h:mm:ss AM"; the date alone when the time is 0, the time alone on
// 30 December 1899. False outside the valid range.
bool VarBstrFromDate(DATE dt, uint32_t flags, std::string* out);

class COleDateTime {
 public:
  enum DateTimeStatus { valid = 0, invalid = 1, null = 2 };

  COleDateTime() = default;
  explicit COleDateTime(DATE dt);
  COleDateTime(int year, int month, int day, int hour, int minute, int second);

  DateTimeStatus GetStatus() const { return m_status; }
  // False (and status invalid) for parts PartsToDate refuses.
  bool SetDateTime(int year, int month, int day, int hour, int minute, int second);

  DATE m_dt = 0;
  DateTimeStatus m_status = valid;
};

class CTime {
 public:
  CTime() = default;
  explicit CTime(std::time_t t) : m_time(t) {}
  std::time_t GetTime() const { return m_time; }
  // The local broken-down time (localtime_r / localtime_s); false when it cannot be converted.
  bool GetLocalTm(platform::BrokenDownTime* out) const;

 private:
  std::time_t m_time = 0;
};
