// The voice engine as the audio path sees it: one process-wide object with the VENG_ operations, the
// transport interface it sends through, and its 52-byte codec record. Every operation returns 0 or
// -1 (CreateChannel: a channel number or -1) and never throws.
#pragma once
#include <cstddef>
#include <cstdint>

struct VOICE_CODEC_RECORD {
  int32_t nPayloadType;
  char szPayloadName[32];
  int32_t nSampleRate;
  int32_t nPacketSize;  // samples
  int32_t nChannels;
  int32_t nRate;        // bit/s
};
static_assert(sizeof(VOICE_CODEC_RECORD) == 52);
static_assert(offsetof(VOICE_CODEC_RECORD, nPayloadType) == 0);
static_assert(offsetof(VOICE_CODEC_RECORD, szPayloadName) == 4);
static_assert(offsetof(VOICE_CODEC_RECORD, nSampleRate) == 36);
static_assert(offsetof(VOICE_CODEC_RECORD, nPacketSize) == 40);
static_assert(offsetof(VOICE_CODEC_RECORD, nChannels) == 44);
static_assert(offsetof(VOICE_CODEC_RECORD, nRate) == 48);

// Where the engine's packets go. Called from the engine's sending thread (RTP, periodic RTCP) and
// from the thread that stops a send (its last RTCP), possibly at once, never with an engine lock held.
class IVoiceTransport {
 public:
  virtual ~IVoiceTransport() = default;
  virtual int SendPacket(int nChannel, const void* pData, int nLength) = 0;
  virtual int SendRTCPPacket(int nChannel, const void* pData, int nLength) = 0;
};

class IVengKit {
 public:
  virtual ~IVengKit() = default;

  virtual int VENG_Init(int a, int b, int c, int d, int e, int f) = 0;
  virtual int VENG_CheckIfAudioIsAvailable(int nPlayout, int nRecording) = 0;
  virtual int VENG_SetNetworkStatus(int nStatus) = 0;
  virtual int VENG_GetAGCStatus() = 0;
  virtual int VENG_SetAGCStatus(int nEnable) = 0;
  virtual int VENG_SetECStatus(int nEnable) = 0;
  virtual int VENG_GetECStatus() = 0;
  virtual int VENG_SetECType(int nType) = 0;
  virtual int VENG_SetNRStatus(int nEnable) = 0;
  virtual int VENG_SetNRpolicy(int nPolicy) = 0;
  virtual int VENG_CreateChannel() = 0;
  virtual int VENG_SetDTMFPayloadType(int nChannel, int nPayloadType) = 0;
  virtual int VENG_SetRecPayloadType(int nChannel, const VOICE_CODEC_RECORD* pRecord) = 0;
  virtual int VENG_EnableRTCP(int nChannel, int nEnable) = 0;
  virtual int VENG_SetSendTransport(int nChannel, IVoiceTransport* pTransport) = 0;
  virtual int VENG_GetCodec(int nIndex, VOICE_CODEC_RECORD* pRecord) = 0;
  virtual int VENG_SetSendCodec(int nChannel, const VOICE_CODEC_RECORD* pRecord) = 0;
  virtual int VENG_StartPlayout(int nChannel) = 0;
  virtual int VENG_StartSend(int nChannel) = 0;
  virtual int VENG_StopSend(int nChannel) = 0;
  virtual int VENG_ReceivedRTPPacket(int nChannel, const void* pData, int nLength) = 0;
  virtual int VENG_ReceivedRTCPPacket(int nChannel, const void* pData, int nLength) = 0;
  virtual int VENG_Terminate() = 0;
  // Reached only from wrapper operations that nothing calls.
  virtual int VENG_AddToConference(int nChannel, int a, int b, int c) = 0;
  virtual int VENG_StopPlayout(int nChannel) = 0;
  virtual int VENG_MuteMic(int nChannel, int nMute) = 0;
  virtual int VENG_PutOnHold(int nChannel, int nHold) = 0;
};

// The process's engine: made on first use and never destroyed, so a host that unloads without
// closing never calls into a destroyed engine. Unless a test installed another engine, this is the
// project's own CVengKit.
IVengKit* GetVengKit();
// Installs the engine GetVengKit returns (nullptr: back to the process's own). Not owned.
void SetVengKit(IVengKit* pEngine);
