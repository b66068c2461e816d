// The library's application object: it owns the named file transfers while the library is loaded.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BaseCls/ModuleState.h"

class CFileTransferSession;
class CAudioManager;
class CVideoManager;
namespace platform {
class PumpableThread;
}

// The named file transfers. Found by name without regard to case (first match wins); one name may be
// listed more than once. The list owns its entries. Like the exports, it assumes one calling thread.
class CFileTransferList {
 public:
  CFileTransferList() = default;
  ~CFileTransferList();
  CFileTransferList(const CFileTransferList&) = delete;
  CFileTransferList& operator=(const CFileTransferList&) = delete;

  void CreateTrans(const char* pszName, const char* pszSaveDir, int nValueA, int nValueB, int nPort);
  CFileTransferSession* FindTrans(const char* pszName);
  int ConnectTrans(const char* pszName, const char* pszPath, const char* pszHost, int nPort);
  float GetPercent(const char* pszName, int bSender);
  int IsDone(const char* pszName, int bSender);
  void CloseTrans(const char* pszName);
  // Deletes every entry from the front.
  void RemoveAll();
  size_t GetCount() const { return m_List.size(); }

 private:
  std::vector<CFileTransferSession*> m_List;
};

class CAVModuleApp : public CFrameworkApp {
 public:
  CAVModuleApp() = default;
  ~CAVModuleApp() override;

  bool InitInstance() override { return CFrameworkApp::InitInstance(); }
  int ExitInstance() override { return CFrameworkApp::ExitInstance(); }

  // Runs a close on a library thread: used when the host closes from inside its handler of the
  // manager's own notification, where waiting for the blocked sender would hang the host. Ended
  // closes are joined at the next call and at the next init.
  void DeferClose(std::function<void()> work);
  void JoinEndedCloses();
  // Joins every deferred close (tests).
  void JoinAllCloses();

  // Created by the init exports, deleted by the close exports. One host thread, as the exports assume.
  CAudioManager* m_pAudioManager = nullptr;
  CVideoManager* m_pVideoManager = nullptr;
  CFileTransferList m_FileTransferList;

 private:
  std::mutex m_CloseLock;
  std::vector<std::unique_ptr<platform::PumpableThread>> m_Closes;
};

CAVModuleApp& GetTheApp();
