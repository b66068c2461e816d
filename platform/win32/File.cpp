/*
 * File helpers over the C runtime's 64-bit calls, so sizes and offsets beyond 2 GB work; null
 * arguments give the failure result.
 */
#include "platform/File.h"

#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

FileKind GetFileKind(const char* pszPath) {
  struct _stat64 st;
  // A path that cannot be examined, for whatever reason, counts as None.
  if (pszPath == nullptr || ::_stat64(pszPath, &st) != 0) return FileKind::None;
  if ((st.st_mode & _S_IFMT) == _S_IFREG) return FileKind::Regular;
  if ((st.st_mode & _S_IFMT) == _S_IFDIR) return FileKind::Directory;
  return FileKind::Other;
}

int SeekFile64(FILE* pFile, int64_t nOffset, int nOrigin) {
  if (pFile == nullptr) return -1;
  return ::_fseeki64(pFile, nOffset, nOrigin) == 0 ? 0 : -1;
}

int64_t TellFile64(FILE* pFile) {
  if (pFile == nullptr) return -1;
  return ::_ftelli64(pFile);
}

int TruncateFile64(FILE* pFile, int64_t nLength) {
  if (pFile == nullptr || nLength < 0) return -1;
  // Acts on the descriptor beneath the stream; a length beyond the current end extends the file
  // with zeros.
  return ::_chsize_s(::_fileno(pFile), nLength) == 0 ? 0 : -1;
}

bool UsesWindowsFileNames() { return true; }

bool ToLocalTime(int64_t nUnixSeconds, std::tm* pOut) {
  if (pOut == nullptr) return false;
  const time_t t = static_cast<time_t>(nUnixSeconds);
  // Microsoft's localtime_s takes the result first and returns 0 on success.
  return ::localtime_s(pOut, &t) == 0;
}

}  // namespace platform
