#include <windows.h>

#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/internal/Defaults.h"

namespace platform {
namespace internal {

namespace {
void ModuleAnchor() {}
}  // namespace

std::string NativeModulePath() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&ModuleAnchor), &module)) {
    return std::string();
  }
  std::vector<char> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(module, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) return std::string(buf.data(), n);
    if (buf.size() >= 32768) return std::string();
    buf.resize(buf.size() * 2);  // cut to the buffer: try a larger one
  }
}

}  // namespace internal

std::string MapDrivePath(const std::string& path) { return path; }

}  // namespace platform

namespace platform {
// One module holds the platform code and the library on Windows.
void SetModuleAnchor(const void*) {}

void PinModule() {
  HMODULE hModule = nullptr;
  ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&PinModule), &hModule);
}
}  // namespace platform
