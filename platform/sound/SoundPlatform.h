// The few OS calls of the sound layer outside the device backends.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform::sound {

// Opens a file named in UTF-8 (wide API on Windows).
std::FILE* OpenFileUtf8(const std::string& path, const char* mode);
// The monotonic time line shared by processes: CLOCK_MONOTONIC, QueryPerformanceCounter on Windows.
int64_t MonotonicNs();
// One environment variable, UTF-8; empty when unset.
std::string GetEnvUtf8(const char* name);

}  // namespace platform::sound
