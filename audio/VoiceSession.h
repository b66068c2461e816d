// The voice-engine wrapper: sets up the process's engine once, opens one engine channel with the
// library's fixed settings (WBPCM on PT 97 in 30-ms packets, telephone events on PT 106, RTCP on),
// and gives the engine a transport that scrambles every packet and hands it on. Received frames are
// unscrambled and given to the engine as RTP and as RTCP; each entry point ignores the other kind.
//
// Scrambling is a one-byte XOR that both peers share. It hides nothing; it is not encryption.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/AudioFrameLink.h"
#include "platform/veng/VengKit.h"

class CVoiceSession;

class CVoiceTransport : public IVoiceTransport {
 public:
  int SendPacket(int nChannel, const void* pData, int nLength) override;
  int SendRTCPPacket(int nChannel, const void* pData, int nLength) override;

  CVoiceSession* m_pOwner = nullptr;
};

class CVoiceSession {
 public:
  static constexpr uint8_t kScrambleByte = 0xA5;  // the same on every peer
  static constexpr int kMaxPacketBytes = 5000;
  static constexpr int kPacketSamples = 480;       // 30 ms at 16 kHz
  static constexpr int kTelephoneEventPayloadType = 106;

  CVoiceSession();
  virtual ~CVoiceSession();
  CVoiceSession(const CVoiceSession&) = delete;
  CVoiceSession& operator=(const CVoiceSession&) = delete;

  // Hands a scrambled packet on; nothing here.
  virtual int SendData(int nChannel, const uint8_t* pData, int nLength);

  int Init();
  int OpenChannel();
  void EnableSend(bool bSend);
  // Unscrambles in place, then offers the bytes to the engine as RTP and as RTCP. Any length and
  // channel is accepted; the engine ignores what it cannot use.
  void OnRecvPacket(int nChannel, uint8_t* pData, int nLength);
  // From the engine's transport, on the engine's thread or the thread stopping a send, possibly at
  // once: each call scrambles into storage of its own. Never calls back into the engine.
  int OnTransportSend(int nChannel, const uint8_t* pData, int nLength);
  static int Scramble(uint8_t* pBuf, int nLength);
  int Terminate();
  int StopAll();
  int SetMute(int bMute);
  int SetHold(int bHold);
  int HasChannel(int nChannel);

  std::string GetLastError();
  std::vector<int> Channels();
  bool IsChannelStarted() const { return m_bChannelStarted.load() != 0; }

 protected:
  void SetError(const char* pszText);

  std::mutex m_lock;  // the channel list and the error text; never held while calling the engine
  std::string m_strLastError;
  IVengKit* m_pEngine;
  std::atomic<int> m_bChannelStarted{0};
  int m_bMute = 0;
  int m_bHold = 0;
  CVoiceTransport m_Transport;
  int m_nPacketSize = kPacketSamples;
  std::atomic<int> m_bInitialized{0};
  int m_bScramble = 1;
  std::vector<int> m_arrChannels;
  int m_bConference = 0;
};

// The wrapper inside the audio channel: a scrambled packet goes to the channel's SendFrame.
class CNetVoiceSession : public CVoiceSession {
 public:
  CNetVoiceSession() = default;
  int SendData(int nChannel, const uint8_t* pData, int nLength) override;

  IAudioFrameLink* m_pAudioChannel = nullptr;
};
