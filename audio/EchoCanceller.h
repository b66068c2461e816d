// An 800-tap NLMS echo canceller in double precision on pre-emphasised 60-sample frames. A voice test
// on the far end gates the adaptation; a watch on the tap energy detects divergence, restores the last
// good taps and freezes the adaptation for 2399 samples. Every bit of state belongs to one canceller.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

class CEchoCanceller {
 public:
  static constexpr int kFrame = 60;
  static constexpr int kTaps = 800;
  static constexpr int kHistory = 1260;
  static constexpr int kPast = 1200;        // history indexes below this are the past
  static constexpr int kFarWindow = 860;    // the far-end voice test's window
  static constexpr int kWarmupSamples = 1260;
  static constexpr int kHoldSamples = 2400;
  static constexpr double kScale = 3.0518509e-05;  // 1 / 32767
  static constexpr double kPreEmphasis = 0.9375;
  static constexpr double kStep = 0.75;
  static constexpr double kEpsilon = 0.0001;

  CEchoCanceller() = default;
  virtual ~CEchoCanceller() = default;
  CEchoCanceller(const CEchoCanceller&) = delete;
  CEchoCanceller& operator=(const CEchoCanceller&) = delete;

  int Init();
  // 60 far-end samples on the 16-bit scale; returns whether the far end counts as active.
  int ProcessFarEnd(const double* pFrame);
  // 60 near-end samples, cancelled in place while the far end is active; returns the divergence flag.
  int ProcessNearEnd(double* pFrame);

  static double SumAbs(const double* p, int n);
  static double CountZeroCrossings(const double* p, int n);

  // For tests and measurements.
  const double* Taps() const { return m_pTaps.data(); }
  const double* SavedTaps() const { return m_pSavedTaps.data(); }
  double TapChange() const { return m_dTapChange; }
  double TapEnergy() const { return m_dTapEnergy; }
  int Hold() const { return m_nHold; }
  int QuietFrames() const { return m_nQuietFrames; }
  bool IsFarActive() const { return m_bFarActive != 0; }

 private:
  int Adapt();

  double m_dTapChange = 0;
  double m_dTapEnergy = 0;
  double m_dPrevTapEnergy = 0;
  std::mutex m_lock;
  int m_bFarActive = 0;
  int m_bDiverged = 0;
  int m_nWarmup = 0;
  int m_nQuietFrames = 0;
  int m_nHold = 0;
  double m_dFarZc = 0;
  double m_dNearZc = 0;
  double m_dFarLevel = 0;
  double m_dNearLevel = 0;
  // Once process-wide in the system's own code, so two cancellers corrupted each other.
  double m_dFarPrev = 0;
  double m_dNearPrev = 0;
  double m_dWindowEnergy = 0;
  std::vector<double> m_pHistory;
  std::vector<double> m_pNear;
  std::vector<double> m_pOut;
  std::vector<double> m_pTaps;
  std::vector<double> m_pSavedTaps;
};

// The channel's frames for the canceller: 480 bytes of 8 kHz 16-bit little-endian PCM (240 samples),
// processed as four 60-sample frames, each far end first and then near end (the canceller's history
// advances with every near-end frame, so the two must alternate). Without a far-end frame of that size
// the far end counts as silent. The near frame is written back with saturation. False, with the near
// frame left as it is, when it is not 480 bytes.
bool EchoCancelFrame(CEchoCanceller& canceller, const uint8_t* pFar, int nFarLength, uint8_t* pNear,
                     int nNearLength);
