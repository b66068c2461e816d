// The audio channel: the one place where audio frames leave for the session link (SendFrame) and
// arrive from it (ReceiveFrame, with frames the manager rebuilt from the stream). The library's
// channel plays through the voice engine (mode 3); the wave devices (1) and the DirectSound-like
// device (2) are built with it and opened only by a connection in those modes.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "audio/AudioDuplexDevice.h"
#include "audio/AudioFrameCodec.h"
#include "audio/AudioFrameLink.h"
#include "audio/AudioFrameStream.h"
#include "audio/AudioPacket.h"
#include "audio/DeviceSeams.h"
#include "audio/EchoCanceller.h"
#include "audio/VoiceSession.h"
#include "audio/WaveDevice.h"

// What the channel needs of its manager's session. Implemented over the session by the manager's
// path; tests fake it.
class IAudioSessionLink {
 public:
  virtual ~IAudioSessionLink() = default;
  // The first actor's state, read under the actor lock; -1 without an actor.
  virtual int GetFirstActorState() = 0;
  virtual bool IsClosing() = 0;
  // One Send on the active socket under the session's send hold (which a close takes around closing
  // and deleting the sockets): the socket's result, or -1 while closing or without an active socket.
  virtual int SendOnActiveSocket(const uint8_t* pData, int nLength) = 0;
  // Bytes waiting in the active link's channel-0 send queue.
  virtual int64_t GetQueuedBytes() = 0;
  // Waits a little for the link to take data again (a socket that took nothing).
  virtual void WaitWritable(int nMs) = 0;
};

// The received frames the echo canceller takes as its far end (modes 1 and 2 with the echo flag).
class IAudioEchoQueue {
 public:
  virtual ~IAudioEchoQueue() = default;
  virtual void AddFrame(const uint8_t* pData, int nLength) = 0;
  // The oldest frame due, taken out; false when none is.
  virtual bool TakeDueFrame(std::string* pOut) = 0;
};

// A time-out handler of the audio path that nothing constructs.
struct CAudioTimeoutRecord {
  using Callback = void (*)(uintptr_t nUser, int nId, int nEvent, int nValue);
  Callback pCallback = nullptr;
  uintptr_t nUser = 0;
  int nId = 0;
  int nState = 0;
  int nLastEvent = 0;
  void OnTimeout(std::time_t now);
};

class CAudioChannel : public IAudioFrameLink, public IWaveInOwner {
 public:
  static constexpr int kDefaultServerPort = 5003;
  static constexpr int64_t kMaxQueuedBytes = 16384;  // about a second of audio
  static constexpr int kZeroRetries = 50;            // x kRetryWaitMs: at most about 100 ms
  static constexpr int kRetryWaitMs = 2;

  explicit CAudioChannel(int nPlayMode = 3, int bEchoCancel = 0);
  ~CAudioChannel() override;
  CAudioChannel(const CAudioChannel&) = delete;
  CAudioChannel& operator=(const CAudioChannel&) = delete;

  virtual void OnValue(int32_t) {}

  // True when the whole frame (prefix and packet, one Send) went out.
  bool SendFrame(const uint8_t* pData, int nLength) override;
  void ReceiveFrame(uint8_t* pData, int nLength);
  void StopWaveDevices();
  void OnWaveInData(CAudioBlock* pBlock) override;
  int16_t EncodeFrame(AudioFrameEncoderState& encoder, uint8_t* out, const int16_t* samples);
  int16_t DecodeFrame(AudioFrameDecoderState& decoder, int16_t* out, const uint8_t* bytes, int mode);

  // Off the library's roads.
  void PlayPacket(const uint8_t* pData, int nLength);
  void SetServer(const std::string& strAddress, int nPort);
  bool GetExtraValue(int* p);
  bool GetUserValue(int* p);
  void SetUserValue(int n) { m_nUserValue = n; }
  bool SendPacketStub();
  bool Stub2(int, int) { return false; }
  bool Stub3(int, int, int) { return false; }
  void Stub4(int, int) {}
  void Stub5(int, int, int) {}

  // The voice channel of mode 3 (the manager's first connection).
  int OpenVoiceChannel();
  void EnableSend(bool bSend) { m_VoiceSession.EnableSend(bSend); }

  void SetManager(IAudioSessionLink* p) { m_pManager = p; }
  void SetEchoQueue(IAudioEchoQueue* p) { m_pEchoQueue = p; }
  bool IsEchoCancelling() const { return m_pEchoCanceller != nullptr; }
  void SetFrameCodec(IAudioFrameCodec* p) { m_pCodec = p; }
  int GetVoiceChannel() const { return m_nVoiceChannel.load(); }
  int GetPlayMode() const { return m_nPlayMode; }
  int GetDroppedFrames() const { return m_nDroppedFrames.load(); }
  CNetVoiceSession& GetVoiceSession() { return m_VoiceSession; }
  CWaveIn& GetWaveIn() { return m_WaveIn; }
  CWaveOut& GetWaveOut() { return m_WaveOut; }
  CChannelAudioDevice& GetDuplexDevice() { return m_DuplexDevice; }
  const std::string& GetServer() const { return m_strServer; }
  int GetServerPort() const { return m_nServerPort; }

 private:
  // The devices' view of SendFrame.
  class CDeviceSender : public IAudioFrameSender {
   public:
    explicit CDeviceSender(CAudioChannel& c) : m_c(c) {}
    int SendFrame(const uint8_t* pData, int nLength) override { return m_c.SendFrame(pData, nLength) ? 1 : 0; }

   private:
    CAudioChannel& m_c;
  };
  bool SendWholeFrame(const uint8_t* pData, int nLength);

  IAudioSessionLink* m_pManager = nullptr;
  std::atomic<int> m_nVoiceChannel{-1};  // read by ReceiveFrame while OpenChannel may still run
  AudioFrameEncoderState m_iLBCEncoder;
  AudioFrameDecoderState m_iLBCDecoder;
  CEchoCanceller* m_pEchoCanceller = nullptr;
  const int m_bEchoCancel;
  const int m_nPlayMode;
  CNetVoiceSession m_VoiceSession;
  const int m_bReorder = 0;
  CWaveOut m_WaveOut;
  CWaveIn m_WaveIn{this};
  const int m_nCodecMode = 0;
  CDeviceSender m_DeviceSender{*this};
  CChannelAudioDevice m_DuplexDevice;
  std::string m_strServer;
  int m_nServerPort = kDefaultServerPort;
  std::string m_strNewServer;
  int m_nNewServerPort = kDefaultServerPort;  // so a port of 0 before any other keeps the default
  int m_nExtraValue = 0;
  CAudioPacket m_Packet;
  int m_nUserValue = 0;
  IAudioEchoQueue* m_pEchoQueue = nullptr;  // the manager's; set before any frame moves

  CUnavailableFrameCodec m_DefaultCodec;
  IAudioFrameCodec* m_pCodec = &m_DefaultCodec;
  std::mutex m_SendLock;  // one frame at a time from the engine's and the host's threads
  std::atomic<int> m_nDroppedFrames{0};
};
