#include "core/Managers.h"

#include "BaseCls/AVLog.h"
#include "core/NotifyMessage.h"
#include "platform/HostWindow.h"

namespace {
CStaticAVLog s_log;
}  // namespace

MediaPathFactories& GetMediaPathFactories() {
  static MediaPathFactories* s_p = new MediaPathFactories();
  return *s_p;
}

void CNotifyingManager::SendNotify(HWND hWnd, const char* pszCommand, const char* pszName,
                                   const std::string& strValue) {
  if (hWnd == nullptr) return;
  CNotifyMessage message(pszCommand);
  message.AddParam(pszName, strValue);
  ++m_nNotifying;
  platform::SendHostMessage(hWnd, WM_AV_NOTIFY, 0, reinterpret_cast<platform::LPARAM>(message.Serialize()));
  --m_nNotifying;
}

// ---- CAudioManager --------------------------------------------------------------------------------

CAudioManager::CAudioManager(int nValue) : m_nValue(nValue) {
  if (auto& make = GetMediaPathFactories().makeAudio) m_pPath = make(m_Session);
}

CAudioManager::~CAudioManager() {
  Stop();
  m_Session.Stop();  // no library thread can reach the path once the session stopped
  m_pPath.reset();
}

void CAudioManager::OnActorConnected(CAVSession*, CActorItem* pActor) {
  if (pActor != nullptr) BeginAudio(*pActor);
}

void CAudioManager::BeginAudio(CActorItem& actor) {
  s_log->Log("BeginAudio in");
  SendNotify(m_Session.GetHostWindow(), "_BeginAudio", "LoginName", actor.m_strLogin);
  // Nothing of an earlier link is glued to this one.
  if (m_pPath) m_pPath->OnConnectionReport();
  // Two reports at once (connect thread and delivery thread) open one voice channel.
  if (m_bBegun.exchange(1) != 0) return;
  // A stop may have begun while the host handled the notification: a stopping manager opens nothing.
  if (m_pPath && !m_Session.IsClosing()) m_pPath->OnActorConnected(actor);
  s_log->Log("BeginAudio out");
}

void CAudioManager::OnStreamData(const uint8_t* pData, int nCount) {
  if (m_pPath) m_pPath->OnStreamData(pData, nCount);
}

void CAudioManager::NotifyError(int nCode, const std::string& strText) {
  HWND hWnd = m_Session.GetHostWindow();
  if (hWnd == nullptr) return;
  CNotifyMessage message("_Error");
  message.AddParamInt("Errorcode", nCode);
  message.AddParam("Error", strText);
  ++m_nNotifying;
  platform::SendHostMessage(hWnd, WM_AV_NOTIFY, 0, reinterpret_cast<platform::LPARAM>(message.Serialize()));
  --m_nNotifying;
}

void CAudioManager::NotifyAvError(int nCode) {
  SendNotify(m_Session.GetHostWindow(), "AVERR", "ErrorCode", std::to_string(nCode));
}

void CAudioManager::EnableSend(int nFlag) {
  if (m_pPath) m_pPath->EnableSend(static_cast<uint8_t>(nFlag & 0xFF));
}

void CAudioManager::Stop() {
  if (m_pPath) m_pPath->StopDevices();
  m_Session.Stop();
}

// ---- CVideoManager --------------------------------------------------------------------------------

CVideoManager::CVideoManager() {
  if (auto& make = GetMediaPathFactories().makeVideo) m_pPath = make(m_Session);
}

CVideoManager::~CVideoManager() {
  Close();
  Stop();
  m_pPath.reset();
}

int CVideoManager::InitData() {
  if (m_pPath) m_pPath->InitData();
  s_log->Log("Video_InitData out");
  return 1;
}

void CVideoManager::OnActorConnected(CAVSession*, CActorItem* pActor) {
  if (pActor != nullptr) BeginVideo(*pActor);
}

void CVideoManager::BeginVideo(CActorItem& actor) {
  SendNotify(m_Session.GetHostWindow(), "_BeginVideo", "LoginName", actor.m_strLogin);
  if (m_pPath && !m_Session.IsClosing()) m_pPath->OnActorConnected(actor);
}

void CVideoManager::OnStreamData(const uint8_t* pData, int nCount) {
  if (m_pPath) m_pPath->OnStreamData(pData, nCount);
}

int CVideoManager::Stop() {
  if (m_pPath) m_pPath->Stop();
  m_Session.Stop();
  return 1;
}

void CVideoManager::Close() {
  Stop();
  m_Session.Stop();
}
