// The project's voice engine behind IVengKit: capture, processing, encoding and RTP/RTCP on one
// sending thread; jitter buffers, decoding, mixing and playout on one playout thread. Any number of
// engines can exist (tests run two against each other); the process's one comes from GetVengKit().
//
// Locks: the engine lock (channel table, set-up, devices, threads) and one lock per channel (send
// state, statistics, jitter buffer, codec instances); the signal processing has a leaf lock. No
// lock is held while calling a transport or joining a thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "platform/sound/SoundDevice.h"
#include "platform/veng/VengCodecs.h"
#include "platform/veng/VengDsp.h"
#include "platform/veng/VengJitterBuffer.h"
#include "platform/veng/VengRtp.h"
#include "platform/veng/VengKit.h"

namespace veng {

struct VengChannelStats {
  uint32_t nSsrc = 0;
  uint32_t nRtpSent = 0;
  uint32_t nOctetsSent = 0;
  uint32_t nRtcpSent = 0;
  uint32_t nRtpReceived = 0;
  uint32_t nRtpIgnored = 0;
  uint32_t nRtcpReceived = 0;
  uint32_t nRtcpIgnored = 0;
  int32_t nCumulativeLost = 0;
  uint32_t nJitter = 0;
  // What the far end last reported about our stream.
  bool bHaveRemoteReport = false;
  RtcpReportBlock remoteReport;
  int nRttMs = -1;
  // What the far end said it sent (its last SR).
  bool bHaveRemoteSender = false;
  uint32_t nRemotePacketCount = 0;
  uint32_t nRemoteOctetCount = 0;
  uint32_t nRemoteByes = 0;
  VengJitterStats jitter;
};

// What the engine's work cost, gathered only while profiling is on (off, each block reads one flag).
// All figures are the CPU time of the thread doing the work (platform/CpuTime.h), so a wait for a
// lock or a preemption is not counted; the thread totals are as of each engine thread's last block.
// Stage figures need a fine thread clock (Linux has one; Windows counts in scheduler quanta).
struct VengProfile {
  int64_t nSendThreadCpuNs = 0;
  int64_t nPlayoutThreadCpuNs = 0;
  int64_t nCodecNs = 0;     // encoding, decoding, late-packet concealment
  int64_t nDspNs = 0;       // speexdsp: capture processing, the canceller's playback side, resampling
  int64_t nHandOverNs = 0;  // inside the transport's SendPacket/SendRTCPPacket (scramble, frame, send)
};

// The counters behind VengProfile, shared by the engine and its channels.
struct VengProfileCounters {
  std::atomic<bool> bOn{false};
  std::atomic<int64_t> nSendThreadCpuNs{0}, nPlayoutThreadCpuNs{0}, nCodecNs{0}, nDspNs{0}, nHandOverNs{0};
};

class CVengKit : public IVengKit {
 public:
  explicit CVengKit(const VengCodecSet& codecs = DefaultCodecSet());
  ~CVengKit() override;
  CVengKit(const CVengKit&) = delete;
  CVengKit& operator=(const CVengKit&) = delete;

  int VENG_Init(int a, int b, int c, int d, int e, int f) override;
  int VENG_CheckIfAudioIsAvailable(int nPlayout, int nRecording) override;
  int VENG_SetNetworkStatus(int nStatus) override;
  int VENG_GetAGCStatus() override;
  int VENG_SetAGCStatus(int nEnable) override;
  int VENG_SetECStatus(int nEnable) override;
  int VENG_GetECStatus() override;
  int VENG_SetECType(int nType) override;
  int VENG_SetNRStatus(int nEnable) override;
  int VENG_SetNRpolicy(int nPolicy) override;
  int VENG_CreateChannel() override;
  int VENG_SetDTMFPayloadType(int nChannel, int nPayloadType) override;
  int VENG_SetRecPayloadType(int nChannel, const VOICE_CODEC_RECORD* pRecord) override;
  int VENG_EnableRTCP(int nChannel, int nEnable) override;
  int VENG_SetSendTransport(int nChannel, IVoiceTransport* pTransport) override;
  int VENG_GetCodec(int nIndex, VOICE_CODEC_RECORD* pRecord) override;
  int VENG_SetSendCodec(int nChannel, const VOICE_CODEC_RECORD* pRecord) override;
  int VENG_StartPlayout(int nChannel) override;
  int VENG_StartSend(int nChannel) override;
  int VENG_StopSend(int nChannel) override;
  int VENG_ReceivedRTPPacket(int nChannel, const void* pData, int nLength) override;
  int VENG_ReceivedRTCPPacket(int nChannel, const void* pData, int nLength) override;
  int VENG_Terminate() override;
  int VENG_AddToConference(int nChannel, int a, int b, int c) override;
  int VENG_StopPlayout(int nChannel) override;
  int VENG_MuteMic(int nChannel, int nMute) override;
  int VENG_PutOnHold(int nChannel, int nHold) override;

  // The devices the next VENG_Init uses (nullptr: from the environment, KESTRO_AUDIO_IN/OUT).
  void SetDeviceFactory(std::shared_ptr<platform::sound::ISoundDeviceFactory> factory);
  // One block of each thread's work; with a manual device pair no thread runs and tests call these.
  bool ProcessCaptureBlock();
  bool ProcessPlayoutBlock();
  bool GetChannelStats(int nChannel, VengChannelStats& out);
  // Profiling for benchmarks; changes nothing the engine does.
  void SetProfiling(bool bOn) { m_profile.bOn.store(bOn); }
  VengProfile GetProfile() const;
  // The jitter buffers' counts summed over the channels, one "name value" line each (under m_lock).
  std::string DescribePlayout();
  std::string CName() const { return m_strCName; }
  bool IsInitialized();
  bool ThreadsRunning();

 private:
  struct Channel;
  std::shared_ptr<Channel> FindChannel(int nChannel);
  std::vector<std::shared_ptr<Channel>> Snapshot();
  void SendBlock(Channel& ch, const int16_t* block);
  void MixChannel(Channel& ch, int32_t* mix, uint32_t nowMs);
  std::string BuildReport(Channel& ch, bool bye);  // under the channel lock
  void NtpNow(uint32_t& msw, uint32_t& lsw);
  void UpdateDsp();
  bool StartSendThreadLocked();
  bool StartPlayoutThreadLocked();
  bool OnEngineThread() const;
  void SendLoop();
  void PlayoutLoop();

  const VengCodecSet m_codecs;
  std::mutex m_lock;  // the engine lock
  bool m_bInitialized = false;
  int m_nInitArgs[6] = {};
  std::shared_ptr<platform::sound::ISoundDeviceFactory> m_pTestFactory;
  std::shared_ptr<platform::sound::ISoundDeviceFactory> m_pFactory;
  std::map<int, std::shared_ptr<Channel>> m_channels;
  int m_nNextChannel = 0;
  bool m_bAgc = false, m_bEc = false, m_bNr = false;
  int m_nNrPolicy = 1;
  std::string m_strCName;
  std::mt19937 m_random;

  std::unique_ptr<platform::sound::IAudioCapture> m_pCapture;
  std::unique_ptr<platform::sound::IAudioPlayout> m_pPlayout;
  std::thread m_sendThread;
  std::thread m_playoutThread;
  std::atomic<bool> m_bStopThreads{false};
  std::atomic<std::thread::id> m_sendThreadId{};
  std::atomic<std::thread::id> m_playoutThreadId{};
  CVengDsp m_dsp;
  VengProfileCounters m_profile;
  uint32_t m_nNtpStartMs = 0;
  int64_t m_nNtpStartUnix = 0;
};

}  // namespace veng
