#include <windows.h>

#include "platform/Process.h"

namespace platform {

// The outside programs the tests drive exist on Linux only.
bool ProcessesAvailable() { return false; }
bool RunningAsRoot() { return false; }
bool FindProgram(const std::string&, std::string*) { return false; }
bool StartProcess(const std::vector<std::string>&, const std::string&, int64_t*) { return false; }
bool StopProcess(int64_t, uint32_t) { return false; }
int RunProcess(const std::vector<std::string>&, const std::vector<std::string>&, std::string*, uint32_t) {
  return -1;
}

std::string SystemErrorText(int code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string out;
  if (n && text) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      out.resize(static_cast<size_t>(bytes));
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
    }
  }
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

}  // namespace platform
