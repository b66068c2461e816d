/*
 * Loads, searches and frees shared libraries through dlopen, dlsym and dlclose. A null handle or
 * name, or an empty path, never reaches the loader.
 */
#include "platform/Library.h"

#include <dlfcn.h>

namespace platform {

LibraryHandle LoadDynamicLibrary(const std::string& path) {
  return path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetLibrarySymbol(LibraryHandle lib, const char* name) {
  return lib && name ? ::dlsym(lib, name) : nullptr;
}

void FreeDynamicLibrary(LibraryHandle lib) {
  if (lib) ::dlclose(lib);
}

}  // namespace platform
