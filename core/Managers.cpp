/*
 * Runs the audio side of a session: connection events notify the host and open the audio path
 * once, and link bytes go to that path for reassembly. Whole messages take another way, straight
 * to the channel, optionally put back in order by frame index first. Host messages are counted in
 * m_nNotifying while they are being sent. Stopping closes the devices before the session, and the
 * path must be released only after the session has stopped, since library threads use it until
 * then.
 */
#include "core/Managers.h"

#include <algorithm>
#include <cstring>

#include "BaseCls/AVLog.h"
#include "BaseCls/XDTPMessage.h"
#include "core/AudioPath.h"
#include "core/NotifyMessage.h"
#include "platform/HostWindow.h"

namespace {
CStaticAVLog s_log;
}  // namespace

MediaPathFactories& GetMediaPathFactories() {
  // Allocated once and not deleted, so the factories stay usable while other static objects are
  // destroyed at exit. Callers get a reference and can replace an entry; a manager reads it in its
  // constructor.
  static MediaPathFactories* s_p = new MediaPathFactories();
  return *s_p;
}

void CNotifyingManager::SendNotify(HWND hWnd, const char* pszCommand, const char* pszName,
                                   const std::string& strValue) {
  if (hWnd == nullptr) return;
  CNotifyMessage message(pszCommand);
  message.AddParam(pszName, strValue);
  // The count is up for as long as the host is handling the message, and the message object, whose
  // serialized text is passed by address, lives past the call.
  ++m_nNotifying;
  platform::SendHostMessage(hWnd, WM_AV_NOTIFY, 0, reinterpret_cast<platform::LPARAM>(message.Serialize()));
  --m_nNotifying;
}

// ---- CAudioManager --------------------------------------------------------------------------------

CAudioManager::CAudioManager(int nValue) : m_nValue(nValue) {
  // An empty factory leaves the manager without a path, which is why the methods below test for
  // one.
  if (auto& make = GetMediaPathFactories().makeAudio) m_pPath = make(m_Session);
  if (CAudioPath* p = GetAudioPath()) {
    p->SetNotifyError([this](int nCode, const std::string& strText) { NotifyError(nCode, strText); });
    p->SetHostWindow([this] { return GetHostWindow(); });
  }
}

// Null for a path of another class too: the calls that need the channel then do nothing, while
// those through IAudioPath still work.
CAudioPath* CAudioManager::GetAudioPath() { return dynamic_cast<CAudioPath*>(m_pPath.get()); }

CAudioManager::~CAudioManager() {
  Stop();
  m_Session.Stop();  // no library thread can reach the path once the session stopped
  // The path keeps a reference to m_Session, so it is released while that member still exists.
  m_pPath.reset();
}

void CAudioManager::OnActorConnected(CAVSession*, CActorItem* pActor) {
  if (pActor != nullptr) BeginAudio(*pActor);
}

void CAudioManager::OnLinkStarting(CAVSession*) {
  // Nothing of an earlier link is glued to this one.
  if (m_pPath) m_pPath->OnConnectionReport();
}

void CAudioManager::BeginAudio(CActorItem& actor) {
  s_log->Log("BeginAudio in");
  // Sent for every reported actor, before the once-only test, so a second actor is announced to
  // the host although it opens nothing.
  SendNotify(m_Session.GetHostWindow(), "_BeginAudio", "LoginName", actor.m_strLogin);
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
  // Only the low byte counts: 1 stays 1, but 0x100 becomes 0 and switches sending off.
  if (m_pPath) m_pPath->EnableSend(static_cast<uint8_t>(nFlag & 0xFF));
}

void CAudioManager::Stop() {
  if (m_pPath) m_pPath->StopDevices();
  m_bDeviceClosePending = false;
  m_Session.Stop();
}

void CAudioManager::DeliverFrame(const uint8_t* pData, int nLength) {
  CAudioPath* p = GetAudioPath();
  if (p == nullptr) return;
  // ReceiveFrame may unscramble in place: a copy of our own.
  std::vector<uint8_t> frame(pData, pData + std::max(nLength, 0));
  // An empty vector may give a null data pointer, so an empty frame is passed with the address of
  // this byte and its original length.
  uint8_t none = 0;
  p->GetChannel().ReceiveFrame(frame.empty() ? &none : frame.data(), nLength);
}

void CAudioManager::OnMessage(CXDTPMessage* pMessage) {
  if (pMessage == nullptr) return;
  const uint8_t* pBody = pMessage->GetBodyData();
  const int nBody = pBody != nullptr ? pMessage->GetBodyLength() : 0;
  if (!m_bReorder) {
    DeliverFrame(pBody, nBody);
    return;
  }
  const int nIndex = pMessage->GetPropertyInt("FrameIndex");
  auto drain = [this] {
    for (;;) {
      // Delivers queued frames for as long as the next index is present. With last index 4 and 7
      // and 6 queued, the arrival of 5 lets out 5, 6 and 7, and the last index becomes 7.
      std::unique_ptr<CFramePacket> pNext = m_ReorderQueue.FindIndex(m_nLastFrameIndex + 1, false);
      if (pNext == nullptr) break;
      DeliverFrame(pNext->m_Buffer.GetData(), pNext->m_Buffer.GetLength());
      m_nLastFrameIndex = pNext->m_nFrameIndex;
    }
    m_ReorderQueue.PurgeBelow(m_nLastFrameIndex);
  };
  // A repeated index, or one that was already passed over, is dropped: playback does not go back.
  if (nIndex < m_nLastFrameIndex + 1) return;
  if (nIndex == m_nLastFrameIndex + 1) {
    DeliverFrame(pBody, nBody);
    m_nLastFrameIndex = nIndex;
    drain();
    return;
  }
  auto pPacket = std::make_unique<CFramePacket>();
  // A failed allocation loses this frame but leaves the last index alone, so later frames are
  // still judged correctly.
  if (!pPacket->AllocFrame(nBody)) return;
  if (nBody > 0) std::memcpy(pPacket->m_Buffer.GetData(), pBody, static_cast<size_t>(nBody));
  pPacket->m_nFrameIndex = nIndex;
  m_ReorderQueue.Add(std::move(pPacket), 0);
  // A full queue ends the wait for a missing frame. With last index 4 and 6 the lowest queued, 6
  // is delivered and draining goes on from 7; a late 5 is then dropped.
  if (static_cast<int>(m_ReorderQueue.GetCount()) >= m_ReorderQueue.GetMax()) {
    std::unique_ptr<CFramePacket> pLowest = m_ReorderQueue.TakeLowestIndex(false);
    if (pLowest != nullptr) {
      DeliverFrame(pLowest->m_Buffer.GetData(), pLowest->m_Buffer.GetLength());
      m_nLastFrameIndex = pLowest->m_nFrameIndex;
    }
    drain();
  }
}

void CAudioManager::AddListedName(const std::string& strName) {
  std::lock_guard<std::mutex> guard(m_NamesLock);
  if (std::find(m_Names.begin(), m_Names.end(), strName) == m_Names.end()) m_Names.push_back(strName);
}

void CAudioManager::RemoveListedName(const std::string& strName) {
  std::lock_guard<std::mutex> guard(m_NamesLock);
  m_Names.erase(std::remove(m_Names.begin(), m_Names.end(), strName), m_Names.end());
}

std::vector<std::string> CAudioManager::GetListedNames() const {
  std::lock_guard<std::mutex> guard(m_NamesLock);
  // The copy is made while the lock is held, so the caller can walk it without locking.
  return m_Names;
}

void CAudioManager::SetServerInfo(const std::string& a, const std::string& b, int n, uint8_t c) {
  m_strInfo1 = a;
  m_strInfo2 = b;
  m_nInfo = n;
  m_nInfoByte = c;
}

void CAudioManager::SendToHost(platform::WPARAM w, platform::LPARAM l) {
  // Uses the manager's own window and message number, not the session's window that the named
  // notifications go to.
  HWND hWnd = m_hHostWnd.load();
  if (hWnd == nullptr) return;
  ++m_nNotifying;
  platform::SendHostMessage(hWnd, m_nHostMessage, w, l);
  --m_nNotifying;
}

void CAudioManager::OnPlayDone(int, int b) {
  SendToHost(9, static_cast<platform::LPARAM>(b));
  // Counting down from 3, the first call gives 2 and returns; the next two give 1 and 0 and both
  // try the closes; below 0 nothing more is closed.
  const int n = --m_nCountdown;
  if (n != 1 && n != 0) return;
  CAudioPath* p = GetAudioPath();
  if (p == nullptr) return;
  // From a device's own thread its close is refused (it would wait for itself): Stop closes it then.
  const bool bIn = p->GetChannel().GetWaveIn().Close();
  // Both closes run before either result is tested, so a refusal by the recorder does not skip the
  // player.
  const bool bOut = p->GetChannel().GetWaveOut().Close();
  if (!bIn || !bOut) m_bDeviceClosePending = true;
}

void CAudioManager::OnDeviceEvent(int nType, int a, int b) {
  switch (nType) {
    case 15:
      OnPlayDone(a, b);
      break;
    case 25:
      Stop();
      break;
    default:  // 13, 14 and the rest: nothing
      break;
  }
}

// A free-function entry to the event handler; a null manager is ignored.
void OnAudioDeviceEvent(CAudioManager* pManager, int nType, int a, int b) {
  if (pManager != nullptr) pManager->OnDeviceEvent(nType, a, b);
}

void CAudioManager::WaveInStop() {
  if (CAudioPath* p = GetAudioPath()) p->GetChannel().GetWaveIn().Stop();
}

void CAudioManager::WaveInRestart() {
  if (CAudioPath* p = GetAudioPath()) p->GetChannel().GetWaveIn().Restart();
}

void CAudioManager::WaveOutPause() {
  if (CAudioPath* p = GetAudioPath()) p->GetChannel().GetWaveOut().Pause();
}

void CAudioManager::WaveOutRestart() {
  // Like the three calls above, this does nothing when the path is not a CAudioPath.
  if (CAudioPath* p = GetAudioPath()) p->GetChannel().GetWaveOut().Restart();
}
