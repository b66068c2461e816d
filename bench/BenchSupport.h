// Helpers shared by the transfer benchmarks.
#pragma once
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>

namespace bench {

// Transfer size in bytes from a MiB count in the environment, so CI can run a short pass.
inline int64_t SizeFromEnv(const char* name, int64_t defaultMiB) {
  const char* env = std::getenv(name);
  const int64_t mib = env ? std::atoll(env) : defaultMiB;
  return (mib > 0 ? mib : defaultMiB) << 20;
}

// User plus system CPU of the whole process: both ends of a transfer run in it.
inline double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench
