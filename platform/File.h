// Files: C streams with 64-bit positions and the path operations the file transfer and the log need.
// Paths are host strings (see Text.h), passed to the system as they are.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace platform {

enum class FileKind { None, Regular, Directory, Other };

// What the path names now (None when it does not exist or cannot be examined).
FileKind GetFileKind(const char* pszPath);
// fopen with a stream whose positions are 64-bit on both targets; null on failure.
FILE* OpenFile64(const char* pszPath, const char* pszMode);
// Moves a stream (origin SEEK_SET, SEEK_CUR or SEEK_END) with a 64-bit offset; 0 or -1.
int SeekFile64(FILE* pFile, int64_t nOffset, int nOrigin);
// The stream's 64-bit position, or -1.
int64_t TellFile64(FILE* pFile);
// Cuts or extends the stream's file to nLength bytes; the caller flushes first. 0 or -1.
int TruncateFile64(FILE* pFile, int64_t nLength);
// 0 on success, -1 on failure.
int RenameFile(const char* pszFrom, const char* pszTo);
int RemoveFile(const char* pszPath);
// True where file names follow the Windows rules (no device names, no trailing dot or blank).
bool UsesWindowsFileNames();
// The local time of a moment in seconds since 1970; false when it cannot be converted.
bool ToLocalTime(int64_t nUnixSeconds, std::tm* pOut);

}  // namespace platform
