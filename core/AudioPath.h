// The audio manager's path: the audio channel (mode 3, the voice engine) over the manager's session,
// and the stream's frame reassembly.
#pragma once
#include "audio/AudioChannel.h"
#include "audio/AudioFrameStream.h"
#include "core/AVSession.h"
#include "core/MediaPaths.h"

class CAudioPath : public IAudioPath, public IAudioSessionLink {
 public:
  explicit CAudioPath(CAVSession& session, int nPlayMode = 3, int bEchoCancel = 0);
  ~CAudioPath() override = default;

  // IAudioPath
  void OnActorConnected(CActorItem& actor) override;
  void OnConnectionReport() override { m_Assembler.Reset(); }
  void OnStreamData(const uint8_t* pData, int nCount) override;
  void EnableSend(uint8_t nFlag) override { m_Channel.EnableSend(nFlag != 0); }
  void StopDevices() override { m_Channel.StopWaveDevices(); }

  // IAudioSessionLink
  int GetFirstActorState() override;
  bool IsClosing() override { return m_Session.IsClosing(); }
  int SendOnActiveSocket(const uint8_t* pData, int nLength) override {
    return m_Session.SendOnActiveSocket(pData, nLength);
  }
  // The transport does not expose its queue to the session yet: 0, so nothing is dropped for it.
  int64_t GetQueuedBytes() override { return 0; }
  void WaitWritable(int nMs) override;

  CAudioChannel& GetChannel() { return m_Channel; }
  CAudioFrameAssembler& GetAssembler() { return m_Assembler; }

 private:
  CAVSession& m_Session;
  CAudioFrameAssembler m_Assembler;  // the delivery thread's alone
  CAudioChannel m_Channel;
};
