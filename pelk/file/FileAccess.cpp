/*
 * Wraps one stdio stream with 64-bit lengths and positions, which go through the platform layer.
 * An object owns at most one stream: opening closes the previous one first, and calls on a closed
 * object return 0 or -1 without touching it.
 */
#include "pelk/file/FileAccess.h"

#include "platform/File.h"

namespace {

int ToStdOrigin(int nOrigin) {
  switch (nOrigin) {
    case kFileSeekCur: return SEEK_CUR;
    case kFileSeekEnd: return SEEK_END;
    default: return SEEK_SET;
  }
}

}  // namespace

int64_t FileTell64(FILE* pFile) {
  if (pFile == nullptr) return -1;
  // Also drops a stale end-of-file or error flag, so check ferror before asking for the position.
  clearerr(pFile);
  return platform::TellFile64(pFile);
}

int64_t FileSeek64(FILE* pFile, int64_t nOffset, int nOrigin) {
  if (pFile == nullptr) return -1;
  // The stdio seek flushes and drops any read-ahead, so buffered reads and writes stay in step.
  return platform::SeekFile64(pFile, nOffset, ToStdOrigin(nOrigin));
}

// An empty file and a failed measurement both give 0. Measure before seeking, since the old
// position is not restored.
int64_t FileLength64(FILE* pFile) {
  if (FileSeek64(pFile, 0, kFileSeekEnd) != 0) return 0;
  int64_t nLength = FileTell64(pFile);
  if (nLength < 0) nLength = 0;
  FileSeek64(pFile, 0, kFileSeekSet);
  return nLength;
}

CFileAccess::~CFileAccess() { Close(); }

int CFileAccess::Open(const char* pszPath, int bUpdate) {
  Close();
  if (pszPath == nullptr) return 0;
  m_pFile = platform::OpenFile64(pszPath, bUpdate ? "r+b" : "rb");
  // setvbuf is valid only before any other operation on the stream, so it follows the open
  // directly; a read-only stream keeps its buffer.
  if (m_pFile != nullptr && bUpdate) Unbuffer();
  return m_pFile != nullptr ? 1 : 0;
}

int CFileAccess::OpenWrite(const char* pszPath) {
  Close();
  if (pszPath == nullptr) return 0;
  m_pFile = platform::OpenFile64(pszPath, "wb");
  if (m_pFile != nullptr) Unbuffer();
  return m_pFile != nullptr ? 1 : 0;
}

int CFileAccess::Close() {
  if (m_pFile == nullptr) return 0;
  const int nResult = fclose(m_pFile) == 0 ? 0 : -1;
  // fclose ends the stream even when it reports an error, so the pointer goes either way.
  m_pFile = nullptr;
  return nResult;
}

int64_t CFileAccess::Write(const void* pData, int nBytes) {
  if (m_pFile == nullptr || pData == nullptr || nBytes <= 0) return 0;
  // A failed write shows as a count below nBytes, not as -1.
  return static_cast<int64_t>(fwrite(pData, 1, static_cast<size_t>(nBytes), m_pFile));
}

int64_t CFileAccess::Read(void* pBuf, int nBytes) {
  if (m_pFile == nullptr || pBuf == nullptr || nBytes <= 0) return 0;
  return static_cast<int64_t>(fread(pBuf, 1, static_cast<size_t>(nBytes), m_pFile));
}

int64_t CFileAccess::GetLength() {
  if (m_pFile == nullptr) return 0;
  return FileLength64(m_pFile);
}

int64_t CFileAccess::SeekToEdge(int bEnd) {
  if (m_pFile == nullptr) return -1;
  return FileSeek64(m_pFile, 0, bEnd ? kFileSeekEnd : kFileSeekSet);
}

int64_t CFileAccess::Seek(int bFromEnd, int64_t nOffset) {
  if (m_pFile == nullptr) return -1;
  // From the end, -19 in a 100-byte file lands at 81.
  return FileSeek64(m_pFile, nOffset, bFromEnd ? kFileSeekEnd : kFileSeekSet);
}

int64_t CFileAccess::Tell() { return m_pFile != nullptr ? FileTell64(m_pFile) : -1; }

int CFileAccess::Flush() {
  if (m_pFile == nullptr) return -1;
  return fflush(m_pFile) == 0 ? 0 : -1;
}

int CFileAccess::Truncate(int64_t nLength) {
  // Buffered bytes go out before the cut; written after it, they could lengthen the file again.
  if (m_pFile == nullptr || nLength < 0 || fflush(m_pFile) != 0) return -1;
  return platform::TruncateFile64(m_pFile, nLength);
}

void CFileAccess::Unbuffer() {
  // Writes go straight to the system: a failed one shows in its own result, and nothing unwritten
  // waits in a buffer to land later (or never) behind the writer's back.
  std::setvbuf(m_pFile, nullptr, _IONBF, 0);
}
