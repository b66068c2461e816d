// The capture-side signal processing: echo cancelling against the mixed playout (only for a device
// pair with an acoustic path), then denoise, gain control and residual-echo suppression, 16 kHz in
// 10-ms blocks. Flag changes take effect at the next block. Its own leaf lock; never calls out.
#pragma once
#include <cstdint>
#include <mutex>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace veng {

struct VengDspConfig {
  bool bAgc = false;
  bool bEc = false;
  bool bNr = false;
  int nNrPolicy = 1;          // 0..3: -6, -15, -20, -25 dB
  bool bAcousticPath = false;  // the canceller runs only when set
};

class CVengDsp {
 public:
  static constexpr int kBlockSamples = 160;
  static constexpr int kRate = 16000;

  CVengDsp() = default;
  ~CVengDsp();
  CVengDsp(const CVengDsp&) = delete;
  CVengDsp& operator=(const CVengDsp&) = delete;

  void Configure(const VengDspConfig& config);
  VengDspConfig Config();
  // In place: one capture block.
  void ProcessCapture(int16_t* block);
  // The block just written to the playout device (the canceller's far end).
  void Playback(const int16_t* block);
  bool CancellerRunning();
  void Reset();

  static int SuppressionDbForPolicy(int policy);  // 0 for an unknown policy

 private:
  void Apply();  // under m_lock
  void Free();

  std::mutex m_lock;
  VengDspConfig m_config;
  bool m_bDirty = true;
  bool m_bEcActive = false;
  bool m_bPreActive = false;
  SpeexEchoState_* m_pEcho = nullptr;
  SpeexPreprocessState_* m_pPre = nullptr;
};

}  // namespace veng
