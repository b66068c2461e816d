// The audio manager's path: the audio channel over the manager's session, and the stream's frame
// reassembly. The library's channel plays through the voice engine (mode 3); modes 1 (wave devices)
// and 2 (the DirectSound-like device) open their devices at the first connection.
#pragma once
#include <functional>
#include <mutex>
#include <string>

#include "audio/AudioChannel.h"
#include "audio/AudioFrameStream.h"
#include "core/AVSession.h"
#include "core/MediaPaths.h"
#include "core/PacketQueue.h"

class CAudioPath : public IAudioPath, public IAudioSessionLink, public IAudioEchoQueue {
 public:
  explicit CAudioPath(CAVSession& session, int nPlayMode = 3, int bEchoCancel = 0);
  ~CAudioPath() override = default;

  // What the path reports to its manager: a device error (mode 1), and the host window copy (mode 2).
  void SetNotifyError(std::function<void(int, const std::string&)> f) { m_NotifyError = std::move(f); }
  void SetHostWindow(std::function<HWND()> f) { m_HostWindow = std::move(f); }

  // IAudioPath
  void OnActorConnected(CActorItem& actor) override;
  void OnConnectionReport() override;
  void OnStreamData(const uint8_t* pData, int nCount) override;
  void EnableSend(uint8_t nFlag) override { m_Channel.EnableSend(nFlag != 0); }
  void StopDevices() override { m_Channel.StopWaveDevices(); }

  // IAudioSessionLink
  int GetFirstActorState() override;
  bool IsClosing() override { return m_Session.IsClosing(); }
  int SendOnActiveSocket(const uint8_t* pData, int nLength) override {
    return m_Session.SendOnActiveSocket(pData, nLength);
  }
  int64_t GetQueuedBytes() override { return m_Session.GetActiveQueuedBytes(); }
  void WaitWritable(int nMs) override;

  // IAudioEchoQueue (the channel's m_EchoQueue: received frames, at most 30, the oldest dropped)
  void AddFrame(const uint8_t* pData, int nLength) override;
  bool TakeDueFrame(std::string* pOut) override;

  CAudioChannel& GetChannel() { return m_Channel; }
  CPacketQueue& GetEchoQueue() { return m_EchoQueue; }

 private:
  CAVSession& m_Session;
  std::function<void(int, const std::string&)> m_NotifyError;
  std::function<HWND()> m_HostWindow;
  // Fed by the delivery thread, reset by every connection report (the connect thread's too). Held
  // while a frame goes to the engine, which takes its channel lock under it; a reset takes nothing else.
  std::mutex m_AssemblerLock;
  CAudioFrameAssembler m_Assembler;
  CPacketQueue m_EchoQueue{CPacketQueue::kDefaultMax};
  int m_nEchoIndex = 0;  // under the queue's use by the delivery thread only
  CAudioChannel m_Channel;
};
