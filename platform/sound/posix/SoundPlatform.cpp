/*
 * Passes paths and environment values through as plain bytes, reads an unset variable as an empty
 * string and counts time on a clock that wall-clock changes do not move.
 */
#include "platform/sound/SoundPlatform.h"

#include <time.h>

#include <cstdlib>

namespace platform::sound {

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string GetEnvUtf8(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace platform::sound
