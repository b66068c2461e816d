// The file-transfer endpoint (one link that carries files) and the named session behind the file
// exports, which owns one endpoint and asks the user the resume question.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pelk/file/FileTransferCore.h"
#include "pelk/endpoint/PelkLink.h"
#include "pelk/link/PelkLinkSink.h"

class CPelkPeer;

// The question asked when an earlier partial file of the same name and size can be continued.
extern const char* const kResumeQuestion;

class CPelkFileTransfer : public CPelkLink,
                          public CPelkChannelApi,
                          public CPelkTransferLink,
                          public CPelkLinkSink,
                          public CPelkFileSink {
 public:
  CPelkFileTransfer();
  ~CPelkFileTransfer() override;
  CPelkFileTransfer(const CPelkFileTransfer&) = delete;
  CPelkFileTransfer& operator=(const CPelkFileTransfer&) = delete;

  // CPelkLink
  const char* GetName() override { return m_szName; }
  void SetName(const char* pszName) override { StoreName(m_szName, pszName); }
  int32_t IsConnected() override;
  int32_t IsBusy() override;
  int32_t GetQueuedBytes() override;
  int32_t Send(const void* pData, int32_t nLength) override;  // plain stream data never travels here
  int32_t SendAndWait(const void* pData, int32_t nLength, uint32_t nMs) override;
  int32_t GetQueueLimit() override;
  void SetQueueLimit(int32_t nBytes) override;
  void ClearQueue() override;
  void SetTimeouts(int32_t nConnectS, int32_t nIdleS, float fKeepAliveS) override;
  void Close() override;
  void SetSink(CPelkLinkSink* /*pSink*/) override {}
  PelkSockAddr* GetLocalAddress(PelkSockAddr* pOut) override;
  PelkSockAddr* GetPeerAddress(PelkSockAddr* pOut) override;
  CPelkStats* GetStats() override;
  PelkLinkConfig* GetConfig() override;
  CPelkChannelApi* GetChannelApi() override { return this; }
  // The peer's own operations.
  int32_t Open(const char* pszIp, int32_t nPort);
  int32_t Connect(const char* pszHost, int32_t nPort, int32_t bSync);
  void Release();

  // The file-transfer operations (their SetSink is not the link's, so they live on their own object).
  CPelkFileInterface* GetFileInterface() { return &m_FileApi; }

  // CPelkChannelApi: channel 0 carries the file.
  int32_t Send(int32_t nChannel, const void* pData, int32_t nLength) override;
  int32_t SendAndWait(int32_t nChannel, const void* pData, int32_t nLength, uint32_t nMs) override;
  int32_t SendSet(int32_t, CPacketSet*) override { return 0; }
  int32_t SendMessage(int32_t, const void*, int32_t, int32_t) override { return 0; }
  int32_t IsChannelBusy(int32_t nChannel) override;

  // CPelkTransferLink
  int32_t Send(const void* pData, int32_t nLength, int32_t bControl) override;

  // CPelkLinkSink, from the peer
  int32_t OnAcceptRequest(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) override;
  void OnRefused(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) override;
  void OnConnectResult(const PelkSockAddr* pPeer, int32_t nCode, const uint8_t* pData, int32_t nLength) override;
  void OnControlReceive(const uint8_t* pData, int32_t nLength) override;
  void OnControlSent(const uint8_t* pData, int32_t nLength) override;
  void OnClose() override;
  void OnSendDone() override;

  // CPelkFileSink, from the peer's connection core
  void OnFileControl(const uint8_t* pData, int32_t nLength) override { m_Core.OnControl(pData, nLength); }
  void OnFileData(const uint8_t* pData, int32_t nLength) override { m_Core.OnData(pData, nLength); }
  void OnFileDataAcked(const uint8_t* pData, int32_t nLength) override { m_Core.OnDataAcked(pData, nLength); }

  CFileTransferCore& GetCore() { return m_Core; }

 private:
  class FileApi : public CPelkFileInterface {
   public:
    explicit FileApi(CPelkFileTransfer* pOwner) : m_pOwner(pOwner) {}
    double GetProgress(int32_t bSender) override { return m_pOwner->m_Core.GetProgress(bSender); }
    int32_t SendFile(const char* pszPath) override;
    int32_t IsDone(int32_t bSender) override { return m_pOwner->m_Core.IsDone(bSender); }
    void SetSaveDir(const char* pszDir) override { m_pOwner->m_Core.SetSaveDir(pszDir); }
    void SetSavePath(const char* pszPath) override { m_pOwner->m_Core.SetSavePath(pszPath); }
    void SetSink(CPelkLinkSink* pSink) override;
    void Cancel(int32_t bSender) override;
    void Accept(int32_t bResume) override { m_pOwner->m_Core.Accept(bResume); }

   private:
    CPelkFileTransfer* m_pOwner;
  };

  char m_szName[kNameSize] = {};
  FileApi m_FileApi{this};
  std::atomic<CPelkLinkSink*> m_pUserSink{nullptr};
  CPelkPeer* m_pPeer = nullptr;
  CFileTransferCore m_Core;
};

// One named transfer of the file exports.
class CFileTransferSession : public CPelkLinkSink {
 public:
  CFileTransferSession();
  ~CFileTransferSession() override;
  CFileTransferSession(const CFileTransferSession&) = delete;
  CFileTransferSession& operator=(const CFileTransferSession&) = delete;

  // Only type 3 (reliable UDP) is served; the endpoint listens on nPort on every interface.
  int Open(int nType, int nParam, int nPort);
  void SetSaveDir(const std::string& strDir);
  void SetSavePath(const std::string& strPath);
  // Blocks until the handshake completed or the connect time-out passed.
  int Connect(const std::string& strHost, int nPort);
  // 1 when the send started, 0 not connected, -1 nothing sendable at that path.
  int SendFile(const std::string& strPath);
  float GetPercent(char bSender);
  int IsConnected();
  int IsDone(char bSender);
  // Releases the endpoint; a pending resume question is answered "new file" first.
  void Close();

  int32_t OnAskResume(const PelkFileInfo* pInfo, int32_t bFound) override;
  void OnTransferDone(const char* /*pszFileName*/, int32_t /*nSide*/) override {}

  CPelkFileTransfer* GetTransfer() { return m_pTransfer; }

  struct PendingQuestion;

  int m_nCreateParam = 0;
  std::string m_strName;

 private:
  CPelkFileTransfer* m_pTransfer = nullptr;
  int m_nTransferParam = 0;
  int m_nType = 0;

  std::mutex m_AskLock;
  std::shared_ptr<PendingQuestion> m_pQuestion;
  bool m_bClosing = false;
};
