#include "audio/AudioChannel.h"

#include <cstring>

void CAudioTimeoutRecord::OnTimeout(std::time_t now) {
  char text[32];
  std::tm tmNow{};
#if defined(_WIN32)
  localtime_s(&tmNow, &now);
#else
  localtime_r(&now, &tmNow);
#endif
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S\n", &tmNow);  // formatted and dropped
  if (nState == 3) return;
  nState = 5;
  nLastEvent = 5;
  if (pCallback != nullptr) pCallback(nUser, nId, 5, 0);
}

CAudioChannel::CAudioChannel(int nPlayMode, int bEchoCancel)
    // The canceller's frames fit only the PCM of the device modes.
    : m_bEchoCancel(nPlayMode == 3 ? 0 : bEchoCancel), m_nPlayMode(nPlayMode) {
  m_VoiceSession.m_pAudioChannel = this;
  m_DuplexDevice.SetChannel(&m_DeviceSender);
  if (m_bEchoCancel) {
    m_pEchoCanceller = new CEchoCanceller();
    m_pEchoCanceller->Init();
  }
}

CAudioChannel::~CAudioChannel() {
  StopWaveDevices();
  m_WaveIn.Close();
  m_WaveOut.Close();
  m_DuplexDevice.SetChannel(nullptr);
  // The engine's threads end before the send lock and the rest of this channel do (the wrapper's own
  // destructor would end them only after those members are gone).
  if (m_VoiceSession.IsChannelStarted()) m_VoiceSession.Terminate();
  m_VoiceSession.m_pAudioChannel = nullptr;
  delete m_pEchoCanceller;
  m_pEchoCanceller = nullptr;
}

int CAudioChannel::OpenVoiceChannel() {
  const int nChannel = m_VoiceSession.OpenChannel();
  m_nVoiceChannel = nChannel;
  return nChannel;
}

bool CAudioChannel::SendFrame(const uint8_t* pData, int nLength) {
  if (nLength <= 0 || pData == nullptr) return false;
  uint8_t cancelled[audioframe::kMaxFrameBytes];
  if (m_pEchoCanceller != nullptr && nLength <= audioframe::kMaxFrameBytes) {
    // One far-end frame per frame sent, each used once (a far end reused for every send would
    // cancel the same echo again and again); without one the far end counts as silent.
    std::string far;
    const bool bFar = m_pEchoQueue != nullptr && m_pEchoQueue->TakeDueFrame(&far);
    std::memcpy(cancelled, pData, static_cast<size_t>(nLength));
    EchoCancelFrame(*m_pEchoCanceller, bFar ? reinterpret_cast<const uint8_t*>(far.data()) : nullptr,
                    bFar ? static_cast<int>(far.size()) : 0, cancelled, nLength);
    pData = cancelled;
  }
  if (m_nCodecMode == 1 || m_nCodecMode == 2) {
    uint8_t encoded[audioframe::kMaxFrameBytes];
    const int nEncoded = EncodeFrame(m_iLBCEncoder, encoded, reinterpret_cast<const int16_t*>(pData));
    if (nEncoded <= 0) return false;
    return SendWholeFrame(encoded, nEncoded);
  }
  return SendWholeFrame(pData, nLength);
}

bool CAudioChannel::SendWholeFrame(const uint8_t* pData, int nLength) {
  if (nLength > audioframe::kMaxFrameBytes) return false;
  IAudioSessionLink* pLink = m_pManager;
  if (pLink == nullptr) return false;
  if (pLink->GetFirstActorState() != 3) return false;
  uint8_t frame[audioframe::kPrefixBytes + audioframe::kMaxFrameBytes];
  const int nTotal = audioframe::Encode(pData, nLength, frame);
  std::lock_guard<std::mutex> guard(m_SendLock);
  // A slow link must not queue audio without bound: drop the whole frame before any byte.
  if (pLink->GetQueuedBytes() > kMaxQueuedBytes) {
    ++m_nDroppedFrames;
    return false;
  }
  for (int nTry = 0;; ++nTry) {
    if (pLink->IsClosing()) return false;
    const int nSent = pLink->SendOnActiveSocket(frame, nTotal);
    if (nSent == nTotal) return true;
    // The link takes a frame whole or not at all; anything but 0 is a failure.
    if (nSent != 0) return false;
    if (nTry >= kZeroRetries) {
      ++m_nDroppedFrames;
      return false;
    }
    pLink->WaitWritable(kRetryWaitMs);
  }
}

void CAudioChannel::ReceiveFrame(uint8_t* pData, int nLength) {
  int16_t decoded[CUnavailableFrameCodec::kDecodeBufferSamples];
  if (m_nCodecMode == 1 || m_nCodecMode == 2) {
    const int nSamples = DecodeFrame(m_iLBCDecoder, decoded, pData, 1);
    pData = reinterpret_cast<uint8_t*>(decoded);
    nLength = 2 * nSamples;
  }
  if (m_pEchoCanceller != nullptr && m_pEchoQueue != nullptr) m_pEchoQueue->AddFrame(pData, nLength);
  switch (m_nPlayMode) {
    case 1:
      m_WaveOut.Write(pData, nLength);
      break;
    case 2:
      m_DuplexDevice.Play(pData, nLength);
      break;
    case 3:
      m_VoiceSession.OnRecvPacket(m_nVoiceChannel.load(), pData, nLength);
      break;
    default:
      break;
  }
}

void CAudioChannel::StopWaveDevices() {
  m_WaveIn.Close();
  m_WaveOut.Close();
}

void CAudioChannel::OnWaveInData(CAudioBlock* pBlock) {
  if (pBlock != nullptr) SendFrame(pBlock->m_pData, static_cast<int>(pBlock->m_nLength));
}

int16_t CAudioChannel::EncodeFrame(AudioFrameEncoderState& encoder, uint8_t* out, const int16_t* samples) {
  return m_pCodec->EncodeFrame(encoder, out, samples);
}

int16_t CAudioChannel::DecodeFrame(AudioFrameDecoderState& decoder, int16_t* out, const uint8_t* bytes, int mode) {
  if (mode != 0 && mode != 1) return 0;
  return m_pCodec->DecodeFrame(decoder, out, bytes, mode);
}

void CAudioChannel::PlayPacket(const uint8_t* pData, int nLength) {
  if (m_WaveOut.GetHandle() == 0) return;
  const int nSkip = m_Packet.GetTotalSize();
  if (pData == nullptr || nLength <= nSkip) return;
  m_WaveOut.Write(pData + nSkip, nLength - nSkip);
}

void CAudioChannel::SetServer(const std::string& strAddress, int nPort) {
  if (!strAddress.empty()) m_strNewServer = strAddress;
  if (nPort != 0) m_nNewServerPort = nPort;
  m_strServer = m_strNewServer;
  m_nServerPort = m_nNewServerPort;
}

bool CAudioChannel::GetExtraValue(int* p) {
  if (m_nExtraValue == 0 || p == nullptr) return false;
  *p = m_nExtraValue;
  return true;
}

bool CAudioChannel::GetUserValue(int* p) {
  if (p == nullptr) return false;
  *p = m_nUserValue;
  return true;
}

bool CAudioChannel::SendPacketStub() {
  CAudioPacket packet;
  (void)packet;
  return false;
}
