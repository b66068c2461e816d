// The two media managers: each owns its session and its media path, and tells the host of a
// connection before handing it to the path.
#pragma once
#include <atomic>
#include <memory>

#include "core/AVSession.h"
#include "core/MediaPaths.h"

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

class CAudioManager : public CNotifyingManager {
 public:
  explicit CAudioManager(int nValue = 0);
  ~CAudioManager() override;

  void OnActorConnected(CAVSession* pSession, CActorItem* pActor) override;
  void OnStreamData(const uint8_t* pData, int nCount) override;
  void BeginAudio(CActorItem& actor);
  void NotifyError(int nCode, const std::string& strText);
  void NotifyAvError(int nCode);
  // The low byte of the export's flag.
  void EnableSend(int nFlag);
  // The devices, then the session.
  void Stop();

  CAVSession& GetSession() { return m_Session; }
  void SetHostWindow(HWND hWnd) { m_hHostWnd = hWnd; }
  HWND GetHostWindow() const { return m_hHostWnd.load(); }
  IAudioPath* GetPath() { return m_pPath.get(); }
  int GetValue() const { return m_nValue; }
  bool HasBegun() const { return m_bBegun.load() != 0; }

 private:
  CAVSession m_Session{this, false};
  std::unique_ptr<IAudioPath> m_pPath;
  std::atomic<HWND> m_hHostWnd{nullptr};
  std::atomic<int> m_bBegun{0};  // set by the first connection report, never cleared
  int m_nValue;
};

class CVideoManager : public CNotifyingManager {
 public:
  CVideoManager();
  ~CVideoManager() override;

  int InitData();
  void OnActorConnected(CAVSession* pSession, CActorItem* pActor) override;
  void OnStreamData(const uint8_t* pData, int nCount) override;
  void BeginVideo(CActorItem& actor);
  // The path's gate, capture teardown and pause, then the session.
  int Stop();
  // Stop, then the session once more.
  void Close();

  CAVSession& GetSession() { return m_Session; }
  void SetHostWindow(HWND hWnd) { m_hHostWnd = hWnd; }
  HWND GetHostWindow() const { return m_hHostWnd.load(); }
  IVideoPath* GetPath() { return m_pPath.get(); }

 private:
  CAVSession m_Session{this, true};
  std::unique_ptr<IVideoPath> m_pPath;
  std::atomic<HWND> m_hHostWnd{nullptr};
};
