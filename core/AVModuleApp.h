// The library's application object: it owns the named file transfers while the library is loaded.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "BaseCls/ModuleState.h"

class CFileTransferSession;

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

  CFileTransferList m_FileTransferList;
};

CAVModuleApp& GetTheApp();
