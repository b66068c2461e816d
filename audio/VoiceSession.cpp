/*
 * Runs channels of a voice engine and carries their packets. Init prepares the engine once and
 * OpenChannel sets up a channel, giving it m_Transport as its way out. Outgoing packets come back
 * from the engine through that transport into OnTransportSend, which scrambles them and calls the
 * virtual SendData; incoming ones pass through OnRecvPacket back into the engine. The calls that
 * act on every channel loop over a copy of the list, so the lock is free during engine calls.
 */
#include "audio/VoiceSession.h"

#include <cstring>

int CVoiceTransport::SendPacket(int nChannel, const void* pData, int nLength) {
  return m_pOwner ? m_pOwner->OnTransportSend(nChannel, static_cast<const uint8_t*>(pData), nLength) : 0;
}

// RTCP takes the same path as RTP, so both kinds arrive at SendData without a mark to tell them
// apart.
int CVoiceTransport::SendRTCPPacket(int nChannel, const void* pData, int nLength) {
  return m_pOwner ? m_pOwner->OnTransportSend(nChannel, static_cast<const uint8_t*>(pData), nLength) : 0;
}

CVoiceSession::CVoiceSession() : m_pEngine(GetVengKit()) { m_Transport.m_pOwner = this; }

CVoiceSession::~CVoiceSession() {
  // Ends the engine while m_Transport, whose address the engine was given, still exists.
  if (m_bChannelStarted) Terminate();
}

int CVoiceSession::SendData(int, const uint8_t*, int) { return 0; }

void CVoiceSession::SetError(const char* pszText) {
  std::lock_guard<std::mutex> g(m_lock);
  // Only the latest text is kept, so a later failure replaces an earlier one.
  m_strLastError = pszText;
}

std::string CVoiceSession::GetLastError() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_strLastError;
}

std::vector<int> CVoiceSession::Channels() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_arrChannels;
}

int CVoiceSession::Init() {
  // The flag is set only at the very end, so an attempt that failed part way is repeated from the
  // first step.
  if (m_bInitialized) return 1;
  if (m_pEngine->VENG_Init(0, 0, 0, 0, 0, 1) == -1) {
    SetError("Init failed.");
    return 0;
  }
  if (m_pEngine->VENG_CheckIfAudioIsAvailable(1, 1) != 0) {
    SetError("Audio device error");
    return 0;
  }
  if (m_pEngine->VENG_SetNetworkStatus(0) != 0) {
    SetError("Set network failed.");
    return 0;
  }
  // The cast looks at the low 16 bits only, so 65535 counts as -1 too. A missing AGC is recorded
  // but does not stop the setup.
  if (static_cast<int16_t>(m_pEngine->VENG_GetAGCStatus()) == -1) SetError("AGC functionality is not available.");
  m_pEngine->VENG_SetAGCStatus(1);
  m_pEngine->VENG_SetECStatus(1);
  m_pEngine->VENG_GetECStatus();
  m_pEngine->VENG_SetECType(0);
  m_pEngine->VENG_SetNRStatus(1);
  m_pEngine->VENG_SetNRpolicy(1);
  m_bInitialized = 1;
  return 1;
}

int CVoiceSession::OpenChannel() {
  if (!Init()) return -1;
  const int nChannel = m_pEngine->VENG_CreateChannel();
  if (nChannel == -1) {
    SetError("Create channel failed.");
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_arrChannels.push_back(nChannel);
  }
  if (m_bConference) m_pEngine->VENG_AddToConference(nChannel, 1, 0, 0);
  VOICE_CODEC_RECORD events;
  // The record starts zeroed and the copy leaves the last byte alone, so the name is always
  // terminated.
  std::memset(&events, 0, sizeof(events));
  events.nPayloadType = kTelephoneEventPayloadType;
  std::strncpy(events.szPayloadName, "audio/telephone-event", sizeof(events.szPayloadName) - 1);
  events.nSampleRate = 8000;
  events.nPacketSize = 1600;
  m_pEngine->VENG_SetDTMFPayloadType(nChannel, kTelephoneEventPayloadType);
  m_pEngine->VENG_SetRecPayloadType(nChannel, &events);
  m_pEngine->VENG_EnableRTCP(nChannel, 1);
  // The transport is set before sending starts, so the first packet already has a way out.
  if (m_pEngine->VENG_SetSendTransport(nChannel, &m_Transport) == -1) {
    SetError("Set Transport error.");
    return -1;  // the channel stays listed and in the engine
  }
  VOICE_CODEC_RECORD send;
  std::memset(&send, 0, sizeof(send));
  if (m_pEngine->VENG_GetCodec(0, &send) == -1) SetError("Get codec failed.");
  // The engine's first codec is used, but with this session's own packet length of 480 samples.
  // From here on failures are only recorded, and the channel number is still returned.
  send.nPacketSize = m_nPacketSize;
  if (m_pEngine->VENG_SetSendCodec(nChannel, &send) == -1) SetError("Set codec failed.");
  if (m_pEngine->VENG_StartPlayout(nChannel) != 0) SetError("Start playout failed.");
  if (m_pEngine->VENG_StartSend(nChannel) != 0) SetError("Start send failed.");
  m_bChannelStarted = 1;
  return nChannel;
}

void CVoiceSession::EnableSend(bool bSend) {
  for (int nChannel : Channels()) {
    if (bSend) {
      if (m_pEngine->VENG_StartSend(nChannel) != 0) SetError("Start send failed.");
    } else {
      if (m_pEngine->VENG_StopSend(nChannel) != 0) SetError("Stop send failed for channel 0.");
    }
  }
}

void CVoiceSession::OnRecvPacket(int nChannel, uint8_t* pData, int nLength) {
  if (m_bScramble) Scramble(pData, nLength);
  m_pEngine->VENG_ReceivedRTPPacket(nChannel, pData, nLength);
  m_pEngine->VENG_ReceivedRTCPPacket(nChannel, pData, nLength);
}

int CVoiceSession::OnTransportSend(int nChannel, const uint8_t* pData, int nLength) {
  if (!m_bScramble) return SendData(nChannel, pData, nLength);
  // The limit protects the fixed array below: 5000 bytes still fit, 5001 are dropped. The engine
  // gets 1 for a dropped packet.
  if (nLength > kMaxPacketBytes) return 1;  // dropped
  if (nLength <= 0 || !pData) return SendData(nChannel, pData, nLength);
  uint8_t scrambled[kMaxPacketBytes];  // per call: RTP and RTCP hand-overs can overlap
  for (int i = 0; i < nLength; ++i) scrambled[i] = static_cast<uint8_t>(pData[i] ^ kScrambleByte);
  return SendData(nChannel, scrambled, nLength);
}

int CVoiceSession::Scramble(uint8_t* pBuf, int nLength) {
  if (!pBuf || nLength <= 0) return 0;
  // Applying the same XOR twice restores the data: 0x80 becomes 0x25, and 0x25 becomes 0x80 again.
  for (int i = 0; i < nLength; ++i) pBuf[i] ^= kScrambleByte;
  return nLength;
}

int CVoiceSession::Terminate() {
  // Cleared first so the destructor does not terminate the engine a second time.
  m_bChannelStarted = 0;
  if (m_pEngine->VENG_Terminate() == -1) {
    SetError("VENG_Terminate returned an error.");
    return 0;
  }
  return 1;
}

int CVoiceSession::StopAll() {
  // A failure on one channel is recorded and the loop goes on to the rest; the channels stay in
  // the list.
  for (int nChannel : Channels()) {
    if (m_pEngine->VENG_StopPlayout(nChannel) != 0) SetError("Stop play failed for channel 0.");
    if (m_pEngine->VENG_StopSend(nChannel) != 0) SetError("Stop send failed for channel 0.");
  }
  return 1;
}

int CVoiceSession::SetMute(int bMute) {
  m_bMute = bMute;
  for (int nChannel : Channels()) m_pEngine->VENG_MuteMic(nChannel, m_bMute);
  return 1;
}

int CVoiceSession::SetHold(int bHold) {
  m_bHold = bHold;
  for (int nChannel : Channels()) m_pEngine->VENG_PutOnHold(nChannel, m_bHold != 0);
  return 1;
}

int CVoiceSession::HasChannel(int nChannel) {
  std::lock_guard<std::mutex> g(m_lock);
  for (int c : m_arrChannels)
    if (c == nChannel) return 1;
  return 0;
}

int CNetVoiceSession::SendData(int, const uint8_t* pData, int nLength) {
  // The && binds before the ?:, so a missing audio channel gives 0 just as a refused frame does.
  // The channel number is not passed on.
  return m_pAudioChannel && m_pAudioChannel->SendFrame(pData, nLength) ? 1 : 0;
}
