/*
 * Predicts the echo in the near-end signal from past far-end sound and subtracts it, adjusting the
 * filter as it goes. ProcessFarEnd puts a frame at the end of the shared history and decides
 * whether the far end is active; ProcessNearEnd filters against that history and then shifts it by
 * one frame. Init must come first, since both return 0 while the history is empty. EchoCancelFrame
 * drives the pair for PCM bytes.
 */
#include "audio/EchoCanceller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

// Also a full restart: the taps go back to zero, so a learned echo path is lost.
int CEchoCanceller::Init() {
  std::lock_guard<std::mutex> guard(m_lock);
  try {
    m_pHistory.assign(kHistory, 0.0);
    m_pNear.assign(kFrame, 0.0);
    m_pOut.assign(kFrame, 0.0);
    m_pTaps.assign(kTaps, 0.0);
    m_pSavedTaps.assign(kTaps, 0.0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  m_dTapChange = m_dTapEnergy = m_dPrevTapEnergy = 0;
  m_bFarActive = m_bDiverged = 0;
  m_nWarmup = m_nQuietFrames = m_nHold = 0;
  m_dFarZc = m_dNearZc = m_dFarLevel = m_dNearLevel = 0;
  m_dFarPrev = m_dNearPrev = m_dWindowEnergy = 0;
  return 1;
}

double CEchoCanceller::SumAbs(const double* p, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += std::fabs(p[i]);
  return s;
}

double CEchoCanceller::CountZeroCrossings(const double* p, int n) {
  int count = 0;
  for (int i = 0; i + 1 < n; ++i) {
    // The 0.02 step is about 655 on the 16-bit scale, so faint noise around zero is not counted.
    if (p[i] * p[i + 1] < 0 && std::fabs(p[i] - p[i + 1]) > 0.02) ++count;
  }
  return count;
}

int CEchoCanceller::ProcessFarEnd(const double* pFrame) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_pHistory.empty() || !pFrame) return 0;
  double* cur = m_pHistory.data() + kPast;
  for (int k = 0; k < kFrame; ++k) {
    const double x = pFrame[k] * kScale;
    // A constant level shrinks to 1/16 here. The previous sample is carried across frames, so no
    // jump appears at a frame's start.
    cur[k] = x - kPreEmphasis * m_dFarPrev;
    m_dFarPrev = x;
  }
  // The window is the oldest 860 entries, the span Adapt touches in one frame (800 taps slid over
  // 60 samples), not the frame just stored.
  m_dFarLevel = SumAbs(m_pHistory.data(), kFarWindow);
  m_dFarZc = CountZeroCrossings(m_pHistory.data(), kFarWindow);
  if (m_dFarLevel > 1.5 && m_dFarZc > 2) {
    m_nQuietFrames = 0;
  } else {
    m_nQuietFrames = (m_nQuietFrames + 1) % 256;  // kept: wraps, re-opening the gate for 5 frames
  }
  // Four quiet frames, 30 ms at 8 kHz, still count as active; the fifth closes the gate.
  if (m_nQuietFrames < 5) {
    m_bFarActive = 1;
  } else {
    m_bFarActive = 0;
    m_nHold = 0;
  }
  return m_bFarActive;
}

int CEchoCanceller::ProcessNearEnd(double* pFrame) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_pHistory.empty() || !pFrame) return 0;
  for (int k = 0; k < kFrame; ++k) {
    const double x = pFrame[k] * kScale;
    m_pNear[k] = x - kPreEmphasis * m_dNearPrev;
    m_dNearPrev = x;
  }
  m_dNearLevel = SumAbs(m_pNear.data(), kFrame);
  m_dNearZc = CountZeroCrossings(m_pNear.data(), kFrame);
  if (m_bFarActive) {
    m_bDiverged = Adapt();
    // The output stays pre-emphasised: the system's own code has no de-emphasis here.
    for (int k = 0; k < kFrame; ++k) pFrame[k] = m_pOut[k] * 32767.0;
  }
  // Runs even when the far end is inactive, to keep the history in step with time. The ranges
  // overlap, hence memmove.
  std::memmove(m_pHistory.data(), m_pHistory.data() + kFrame, sizeof(double) * kPast);
  std::fill(m_pHistory.begin() + kPast, m_pHistory.end(), 0.0);
  return m_bDiverged;
}

int CEchoCanceller::Adapt() {
  const double* h = m_pHistory.data();
  double* w = m_pTaps.data();
  double& E = m_dWindowEnergy;
  // Summed afresh for each frame, so rounding errors of the running update below cannot pile up.
  E = 0;
  for (int i = 0; i < kTaps; ++i) E += h[i] * h[i];
  for (int n = 0; n < kFrame; ++n) {
    // The first 1260 active samples are only counted, and m_pOut keeps its zeros, so 21 frames
    // come out silent. As 1260 is a multiple of 60, warm-up ends on a frame border and skipping
    // the energy update does no harm.
    if (m_nWarmup < kWarmupSamples) {
      ++m_nWarmup;
      continue;
    }
    // The near sample n lines up with h[1200 + n], so the taps cover delays of 401 to 1200
    // samples, about 50 to 150 ms.
    const double* x = h + n;
    double y = 0;
    for (int i = 0; i < kTaps; ++i) y += x[i] * w[i];
    const double e = m_pNear[n] - y;
    m_pOut[n] = e;
    // While held, the output is still filtered, but with the restored taps unchanged.
    if (m_nHold > 1) {
      --m_nHold;
    } else {
      // Dividing by the window energy makes the step independent of loudness; kEpsilon avoids a
      // division by zero on silence.
      const double g = kStep * e / (E + kEpsilon);
      double sum = 0;
      for (int i = 0; i < kTaps; ++i) {
        w[i] += g * x[i];
        sum += w[i] * w[i];
      }
      m_dPrevTapEnergy = m_dTapEnergy;
      // The factor is 1 / 800, so this is the mean square of the taps. The next line keeps a
      // decaying sum of its changes: from rest, a rise of more than 0.00064 in one sample passes
      // the 0.1 limit.
      m_dTapEnergy = 0.00125 * sum;
      m_dTapChange = 156.25 * (m_dTapEnergy - m_dPrevTapEnergy) + 0.984375 * m_dTapChange;
      if (m_dTapChange > 0.1) {
        m_bDiverged = 1;
        m_nHold = kHoldSamples;
        std::copy(m_pSavedTaps.begin(), m_pSavedTaps.end(), m_pTaps.begin());
      } else {
        m_bDiverged = 0;
      }
      // Taps are saved only while small and steady, so a later restore does not bring back a
      // filter already growing.
      if (m_dTapChange < 0.01 && m_dTapEnergy < 0.005) {
        std::copy(m_pTaps.begin(), m_pTaps.end(), m_pSavedTaps.begin());
      }
    }
    // Slides the energy window by one sample; the furthest read is h[859], at n = 59.
    E -= x[0] * x[0];
    E += x[kTaps] * x[kTaps];
  }
  return m_bDiverged;
}

namespace {
constexpr int kChannelFrameBytes = 480;
constexpr int kSamplesPerChannelFrame = kChannelFrameBytes / 2;

void ToDoubles(const uint8_t* p, double* out) {
  for (int i = 0; i < kSamplesPerChannelFrame; ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
  }
}
}  // namespace

bool EchoCancelFrame(CEchoCanceller& canceller, const uint8_t* pFar, int nFarLength, uint8_t* pNear,
                     int nNearLength) {
  if (!pNear || nNearLength != kChannelFrameBytes) return false;
  double far[kSamplesPerChannelFrame] = {};
  if (pFar && nFarLength == kChannelFrameBytes) ToDoubles(pFar, far);
  double near[kSamplesPerChannelFrame];
  ToDoubles(pNear, near);
  for (int f = 0; f < kSamplesPerChannelFrame; f += CEchoCanceller::kFrame) {
    canceller.ProcessFarEnd(far + f);
    canceller.ProcessNearEnd(near + f);
  }
  for (int i = 0; i < kSamplesPerChannelFrame; ++i) {
    // Clamped first because converting an out-of-range double to int16_t is undefined. 40000
    // becomes 32767, stored as FF 7F.
    const double r = std::nearbyint(std::clamp(near[i], -32768.0, 32767.0));
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(r));
    pNear[2 * i] = static_cast<uint8_t>(v & 0xFF);
    pNear[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return true;
}
