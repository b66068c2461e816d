// The file-transfer protocol over one link: the sender streams a file in chunks, the receiver writes a
// ".TPELK" partial file carrying resume records and renames it when the last byte is written.
//
// File-control message (payload of one type-10 packet, little-endian): uint32 type, uint32 payload
// length, payload; a message without payload carries one 0 byte. Types: 20 error (uint8 code),
// 50 file information (PelkFileInfo), 51 start at 0, 52 resume (uint64 offset), 53 sender cancelled,
// 54 refused, 55 completed.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pelk/file/FileAccess.h"
#include "pelk/endpoint/PelkLink.h"
#include "pelk/base/PelkThread.h"
#include "pelk/wire/WireFormat.h"

#pragma pack(push, 1)
struct PelkFileInfo {
  uint64_t nSize;
  char szName[128];  // final path component, zero-terminated, zero-filled
};
struct PelkResumeRecord {
  uint8_t nMarker;  // 0xFE
  uint64_t nSize;
  uint64_t nWritten;
  uint16_t nCheck;
};
#pragma pack(pop)
static_assert(sizeof(PelkFileInfo) == 136, "file information is 136 bytes on the wire");
static_assert(sizeof(PelkResumeRecord) == 19, "a resume record is 19 bytes");

using pelkwire::PelkFileMessage;
using pelkwire::kFileMsgError;
using pelkwire::kFileMsgInfo;
using pelkwire::kFileMsgStart;
using pelkwire::kFileMsgResume;
using pelkwire::kFileMsgCancel;
using pelkwire::kFileMsgRefuse;
using pelkwire::kFileMsgDone;

constexpr int kResumeRecordSize = 19;
constexpr uint8_t kResumeMarker = 0xFE;
constexpr const char* kPartialSuffix = ".TPELK";

// nPacketSize x 2048 bytes.
int64_t GetFileChunkSize();

// The 19 bytes of a record for (size, written).
void EncodeResumeRecord(uint64_t nSize, uint64_t nWritten, uint8_t* pOut);
// Marker 0xFE and the 16-bit sum of the eight words, byte 16 and the check is 0xFFFF.
bool IsValidResumeRecord(const uint8_t* p);
bool DecodeResumeRecord(const uint8_t* p, PelkResumeRecord* pOut);
// Scans a window (the last chunk of a partial file) for the first valid record at a 0xFE whose size is
// nSize and whose written count fits both the file length and the size.
bool FindResumeRecordInWindow(const uint8_t* pWindow, size_t nWindow, uint64_t nSize, uint64_t nFileLength,
                              PelkResumeRecord* pOut);

// The final path component: the text after the last run of '/' or '\\'; a path ending in separators
// keeps its last component with them.
const char* GetFileBaseName(const char* pszPath);
// Copies the final component and cuts its last extension.
void GetFileStem(char* pszOut, const char* pszPath);
// The name a received file may take: the text after the last '/' or '\\' of the announced name (read up
// to a zero byte or 128 bytes). False when that is empty, "." or "..", or holds ':' or a byte below
// 0x20; with Windows rules also for a device name or a trailing dot or space.
bool CheckReceivedName(const char* pszAnnounced, size_t nMax, std::string* pOut, bool bWindowsRules);
bool CheckReceivedName(const char* pszAnnounced, size_t nMax, std::string* pOut);

class CFileTransferCore : public CPelkRunnable {
 public:
  CFileTransferCore();
  ~CFileTransferCore() override;
  CFileTransferCore(const CFileTransferCore&) = delete;
  CFileTransferCore& operator=(const CFileTransferCore&) = delete;

  // 0 not connected, -1 not a readable regular file, else 1 when the sender thread started.
  int SendFile(const char* pszPath);
  void OnControl(const uint8_t* pMsg, int nLength);
  void OnData(const uint8_t* pData, int nLength);
  void OnDataAcked(const uint8_t* pData, int nLength);
  void Accept(int bResume);
  void Refuse();
  void Cancel();
  double GetProgress(int bSender);
  int IsDone(int bSender);
  void SetSaveDir(const char* pszDir);
  void SetSavePath(const char* pszPath);
  void SetSink(CPelkLinkSink* pSink) { m_pSink.store(pSink); }
  // Ends a send (joins its thread) and forgets pending paths. Never from the sender thread.
  void Stop();
  // Back to idle. A completed result (done, progress 1, final path) stays until the next send or offer.
  void Reset();

  // Set while no send may go out (after a stop, before a send starts).
  int IsStopping() const { return m_bStop.load(); }
  // Sender: the last send ended without the receiver's completion (a break, an error, a refusal, a
  // cancel, or a file that shrank or could not be read). Cleared by the next send.
  int HasFailed() const { return m_bSendFailed.load(); }

  // The link connected, broke or finished a send: a waiting sender re-reads its state.
  void OnLinkChanged();

  // The sender thread's body.
  void ThreadBody0() override { SenderLoop(); }

  CPelkTransferLink* m_pLink = nullptr;

  // The received file's final path once it completed.
  std::string GetFinalPath();

 protected:
  // The partial file; tests put a failing disk under it.
  virtual CFileAccess& PartialFile() { return m_File; }

 private:
  void SenderLoop();
  void ResetSender();
  void ResetReceiver(bool bClearResult);
  int FindResumeRecord(PelkResumeRecord* pRecord, const std::string& strPath);
  // Each returns false after a failed write (the transfer is then failed).
  bool FlushReceived();
  bool WriteChunk(size_t nBytes);
  bool WriteResumeRecord();
  void Complete();
  // After a failed seek, write or flush: the file is cut back to the last record known to be on disk.
  void FailWrite();
  void FailReceive();
  void SendControl(const void* pPayload, int nLength, uint32_t nType);
  void OnFileInfo(const uint8_t* pMsg, int nLength);
  void AcceptLocked(int bResume);
  void RefuseLocked();
  void NotifySender();
  // Blocks the sender thread until ready() holds; every change it waits for calls NotifySender.
  template <typename Pred>
  void WaitSenderUntil(Pred ready);
  void ReportError(int nCode);
  void ReportDone(const std::string& strPath, int nSide);
  // The link's statistics belong to its transport thread; a reset is a new baseline of its counters.
  void ResetStatsBase(bool bSender);

  std::recursive_mutex m_RecvLock;  // receiver state below
  std::atomic<int> m_bRecvDone{0};
  CFileAccess m_File;  // receiver: the partial file (the sender reads its own stream)
  std::atomic<uint64_t> m_nReceived{0};
  std::atomic<uint64_t> m_nFileSize{0};  // receiver: announced size
  uint64_t m_nWritten = 0;
  int m_bRecordPending = 0;
  int64_t m_nRecordAt = -1;  // written count of the last record known to be on disk, -1 for none
  std::string m_strSaveDir = ".";
  std::string m_strSavePath;
  std::string m_strPartialPath;
  std::string m_strFinalPath;
  std::vector<uint8_t> m_RecvList;  // received bytes not yet written, at most one chunk and a packet
  int m_bCancelled = 0;
  std::atomic<int> m_bReceiving{0};
  PelkFileInfo m_Info{};
  uint32_t m_nOfferSerial = 0;  // changes whenever the receiver is reset

  std::atomic<CPelkLinkSink*> m_pSink{nullptr};
  std::atomic<uint64_t> m_nAckedBase{0};
  std::atomic<uint64_t> m_nDeliveredBase{0};

  std::mutex m_SendLock;  // guards m_strSendPath
  platform::Event m_SenderWake{true, false};  // set by whatever the sender thread waits for
  std::atomic<int> m_bWaitingForRoom{0};      // the sender waits for the link's queue to drain
  CPelkRunner m_SenderThread;
  std::string m_strSendPath;
  std::atomic<uint64_t> m_nSendSize{0};  // sender: measured size
  std::atomic<int> m_bSizeKnown{0};      // sender: the file has been measured
  std::atomic<int> m_bSendFailed{0};
  std::atomic<uint64_t> m_nAcked{0};
  std::atomic<uint64_t> m_nStartOffset{0};
  std::atomic<int> m_bSendDone{0};
  std::atomic<int> m_bStop{1};
  std::atomic<int> m_bStarted{0};
  std::atomic<int> m_bSending{0};
};
