// The two media managers: each owns its session and its media path, and tells the host of a
// connection before handing it to the path.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mutex>
#include <string>
#include <vector>

#include "core/AVSession.h"
#include "core/MediaPaths.h"
#include "core/PacketQueue.h"
#include "core/VideoFrameHeader.h"
#include "video/CaptureSink.h"

// Counts the manager's sends to the host in flight, so a close from inside the host's handler of one
// can tell that it must not wait for the sender.
class CNotifyingManager : public CAVSessionSink {
 public:
  bool IsNotifying() const { return m_nNotifying.load() > 0; }

 protected:
  // Sends one notification to the host window (when set); the block lives for this call only.
  void SendNotify(HWND hWnd, const char* pszCommand, const char* pszName, const std::string& strValue);
  std::atomic<int> m_nNotifying{0};
};

class CAudioPath;

class CAudioManager : public CNotifyingManager {
 public:
  static constexpr int kReorderQueueMax = 2;

  explicit CAudioManager(int nValue = 0);
  ~CAudioManager() override;

  void OnActorConnected(CAVSession* pSession, CActorItem* pActor) override;
  void OnLinkStarting(CAVSession* pSession) override;
  void OnStreamData(const uint8_t* pData, int nCount) override;
  void OnAudioFrame(const uint8_t* pData, int nLength) override { DeliverFrame(pData, nLength); }
  void BeginAudio(CActorItem& actor);
  void NotifyError(int nCode, const std::string& strText);
  void NotifyAvError(int nCode);
  // The low byte of the export's flag.
  void EnableSend(int nFlag);
  // The devices, then the session.
  void Stop();

  // Off the library's roads.
  void OnMessage(CXDTPMessage* pMessage) override;
  void AddListedName(const std::string& strName);
  void RemoveListedName(const std::string& strName);
  std::vector<std::string> GetListedNames() const;
  void SetValue(int n) { m_nValue = n; }
  void SetServerInfo(const std::string& a, const std::string& b, int n, uint8_t c);
  // With the stored message identifier (0 unless set).
  void SendToHost(platform::WPARAM w, platform::LPARAM l);
  void SetHostMessage(platform::UINT n) { m_nHostMessage = n; }
  platform::UINT GetHostMessage() const { return m_nHostMessage; }
  void OnPlayDone(int a, int b);
  void OnDeviceEvent(int nType, int a, int b);
  void WaveInStop();
  void WaveInRestart();
  void WaveOutPause();
  void WaveOutRestart();
  void StopSession() { m_Session.Stop(); }
  bool StartSession() {
    m_Session.Start();
    return false;
  }
  int Stub0() { return 0; }
  void Stub2(int, int) {}
  void SetPlayDoneCountdown(int n) { m_nCountdown = n; }
  int GetPlayDoneCountdown() const { return m_nCountdown.load(); }
  // Wave devices a close from their own thread left open (closed by Stop).
  bool HasDeviceClosePending() const { return m_bDeviceClosePending.load(); }
  void SetReorder(bool b) { m_bReorder = b; }

  CAVSession& GetSession() { return m_Session; }
  void SetHostWindow(HWND hWnd) { m_hHostWnd = hWnd; }
  HWND GetHostWindow() const { return m_hHostWnd.load(); }
  IAudioPath* GetPath() { return m_pPath.get(); }
  // The real path (null when a test put another in its place).
  CAudioPath* GetAudioPath();
  int GetValue() const { return m_nValue; }
  bool HasBegun() const { return m_bBegun.load() != 0; }

 private:
  CAVSession m_Session{this, false};
  std::unique_ptr<IAudioPath> m_pPath;
  std::atomic<HWND> m_hHostWnd{nullptr};
  std::atomic<int> m_bBegun{0};  // set by the first connection report, never cleared
  int m_nValue;
  void DeliverFrame(const uint8_t* pData, int nLength);
  mutable std::mutex m_NamesLock;
  std::vector<std::string> m_Names;
  std::string m_strInfo1, m_strInfo2;
  int m_nInfo = 0;
  uint8_t m_nInfoByte = 0;
  platform::UINT m_nHostMessage = 0;
  std::atomic<int> m_nCountdown{0};
  std::atomic<bool> m_bDeviceClosePending{false};
  bool m_bReorder = false;  // the channel's flag; never set by the library
  int m_nLastFrameIndex = -1;
  CPacketQueue m_ReorderQueue{kReorderQueueMax};
};

// The device event of the wave layer's callers, with the manager first; nothing for a null manager.
void OnAudioDeviceEvent(CAudioManager* pManager, int nType, int a, int b);

class CVideoManager : public CNotifyingManager, public CVideoCaptureSink {
 public:
  CVideoManager();
  ~CVideoManager() override;

  int InitData();
  void OnActorConnected(CAVSession* pSession, CActorItem* pActor) override;
  void OnLinkStarting(CAVSession* pSession) override;
  void OnMessage(CXDTPMessage* pMessage) override;
  void OnStreamData(const uint8_t* pData, int nCount) override;
  void BeginVideo(CActorItem& actor);
  // Capture streaming thread.
  void OnCaptureFrame(const void* pData, long nLength) override;
  void EncodeAndSend(const void* pData, long nLength);
  bool SendVideoFrame(const void* pData, int nSize, int nKeyFrame);
  void DeliverVideoFrame(const std::string& strFormat, const uint8_t* pData, int nSize, int nKeyFrame);
  void OnVideoFrame(const std::string& strFormat, const uint8_t* pData, int nSize, int nKeyFrame) override {
    DeliverVideoFrame(strFormat, pData, nSize, nKeyFrame);
  }
  // The gate, the capture teardown (joined), the pause, then the session.
  int Stop();
  // Stop, then the session once more.
  void Close();

  // Not on the library's roads.
  void DeliverInOrder(const std::string& strFormat, int nIndex);
  int NextFrameIndex();
  bool Start();
  bool IsCaptureActive() const { return m_nCaptureStarted.load() != 0 && m_nCaptureStarted.load() != 4; }
  void SetCaptureSize(int nWidth, int nHeight);
  std::string GetErrorText() const;

  // Whether this manager has begun video with that actor (its graph is then shown once built).
  bool HasBegunVideoWith(const std::string& strLogin);
  bool IsStreamBroken();
  bool IsSendGateSet() const { return m_bSendGate.load(); }
  // Drops a partial header or frame and a broken mark (a new connection and Stop do this).
  void ResetReassembly();

  CAVSession& GetSession() { return m_Session; }
  void SetHostWindow(HWND hWnd) { m_hHostWnd = hWnd; }
  HWND GetHostWindow() const { return m_hHostWnd.load(); }
  IVideoPath* GetPath() { return m_pPath.get(); }

 private:
  bool SendAll(const uint8_t* pData, int nLength);
  void DeliverPacket(const CFramePacket& packet);

  CAVSession m_Session{this, true};
  std::unique_ptr<IVideoPath> m_pPath;
  std::atomic<HWND> m_hHostWnd{nullptr};
  std::atomic<bool> m_bSendGate{false};
  std::atomic<int> m_nCaptureStarted{0};
  int m_nErrorCode = 0;

  // Reassembly of the received byte stream (delivery thread; the resets come from other threads).
  std::mutex m_RecvLock;
  int m_nPhase = 0;
  uint8_t m_HeaderBytes[60] = {};
  int m_nHeaderHeld = 0;
  VIDEO_FRAME_HEADER m_Header{};
  std::vector<uint8_t> m_Frame;
  int m_nFrameFilled = 0;
  bool m_bBroken = false;

  std::mutex m_BegunLock;
  std::string m_strBegunLogin;

  // Frames in XDTP messages (no caller in the library).
  std::mutex m_QueueLock;
  int m_nFrameCounter = 0;
  int m_nPackageSize = 1024;
  int m_nLastFrameIndex = 0;
  CPacketQueue m_FrameQueue{30};
};
