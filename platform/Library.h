// Loading libraries at run time (LoadLibrary / dlopen).
#pragma once
#include <string>

namespace platform {

using LibraryHandle = void*;
LibraryHandle LoadDynamicLibrary(const std::string& path);
void* GetLibrarySymbol(LibraryHandle lib, const char* name);
void FreeDynamicLibrary(LibraryHandle lib);

}  // namespace platform
