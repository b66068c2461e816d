/*
 * Finds the path of the binary that holds a chosen address, and maps C: paths onto a Linux
 * directory. NativeModulePath looks up the address last stored by SetModuleAnchor with dladdr;
 * with none stored, or none that resolves, it falls back to the path of the running executable.
 */
#include <atomic>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/Module.h"
#include "platform/internal/Defaults.h"

namespace platform {
namespace internal {

namespace {
void ModuleAnchor() {}

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length; failure gives an
  // empty string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
}  // namespace

std::atomic<const void*> g_anchor{nullptr};

std::string NativeModulePath() {
  const void* anchor = g_anchor.load();
  if (anchor == nullptr) return SelfExe();
  (void)&ModuleAnchor;
  Dl_info info{};
  if (::dladdr(anchor, &info) != 0 && info.dli_fname &&
      info.dli_fname[0] != '\0') {
    const std::string name = info.dli_fname;
    // The main program is reported by the name it was started with; ask the kernel instead.
    if (name.find('/') == std::string::npos) return SelfExe();
    char real[PATH_MAX];
    if (::realpath(name.c_str(), real)) return real;
    return name;
  }
  return SelfExe();
}

}  // namespace internal

// Paths that do not start with c: or C: come back unchanged. With KESTRO_DRIVE_C=/data/,
// "C:\logs\a.txt" loses its drive, gets forward slashes and becomes "/data/logs/a.txt".
std::string MapDrivePath(const std::string& path) {
  if (path.size() < 2 || (path[0] != 'c' && path[0] != 'C') || path[1] != ':') return path;
  std::string root;
  if (const char* env = ::getenv("KESTRO_DRIVE_C"); env && env[0]) {
    root = env;
  } else if (const char* tmp = ::getenv("TMPDIR"); tmp && tmp[0]) {
    root = tmp;
  } else {
    root = "/tmp";
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string rest = path.substr(2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // "c://x", "c:\x" and "c:x" all name x at the root of the drive.
  size_t skip = 0;
  while (skip < rest.size() && rest[skip] == '/') ++skip;
  rest.erase(0, skip);
  if (rest.empty()) return root;
  // A root of "/" already ends in the separator.
  return root == "/" ? root + rest : root + "/" + rest;
}

}  // namespace platform

namespace platform {
void PinModule() {}
void SetModuleAnchor(const void* address) { internal::g_anchor = address; }
}  // namespace platform
