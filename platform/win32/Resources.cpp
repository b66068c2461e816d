/*
 * Reads a string resource from the module that contains this code, whether EXE or DLL, and returns
 * it as UTF-8. The output is written only on success.
 */
#include <windows.h>

#include <cstdint>
#include <string>

namespace platform::internal {

namespace {

HMODULE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

}  // namespace

bool LoadModuleString(uint32_t id, std::string* out) {
  const wchar_t* text = nullptr;
  // A zero buffer size hands back a read-only pointer into the resource itself.
  const int n = ::LoadStringW(ThisModule(), id, reinterpret_cast<LPWSTR>(&text), 0);
  // Resource strings carry no terminator, so the length n must go with the pointer into both
  // conversion calls.
  if (n <= 0 || !text) return false;
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  std::string s(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, n, s.data(), bytes, nullptr, nullptr);
  *out = std::move(s);
  return true;
}

}  // namespace platform::internal
