// Loading libraries at run time (LoadLibrary / dlopen).
#pragma once
#include <string>

namespace platform {

using LibraryHandle = void*;
LibraryHandle LoadDynamicLibrary(const std::string& path);
void* GetLibrarySymbol(LibraryHandle lib, const char* name);
void FreeDynamicLibrary(LibraryHandle lib);

// A codec library by its Windows file name ("H264Encoder.dll"; Linux maps "X.dll" to "libX.so").
// Searched in the folder of this library's own module (by full path), then the system's search
// (Windows: the default directories; Linux: the ordinary dlopen search). Never the current folder.
LibraryHandle LoadCodecLibrary(const std::string& fileName);
// Tests put a folder before the others; empty removes it.
void SetCodecLibraryFolder(const std::string& folder);
std::string CodecLibraryFolder();

}  // namespace platform
