/*
 * Reads the processor time used so far by the calling thread or the whole process, in nanoseconds,
 * with -1 when the system call fails.
 */
#include "platform/CpuTime.h"

#include <windows.h>

namespace platform {
namespace {

// Kernel plus user time, in 100-ns units of FILETIME.
int64_t Sum(const FILETIME& kernel, const FILETIME& user) {
  // The two 32-bit halves are joined by shifting, which avoids reading a FILETIME as a 64-bit
  // integer at an unsuitable alignment.
  const auto v = [](const FILETIME& f) {
    return static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  // Kernel 20000 and user 30000 units make 50000 * 100 = 5000000 ns, or 5 ms.
  return (v(kernel) + v(user)) * 100;
}

}  // namespace

int64_t ThreadCpuNs() {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return -1;
  return Sum(kernel, user);
}

int64_t ProcessCpuNs() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  return Sum(kernel, user);
}

}  // namespace platform
