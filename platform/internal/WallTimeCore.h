// Per-system pieces behind the wall clock, the counter and the broken-down time calls.
#pragma once
#include <cstdint>
#include <ctime>

#include "platform/WallTime.h"

namespace platform::internal {

int64_t RealUnixMs();
int64_t RealCounterNow();
int64_t RealCounterFrequency();
// localtime_r / localtime_s and gmtime_r / gmtime_s of seconds since 1970.
bool NativeLocalTime(int64_t unixSeconds, BrokenDownTime* out);
bool NativeUtcTime(int64_t unixSeconds, BrokenDownTime* out);
// The C library's broken-down time as ours; always true.
bool FromTm(const tm& t, BrokenDownTime* out);

}  // namespace platform::internal
