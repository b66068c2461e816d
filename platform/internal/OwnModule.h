// Windows only: the module this code is linked into (Kestro.dll, or a test program). Window classes
// are registered under it, so a host whose own classes share a name keeps its window procedures and
// the library keeps its own.
#pragma once
#include <windows.h>

namespace platform::internal {

inline HINSTANCE OwnModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnModule), &module);
  return module;
}

}  // namespace platform::internal
