/*
 * Finds, starts, waits for and stops child processes, and covers a few facts about this one.
 * Children start either by fork and exec, with output going to a log file or a pipe, or by
 * posix_spawn with the caller's streams. An ended child stays a zombie until waitpid collects it,
 * so a pid from either StartProcess needs a later StopProcess or WaitProcess. Timed waits poll
 * with WNOHANG and sleep between looks.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <spawn.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "platform/Process.h"

extern char** environ;

namespace platform {

namespace {

// Milliseconds on a clock that wall time changes do not move, so deadlines hold: 12 s and
// 345678901 ns give 12345.
int64_t MonoMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The pointers borrow the strings' storage, so v must outlive them and stay unchanged. The closing
// null is the end mark exec requires.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Waits for the child to end for at most ms; true with its status once reaped.
bool WaitChild(pid_t pid, uint32_t ms, int* status) {
  const int64_t deadline = MonoMs() + ms;
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    // An error other than an interruption, such as no such child, ends the wait without a status.
    if (r < 0 && errno != EINTR) return false;
    // Tested after waitpid, so ms = 0 still looks once.
    if (MonoMs() >= deadline) return false;
    // A child has no descriptor to wait on here; look again shortly.
    timespec pause{0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

bool ProcessesAvailable() { return true; }
bool RunningAsRoot() { return geteuid() == 0; }

// The first executable match wins, in PATH order and then the three added directories, which a
// normal user's PATH may lack. Empty PATH entries are skipped. path may be null to test only, and
// is written on success alone.
bool FindProgram(const std::string& name, std::string* path) {
  std::string dirs = getenv("PATH") ? getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) {
        if (path) *path = candidate;
        return true;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// True means the fork worked, not that the program ran: a failed exec shows up later as exit
// status 127.
bool StartProcess(const std::vector<std::string>& argv, const std::string& logFile, int64_t* pid) {
  if (argv.empty() || !pid) return false;
  // The argument array is built before fork, so the child makes only system calls on its way to
  // exec.
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs = Pointers(args);
  const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    close(log);
    return false;
  }
  if (child == 0) {
    // dup2 copies do not inherit close-on-exec, so the program keeps streams 1 and 2 while the
    // original log descriptor closes at exec.
    dup2(log, 1);
    dup2(log, 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(ptrs[0], ptrs.data());
    // _exit skips the parent's exit handlers and stdio buffers, which the forked child has copies
    // of.
    _exit(127);
  }
  close(log);
  *pid = child;
  return true;
}

// graceMs applies to each signal separately, so graceMs = 2000 can take about 4 seconds. True
// means the child was reaped.
bool StopProcess(int64_t pid, uint32_t graceMs) {
  if (pid <= 0) return false;
  int status = 0;
  kill(static_cast<pid_t>(pid), SIGTERM);
  if (WaitChild(static_cast<pid_t>(pid), graceMs, &status)) return true;
  kill(static_cast<pid_t>(pid), SIGKILL);
  return WaitChild(static_cast<pid_t>(pid), graceMs, &status);
}

// Returns the exit status, or -1 when the child could not be started, ran out of time or was ended
// by a signal. stdout and stderr arrive mixed in output, which is appended to and may be null.
int RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, std::string* output,
               uint32_t timeoutMs) {
  if (argv.empty()) return -1;
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs = Pointers(args);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& e : extraEnv) env.push_back(e);
  std::vector<char*> envPtrs = Pointers(env);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (child == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execve(ptrs[0], ptrs.data(), envPtrs.data());
    _exit(127);
  }
  // While the parent held its own write end, read would never report the end of the output.
  close(fds[1]);
  const int64_t deadline = MonoMs() + timeoutMs;
  bool timedOut = false;
  for (;;) {
    const int64_t left = deadline - MonoMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timedOut = r == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    // 0 means that every copy of the write end is closed, including those held by the child's own
    // children.
    if (n <= 0) break;
    if (output) output->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (timedOut) {
    kill(child, SIGKILL);
    WaitChild(child, 5000, &status);
    return -1;
  }
  // Output can end before the child does, so the exit gets its own limit of timeoutMs.
  if (!WaitChild(child, timeoutMs, &status)) {
    kill(child, SIGKILL);
    WaitChild(child, 5000, &status);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SystemErrorText(int code) {
  char buf[256];
  buf[0] = 0;
#if (_POSIX_C_SOURCE >= 200112L) && !_GNU_SOURCE
  strerror_r(code, buf, sizeof buf);
  return buf;
#else
  // The GNU variant may return a static string and leave buf untouched, so its return value is
  // what counts.
  return strerror_r(code, buf, sizeof buf);
#endif
}

ProcessHandle StartProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return kNoProcess;
  std::vector<char*> args;
  // posix_spawn takes char* but does not modify the strings, hence the cast.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return kNoProcess;
  return static_cast<ProcessHandle>(pid);
}

// Returns the exit status, or -1 for no process, a failed wait, a death by signal or a timeout. On
// timeout the child is killed and reaped first, so the handle is spent.
int WaitProcess(ProcessHandle process, uint32_t timeoutMs) {
  if (process == kNoProcess) return -1;
  const pid_t pid = static_cast<pid_t>(process);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a child's end gives no event here
  }
}

std::string SelfPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool SetEnvironment(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace platform
