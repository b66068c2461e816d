/*
 * Opens one capture side and one playback side on a shared PCM format. StartSeparate lets each
 * create its own device and buffer, while StartDuplex has CreateFullDuplex make both together and
 * move them into the two members. Either way capture starts before playback. The derived device
 * cuts captured blocks into frames and passes them to its channel.
 */
#include "audio/AudioDuplexDevice.h"

#include <vector>

using namespace platform::dsound;

CAudioDuplexDevice::CAudioDuplexDevice() {
  m_nNotifySize = 320;
  m_Capture.SetOwner(this);
  m_nBlocks = kBlocks;
}

CAudioDuplexDevice::~CAudioDuplexDevice() {
  // Stops and joins the capture thread before anything it uses goes away.
  m_Capture.StartStop(0);
  m_pFullDuplex.reset();
}

void CAudioDuplexDevice::MakePcmFormat(CWaveFormat* pFormat) { pFormat->SetPcm(1, 16, 8000); }

int CAudioDuplexDevice::StartSeparate() {
  CWaveFormat format;
  MakePcmFormat(&format);
  m_Capture.Format().Copy(format);
  m_Capture.Create();
  m_Capture.CreateCaptureBuffer(&format.m_wfx);
  m_Playback.SetWindow(m_hWnd);
  m_Playback.SetFormat(&format.m_wfx);
  // 16 blocks of 320 bytes make 5120 bytes, which is 320 ms at 16000 bytes a second.
  m_Playback.SetBufferSize(m_nBlocks * m_nNotifySize);
  m_Playback.CreateDevice();
  m_Playback.CreateBuffer();
  m_Capture.StartStop(1);
  return m_Playback.StartPlay();
}

int CAudioDuplexDevice::StartDuplex() {
  CWaveFormat format;
  MakePcmFormat(&format);
  m_Capture.Format().Copy(format);
  m_Capture.Create();
  m_Playback.SetWindow(m_hWnd);
  m_Playback.SetFormat(&format.m_wfx);
  m_Playback.SetBufferSize(m_nBlocks * m_nNotifySize);
  // Takes the place of the separate CreateCaptureBuffer, CreateDevice and CreateBuffer calls, so
  // it has to run before capture and playback start.
  CreateFullDuplex();
  m_Capture.StartStop(1);
  return m_Playback.StartPlay();
}

bool CAudioDuplexDevice::CreateFullDuplex() {
  SoundLayer& layer = GetSoundLayer();
  layer.InitializeCom();
  CWaveFormat format;
  MakePcmFormat(&format);
  const uint32_t bytes = static_cast<uint32_t>(m_nBlocks * m_nNotifySize);

  RenderBufferDesc render;
  render.dwFlags = kDsbCapsFullDuplexRender;
  render.dwBufferBytes = bytes;
  render.format = format.m_wfx;

  CaptureBufferDesc capture;
  capture.dwFlags = kDscbCapsCtrlFx;
  capture.dwBufferBytes = bytes;
  capture.format = format.m_wfx;
  CaptureEffectDesc aec;
  aec.dwFlags = kDscfxLocSoftware;
  aec.effect = CaptureEffect::EchoCancellation;
  // Copying aec keeps the software location flag, so the two entries differ only in their effect.
  CaptureEffectDesc ns = aec;
  ns.effect = CaptureEffect::NoiseSuppression;
  capture.effects = {aec, ns};

  FullDuplexObjects objects;
  if (Failed(layer.CreateFullDuplex(capture, render, m_hWnd, kDssclPriority, &objects))) return false;
  // Nothing is moved into the members before these checks, so a false return leaves both sides as
  // they were.
  if (!objects.duplex || !objects.render || !objects.capture) return false;
  m_pFullDuplex = std::move(objects.duplex);
  m_Playback.m_pDirectSound = std::move(objects.render);
  m_Playback.m_pDuplexBuffer = std::move(objects.renderBuffer);
  m_Capture.m_pCapture = std::move(objects.capture);
  m_Capture.m_pCaptureBuffer = std::move(objects.captureBuffer);
  return true;
}

int CAudioDuplexDevice::Play(const uint8_t* pData, int nLength) {
  m_Playback.Write(pData, nLength);
  return 0;
}

int CAudioDuplexDevice::OnCaptured(const uint8_t*, int) { return 0; }

// Replaces the base's 320 so that a notify block is exactly one frame: 240 samples, or 30 ms.
CChannelAudioDevice::CChannelAudioDevice() { m_nNotifySize = kFrameBytes; }

CChannelAudioDevice::~CChannelAudioDevice() {
  // The channel that embeds this device is going away: the last captured blocks are not sent.
  m_pChannel = nullptr;
  // The base destructor stops capture too, but by then this override and m_pChannel are gone, so
  // the thread has to end here.
  m_Capture.StartStop(0);
}

int CChannelAudioDevice::OnCaptured(const uint8_t* pData, int nLength) {
  if (!pData || nLength <= 0) return 1;
  std::vector<uint8_t> copy(pData, pData + nLength);
  // Loaded once, so all frames of a block go to the same channel even if SetChannel runs
  // meanwhile.
  IAudioFrameSender* channel = m_pChannel.load();
  // Only whole frames are sent: 1000 bytes give frames at 0 and 480, and the last 40 bytes are
  // dropped.
  for (int off = 0; off + kFrameBytes <= nLength; off += kFrameBytes) {
    if (channel) channel->SendFrame(copy.data() + off, kFrameBytes);
  }
  return 1;
}
