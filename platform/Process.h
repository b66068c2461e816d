// Child processes: hosts that run both ends of a demo (StartProcess/WaitProcess, both systems), and
// tools and tests that drive outside programs (the logged form, Linux only; on Windows it reports
// that it is not available).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

bool ProcessesAvailable();
// True for the superuser (Linux); servers configured to drop privileges need it.
bool RunningAsRoot();
// The program's full path from PATH, /usr/sbin and /sbin; false when it is not installed.
bool FindProgram(const std::string& name, std::string* path);
// Starts argv[0] (a full path) with its output and errors appended to logFile; the child's id.
bool StartProcess(const std::vector<std::string>& argv, const std::string& logFile, int64_t* pid);
// Ends the child by its id (a polite signal, then a forced one after graceMs) and reaps it.
bool StopProcess(int64_t pid, uint32_t graceMs = 5000);
// Runs argv to its end with extra "NAME=VALUE" environment entries, collecting its output and
// errors; its exit code, or -1 when it could not run or was ended after timeoutMs.
int RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               std::string* output, uint32_t timeoutMs);
// A text of the system's for an errno or Winsock error code.
std::string SystemErrorText(int code);


using ProcessHandle = intptr_t;
constexpr ProcessHandle kNoProcess = 0;

// Starts argv[0] (a path) with the given arguments; the child inherits stdout and stderr.
ProcessHandle StartProcess(const std::vector<std::string>& argv);
// The exit code, or -1 when the child did not end within timeoutMs (it is then killed) or on failure.
int WaitProcess(ProcessHandle process, uint32_t timeoutMs);
// The running program's own path.
std::string SelfPath();
// Sets a variable of this process's environment (read by libraries loaded afterwards).
bool SetEnvironment(const std::string& name, const std::string& value);

}  // namespace platform
