#include "platform/Process.h"

#include <windows.h>

namespace platform {

namespace {
std::string Quote(const std::string& s) {
  if (!s.empty() && s.find_first_of(" \t\"") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

ProcessHandle StartProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return kNoProcess;
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + Quote(a);
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessA(argv[0].c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return kNoProcess;
  }
  ::CloseHandle(pi.hThread);
  return reinterpret_cast<ProcessHandle>(pi.hProcess);
}

int WaitProcess(ProcessHandle process, uint32_t timeoutMs) {
  if (process == kNoProcess) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(process);
  int code = -1;
  if (::WaitForSingleObject(h, timeoutMs) == WAIT_OBJECT_0) {
    DWORD c = 0;
    if (::GetExitCodeProcess(h, &c)) code = static_cast<int>(c);
  } else {
    ::TerminateProcess(h, 1);
  }
  ::CloseHandle(h);
  return code;
}

std::string SelfPath() {
  char buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, buf, MAX_PATH);
  return std::string(buf, n);
}

}  // namespace platform
