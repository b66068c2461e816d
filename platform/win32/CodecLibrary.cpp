/*
 * Loads a codec library by bare file name, trying the configured codec folder, then the folder of
 * the native module, then the system's default directories. The first success wins, and null means
 * that all failed.
 */
#include <windows.h>

#include <string>

#include "platform/Library.h"
#include "platform/internal/Defaults.h"

namespace platform {
namespace {

// For example "C:\app\x.dll" gives "C:\app"; a path without a separator gives an empty string,
// which OpenFull turns down.
std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

LibraryHandle OpenFull(const std::string& dir, const std::string& name) {
  // Joining an empty folder would give "\name", a path from the drive's root.
  if (dir.empty()) return nullptr;
  const std::string full = dir + "\\" + name;
  return reinterpret_cast<LibraryHandle>(
      ::LoadLibraryExA(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

}  // namespace

LibraryHandle LoadCodecLibrary(const std::string& fileName) {
  // A separator or drive colon would let the name lead out of the folders searched below.
  if (fileName.empty() || fileName.find_first_of("\\/:") != std::string::npos) return nullptr;
  if (LibraryHandle h = OpenFull(CodecLibraryFolder(), fileName)) return h;
  if (LibraryHandle h = OpenFull(DirOf(internal::NativeModulePath()), fileName)) return h;
  // The application folder, System32 and added folders; not the current folder.
  return reinterpret_cast<LibraryHandle>(
      ::LoadLibraryExA(fileName.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
}

}  // namespace platform
