// The file calls that are the C library's on every system.
#include "platform/File.h"

#include <cstdio>

namespace platform {

FILE* OpenFile64(const char* pszPath, const char* pszMode) {
  if (pszPath == nullptr || pszMode == nullptr) return nullptr;
  return std::fopen(pszPath, pszMode);
}

int RenameFile(const char* pszFrom, const char* pszTo) {
  if (pszFrom == nullptr || pszTo == nullptr) return -1;
  return std::rename(pszFrom, pszTo) == 0 ? 0 : -1;
}

int RemoveFile(const char* pszPath) {
  if (pszPath == nullptr) return -1;
  return std::remove(pszPath) == 0 ? 0 : -1;
}

}  // namespace platform
