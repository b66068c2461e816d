/*
 * Holds one process-wide folder name behind a mutex; neither is ever destroyed, so calls during
 * exit still find them.
 */
#include <mutex>
#include <string>

#include "platform/Library.h"

namespace platform {
namespace {
std::mutex& FolderLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::string& Folder() {
  static std::string* s = new std::string;
  return *s;
}
}  // namespace

void SetCodecLibraryFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(FolderLock());
  Folder() = folder;
}

std::string CodecLibraryFolder() {
  std::lock_guard<std::mutex> g(FolderLock());
  // The copy is made before the lock is released.
  return Folder();
}

}  // namespace platform
