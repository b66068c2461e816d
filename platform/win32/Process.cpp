/*
 * Starts and reaps child processes, sets environment values, words system error codes and turns
 * console events into a stop request. The stubs at the top just report failure on this platform.
 * The StartProcess overload that returns a handle passes ownership to WaitProcess, which closes
 * it. InstallStopHandler creates two events: the console handler sets one to ask for a stop, and
 * AcknowledgeStop sets the other once shutdown is done.
 */
#include <stdlib.h>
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
    // The first call measures and the second fills. The length n excludes the terminator, so the
    // result does too.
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

namespace {
// Wraps an argument that holds a space, tab or quote, so a b becomes "a b". An empty argument
// becomes "" and keeps its place on the command line.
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
  // TRUE lets the child inherit each inheritable handle; the socket code clears that flag on the
  // sockets it opens.
  if (!::CreateProcessA(argv[0].c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return kNoProcess;
  }
  ::CloseHandle(pi.hThread);
  return reinterpret_cast<ProcessHandle>(pi.hProcess);
}

// Consumes the handle: it is closed whether the child exits or not, so call this once per process.
// A child still running at the timeout is terminated and gives -1.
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

bool SetEnvironmentValue(const std::string& name, const std::string& value) {
  // Both the system's block (for children) and the C runtime's copy (read by getenv).
  const bool ok = ::SetEnvironmentVariableA(name.c_str(), value.c_str()) != 0;
  return ::_putenv_s(name.c_str(), value.c_str()) == 0 && ok;
}

std::string SelfPath() {
  char buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, buf, MAX_PATH);
  return std::string(buf, n);
}

namespace {
HANDLE g_stop = nullptr;
HANDLE g_done = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  SetEvent(g_stop);
  // A closing console ends the process when this returns: give the program time to shut down.
  if (type == CTRL_CLOSE_EVENT) WaitForSingleObject(g_done, 4000);
  // TRUE marks the event handled, which keeps the default handler from ending the process.
  return TRUE;
}
}  // namespace

void InstallStopHandler() {
  // The events must exist before the handler is registered, because it uses them without a check.
  if (g_stop == nullptr) g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_done == nullptr) g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool WaitForStopRequest(uint32_t timeoutMs) {
  return g_stop != nullptr && WaitForSingleObject(g_stop, timeoutMs) == WAIT_OBJECT_0;
}

void AcknowledgeStop() {
  if (g_done != nullptr) SetEvent(g_done);
}

}  // namespace platform
