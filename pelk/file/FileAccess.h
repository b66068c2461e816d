// One C run-time file stream with 64-bit lengths and positions, for files beyond 4 GiB.
#pragma once
#include <cstdint>
#include <cstdio>

// Origins for FileSeek64.
enum { kFileSeekSet = 0, kFileSeekCur = 1, kFileSeekEnd = 2 };

// Clears the stream's error state and returns its 64-bit position (-1 when it cannot be read).
int64_t FileTell64(FILE* pFile);
// Moves the stream; 0 on success, -1 on failure.
int64_t FileSeek64(FILE* pFile, int64_t nOffset, int nOrigin);
// The stream's length, then positioned at the start; 0 when it cannot be measured.
int64_t FileLength64(FILE* pFile);

class CFileAccess {
 public:
  CFileAccess() = default;
  virtual ~CFileAccess();
  CFileAccess(const CFileAccess&) = delete;
  CFileAccess& operator=(const CFileAccess&) = delete;

  // The operations are virtual so that tests can put a failing disk under the file transfer.
  // bUpdate 0: an existing file for reading; else an existing file for reading and writing, kept whole.
  // The writing modes are unbuffered: every write reaches the system before it returns.
  virtual int Open(const char* pszPath, int bUpdate);
  // Creates or empties the file.
  virtual int OpenWrite(const char* pszPath);
  // 0, or -1 when closing reported an error.
  virtual int Close();
  virtual int IsOpen() const { return m_pFile != nullptr ? 1 : 0; }

  virtual int64_t Write(const void* pData, int nBytes);
  virtual int64_t Read(void* pBuf, int nBytes);
  virtual int64_t GetLength();
  virtual int64_t SeekToEdge(int bEnd);
  virtual int64_t Seek(int bFromEnd, int64_t nOffset);
  // The current position, or -1 (also when not open).
  virtual int64_t Tell();
  // Flushes buffered writes; 0 on success, -1 on failure (or when not open).
  virtual int Flush();
  // Flushes and cuts the file to nLength bytes; 0 on success, -1 on failure.
  virtual int Truncate(int64_t nLength);

 private:
  void Unbuffer();

  FILE* m_pFile = nullptr;
};
