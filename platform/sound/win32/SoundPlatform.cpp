/*
 * Converts UTF-8 names to UTF-16 for the wide Windows calls, and an environment value back to
 * UTF-8.
 */
#include "platform/sound/SoundPlatform.h"

#include <windows.h>

#include <vector>

#include "platform/Text.h"

namespace platform::sound {

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
  const std::wstring wpath = platform::Utf8ToWide(path);
  const std::wstring wmode = platform::Utf8ToWide(mode);
  return _wfopen(wpath.c_str(), wmode.c_str());
}

int64_t MonotonicNs() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  // Split so that the product stays within 64 bits: 25000005 ticks at 10000000 per second give sec
  // 2 and rem 5000005, hence 2500000500 ns.
  const int64_t sec = c.QuadPart / f.QuadPart;
  const int64_t rem = c.QuadPart % f.QuadPart;
  return sec * 1000000000LL + rem * 1000000000LL / f.QuadPart;
}

std::string GetEnvUtf8(const char* name) {
  const std::wstring wname = platform::Utf8ToWide(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::string();
  std::vector<wchar_t> buf(n);
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  // On success the count leaves out the terminator, so got >= n means the value grew between the
  // two calls; an empty value gives 0.
  if (got == 0 || got >= n) return std::string();
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(got), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(got), out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace platform::sound
