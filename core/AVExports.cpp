// The address, audio and video exports. Each runs with the library's module state current; a null
// text reads as "".
#include "BaseCls/AVLog.h"
#include "BaseCls/ModuleState.h"
#include "core/AVModuleApp.h"
#include "core/KestroExports.h"
#include "core/Managers.h"
#include "platform/HostWindow.h"
#include "platform/Module.h"
#include "video/VideoFormat.h"

namespace {

CStaticAVLog s_log;

const char* Text(const char* psz) { return psz != nullptr ? psz : ""; }

CAVModuleApp& App() { return GetTheApp(); }

// A close from inside the host's handler of this manager's own notification cannot wait for the
// sender it interrupts; it is finished on a library thread once that send has returned.
bool MustDeferClose(const CNotifyingManager& manager) { return manager.IsNotifying() && platform::InSendMessage(); }

}  // namespace

extern "C" {

// Reaches only the managers that exist at this moment. Nothing is stored here for later, so an
// address set before Audio_InitData or Video_InitData does not reach the manager created there.
KESTRO_EXPORT void KESTRO_CALL AV_SetAvServer(const char* pszHost, int nPort) {
  CModuleStateGuard state;
  if (CVideoManager* p = App().m_pVideoManager) p->GetSession().SetAvServer(Text(pszHost), nPort);
  if (CAudioManager* p = App().m_pAudioManager) p->GetSession().SetAvServer(Text(pszHost), nPort);
  s_log->Log("AV_SetAvServer");
}

// Like AV_SetAvServer, this has to follow the init calls, and it has to be repeated after a close
// and a new init.
KESTRO_EXPORT void KESTRO_CALL AV_SetProxyServer(const char* pszHost, int nPort) {
  CModuleStateGuard state;
  if (CVideoManager* p = App().m_pVideoManager) p->GetSession().SetProxyServer(Text(pszHost), nPort);
  if (CAudioManager* p = App().m_pAudioManager) p->GetSession().SetProxyServer(Text(pszHost), nPort);
  s_log->Log("AV_SetProxyServer");
}

// Creates the manager on the first call; a repeat call keeps it and only refreshes the name and
// window. The host must call this before the other Audio_ exports, which do nothing useful without
// a manager.
KESTRO_EXPORT int KESTRO_CALL Audio_InitData(const char* pszLocalName, HWND hHostWnd) {
  CModuleStateGuard state;
  // Deals with deferred closes that have ended before a new manager may be created.
  App().JoinEndedCloses();
  if (App().m_pAudioManager == nullptr) {
    // Done before the manager is constructed, and only when one is created.
    platform::PinModule();
    App().m_pAudioManager = new CAudioManager(0);
  }
  CAudioManager* p = App().m_pAudioManager;
  p->GetSession().SetLocalName(Text(pszLocalName));
  // Session and manager each take the window through their own setter, so a changed window has to
  // be given to both.
  p->GetSession().SetHostWindow(hHostWnd);
  p->SetHostWindow(hHostWnd);
  s_log->Log("Audio_InitData out");
  return 1;
}

// Without a manager the actor is dropped silently, as the host gets no result to check.
KESTRO_EXPORT void KESTRO_CALL Audio_AddActorItem(const char* pszLogin, const char* pszAddress, int nPort, int nExtra) {
  CModuleStateGuard state;
  CAudioManager* p = App().m_pAudioManager;
  if (p == nullptr) return;
  p->GetSession().AddActor(Text(pszLogin), Text(pszAddress), nPort, nExtra);
  s_log->Log("Audio_AddActorItem out");
}

// Detaches the manager from the application, then stops and deletes it, here or in a deferred
// task. It returns 0 on every path, including when there was nothing to close, so 0 does not tell
// the host that the manager is gone.
KESTRO_EXPORT int KESTRO_CALL Audio_Close(void) {
  CModuleStateGuard state;
  s_log->Log("Audio_Close in");
  CAudioManager* p = App().m_pAudioManager;
  if (p == nullptr) return 0;
  App().m_pAudioManager = nullptr;  // a close nested in the host's handler meanwhile finds none
  if (MustDeferClose(*p)) {
    // p is captured by value, and the application no longer points to it, so from here on the task
    // alone is responsible for deleting the manager.
    App().DeferClose([p] {
      // The outer guard has ended by the time the task runs, so the task needs its own to make the
      // module state current.
      CModuleStateGuard inner;
      p->Stop();
      delete p;
      s_log->Log("Audio_Close out");
    });
    return 0;
  }
  p->Stop();
  delete p;
  s_log->Log("Audio_Close out");
  return 0;
}

// Opens the socket and starts the session once. A failed socket, or a session whose timer already
// runs, ends the call early; the host sees no difference, as nothing is returned.
KESTRO_EXPORT void KESTRO_CALL Audio_Connect(int nLocalPort, int nFlags) {
  CModuleStateGuard state;
  CAudioManager* p = App().m_pAudioManager;
  if (p == nullptr) return;
  if (!p->GetSession().CreateSocket(nLocalPort, nFlags)) return;
  if (p->GetSession().IsTimerRunning()) return;
  p->GetSession().Start();
  s_log->Log("Audio_Connect out");
}

// 0 stands for a missing manager or an unknown login, and also for whatever actor state has the
// value 0, so the host cannot tell them apart.
KESTRO_EXPORT int KESTRO_CALL Audio_GetActorState(const char* pszLogin) {
  CModuleStateGuard state;
  CAudioManager* p = App().m_pAudioManager;
  if (p == nullptr) return 0;
  auto pActor = p->GetSession().FindActor(Text(pszLogin));
  return pActor != nullptr ? pActor->GetState() : 0;
}

KESTRO_EXPORT void KESTRO_CALL Audio_RemoveActorItem(const char* pszLogin) {
  CModuleStateGuard state;
  if (CAudioManager* p = App().m_pAudioManager) p->GetSession().RemoveActor(Text(pszLogin));
}

// The flag goes unchanged to the manager, not to the session as in the calls above.
KESTRO_EXPORT void KESTRO_CALL Audio_SendData(int nFlag) {
  CModuleStateGuard state;
  if (CAudioManager* p = App().m_pAudioManager) p->EnableSend(nFlag);
}

KESTRO_EXPORT void KESTRO_CALL Video_AddActorItem(const char* pszLogin, const char* pszAddress, int nPort, int nExtra) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr) return;
  p->GetSession().AddActor(Text(pszLogin), Text(pszAddress), nPort, nExtra);
  s_log->Log("Video_AddActorItem out");
}

// Follows the same steps as Audio_Close, but ends the manager with Close() before the delete.
KESTRO_EXPORT int KESTRO_CALL Video_Close(void) {
  CModuleStateGuard state;
  s_log->Log("Video_Close in");
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr) return 0;
  // Cleared before the test below, so a close nested in the host's handler finds no manager and
  // cannot delete it twice.
  App().m_pVideoManager = nullptr;
  if (MustDeferClose(*p)) {
    App().DeferClose([p] {
      // Needed here too, because the task runs after this call has returned and its guard is gone.
      CModuleStateGuard inner;
      p->Close();
      delete p;
      s_log->Log("Video_Close out");
    });
    return 0;
  }
  p->Close();
  delete p;
  s_log->Log("Video_Close out");
  return 0;
}

// Start is reached only with a socket in place and no timer running, so a second connect does not
// start the session again.
KESTRO_EXPORT void KESTRO_CALL Video_Connect(int nLocalPort, int nFlags) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr) return;
  if (!p->GetSession().CreateSocket(nLocalPort, nFlags)) return;
  if (p->GetSession().IsTimerRunning()) {
    s_log->Log("Video_Connect in 3");
    return;
  }
  s_log->Log("Video_Connect in 4");
  p->GetSession().Start();
  s_log->Log("Video_ConnectActor out");
}

// Returns 0 without a log line when the manager or the actor is not found; only a found actor is
// logged.
KESTRO_EXPORT int KESTRO_CALL Video_GetActorState(const char* pszLogin) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr) return 0;
  auto pActor = p->GetSession().FindActor(Text(pszLogin));
  if (pActor == nullptr) return 0;
  s_log->Log("Video_GetActorState");
  return pActor->GetState();
}

KESTRO_EXPORT void KESTRO_CALL Video_RemoveActorItem(const char* pszLogin) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr) return;
  p->GetSession().RemoveActor(Text(pszLogin));
  s_log->Log("Video_RemoveActorItem");
}

// Unlike Audio_InitData, it returns the manager's own InitData result and runs that step on every
// call, also for a manager that already exists.
KESTRO_EXPORT int KESTRO_CALL Video_InitData(const char* pszLocalName, HWND hHostWnd) {
  CModuleStateGuard state;
  App().JoinEndedCloses();
  if (App().m_pVideoManager == nullptr) {
    platform::PinModule();
    App().m_pVideoManager = new CVideoManager();
  }
  CVideoManager* p = App().m_pVideoManager;
  p->GetSession().SetLocalName(Text(pszLocalName));
  p->GetSession().SetHostWindow(hHostWnd);
  p->SetHostWindow(hHostWnd);
  return p->InitData();
}

// Returns 0 on success and 1 on failure. pCapSize holds width then height and is only read here;
// the rate pointers and pOut are handed on to the path.
KESTRO_EXPORT int KESTRO_CALL Video_InitCaptureData(const char* pszDevice, HWND hPreviewOwner, int nX, int nY,
                                                    int nWidth, int nHeight, int* pCapSize, const char* pszCodec,
                                                    int* pFrameRate, int* pBitRate, BITMAPINFOHEADER* pOut) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr || p->GetPath() == nullptr) return 1;
  if (pCapSize == nullptr || pFrameRate == nullptr || pBitRate == nullptr || pOut == nullptr) return 1;
  const int nCapWidth = pCapSize[0], nCapHeight = pCapSize[1];
  if (p->GetPath()->InitCaptureData(Text(pszDevice), hPreviewOwner, nX, nY, nWidth, nHeight, nCapWidth, nCapHeight,
                                    Text(pszCodec), pFrameRate, pBitRate, pOut)) {
    s_log->Log("Video_InitCaptureData out");
    return 0;
  }
  // After a failed setup the host still gets a 24-bit header of the size it asked for. The early
  // returns above leave pOut untouched.
  InitBitmapInfoHeader(pOut, nCapWidth, nCapHeight, 24);
  return 1;
}

// 0 means no manager or no path, or that the path itself reports 0.
KESTRO_EXPORT int KESTRO_CALL Video_GetCapImgHeight(void) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr) {
    s_log->Log("Video_GetCapImgHeight");
    return 0;
  }
  return p->GetPath() != nullptr ? p->GetPath()->GetCapImgHeight() : 0;
}

KESTRO_EXPORT int KESTRO_CALL Video_GetCapImgWidth(void) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr) {
    s_log->Log("Video_GetCapImgWidth");
    return 0;
  }
  return p->GetPath() != nullptr ? p->GetPath()->GetCapImgWidth() : 0;
}

// Opens the decoder for the incoming format, then builds the actor's picture from what the decoder
// delivers. Returns 0 on success and 1 on failure, the reverse of Video_ResetRemoteInfo.
KESTRO_EXPORT int KESTRO_CALL Video_SetRemoteActorInfo(const char* pszLogin, HWND hRenderOwner, int nLeft, int nTop,
                                                       int nRight, int nBottom, int, int, int nFrameRate,
                                                       int nBitRate, int nEnable, const char* pszCodec,
                                                       int nLayoutMode, BITMAPINFOHEADER* pIncoming) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  // Only the low byte of nEnable counts: 0x100 is treated as off.
  if (p == nullptr || p->GetPath() == nullptr || pIncoming == nullptr || (nEnable & 0xFF) == 0) return 1;
  auto pActor = p->GetSession().FindActor(Text(pszLogin));
  if (pActor == nullptr) return 1;
  if (!p->GetPath()->OpenDecoder(Text(pszCodec), nFrameRate, nBitRate, *pIncoming)) return 1;
  IRemoteVideoGraph* pGraph = pActor->GetGraph();
  if (pGraph == nullptr) return 1;
  // The owner window and rectangle are set before Build, so the graph has them when it is built.
  pGraph->SetOwner(hRenderOwner, RECT{nLeft, nTop, nRight, nBottom});
  BITMAPINFOHEADER format{};
  // Without a decoder format the graph is not built, yet the call still reports success.
  if (p->GetPath()->GetDecoderFormat(&format)) {
    if (!pGraph->Build(format, nLayoutMode)) return 1;  // no picture
    // Set after the connection came: shown now, as the first connection would have shown it.
    if (p->HasBegunVideoWith(pActor->m_strLogin)) pGraph->Show();
  }
  s_log->Log("Video_SetRemoteActorInfo OUt ");
  return 0;
}

// Changes the layout of the session's first actor only, since no login is passed. The result is 0
// on every path and carries no information.
KESTRO_EXPORT int KESTRO_CALL Video_SetRemoteVideoDPI(int, int nLayoutMode) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr) return 0;
  auto pActor = p->GetSession().GetFirstActor();
  if (pActor == nullptr) return 0;
  if (IRemoteVideoGraph* pGraph = pActor->GetGraph()) pGraph->SetLayoutMode(nLayoutMode);
  s_log->Log("Video_SetRemoteVideoDPI");
  return 0;
}

// Returns 1 once the actor is found, even if it has no graph and nothing was toggled.
KESTRO_EXPORT int KESTRO_CALL Video_ShowFullScreen(const char* pszLogin, int nFlag) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr) return 0;
  auto pActor = p->GetSession().FindActor(Text(pszLogin));
  if (pActor == nullptr) return 0;
  if (IRemoteVideoGraph* pGraph = pActor->GetGraph()) pGraph->ToggleFullScreen(nFlag);
  s_log->Log("Video_ShowFullScreen");
  return 1;
}

// Returns 1 on success, unlike Video_InitCaptureData. pCapSize is passed on as a pointer, so the
// path works on the host's own array.
KESTRO_EXPORT int KESTRO_CALL Video_ResetCaptureInfo(int* pCapSize, int* pFrameRate, int* pBitRate,
                                                     const char* pszCodec, BITMAPINFOHEADER* pOut) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr) return 0;
  s_log->Log("Video_ResetCaptureInfo");
  if (p->GetPath() == nullptr || pCapSize == nullptr || pFrameRate == nullptr || pBitRate == nullptr ||
      pOut == nullptr) {
    return 0;
  }
  return p->GetPath()->ResetCaptureInfo(pCapSize, pFrameRate, pBitRate, Text(pszCodec), pOut) ? 1 : 0;
}

// Reopens the decoder for a changed incoming format and resets the existing graph to match.
// Returns 1 on success and 0 on failure. A failure after OpenDecoder does not bring the earlier
// decoder setup back.
KESTRO_EXPORT int KESTRO_CALL Video_ResetRemoteInfo(const char* pszLogin, int nFrameRate, int nBitRate, int, int,
                                                    BITMAPINFOHEADER* pIncoming, const char* pszCodec) {
  CModuleStateGuard state;
  CVideoManager* p = App().m_pVideoManager;
  if (p == nullptr || p->GetPath() == nullptr || pIncoming == nullptr) return 0;
  auto pActor = p->GetSession().FindActor(Text(pszLogin));
  if (pActor == nullptr) return 0;
  if (!p->GetPath()->OpenDecoder(Text(pszCodec), nFrameRate, nBitRate, *pIncoming)) return 0;
  BITMAPINFOHEADER format{};
  // If the decoder gives no format, the graph stays as it is and the call still returns 1.
  if (p->GetPath()->GetDecoderFormat(&format)) {
    IRemoteVideoGraph* pGraph = pActor->GetGraph();
    if (pGraph == nullptr || !pGraph->Reset(format)) return 0;  // a graph left without a picture is a failure
  }
  s_log->Log("Video_ResetRemoteInfo");
  return 1;
}

}  // extern "C"
