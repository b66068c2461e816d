#include <dlfcn.h>

#include <string>

#include "platform/Library.h"
#include "platform/internal/Defaults.h"

namespace platform {
namespace {

std::string LinuxName(const std::string& fileName) {
  std::string base = fileName;
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".dll") == 0) base.resize(base.size() - 4);
  return "lib" + base + ".so";
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

LibraryHandle OpenFull(const std::string& dir, const std::string& name) {
  if (dir.empty()) return nullptr;
  return ::dlopen((dir + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

LibraryHandle LoadCodecLibrary(const std::string& fileName) {
  // A name with a path part is never taken: the search below decides where the file comes from.
  if (fileName.empty() || fileName.find('/') != std::string::npos) return nullptr;
  const std::string name = LinuxName(fileName);
  if (LibraryHandle h = OpenFull(CodecLibraryFolder(), name)) return h;
  if (LibraryHandle h = OpenFull(DirOf(internal::NativeModulePath()), name)) return h;
  // A bare name: LD_LIBRARY_PATH, the run path and the system folders; not the current folder.
  return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace platform
