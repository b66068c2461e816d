// Date-time values with a resolution of 100 ns counted from 1601-01-01 00:00 (the FILETIME scale,
// proleptic Gregorian both ways of 1601), and the matching signed time span.
//
// Status: 0 valid, 1 invalid, 2 null. Null stays null through arithmetic; invalid gives invalid; a
// result that leaves the 64-bit range is invalid (ticks 0), never a wrapped value. No operation throws.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "BaseCls/Archive.h"
#include "BaseCls/OleDate.h"
#include "platform/WallTime.h"

// The exchange record of the conversions. Day of year 1-366, day of week 1 Sunday .. 7 Saturday.
struct HiResDateTimeParts {
  int32_t nYear = 0;
  int32_t nMonth = 0;
  int32_t nDay = 0;
  int32_t nHour = 0;
  int32_t nMinute = 0;
  int32_t nSecond = 0;
  int32_t nMillisecond = 0;
  int32_t nMicrosecond = 0;
  int32_t nNanosecond = 0;
  int32_t nDayOfYear = 0;
  int32_t nDayOfWeek = 0;
};

// Parts to ticks: years -29000..29000, months 1-12; other parts carry into the next larger unit,
// nanoseconds rounded to 100 ns. False when the parts are refused or the ticks would overflow.
bool PartsToTicks(const HiResDateTimeParts& parts, int64_t* ticks);
// Ticks to parts, exact for every tick value (floor division before 1601).
void TicksToParts(int64_t ticks, HiResDateTimeParts* parts);

class CHiResTimeSpan;

class CHiResDateTime {
 public:
  enum DateTimeStatus { valid = 0, invalid = 1, null = 2 };
  // Longest text of the string Format forms.
  static constexpr int kMaxFormatLength = 127;

  CHiResDateTime() = default;
  CHiResDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0,
                 int us = 0, int ns = 0);

  DateTimeStatus GetStatus() const { return static_cast<DateTimeStatus>(m_status); }
  void SetStatus(DateTimeStatus status) { m_status = status; }
  int64_t GetTicks() const { return m_ticks; }
  void SetTicks(int64_t ticks) { m_ticks = ticks, m_status = valid; }

  // Setters: status 0 when the conversion succeeds, 1 when it fails.
  bool SetCurrent(bool local);
  CHiResDateTime& SetDateTime(int year, int month, int day, int hour, int minute, int second, int ms, int us,
                              int ns);
  bool SetDateTime(const HiResDateTimeParts& parts);
  bool SetFromOleDateTime(const COleDateTime& value);
  bool SetFromTime(const CTime& value);
  bool SetFromSystemTime(const platform::SYSTEMTIME& value);
  bool SetFromDate(DATE value);
  bool SetFromFileTime(const platform::FILETIME& value);
  bool SetFromTimeT(std::time_t value);
  bool ParseDateTime(const std::string& text, uint32_t flags = 0);
  // Apply today's bias, as the Windows calls do. False (nothing changed) when the status is not 0
  // or the conversion fails.
  bool LocalToUtc();
  bool UtcToLocal();

  // Each part, or -1 when the status is not 0.
  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetMillisecond() const;
  int GetMicrosecond() const;
  int GetNanosecond() const;
  int GetDayOfWeek() const;
  int GetDayOfYear() const;
  bool GetParts(HiResDateTimeParts* parts) const;
  bool GetAsSystemTime(platform::SYSTEMTIME* out) const;
  // The value as a DATE; DATE 0 outside the years 0 to 9999.
  DATE GetAsDate() const;

  // strftime with "%s"/"%#s" (ms), "%u"/"%#u" (us), "%n"/"%#n" (ns) replaced. Null for a null buffer,
  // a size of 0 or less or status 2, and also (with an empty string) when the text does not fit.
  char* Format(char* buffer, int size, const char* format) const;
  // At most 127 characters; empty for status 1 or 2.
  std::string Format(const char* format) const;
  std::string Format(uint32_t resourceId) const;
  std::string FormatVar(uint32_t flags = 0, uint32_t locale = 0) const;
  std::string FormatUtc(const char* format) const;
  std::string FormatUtc(uint32_t resourceId) const;
  std::string FormatVarUtc(uint32_t flags = 0, uint32_t locale = 0) const;

  CHiResDateTime operator+(const CHiResTimeSpan& span) const;
  CHiResDateTime operator-(const CHiResTimeSpan& span) const;
  CHiResTimeSpan operator-(const CHiResDateTime& other) const;
  CHiResDateTime& operator+=(const CHiResTimeSpan& span) { return *this = *this + span; }
  CHiResDateTime& operator-=(const CHiResTimeSpan& span) { return *this = *this - span; }
  bool operator==(const CHiResDateTime& o) const { return m_status == o.m_status && m_ticks == o.m_ticks; }
  bool operator<(const CHiResDateTime& o) const { return m_ticks < o.m_ticks; }

  // The archive form: status, high 32 bits, low 32 bits of the ticks, each little-endian.
  void Store(CArchive& ar) const;
  // False (nothing changed) when fewer than 12 bytes are left or the status is not 0, 1 or 2.
  bool Load(CArchive& ar);
  bool Serialize(CArchive& ar);

  int32_t m_status = valid;
  int64_t m_ticks = 0;

 private:
  bool Fail();
};

class CHiResTimeSpan {
 public:
  enum TimeSpanStatus { valid = 0, invalid = 1, null = 2 };

  CHiResTimeSpan() = default;
  explicit CHiResTimeSpan(int64_t ticks) : m_ticks(ticks) {}
  CHiResTimeSpan(int days, int hours, int minutes, int seconds, int ms = 0, int us = 0, int ns = 0);

  TimeSpanStatus GetStatus() const { return static_cast<TimeSpanStatus>(m_status); }
  void SetStatus(TimeSpanStatus status) { m_status = status; }
  int64_t GetTicks() const { return m_ticks; }

  // Status 0, or 1 when the ticks would overflow.
  bool SetTimeSpan(int days, int hours, int minutes, int seconds, int ms, int us, int ns);

  int64_t GetTotalDays() const;
  int64_t GetTotalHours() const;
  int64_t GetTotalMinutes() const;
  int64_t GetTotalSeconds() const;
  int64_t GetTotalMilliseconds() const;
  int64_t GetTotalMicroseconds() const;
  // Saturates at the 64-bit limits.
  int64_t GetTotalNanoseconds() const;
  int64_t GetDays() const;
  int GetHours() const;
  int GetMinutes() const;
  int GetSeconds() const;
  int GetMilliseconds() const;
  int GetMicroseconds() const;
  int GetNanoseconds() const;

  // "%D"/"%#D" (days), "%s", "%u", "%n" and their "%#" forms by absolute values, then strftime of
  // the span read as a date-time (so "%H:%M:%S" is the time within the day). No sign is written.
  char* Format(char* buffer, int size, const char* format) const;
  std::string Format(const char* format) const;
  std::string Format(uint32_t resourceId) const;

  CHiResTimeSpan operator+(const CHiResTimeSpan& o) const;
  CHiResTimeSpan operator-(const CHiResTimeSpan& o) const;
  bool operator==(const CHiResTimeSpan& o) const { return m_status == o.m_status && m_ticks == o.m_ticks; }

  void Store(CArchive& ar) const;
  bool Load(CArchive& ar);
  bool Serialize(CArchive& ar);

  int32_t m_status = valid;
  int64_t m_ticks = 0;
};
