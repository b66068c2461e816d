// Child processes for hosts that run both ends of a demo (posix_spawn / CreateProcess).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using ProcessHandle = intptr_t;
constexpr ProcessHandle kNoProcess = 0;

// Starts argv[0] (a path) with the given arguments; the child inherits stdout and stderr.
ProcessHandle StartProcess(const std::vector<std::string>& argv);
// The exit code, or -1 when the child did not end within timeoutMs (it is then killed) or on failure.
int WaitProcess(ProcessHandle process, uint32_t timeoutMs);
// The running program's own path.
std::string SelfPath();

}  // namespace platform
