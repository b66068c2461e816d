/*
 * Ties a file-transfer core to a peer link and lets a session drive the pair. Session calls pass
 * through the file interface into the core, whose messages leave on channel 0 of the peer; the
 * peer's events come back through the sink methods, which wake or stop the core and forward most
 * of them to the user's sink. When a partial file is found, the delivering thread waits in
 * OnAskResume while a separate thread shows the box. Closing a session cancels that wait before it
 * releases the endpoint.
 */
#include "pelk/file/FileTransfer.h"

#include <sys/stat.h>

#include <new>
#include <thread>
#include <vector>

#include "pelk/base/PelkSettings.h"
#include "platform/Diagnostics.h"

#include "pelk/endpoint/PelkPeer.h"

const char* const kResumeQuestion = "是否断点续传？选择否将重新下载！";

// ---- CPelkFileTransfer ----


CPelkFileTransfer::CPelkFileTransfer() : m_pPeer(new CPelkPeer()) {
  m_Core.m_pLink = this;
  m_pPeer->SetSink(this);
  m_pPeer->GetCore().SetFileSink(this);
}

CPelkFileTransfer::~CPelkFileTransfer() {
  Close();
  // The core is a member, so its destructor runs after the peer is deleted. Close has already
  // cleared its sending flag, which keeps that destructor from sending a cancel through the dead
  // peer.
  m_pPeer->SetSink(nullptr);
  m_pPeer->GetCore().SetFileSink(nullptr);
  delete m_pPeer;
}

int32_t CPelkFileTransfer::IsConnected() { return m_pPeer->IsConnected(); }
int32_t CPelkFileTransfer::IsBusy() { return m_pPeer->IsBusy(); }
int32_t CPelkFileTransfer::GetQueuedBytes() { return m_pPeer->GetQueuedBytes(); }
int32_t CPelkFileTransfer::Send(const void* /*pData*/, int32_t /*nLength*/) { return 0; }
int32_t CPelkFileTransfer::SendAndWait(const void* pData, int32_t nLength, uint32_t nMs) {
  CPelkChannelApi* pApi = m_pPeer->GetChannelApi();
  return pApi != nullptr ? pApi->SendAndWait(0, pData, nLength, nMs) : 0;
}
int32_t CPelkFileTransfer::GetQueueLimit() { return m_pPeer->GetQueueLimit(); }
void CPelkFileTransfer::SetQueueLimit(int32_t nBytes) { m_pPeer->SetQueueLimit(nBytes); }
void CPelkFileTransfer::ClearQueue() { m_pPeer->ClearQueue(); }
void CPelkFileTransfer::SetTimeouts(int32_t nConnectS, int32_t nIdleS, float fKeepAliveS) {
  m_pPeer->SetTimeouts(nConnectS, nIdleS, fKeepAliveS);
}
PelkSockAddr* CPelkFileTransfer::GetLocalAddress(PelkSockAddr* pOut) { return m_pPeer->GetLocalAddress(pOut); }
PelkSockAddr* CPelkFileTransfer::GetPeerAddress(PelkSockAddr* pOut) { return m_pPeer->GetPeerAddress(pOut); }
CPelkStats* CPelkFileTransfer::GetStats() { return m_pPeer->GetStats(); }
PelkLinkConfig* CPelkFileTransfer::GetConfig() { return m_pPeer->GetConfig(); }

void CPelkFileTransfer::Close() {
  m_pPeer->Close();
  // Stop reads the sending flag to decide whether to send a cancel, then joins the sender thread;
  // Reset clears that flag and the receiver's state, so it comes second.
  m_Core.Stop();
  m_Core.Reset();
}

int32_t CPelkFileTransfer::Open(const char* pszIp, int32_t nPort) { return m_pPeer->Open(pszIp, nPort); }

int32_t CPelkFileTransfer::Connect(const char* pszHost, int32_t nPort, int32_t bSync) {
  m_pPeer->GetConfig();
  // The limit is 256 packets, while a file chunk is 2048: at a packet size of 1000 that is 256000
  // bytes against 2048000. One chunk overfills the queue, and the sender waits for it to drain
  // before queuing the next.
  m_pPeer->SetQueueLimit(GetPelkSettings().nPacketSize * 256);
  return m_pPeer->Connect(pszHost, nPort, bSync);
}

int32_t CPelkFileTransfer::Send(int32_t nChannel, const void* pData, int32_t nLength) {
  // Channel 0 belongs to the file, so plain data for it is refused.
  if (nChannel == 0) return 0;
  CPelkChannelApi* pApi = m_pPeer->GetChannelApi();
  return pApi != nullptr ? pApi->Send(nChannel, pData, nLength) : 0;
}

int32_t CPelkFileTransfer::SendAndWait(int32_t nChannel, const void* pData, int32_t nLength, uint32_t nMs) {
  CPelkChannelApi* pApi = m_pPeer->GetChannelApi();
  return pApi != nullptr ? pApi->SendAndWait(nChannel, pData, nLength, nMs) : 0;
}

int32_t CPelkFileTransfer::IsChannelBusy(int32_t nChannel) {
  CPelkChannelApi* pApi = m_pPeer->GetChannelApi();
  // With no channel interface the channel counts as busy, so a caller holds back.
  return pApi != nullptr ? pApi->IsChannelBusy(nChannel) : 1;
}

int32_t CPelkFileTransfer::Send(const void* pData, int32_t nLength, int32_t bControl) {
  // Control messages skip the stopping test because Cancel raises the stop flag before it sends
  // its message. File data offered while stopping is dropped, yet still returns 1.
  if (bControl) return m_pPeer->GetCore().Send(0, pData, nLength, kPelkTypeFileControl);
  if (m_Core.IsStopping()) return 1;
  return m_pPeer->GetCore().Send(0, pData, nLength, kPelkTypeFileData);
}


// The object must come from new and must not be touched after this call.
void CPelkFileTransfer::Release() { delete this; }

int32_t CPelkFileTransfer::OnAcceptRequest(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) {
  // The pointer is loaded once, so the sink that was tested is the one called even if SetSink
  // swaps it meanwhile. With no sink the answer is 1.
  CPelkLinkSink* pSink = m_pUserSink.load();
  return pSink != nullptr ? pSink->OnAcceptRequest(pPeer, pData, nLength) : 1;
}

void CPelkFileTransfer::OnRefused(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) {
  if (CPelkLinkSink* pSink = m_pUserSink.load()) pSink->OnRefused(pPeer, pData, nLength);
}

void CPelkFileTransfer::OnConnectResult(const PelkSockAddr* pPeer, int32_t nCode, const uint8_t* pData,
                                        int32_t nLength) {
  // The sender's waits test the connection state, so a change must wake them to look again.
  m_Core.OnLinkChanged();
  if (CPelkLinkSink* pSink = m_pUserSink.load()) pSink->OnConnectResult(pPeer, nCode, pData, nLength);
}

void CPelkFileTransfer::OnSendDone() {
  m_Core.OnLinkChanged();
}

void CPelkFileTransfer::OnControlReceive(const uint8_t* pData, int32_t nLength) {
  if (CPelkLinkSink* pSink = m_pUserSink.load()) pSink->OnControlReceive(pData, nLength);
}

void CPelkFileTransfer::OnControlSent(const uint8_t* pData, int32_t nLength) {
  if (CPelkLinkSink* pSink = m_pUserSink.load()) pSink->OnControlSent(pData, nLength);
}

void CPelkFileTransfer::OnClose() {
  // The sender thread has ended and the receiver is reset before the user hears of the close.
  m_Core.Stop();
  m_Core.Reset();
  if (CPelkLinkSink* pSink = m_pUserSink.load()) pSink->OnClose();
}

int32_t CPelkFileTransfer::FileApi::SendFile(const char* pszPath) {
  if (!m_pOwner->IsConnected()) return 0;
  return m_pOwner->m_Core.SendFile(pszPath);
}

void CPelkFileTransfer::FileApi::SetSink(CPelkLinkSink* pSink) {
  // Link events use this copy of the sink and transfer events use the core's, so both change
  // together.
  m_pOwner->m_pUserSink.store(pSink);
  m_pOwner->m_Core.SetSink(pSink);
}

void CPelkFileTransfer::FileApi::Cancel(int32_t bSender) {
  if (bSender) {
    // The queue is emptied first, so the cancel message that follows is not cleared along with the
    // file data.
    m_pOwner->ClearQueue();
    m_pOwner->m_Core.Cancel();
  } else {
    m_pOwner->m_Core.Refuse();
  }
}

// ---- the resume question ----

struct CFileTransferSession::PendingQuestion {
  // Guards the two flags and the answer, which the box thread, the waiting delivery thread and
  // Close share. The thread handle is set under QuestionLock instead.
  std::mutex m;
  std::condition_variable cv;
  bool bAnswered = false;
  bool bCancelled = false;
  platform::PromptAnswer answer = platform::PromptAnswer::No;
  std::thread thread;
};

namespace {

using QuestionList = std::vector<std::shared_ptr<CFileTransferSession::PendingQuestion>>;

std::mutex& QuestionLock() {
  static std::mutex* s_pLock = new std::mutex();
  return *s_pLock;
}

// Questions whose thread still runs. A box outlives a closed session until the user answers it; its
// thread is joined by the next question or close after that. Never destroyed, so no thread object is
// torn down by an exit handler.
QuestionList& Questions() {
  static QuestionList* s_pList = new QuestionList();
  return *s_pList;
}

// Collects answered questions under the list lock and joins them after releasing it, so a join
// never blocks others from the list. QuestionLock is taken before a question's own lock or
// m_AskLock, never while holding either.
void ReapAnswered() {
  QuestionList done;
  {
    std::lock_guard<std::mutex> guard(QuestionLock());
    QuestionList& list = Questions();
    for (auto it = list.begin(); it != list.end();) {
      bool bAnswered;
      {
        std::lock_guard<std::mutex> g((*it)->m);
        bAnswered = (*it)->bAnswered;
      }
      if (bAnswered) {
        done.push_back(*it);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& q : done) {
    // A thread that joined itself would fail, hence the id test.
    if (q->thread.joinable() && q->thread.get_id() != std::this_thread::get_id()) q->thread.join();
  }
}

}  // namespace

// ---- CFileTransferSession ----

CFileTransferSession::CFileTransferSession() = default;

CFileTransferSession::~CFileTransferSession() { Close(); }

int CFileTransferSession::Open(int nType, int nParam, int nPort) {
  // The type is kept even when it is refused, and calls such as Connect or SendFile then return 0
  // because they test it.
  m_nType = nType;
  m_nTransferParam = nParam;
  if (nType != 3) return 0;
  Close();
  m_pTransfer = new (std::nothrow) CPelkFileTransfer();
  if (m_pTransfer == nullptr) return 0;
  // The sink is in place before the endpoint opens, so no early event is missed.
  m_pTransfer->GetFileInterface()->SetSink(this);
  return m_pTransfer->Open(nullptr, nPort);
}

void CFileTransferSession::SetSaveDir(const std::string& strDir) {
  // A folder given before Open is dropped, since no endpoint exists to hold it.
  if (m_pTransfer != nullptr) m_pTransfer->GetFileInterface()->SetSaveDir(strDir.c_str());
}

void CFileTransferSession::SetSavePath(const std::string& strPath) {
  if (m_pTransfer != nullptr) m_pTransfer->GetFileInterface()->SetSavePath(strPath.c_str());
}

int CFileTransferSession::Connect(const std::string& strHost, int nPort) {
  if (m_nType != 3 || m_pTransfer == nullptr) return 0;
  return m_pTransfer->Connect(strHost.c_str(), nPort, 1) ? 1 : 0;
}

int CFileTransferSession::SendFile(const std::string& strPath) {
  if (m_nType != 3 || m_pTransfer == nullptr) return 0;
  return m_pTransfer->GetFileInterface()->SendFile(strPath.c_str());
}

float CFileTransferSession::GetPercent(char bSender) {
  if (m_nType != 3 || m_pTransfer == nullptr) return 0.0f;
  // Despite the name this is a fraction from 0 to 1: 50 of 100 bytes gives 0.5, not 50.
  return static_cast<float>(m_pTransfer->GetFileInterface()->GetProgress(bSender ? 1 : 0));
}

int CFileTransferSession::IsConnected() {
  if (m_nType != 3 || m_pTransfer == nullptr) return 0;
  return m_pTransfer->IsConnected();
}

int CFileTransferSession::IsDone(char bSender) {
  if (m_nType != 3 || m_pTransfer == nullptr) return 0;
  return m_pTransfer->GetFileInterface()->IsDone(bSender ? 1 : 0);
}

void CFileTransferSession::Close() {
  std::shared_ptr<PendingQuestion> pQuestion;
  {
    std::lock_guard<std::mutex> guard(m_AskLock);
    // Flag and pointer change hands under one lock: a question is either registered already and
    // cancelled below, or it sees the flag and returns at once.
    m_bClosing = true;
    pQuestion = m_pQuestion;
  }
  if (pQuestion) {
    // The delivery thread stops waiting and takes "new file"; the box itself is left to the user.
    std::lock_guard<std::mutex> g(pQuestion->m);
    pQuestion->bCancelled = true;
    pQuestion->cv.notify_all();
  }
  if (m_pTransfer != nullptr) {
    m_pTransfer->GetFileInterface()->SetSink(nullptr);
    m_pTransfer->Release();
    m_pTransfer = nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(m_AskLock);
    // Lowered again because Open calls Close first and the session may be reused.
    m_bClosing = false;
  }
  ReapAnswered();
}

// Returns 2 to continue the partial file and 1 to start anew; No, Cancel, a closing session and a
// failed thread start all give 1. The core holds no lock across this call, so it may block.
int32_t CFileTransferSession::OnAskResume(const PelkFileInfo* /*pInfo*/, int32_t bFound) {
  if (!bFound) return 1;
  auto pQuestion = std::make_shared<PendingQuestion>();
  {
    std::lock_guard<std::mutex> guard(m_AskLock);
    if (m_bClosing) return 1;
    m_pQuestion = pQuestion;
  }
  ReapAnswered();
  {
    // The box runs on a thread of its own so that a close never waits for the user.
    std::lock_guard<std::mutex> guard(QuestionLock());
    try {
      // The lambda holds its own reference, so the question outlives the session while the box is
      // open. Handle and list entry are set under the same lock, so ReapAnswered cannot meet an
      // entry without its thread.
      pQuestion->thread = std::thread([pQuestion] {
        const platform::PromptAnswer answer =
            platform::AskYesNoCancel(kResumeQuestion, "Kestro", platform::PromptAnswer::No);
        std::lock_guard<std::mutex> g(pQuestion->m);
        pQuestion->answer = answer;
        pQuestion->bAnswered = true;
        pQuestion->cv.notify_all();
      });
      Questions().push_back(pQuestion);
    } catch (...) {
      std::lock_guard<std::mutex> g(m_AskLock);
      m_pQuestion.reset();
      return 1;
    }
  }
  int nResult = 1;
  {
    std::unique_lock<std::mutex> lock(pQuestion->m);
    // The flags are tested before sleeping, so a cancel that came earlier is not missed.
    pQuestion->cv.wait(lock, [&] { return pQuestion->bAnswered || pQuestion->bCancelled; });
    // A cancel wins even over a Yes that arrived at the same moment.
    if (pQuestion->bAnswered && !pQuestion->bCancelled && pQuestion->answer == platform::PromptAnswer::Yes) {
      nResult = 2;
    }
  }
  {
    std::lock_guard<std::mutex> guard(m_AskLock);
    m_pQuestion.reset();
  }
  // An answered box is joined here; a cancelled one stays listed until the user closes it.
  ReapAnswered();
  return nResult;
}
