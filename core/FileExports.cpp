// The five file-transfer exports. Each runs with the library's module state current.
#include "BaseCls/ModuleState.h"
#include "core/AVModuleApp.h"
#include "core/KestroExports.h"

extern "C" {

KESTRO_EXPORT void KESTRO_CALL File_CreateTrans(const char* pszName, const char* pszSaveDir, int nValueA, int nValueB,
                                                int nLocalPort) {
  // The guard is a named local, so it lives until the function returns and covers the whole call
  // into the list.
  CModuleStateGuard state;
  GetTheApp().m_FileTransferList.CreateTrans(pszName, pszSaveDir, nValueA, nValueB, nLocalPort);
}

KESTRO_EXPORT void KESTRO_CALL File_Close(const char* pszName) {
  CModuleStateGuard state;
  GetTheApp().m_FileTransferList.CloseTrans(pszName);
}

// The spelling is part of the exported C name; a host that looks the function up by name has to
// use it exactly.
KESTRO_EXPORT int KESTRO_CALL File_Conect(const char* pszName, const char* pszFilePath, const char* pszHost, int nPort) {
  CModuleStateGuard state;
  // The result is computed before the guard's destructor runs, so the list still works under the
  // library's state.
  return GetTheApp().m_FileTransferList.ConnectTrans(pszName, pszFilePath, pszHost, nPort);
}

KESTRO_EXPORT float KESTRO_CALL File_GetPercent(const char* pszName, int bSender) {
  CModuleStateGuard state;
  // bSender passes through as a plain int; this layer does not reduce it to 0 or 1.
  return GetTheApp().m_FileTransferList.GetPercent(pszName, bSender);
}

KESTRO_EXPORT int KESTRO_CALL File_IsDone(const char* pszName, int bSender) {
  CModuleStateGuard state;
  return GetTheApp().m_FileTransferList.IsDone(pszName, bSender);
}

}  // extern "C"
