/*
 * Appends timestamped text lines to a log file, and plain or scrambled bytes to other files. Log
 * passes its arguments to LogV, which formats into m_szBuffer, while LogText copies its text
 * there; both then call WriteLine with LogLock held, because the buffer and the path are shared by
 * the threads that use one logger. The file is opened and closed again for every line.
 */
#include "BaseCls/AVLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "BaseCls/ModuleState.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Module.h"

namespace {

// One lock for every logger: the loggers write one file, and a line must land whole.
std::mutex& LogLock() {
  static std::mutex* p = new std::mutex();  // never destroyed, like the loggers
  return *p;
}

std::string FormatLocalTime(int64_t nUnixSeconds) {
  struct tm tmLocal {};
  // A time that can't be converted gives an empty string, so WriteLine still writes its line, with
  // the time left blank.
  if (!platform::ToLocalTime(nUnixSeconds, &tmLocal)) return std::string();
  char szTime[64];
  const size_t n = strftime(szTime, sizeof(szTime), "%m/%d/%Y %H:%M:%S", &tmLocal);
  return std::string(szTime, n);
}

// Binary append mode keeps "\r\n" and scrambled bytes exactly as given. If the file can't be
// opened, the text is dropped without a report.
void AppendBytesToFile(const std::string& strPath, const std::string& strBytes) {
  FILE* f = std::fopen(platform::MapDrivePath(strPath).c_str(), "ab");
  if (!f) return;
  std::fwrite(strBytes.data(), 1, strBytes.size(), f);
  std::fclose(f);
}

constexpr unsigned char kScrambleKey = 0xA7;

}  // namespace

CAVLog::CAVLog() : m_strPath(kDefaultPath) {
  m_szBuffer[0] = '\0';
  if (FILE* f = std::fopen(platform::MapDrivePath(m_strPath).c_str(), "w")) std::fclose(f);
}

void CAVLog::SetPath(const std::string& strPath) {
  std::lock_guard<std::mutex> guard(LogLock());
  m_strPath = strPath;
}

void CAVLog::Log(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  LogV(pszFormat, args);
  va_end(args);
}

void CAVLog::LogV(const char* pszFormat, va_list args) {
  if (!pszFormat || !HasCurrentApp()) return;
  std::lock_guard<std::mutex> guard(LogLock());
  if (m_strPath.empty()) return;
  // vsnprintf always terminates, so a longer text keeps its first kBufferSize - 1 characters.
  if (std::vsnprintf(m_szBuffer, sizeof(m_szBuffer), pszFormat, args) < 0) m_szBuffer[0] = '\0';
  WriteLine();
}

void CAVLog::LogText(const std::string& strText) {
  if (!HasCurrentApp()) return;
  std::lock_guard<std::mutex> guard(LogLock());
  if (m_strPath.empty()) return;
  // One byte is held back for the terminator, so a text of 5000 characters keeps its first 2999.
  const size_t n = std::min(strText.size(), sizeof(m_szBuffer) - 1);
  std::memcpy(m_szBuffer, strText.data(), n);
  m_szBuffer[n] = '\0';
  WriteLine();
}

void CAVLog::WriteLine() {
  std::string strLine = platform::HelpFilePath();
  strLine += ":  ";
  strLine += FormatLocalTime(platform::GetClock().UnixSeconds());
  strLine += " : ";
  strLine += m_szBuffer;  // up to its terminator, as "%s" reads it
  strLine += '\n';

  // Text mode may turn '\n' into two bytes on disk, which is why the buffer below has room for
  // twice the line.
  FILE* f = std::fopen(platform::MapDrivePath(m_strPath).c_str(), "a");
  if (!f) return;
  // A buffer that holds the whole line makes the close write it with one call.
  std::setvbuf(f, nullptr, _IOFBF, strLine.size() * 2 + 64);
  std::fwrite(strLine.data(), 1, strLine.size(), f);
  std::fclose(f);
}

void AppendVideoErrorText(const std::string& strText) { AppendBytesToFile("c:\\QuorvelErrLog.txt", strText); }

void AppendVideoDebugText(const std::string& strText) { AppendBytesToFile("C:\\Quorvel.txt", strText); }

void TraceWaveDevice(int, int, int) {}

void ScrambleBytes(unsigned char* pData, size_t nLength) {
  for (size_t i = 0; i < nLength; ++i) pData[i] ^= kScrambleKey;
}

void AppendScrambledLine(const std::string& strPath, const std::string& strText) {
  // The line end is added before scrambling, so it is scrambled too and doesn't show as a line
  // break in the file.
  std::string strLine = strText + "\r\n";
  ScrambleBytes(reinterpret_cast<unsigned char*>(strLine.data()), strLine.size());
  AppendBytesToFile(strPath, strLine);
}
