// Parses arbitrary text as a date-time and formats arbitrary formats into buffers of arbitrary size:
// nothing may be read or written outside the buffer, a result is null or the buffer holding a
// terminated text shorter than the size, and the status is always 0, 1 or 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BaseCls/HiResDateTime.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

template <class T>
void FormatInto(const T& value, const std::string& format, size_t size) {
  std::vector<char> exact(size ? size : 1);
  char* buf = size ? exact.data() : nullptr;
  char* r = value.Format(buf, static_cast<int>(size), format.c_str());
  Check(r == nullptr || r == buf);
  if (r) Check(std::strlen(r) < size);
  const std::string s = value.Format(format.c_str());
  Check(s.size() <= CHiResDateTime::kMaxFormatLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  int64_t ticks = 0;
  std::memcpy(&ticks, data, 8);
  const uint32_t flags = data[8];
  const size_t bufSize = data[9] | (static_cast<size_t>(data[10] & 1) << 8);
  const size_t split = data[11] % (size - 11);
  const std::string text(reinterpret_cast<const char*>(data + 12), split);
  const std::string format(reinterpret_cast<const char*>(data + 12 + split), size - 12 - split);

  CHiResDateTime parsed;
  parsed.ParseDateTime(text, flags);
  Check(parsed.GetStatus() >= 0 && parsed.GetStatus() <= 2);
  if (parsed.GetStatus() == CHiResDateTime::valid) {
    CHiResDateTime again;
    Check(again.ParseDateTime(parsed.FormatVar()));
    Check(again == parsed);
  }

  CHiResDateTime dt;
  dt.SetTicks(ticks);
  dt.SetStatus(static_cast<CHiResDateTime::DateTimeStatus>(flags % 3));
  FormatInto(dt, format, bufSize);
  FormatInto(parsed, format, bufSize);
  CHiResTimeSpan span(ticks);
  span.SetStatus(static_cast<CHiResTimeSpan::TimeSpanStatus>(flags % 3));
  FormatInto(span, format, bufSize);

  HiResDateTimeParts p;
  if (dt.GetParts(&p)) {
    int64_t back = 0;
    // Every tick value within the setters' years converts back exactly.
    if (p.nYear >= -29000 && p.nYear <= 29000) Check(PartsToTicks(p, &back) && back == ticks);
  }
  const CHiResDateTime sum = dt + span;
  Check(sum.GetStatus() >= 0 && sum.GetStatus() <= 2);
  return 0;
}
