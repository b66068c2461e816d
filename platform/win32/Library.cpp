/*
 * Loads a library by path and looks up its symbols through the Win32 loader; failures come back as
 * null, and both lookup and release accept a null handle.
 */
#include <windows.h>

#include "platform/Library.h"

namespace platform {

LibraryHandle LoadDynamicLibrary(const std::string& path) {
  return path.empty() ? nullptr : reinterpret_cast<LibraryHandle>(::LoadLibraryA(path.c_str()));
}

void* GetLibrarySymbol(LibraryHandle lib, const char* name) {
  if (!lib || !name) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}

void FreeDynamicLibrary(LibraryHandle lib) {
  if (lib) ::FreeLibrary(static_cast<HMODULE>(lib));
}

}  // namespace platform
