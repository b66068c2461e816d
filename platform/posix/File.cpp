/*
 * Answers file questions and moves within or cuts files using 64-bit offsets, turning a null
 * argument into a failure result before the C library sees it.
 */
#include "platform/File.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform {

static_assert(sizeof(off_t) == 8, "64-bit file offsets required");

FileKind GetFileKind(const char* pszPath) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a directory and a dangling link
  // as None.
  if (pszPath == nullptr || ::stat(pszPath, &st) != 0) return FileKind::None;
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  return FileKind::Other;
}

int SeekFile64(FILE* pFile, int64_t nOffset, int nOrigin) {
  if (pFile == nullptr) return -1;
  return ::fseeko(pFile, static_cast<off_t>(nOffset), nOrigin) == 0 ? 0 : -1;
}

int64_t TellFile64(FILE* pFile) {
  if (pFile == nullptr) return -1;
  return static_cast<int64_t>(::ftello(pFile));
}

int TruncateFile64(FILE* pFile, int64_t nLength) {
  if (pFile == nullptr || nLength < 0) return -1;
  // Acts on the descriptor beneath the stream; the stream's own buffer is not flushed here.
  return ::ftruncate(::fileno(pFile), static_cast<off_t>(nLength)) == 0 ? 0 : -1;
}

bool UsesWindowsFileNames() { return false; }

bool ToLocalTime(int64_t nUnixSeconds, std::tm* pOut) {
  if (pOut == nullptr) return false;
  const time_t t = static_cast<time_t>(nUnixSeconds);
  return ::localtime_r(&t, pOut) != nullptr;
}

}  // namespace platform
