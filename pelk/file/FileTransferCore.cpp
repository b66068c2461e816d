#include "pelk/file/FileTransferCore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "pelk/base/PelkSettings.h"
#include "pelk/link/PelkStats.h"
#include "platform/File.h"

namespace {

constexpr uint64_t kProgressFloor = 136;  // progress reads 0 until this many bytes were counted

using pelkwire::GetLe16;
using pelkwire::GetLe64;
using pelkwire::PutLe16;
using pelkwire::PutLe64;

uint16_t RecordSum(const uint8_t* p) {
  uint32_t nSum = 0;
  for (int i = 0; i < 16; i += 2) nSum += GetLe16(p + i);
  nSum += p[16];
  return static_cast<uint16_t>(nSum);
}

bool IsRegularFile(const std::string& strPath) {
  return platform::GetFileKind(strPath.c_str()) == platform::FileKind::Regular;
}

bool PathExists(const std::string& strPath) {
  return platform::GetFileKind(strPath.c_str()) != platform::FileKind::None;
}

// The highest fraction a transfer that is not done reads; it stays below 1 as a float too.
constexpr double kNotDoneCeiling = 0.9999;

double Fraction(uint64_t nPart, uint64_t nWhole) {
  if (nWhole == 0) return 1.0;
  const double f = static_cast<double>(nPart) / static_cast<double>(nWhole);
  return std::clamp(f, 0.0, kNotDoneCeiling);
}

bool EndsWithPartialSuffix(const std::string& strName) {
  const size_t nSuffix = std::strlen(kPartialSuffix);
  if (strName.size() < nSuffix) return false;
  for (size_t i = 0; i < nSuffix; ++i) {
    char c = strName[strName.size() - nSuffix + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != kPartialSuffix[i]) return false;
  }
  return true;
}

bool IsWindowsDeviceName(const std::string& strName) {
  // The part before the first dot names the device: "con", "nul.txt", "com1.log".
  std::string stem = strName.substr(0, strName.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* n : kNames) {
    if (stem == n) return true;
  }
  if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
      stem[3] >= '0' && stem[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

int64_t GetFileChunkSize() { return static_cast<int64_t>(GetPelkSettings().nPacketSize) * 2048; }

void EncodeResumeRecord(uint64_t nSize, uint64_t nWritten, uint8_t* pOut) {
  pOut[0] = kResumeMarker;
  PutLe64(pOut + 1, nSize);
  PutLe64(pOut + 9, nWritten);
  const uint16_t nCheck = static_cast<uint16_t>(~RecordSum(pOut));
  PutLe16(pOut + 17, nCheck);
}

bool IsValidResumeRecord(const uint8_t* p) {
  if (p[0] != kResumeMarker) return false;
  const uint16_t nCheck = GetLe16(p + 17);
  return static_cast<uint16_t>(RecordSum(p) + nCheck) == 0xFFFF;
}

bool DecodeResumeRecord(const uint8_t* p, PelkResumeRecord* pOut) {
  if (!IsValidResumeRecord(p)) return false;
  pOut->nMarker = p[0];
  pOut->nSize = GetLe64(p + 1);
  pOut->nWritten = GetLe64(p + 9);
  pOut->nCheck = GetLe16(p + 17);
  return true;
}

bool FindResumeRecordInWindow(const uint8_t* pWindow, size_t nWindow, uint64_t nSize, uint64_t nFileLength,
                              PelkResumeRecord* pOut) {
  if (pWindow == nullptr || nWindow < static_cast<size_t>(kResumeRecordSize)) return false;
  for (size_t i = 0; i + kResumeRecordSize <= nWindow; ++i) {
    if (pWindow[i] != kResumeMarker) continue;
    PelkResumeRecord rec;
    if (!DecodeResumeRecord(pWindow + i, &rec)) continue;
    if (rec.nSize == nSize && rec.nWritten <= nFileLength && rec.nWritten <= nSize) {
      *pOut = rec;
      return true;
    }
  }
  return false;
}

const char* GetFileBaseName(const char* pszPath) {
  if (pszPath == nullptr) return "";
  const char* pBase = pszPath;
  const char* p = pszPath;
  while (*p != '\0') {
    if (*p == '/' || *p == '\\') {
      const char* pRun = p;
      while (*p == '/' || *p == '\\') ++p;
      if (*p == '\0') {
        // Trailing separators: keep the last component with them, or the last separator alone.
        return pBase == pszPath && pRun == pszPath ? p - 1 : pBase;
      }
      pBase = p;
    } else {
      ++p;
    }
  }
  return pBase;
}

void GetFileStem(char* pszOut, const char* pszPath) {
  if (pszOut == nullptr) return;
  std::string strName = GetFileBaseName(pszPath);
  const size_t nDot = strName.rfind('.');
  if (strName.size() >= 2 && nDot != std::string::npos) strName.resize(nDot);
  std::memcpy(pszOut, strName.c_str(), strName.size() + 1);
}

bool CheckReceivedName(const char* pszAnnounced, size_t nMax, std::string* pOut, bool bWindowsRules) {
  if (pszAnnounced == nullptr) return false;
  size_t nLen = 0;
  while (nLen < nMax && pszAnnounced[nLen] != '\0') ++nLen;
  std::string strName(pszAnnounced, nLen);
  const size_t nSep = strName.find_last_of("/\\");
  if (nSep != std::string::npos) strName.erase(0, nSep + 1);
  if (strName.empty() || strName == "." || strName == "..") return false;
  // A partial file is only ever made here; a peer must not plant one for a later resume.
  if (EndsWithPartialSuffix(strName)) return false;
  for (unsigned char c : strName) {
    if (c < 0x20 || c == ':') return false;
  }
  if (bWindowsRules) {
    if (strName.back() == '.' || strName.back() == ' ') return false;
    for (unsigned char c : strName) {
      if (std::strchr("<>\"|?*", c) != nullptr) return false;
    }
    if (IsWindowsDeviceName(strName)) return false;
  }
  if (pOut != nullptr) *pOut = strName;
  return true;
}

bool CheckReceivedName(const char* pszAnnounced, size_t nMax, std::string* pOut) {
  return CheckReceivedName(pszAnnounced, nMax, pOut, platform::UsesWindowsFileNames());
}

CFileTransferCore::CFileTransferCore() { Reset(); }

CFileTransferCore::~CFileTransferCore() {
  Stop();
  m_SenderThread.Join();
  std::lock_guard<std::recursive_mutex> guard(m_RecvLock);
  m_File.Close();
}

void CFileTransferCore::NotifySender() { m_SenderWake.Set(); }

void CFileTransferCore::OnLinkChanged() { NotifySender(); }

template <typename Pred>
void CFileTransferCore::WaitSenderUntil(Pred ready) {
  // Reset before the test: a flag set after the test sets the event after the reset, so no wake-up
  // is lost. Whatever the sender waits for sets the event once it changed.
  for (;;) {
    m_SenderWake.Reset();
    if (ready()) return;
    m_SenderWake.Wait();
  }
}

void CFileTransferCore::ReportError(int nCode) {
  if (CPelkLinkSink* pSink = m_pSink.load()) pSink->OnTransferError(nCode);
}

void CFileTransferCore::ReportDone(const std::string& strPath, int nSide) {
  if (CPelkLinkSink* pSink = m_pSink.load()) pSink->OnTransferDone(strPath.c_str(), nSide);
}

int CFileTransferCore::SendFile(const char* pszPath) {
  if (m_pLink == nullptr || !m_pLink->IsConnected()) return 0;
  if (pszPath == nullptr || !IsRegularFile(pszPath)) return -1;
  // A previous run ends first; every flag of the new run is set before its thread exists, so a Stop
  // right after this call is never lost.
  m_bStop = 1;
  NotifySender();
  m_SenderThread.Join();
  {
    std::lock_guard<std::mutex> guard(m_SendLock);
    m_strSendPath = pszPath;
  }
  m_nSendSize = 0;
  m_bSizeKnown = 0;
  m_bSendFailed = 0;
  m_nAcked = 0;
  m_nStartOffset = 0;
  m_bStarted = 0;
  m_bSendDone = 0;
  m_bSending = 1;
  m_bStop = 0;
  if (!m_SenderThread.Start(this, 0)) {
    m_bSending = 0;
    m_bStop = 1;
    return 0;
  }
  return 1;
}

void CFileTransferCore::SenderLoop() {
  std::string strPath;
  {
    std::lock_guard<std::mutex> guard(m_SendLock);
    strPath = m_strSendPath;
  }
  CPelkTransferLink* pLink = m_pLink;
  ResetStatsBase(true);
  // Whatever ends this run before the receiver's completion leaves the send failed.
  struct FailUnlessDone {
    CFileTransferCore& core;
    ~FailUnlessDone() {
      if (!core.m_bSendDone) core.m_bSendFailed = 1;
    }
  } failUnlessDone{*this};

  CFileAccess file;
  if (!file.Open(strPath.c_str(), 0)) return;
  const uint64_t nSize = static_cast<uint64_t>(file.GetLength());
  m_nSendSize = nSize;
  m_bSizeKnown = 1;

  uint8_t info[sizeof(PelkFileInfo)] = {};
  PutLe64(info, nSize);
  const char* pszBase = GetFileBaseName(strPath.c_str());
  std::memcpy(info + 8, pszBase, std::min<size_t>(std::strlen(pszBase), 127));
  SendControl(info, sizeof(info), kFileMsgInfo);

  // The start (51/52), a refusal or error, a stop and a closed link each wake this wait.
  WaitSenderUntil([&] { return m_bStarted || m_bStop || !pLink->IsConnected(); });
  if (m_bStop || !m_bStarted) {
    if (m_bStop) ResetSender();
    return;
  }

  const uint64_t nOffset = m_nStartOffset;
  if (nOffset > nSize) {
    // A resume point past the end cannot be served.
    ResetSender();
    ReportError(0);
    return;
  }
  if (nOffset != 0) {
    if (file.Seek(0, static_cast<int64_t>(nOffset)) != 0) {
      Cancel();
      ResetSender();
      ReportError(0);
      return;
    }
    m_nAcked += nOffset;
  }

  const int64_t nChunk = GetFileChunkSize();
  std::vector<uint8_t> chunk(static_cast<size_t>(nChunk));
  uint64_t nLeft = nSize - nOffset;  // a file growing meanwhile is sent only up to its announced size
  bool bLinkGone = false;
  while (nLeft > 0 && !m_bStop && !m_bSendDone && !bLinkGone) {
    const int nWant = static_cast<int>(std::min<uint64_t>(nLeft, static_cast<uint64_t>(nChunk)));
    const int64_t nRead = file.Read(chunk.data(), nWant);
    if (nRead != nWant) {
      // The file shrank or cannot be read: the announced size will never arrive. Cancelled, so the
      // receiver keeps its resume record; the sender stops here instead of waiting for 55.
      file.Close();
      Cancel();
      ResetSender();
      ReportError(0);
      return;
    }
    nLeft -= static_cast<uint64_t>(nRead);
    while (!m_bStop && !m_bSendDone) {
      if (!pLink->IsConnected()) {
        bLinkGone = true;
        break;
      }
      if (pLink->IsBusy()) {
        // The queue drains only into packets in flight, whose acknowledgements come back through
        // OnDataAcked (or the link closes): each of them wakes this wait once the queue is under its
        // limit.
        m_bWaitingForRoom = 1;
        WaitSenderUntil([&] { return !pLink->IsBusy() || m_bStop || m_bSendDone || !pLink->IsConnected(); });
        m_bWaitingForRoom = 0;
        continue;
      }
      pLink->Send(chunk.data(), static_cast<int>(nRead), 0);
      break;
    }
  }
  file.Close();

  WaitSenderUntil([&] { return m_bSendDone || m_bStop || !pLink->IsConnected(); });
  if (m_bSendDone) {
    ReportDone(strPath, 1);
  } else if (m_bStop) {
    ResetSender();
  }
}

void CFileTransferCore::ResetSender() {
  // The measured size and the acknowledged count stay: a stopped send keeps the fraction it reached.
  m_bStop = 1;
  m_nStartOffset = 0;
  m_bStarted = 0;
  m_bSending = 0;
  NotifySender();
}

void CFileTransferCore::ResetReceiver(bool bClearResult) {
  std::lock_guard<std::recursive_mutex> guard(m_RecvLock);
  PartialFile().Close();
  ++m_nOfferSerial;
  m_nWritten = 0;
  m_bCancelled = 0;
  m_bReceiving = 0;
  m_bRecordPending = 0;
  m_nRecordAt = -1;
  m_RecvList.clear();
  m_RecvList.shrink_to_fit();
  if (bClearResult) {
    m_bRecvDone = 0;
    m_strFinalPath.clear();
  }
  if (!m_bRecvDone) {
    m_nReceived = 0;
    m_nFileSize = 0;
  }
}

void CFileTransferCore::Reset() {
  ResetReceiver(false);
  ResetSender();
}

void CFileTransferCore::Stop() {
  if (m_bSending) Cancel();
  m_bStop = 1;
  NotifySender();
  m_SenderThread.Join();
  std::lock_guard<std::recursive_mutex> guard(m_RecvLock);
  m_strSavePath.clear();
  m_strPartialPath.clear();
  m_RecvList.clear();
}

void CFileTransferCore::Cancel() {
  m_bStop = 1;
  NotifySender();
  if (m_pLink != nullptr && m_pLink->IsConnected()) SendControl(nullptr, 0, kFileMsgCancel);
}

void CFileTransferCore::SetSaveDir(const char* pszDir) {
  std::lock_guard<std::recursive_mutex> guard(m_RecvLock);
  if (pszDir != nullptr && *pszDir != '\0') m_strSaveDir = pszDir;
}

void CFileTransferCore::SetSavePath(const char* pszPath) {
  std::lock_guard<std::recursive_mutex> guard(m_RecvLock);
  m_strSavePath = pszPath != nullptr ? pszPath : "";
}

std::string CFileTransferCore::GetFinalPath() {
  std::lock_guard<std::recursive_mutex> guard(m_RecvLock);
  return m_strFinalPath;
}

void CFileTransferCore::SendControl(const void* pPayload, int nLength, uint32_t nType) {
  if (m_pLink == nullptr) return;
  std::vector<uint8_t> msg(static_cast<size_t>(pelkwire::FileControlSize(std::max(nLength, 0))));
  const int32_t n = pelkwire::EncodeFileControl(msg.data(), static_cast<int32_t>(msg.size()), nType, pPayload, nLength);
  m_pLink->Send(msg.data(), n, 1);
}

void CFileTransferCore::OnControl(const uint8_t* pMsg, int nLength) {
  if (pMsg == nullptr || nLength < 8) return;
  const uint32_t nType = pelkwire::FileControlType(pMsg);
  switch (nType) {
    case kFileMsgInfo:
      if (nLength >= 8 + static_cast<int>(sizeof(PelkFileInfo))) OnFileInfo(pMsg + 8, nLength - 8);
      break;
    case kFileMsgStart:
      m_nStartOffset = 0;
      m_bStarted = 1;
      NotifySender();
      break;
    case kFileMsgResume:
      if (nLength >= 16) {
        m_nStartOffset = GetLe64(pMsg + 8);
        m_bStarted = 1;
        NotifySender();
      }
      break;
    case kFileMsgError:
    case kFileMsgRefuse:
      m_bStop = 1;
      NotifySender();
      ReportError(0);
      break;
    case kFileMsgCancel: {
      {
        std::lock_guard<std::recursive_mutex> guard(m_RecvLock);
        m_bCancelled = 1;
        m_bReceiving = 0;
        PartialFile().Close();  // the partial file keeps its last record for a later resume
      }
      ReportError(1);
      break;
    }
    case kFileMsgDone:
      if (m_bSending && m_bStarted) {
        m_bSendDone = 1;
        NotifySender();
      }
      break;
    default:
      break;
  }
}

void CFileTransferCore::OnFileInfo(const uint8_t* pPayload, int /*nLength*/) {
  std::unique_lock<std::recursive_mutex> lock(m_RecvLock);
  PelkFileInfo info;
  std::memcpy(&info, pPayload, sizeof(info));
  info.nSize = GetLe64(pPayload);
  ResetReceiver(true);
  m_Info = info;
  m_nFileSize = info.nSize;

  std::string strName;
  if (!CheckReceivedName(info.szName, sizeof(info.szName), &strName)) {
    // The path is only ever the save folder plus a checked name; anything else is refused.
    RefuseLocked();
    return;
  }
  std::string strFinal;
  if (!m_strSavePath.empty()) {
    strFinal = m_strSavePath;
    m_strSavePath.clear();
  } else {
    strFinal = (m_strSaveDir.empty() ? std::string(".") : m_strSaveDir) + "/" + strName;
  }
  m_strPartialPath = strFinal + kPartialSuffix;

  PelkResumeRecord record{};
  const int bFound = FindResumeRecord(&record, m_strPartialPath);
  const uint32_t nSerial = m_nOfferSerial;
  const PelkFileInfo asked = m_Info;
  lock.unlock();

  // The question may block this thread for a long time; no lock is held across it.
  CPelkLinkSink* pSink = m_pSink.load();
  const int nAnswer = pSink != nullptr ? pSink->OnAskResume(&asked, bFound) : 1;

  lock.lock();
  if (nSerial != m_nOfferSerial) return;  // reset or closed while asking
  if (nAnswer == 2 && bFound) {
    m_nWritten = record.nWritten;
    m_nReceived = record.nWritten;
    AcceptLocked(1);
  } else if (nAnswer == 1 || nAnswer == 2) {
    AcceptLocked(0);
  } else {
    RefuseLocked();
  }
}

int CFileTransferCore::FindResumeRecord(PelkResumeRecord* pRecord, const std::string& strPath) {
  CFileAccess file;
  if (!file.Open(strPath.c_str(), 0)) return 0;
  const int64_t nLength = file.GetLength();
  const int64_t nChunk = GetFileChunkSize();
  if (nLength < nChunk) return 0;
  std::vector<uint8_t> window(static_cast<size_t>(nChunk));
  if (file.Seek(1, -nChunk) != 0 || file.Read(window.data(), static_cast<int>(nChunk)) != nChunk) return 0;
  return FindResumeRecordInWindow(window.data(), window.size(), m_nFileSize, static_cast<uint64_t>(nLength),
                                  pRecord)
             ? 1
             : 0;
}

void CFileTransferCore::Accept(int bResume) {
  std::lock_guard<std::recursive_mutex> guard(m_RecvLock);
  AcceptLocked(bResume);
}

void CFileTransferCore::AcceptLocked(int bResume) {
  ResetStatsBase(false);
  if (m_strPartialPath.empty()) {
    m_bCancelled = 1;
    const uint8_t nCode = 1;
    SendControl(&nCode, 1, kFileMsgError);
    return;
  }
  if (!bResume) {
    m_nWritten = 0;
    m_nReceived = 0;
    if (!PartialFile().OpenWrite(m_strPartialPath.c_str())) {
      m_bCancelled = 1;
      const uint8_t nCode = 1;
      SendControl(&nCode, 1, kFileMsgError);
      return;
    }
    m_bReceiving = 1;
    SendControl(nullptr, 0, kFileMsgStart);
  } else {
    if (!PartialFile().Open(m_strPartialPath.c_str(), 1) || PartialFile().Seek(0, static_cast<int64_t>(m_nWritten)) != 0) {
      PartialFile().Close();
      m_bCancelled = 1;
      const uint8_t nCode = 3;
      SendControl(&nCode, 1, kFileMsgError);
      return;
    }
    m_bReceiving = 1;
    // The record that offered the resume sits at its written count.
    m_nRecordAt = m_nWritten > 0 ? static_cast<int64_t>(m_nWritten) : -1;
    uint8_t offset[8];
    PutLe64(offset, m_nReceived);
    SendControl(offset, 8, kFileMsgResume);
  }
  Complete();
}

void CFileTransferCore::Refuse() {
  std::lock_guard<std::recursive_mutex> guard(m_RecvLock);
  RefuseLocked();
}

void CFileTransferCore::RefuseLocked() {
  Complete();
  PartialFile().Close();
  m_bCancelled = 1;
  m_bReceiving = 0;
  if (m_pLink != nullptr && m_pLink->IsConnected()) SendControl(nullptr, 0, kFileMsgRefuse);
}

void CFileTransferCore::OnData(const uint8_t* pData, int nLength) {
  if (pData == nullptr || nLength <= 0) return;
  std::lock_guard<std::recursive_mutex> guard(m_RecvLock);
  if (!m_bReceiving || m_bCancelled || m_bRecvDone) return;
  const uint64_t nSize = m_nFileSize;
  const uint64_t nHave = m_nReceived;
  if (nHave >= nSize) return;
  // Bytes beyond the announced size are dropped.
  const size_t nTake = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(nLength), nSize - nHave));
  m_RecvList.insert(m_RecvList.end(), pData, pData + nTake);
  m_nReceived = nHave + nTake;
  if (FlushReceived()) Complete();
}

void CFileTransferCore::OnDataAcked(const uint8_t* /*pData*/, int nLength) {
  if (nLength > 0) m_nAcked += static_cast<uint64_t>(nLength);
  // One wake-up per refill, not one per acknowledgement.
  if (m_bWaitingForRoom.load() && m_pLink != nullptr && !m_pLink->IsBusy()) NotifySender();
}

bool CFileTransferCore::FlushReceived() {
  const size_t nChunk = static_cast<size_t>(GetFileChunkSize());
  while (m_RecvList.size() >= nChunk && !m_bCancelled) {
    if (!WriteChunk(nChunk) || !WriteResumeRecord()) return false;
  }
  if (m_nReceived >= m_nFileSize && !m_RecvList.empty() && !m_bCancelled) {
    if (!WriteChunk(m_RecvList.size())) return false;
  }
  return !m_bCancelled;
}

bool CFileTransferCore::WriteChunk(size_t nBytes) {
  CFileAccess& file = PartialFile();
  if (!file.IsOpen() || nBytes == 0) return true;
  // Every write lands at the known written count, counted from the start: a record after the last
  // chunk is overwritten in place, and nothing depends on where the file happens to end.
  if (file.Seek(0, static_cast<int64_t>(m_nWritten)) != 0 ||
      file.Write(m_RecvList.data(), static_cast<int>(nBytes)) != static_cast<int64_t>(nBytes)) {
    FailWrite();
    return false;
  }
  m_bRecordPending = 0;
  m_RecvList.erase(m_RecvList.begin(), m_RecvList.begin() + static_cast<std::ptrdiff_t>(nBytes));
  m_nWritten += nBytes;
  return true;
}

bool CFileTransferCore::WriteResumeRecord() {
  CFileAccess& file = PartialFile();
  if (m_nFileSize == 0 || m_nWritten >= m_nFileSize || !file.IsOpen()) return true;
  uint8_t rec[kResumeRecordSize];
  EncodeResumeRecord(m_nFileSize, m_nWritten, rec);
  // Only a record whose flush succeeded counts as on disk; the chunk before it is flushed with it.
  if (file.Seek(0, static_cast<int64_t>(m_nWritten)) != 0 || file.Write(rec, kResumeRecordSize) != kResumeRecordSize ||
      file.Flush() != 0) {
    FailWrite();
    return false;
  }
  m_nRecordAt = static_cast<int64_t>(m_nWritten);
  m_bRecordPending = 1;
  return true;
}

void CFileTransferCore::FailWrite() {
  CFileAccess& file = PartialFile();
  if (m_nRecordAt >= 0 && file.IsOpen()) {
    // Data after the last good record may be damaged or missing, and the chunk after it may have been
    // written over the record: cut back to it and write it again (cutting frees room on a full disk).
    uint8_t rec[kResumeRecordSize];
    EncodeResumeRecord(m_nFileSize, static_cast<uint64_t>(m_nRecordAt), rec);
    if (file.Truncate(m_nRecordAt) == 0 && file.Seek(0, m_nRecordAt) == 0) {
      if (file.Write(rec, kResumeRecordSize) == kResumeRecordSize) file.Flush();
    }
  }
  FailReceive();
}

void CFileTransferCore::FailReceive() {
  PartialFile().Close();
  m_bCancelled = 1;
  m_bReceiving = 0;
  m_RecvList.clear();
  const uint8_t nCode = 1;
  SendControl(&nCode, 1, kFileMsgError);
  ReportError(0);
}

void CFileTransferCore::Complete() {
  if (!m_bReceiving || m_bRecvDone || m_nReceived < m_nFileSize || m_nWritten < m_nFileSize) return;
  // Runs once per offer: later data finds m_bReceiving clear.
  const std::string strPartial = m_strPartialPath;
  const std::string strFinal = strPartial.substr(0, strPartial.size() - std::strlen(kPartialSuffix));
  CFileAccess& file = PartialFile();
  // Cut to the announced size (no record bytes past the data), and only a file whose every write and
  // flush succeeded is renamed and reported complete.
  if (file.Truncate(static_cast<int64_t>(m_nFileSize.load())) != 0 || file.Flush() != 0) {
    FailWrite();
    return;
  }
  m_bReceiving = 0;
  bool bOk = file.Close() == 0;
  if (bOk && PathExists(strFinal)) {
    // Only a plain file of that name is replaced, never a folder or a device.
    bOk = IsRegularFile(strFinal) && platform::RemoveFile(strFinal.c_str()) == 0;
  }
  if (bOk) bOk = platform::RenameFile(strPartial.c_str(), strFinal.c_str()) == 0;
  if (!bOk) {
    m_bCancelled = 1;
    const uint8_t nCode = 1;
    SendControl(&nCode, 1, kFileMsgError);
    ReportError(0);
    return;
  }
  m_strPartialPath = strFinal;
  m_strFinalPath = strFinal;
  m_bRecvDone = 1;
  SendControl(nullptr, 0, kFileMsgDone);
  ReportDone(strFinal, 0);
}
void CFileTransferCore::ResetStatsBase(bool bSender) {
  CPelkStats* pStats = m_pLink != nullptr ? m_pLink->GetStats() : nullptr;
  if (pStats == nullptr) return;
  if (bSender) {
    m_nAckedBase = pStats->GetAckedBytes();
  } else {
    m_nDeliveredBase = pStats->GetReceivedBytes();
  }
}

double CFileTransferCore::GetProgress(int bSender) {
  CPelkStats* pStats = m_pLink != nullptr ? m_pLink->GetStats() : nullptr;
  if (bSender) {
    if (m_bSendDone) return 1.0;
    // Nothing is known before the file is measured; an empty file is all there once it is.
    if (!m_bSizeKnown) return 0.0;
    const uint64_t nSize = m_nSendSize;
    if (nSize == 0) return 1.0;
    // A send that ended keeps the fraction it reached, whatever the link counts since.
    if (!m_bSendFailed && (pStats == nullptr || pStats->GetAckedBytes() - m_nAckedBase < kProgressFloor)) {
      return 0.0;
    }
    return Fraction(m_nAcked, nSize);
  }
  if (m_bRecvDone) return 1.0;
  if (!m_bReceiving) return 0.0;
  const uint64_t nSize = m_nFileSize;
  if (nSize == 0) return 1.0;
  if (pStats == nullptr || pStats->GetReceivedBytes() - m_nDeliveredBase < kProgressFloor) return 0.0;
  return Fraction(m_nReceived, nSize);
}

int CFileTransferCore::IsDone(int bSender) { return bSender ? m_bSendDone.load() : m_bRecvDone.load(); }
