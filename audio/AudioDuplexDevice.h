// The play-mode-2 sound device: 8 kHz 16-bit mono capture in notification blocks and playback
// through a looping buffer, opened separately or as one full-duplex object with echo cancellation and
// noise suppression. CChannelAudioDevice is the audio channel's variant: it sends each 480-byte run
// of captured sound as one frame.
#pragma once
#include <atomic>
#include <memory>

#include "audio/DeviceSeams.h"
#include "audio/SoundCapture.h"

class CAudioDuplexDevice {
 public:
  static constexpr int kBlocks = 16;

  CAudioDuplexDevice();
  virtual ~CAudioDuplexDevice();
  CAudioDuplexDevice(const CAudioDuplexDevice&) = delete;
  CAudioDuplexDevice& operator=(const CAudioDuplexDevice&) = delete;

  virtual int StartDuplex();
  virtual int StartSeparate();
  virtual int Play(const uint8_t* pData, int nLength);
  // On the capture thread (and on the stopping thread for the last blocks).
  virtual int OnCaptured(const uint8_t* pData, int nLength);

  void SetWindow(HWND hWnd) { m_hWnd = hWnd; }
  int GetNotifySize() const { return m_nNotifySize; }
  CSoundCapture& Capture() { return m_Capture; }
  CSoundPlayback& Playback() { return m_Playback; }
  bool HasFullDuplex() const { return m_pFullDuplex != nullptr; }

 protected:
  friend class CSoundCapture;
  static void MakePcmFormat(CWaveFormat* pFormat);

  int m_nNotifySize = 320;
  CSoundCapture m_Capture;
  CSoundPlayback m_Playback;
  HWND m_hWnd = nullptr;
  std::unique_ptr<platform::dsound::FullDuplex> m_pFullDuplex;
  int m_nBlocks = kBlocks;

 private:
  // True on success. (The system's own version answered 1 for failure and 0 for success; nothing
  // looked at it, so the sense is now the usual one.)
  bool CreateFullDuplex();
};

class CChannelAudioDevice : public CAudioDuplexDevice {
 public:
  static constexpr int kFrameBytes = 480;

  CChannelAudioDevice();
  ~CChannelAudioDevice() override;
  int OnCaptured(const uint8_t* pData, int nLength) override;
  void SetChannel(IAudioFrameSender* pChannel) { m_pChannel = pChannel; }

 private:
  std::atomic<IAudioFrameSender*> m_pChannel{nullptr};  // read on the capture thread
};
