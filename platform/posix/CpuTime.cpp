/*
 * Reads the CPU time used so far by the calling thread or the whole process, in nanoseconds, or -1
 * on failure.
 */
#include "platform/CpuTime.h"

#include <time.h>

namespace platform {
namespace {

int64_t ClockNs(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int64_t ThreadCpuNs() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }
int64_t ProcessCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace platform
