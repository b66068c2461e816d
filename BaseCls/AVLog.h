// The library's log file. Each source file that logs has its own logger; all of them write the one file
// "c://ostrelAV.log", which each logger empties when it is constructed (so at library load).
//
// A line reads "<help-file path>:  MM/DD/YYYY HH:MM:SS : <text>\n". It is written only while the calling
// thread's module state has an application object (ModuleState.h); the text is cut to 2999 characters.
// Every line is formatted whole and written with one write under one process-wide lock, so lines of
// different loggers never mix.
#pragma once
#include <cstdarg>
#include <new>
#include <string>

#if defined(__MINGW32__)
#define KESTRO_PRINTF_FORMAT(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#define KESTRO_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KESTRO_PRINTF_FORMAT(fmt, args)
#endif

class CAVLog {
 public:
  static constexpr int kBufferSize = 3000;
  static constexpr const char* kDefaultPath = "c://ostrelAV.log";

  CAVLog();
  ~CAVLog() = default;
  CAVLog(const CAVLog&) = delete;
  CAVLog& operator=(const CAVLog&) = delete;

  void SetPath(const std::string& strPath);
  const std::string& GetPath() const { return m_strPath; }
  void Log(const char* pszFormat, ...) KESTRO_PRINTF_FORMAT(2, 3);
  void LogV(const char* pszFormat, va_list args);
  // The text as it stands; a "%" in it is written as a "%".
  void LogText(const std::string& strText);

 private:
  void WriteLine();  // writes m_szBuffer; the caller holds the process-wide lock

  char m_szBuffer[kBufferSize];
  std::string m_strPath;
};

// A logger for a source file's static scope. It is constructed at load like any static object but never
// destroyed, so a library thread still running while the process unloads cannot reach a dead logger.
//   static CStaticAVLog s_log;   ...   s_log->Log("x=%d", n);
class CStaticAVLog {
 public:
  CStaticAVLog() { ::new (static_cast<void*>(m_storage)) CAVLog(); }
  CStaticAVLog(const CStaticAVLog&) = delete;
  CStaticAVLog& operator=(const CStaticAVLog&) = delete;
  CAVLog* operator->() { return Get(); }
  CAVLog& operator*() { return *Get(); }
  CAVLog* Get() { return std::launder(reinterpret_cast<CAVLog*>(m_storage)); }

 private:
  alignas(CAVLog) unsigned char m_storage[sizeof(CAVLog)];
};

// Debug text writers that nothing in the library calls. Each appends the bytes of the text to a fixed
// file ("c:\QuorvelErrLog.txt", "C:\Quorvel.txt"), creating it when missing; no line end is added.
void AppendVideoErrorText(const std::string& strText);
void AppendVideoDebugText(const std::string& strText);
// An empty hook of the wave device's source file.
void TraceWaveDevice(int nDevice, int nMessage, int nParam);

// Appends the text and "\r\n", each byte scrambled, to the file at strPath (created when missing).
void AppendScrambledLine(const std::string& strPath, const std::string& strText);
// Exclusive-or of every byte with the scrambler's constant; applying it twice restores the bytes.
void ScrambleBytes(unsigned char* pData, size_t nLength);
