// Child processes for tools and tests that drive outside programs (a real proxy server, the command
// line tools). Linux only; on Windows every call reports that it is not available.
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

}  // namespace platform
