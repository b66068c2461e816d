/*
 * Runs captured blocks through Speex, first the echo canceller and then the preprocessor, while
 * played blocks feed the canceller's reference. Setters just store a configuration and mark it
 * dirty; the next captured block creates or retunes the Speex states under the same lock. Capture
 * and playout may therefore run on different threads.
 */
#include "platform/veng/VengDsp.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

namespace veng {

CVengDsp::~CVengDsp() { Free(); }

int CVengDsp::SuppressionDbForPolicy(int policy) {
  static const int kDb[4] = {-6, -15, -20, -25};
  return policy >= 0 && policy < 4 ? kDb[policy] : 0;
}

void CVengDsp::Configure(const VengDspConfig& config) {
  std::lock_guard<std::mutex> g(m_lock);
  m_config = config;
  m_bDirty = true;
}

VengDspConfig CVengDsp::Config() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_config;
}

bool CVengDsp::CancellerRunning() {
  std::lock_guard<std::mutex> g(m_lock);
  // Tells what was last applied, whereas Config may already return settings that wait for the next
  // captured block.
  return m_bEcActive;
}

void CVengDsp::Free() {
  // The preprocessor goes first because it may hold a pointer to the echo state.
  if (m_pPre) speex_preprocess_state_destroy(m_pPre);
  if (m_pEcho) speex_echo_state_destroy(m_pEcho);
  m_pPre = nullptr;
  m_pEcho = nullptr;
  m_bEcActive = m_bPreActive = false;
}

void CVengDsp::Reset() {
  std::lock_guard<std::mutex> g(m_lock);
  Free();
  // The configuration survives, so the next captured block rebuilds the states with empty history.
  m_bDirty = true;
}

void CVengDsp::Apply() {
  m_bDirty = false;
  const bool ec = m_config.bEc && m_config.bAcousticPath;
  const bool pre = m_config.bAgc || m_config.bNr || ec;
  if (ec && !m_pEcho) {
    m_pEcho = speex_echo_state_init(kBlockSamples, 2048);  // 128-ms tail
    spx_int32_t rate = kRate;
    speex_echo_ctl(m_pEcho, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }
  if (pre && !m_pPre) m_pPre = speex_preprocess_state_init(kBlockSamples, kRate);
  if (m_pPre) {
    spx_int32_t on = m_config.bNr ? 1 : 0;
    speex_preprocess_ctl(m_pPre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    spx_int32_t db = SuppressionDbForPolicy(m_config.nNrPolicy);
    // Zero stands for an unknown policy and leaves Speex's present level alone.
    if (db != 0) speex_preprocess_ctl(m_pPre, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &db);
    spx_int32_t agc = m_config.bAgc ? 1 : 0;
    speex_preprocess_ctl(m_pPre, SPEEX_PREPROCESS_SET_AGC, &agc);
    // Null detaches the canceller when it is switched off; its state stays allocated for reuse.
    speex_preprocess_ctl(m_pPre, SPEEX_PREPROCESS_SET_ECHO_STATE, ec ? m_pEcho : nullptr);
  }
  m_bEcActive = ec;
  m_bPreActive = pre;
}

void CVengDsp::ProcessCapture(int16_t* block) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_bDirty) Apply();
  if (m_bEcActive) {
    spx_int16_t out[kBlockSamples];
    speex_echo_capture(m_pEcho, block, out);
    for (int i = 0; i < kBlockSamples; ++i) block[i] = out[i];
  }
  if (m_bPreActive) speex_preprocess_run(m_pPre, block);
}

void CVengDsp::Playback(const int16_t* block) {
  std::lock_guard<std::mutex> g(m_lock);
  // Dropped until a captured block has started the canceller.
  if (m_bEcActive) speex_echo_playback(m_pEcho, block);
}

}  // namespace veng
