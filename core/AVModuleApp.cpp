#include "core/AVModuleApp.h"

#include <algorithm>

#include "core/Managers.h"
#include "pelk/file/FileTransfer.h"
#include "platform/Module.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

bool SameName(const CFileTransferSession* pSession, const char* pszName) {
  return platform::MbsICmp(pSession->m_strName, pszName != nullptr ? pszName : "") == 0;
}

}  // namespace

CFileTransferList::~CFileTransferList() { RemoveAll(); }

void CFileTransferList::CreateTrans(const char* pszName, const char* pszSaveDir, int nValueA, int nValueB,
                                    int nPort) {
  auto* pSession = new CFileTransferSession();
  pSession->Open(3, nValueA, nPort);  // its result is not examined: later calls find it unconnected
  if (pszSaveDir != nullptr && *pszSaveDir != '\0') pSession->SetSaveDir(pszSaveDir);
  pSession->m_nCreateParam = nValueB;
  pSession->m_strName = pszName != nullptr ? pszName : "";
  m_List.push_back(pSession);
}

CFileTransferSession* CFileTransferList::FindTrans(const char* pszName) {
  for (CFileTransferSession* pSession : m_List) {
    if (SameName(pSession, pszName)) return pSession;
  }
  return nullptr;
}

int CFileTransferList::ConnectTrans(const char* pszName, const char* pszPath, const char* pszHost, int nPort) {
  CFileTransferSession* pSession = FindTrans(pszName);
  if (pSession == nullptr || pszHost == nullptr) return 0;
  if (!pSession->Connect(pszHost, nPort)) return 0;
  // A send that cannot start (missing file, link gone) is a failure, not a success.
  return pSession->SendFile(pszPath != nullptr ? pszPath : "") > 0 ? 1 : 0;
}

float CFileTransferList::GetPercent(const char* pszName, int bSender) {
  CFileTransferSession* pSession = FindTrans(pszName);
  return pSession != nullptr ? pSession->GetPercent(bSender ? 1 : 0) : 0.0f;
}

int CFileTransferList::IsDone(const char* pszName, int bSender) {
  CFileTransferSession* pSession = FindTrans(pszName);
  return pSession != nullptr ? (pSession->IsDone(bSender ? 1 : 0) ? 1 : 0) : 0;
}

void CFileTransferList::CloseTrans(const char* pszName) {
  std::vector<CFileTransferSession*> doomed;
  auto it = std::stable_partition(m_List.begin(), m_List.end(),
                                  [&](CFileTransferSession* p) { return !SameName(p, pszName); });
  doomed.assign(it, m_List.end());
  m_List.erase(it, m_List.end());
  for (CFileTransferSession* pSession : doomed) delete pSession;
}

void CFileTransferList::RemoveAll() {
  std::vector<CFileTransferSession*> doomed;
  doomed.swap(m_List);
  for (CFileTransferSession* pSession : doomed) delete pSession;
}

CAVModuleApp::~CAVModuleApp() {
  JoinAllCloses();
  delete m_pAudioManager;  // each manager stops first
  m_pAudioManager = nullptr;
  delete m_pVideoManager;
  m_pVideoManager = nullptr;
}

void CAVModuleApp::DeferClose(std::function<void()> work) {
  JoinEndedCloses();
  auto pThread = std::make_unique<platform::PumpableThread>();
  if (!pThread->Start(std::move(work))) return;
  std::lock_guard<std::mutex> guard(m_CloseLock);
  m_Closes.push_back(std::move(pThread));
}

void CAVModuleApp::JoinEndedCloses() {
  std::vector<std::unique_ptr<platform::PumpableThread>> ended;
  {
    std::lock_guard<std::mutex> guard(m_CloseLock);
    for (auto it = m_Closes.begin(); it != m_Closes.end();) {
      if (!(*it)->IsRunning()) {
        ended.push_back(std::move(*it));
        it = m_Closes.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : ended) p->Join();
}

void CAVModuleApp::JoinAllCloses() {
  std::vector<std::unique_ptr<platform::PumpableThread>> all;
  {
    std::lock_guard<std::mutex> guard(m_CloseLock);
    all.swap(m_Closes);
  }
  for (auto& p : all) p->JoinPumping();
}

namespace {
void LibraryAnchor() {}
}  // namespace

CAVModuleApp& GetTheApp() {
  // Made at load like the framework's static application object; never destroyed, so a transport
  // thread still running while the process exits cannot reach a dead list, and no thread is joined
  // from an exit handler.
  // The log's help path names the library's module, not the platform layer's.
  static CAVModuleApp* s_pApp = (platform::SetModuleAnchor(reinterpret_cast<const void*>(&LibraryAnchor)),
                                 new CAVModuleApp());
  return *s_pApp;
}

namespace {
// Construct the application object at load time, as the framework does.
[[maybe_unused]] const CAVModuleApp& s_theApp = GetTheApp();
}  // namespace
