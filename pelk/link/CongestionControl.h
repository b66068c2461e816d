// Delay-based congestion window in bytes, with its helper estimators. Byte quantities and rates
// are 64-bit floats; the gap estimator works in 32-bit floats.
#pragma once
#include <cstdint>

class CChannelHost;

// Smoothed byte rate (bytes per ms) with a trend.
class CRateEstimator {
 public:
  explicit CRateEstimator(CChannelHost* pCore = nullptr) : m_pCore(pCore) { Reset(); }
  void SetOwner(CChannelHost* pCore) { m_pCore = pCore; }
  void Reset();
  void AddBytes(double dBytes);
  double GetRate() const { return m_dRate; }
  double GetTrend() const { return m_dTrend; }
  double GetGap() const { return m_dGap; }
  double GetDeviation() const { return m_dDeviation; }
  bool IsStable() const;

 private:
  CChannelHost* m_pCore;
  uint32_t m_dwLastTime = 0;
  double m_dRate = 1.0;
  double m_dGap = 0;
  double m_dDeviation = 0;
  double m_dTrend = 0;
};

// Regularity of acknowledgement arrivals.
class CGapEstimator {
 public:
  CGapEstimator() { Reset(); }
  void Reset();
  void OnEvent();
  bool IsJittery(float fThreshold) const { return m_nEvents >= 10 && m_fRatio > fThreshold; }
  float GetAverageGap() const { return m_fAverageGap; }
  float GetJitter() const { return m_fJitter; }
  float GetRatio() const { return m_fRatio; }

 private:
  float m_fAverageGap = 0;
  float m_fJitter = 0;
  uint32_t m_dwLastTime = 0;
  uint32_t m_nEvents = 0;
  float m_fRatio = 0;
};

class CCongestionControl {
 public:
  enum Judgement { kGrow = 0, kShrink = 1, kHold = 2 };

  CCongestionControl() { Reset(); }
  virtual ~CCongestionControl() = default;

  void SetOwner(CChannelHost* pCore);
  void Reset();
  // Bytes (headers included) newly acknowledged by one acknowledgement, possibly 0.
  void OnAcked(double dBytes);
  void OnRetransmit(double dBytes);
  void OnLoss(double dBytes);
  void AddInFlight(double dBytes) { m_dInFlight += dBytes; }
  bool CanSend() const { return m_dInFlight < m_dWindow; }
  // Once per SRTT while connected.
  void OnTimer();
  void SetHold(int32_t bHold) { m_bHold = bHold; }
  int32_t IsHolding() const { return m_bHold; }
  // Ceiling := window when twice the window is below the ceiling.
  void NoteWindow();
  void EndDuplicateRun();
  void SetWindowPackets(int32_t n) { m_nWindowPacketsOverride = n; }

  double GetWindow() const { return m_dWindow; }
  double GetCeiling() const { return m_dCeiling; }
  double GetInFlight() const { return m_dInFlight; }
  double GetTarget() const { return m_dTarget; }

 protected:
  int32_t Evaluate();
  void AdjustWindow(int32_t bAck, int32_t bRetransmit);
  void OnEvent(int32_t bAck, int32_t bRetransmit, double dBytes);
  int32_t WindowPackets() const;
  double MaxWindow() const;
  void Restart();

  CChannelHost* m_pCore = nullptr;
  CGapEstimator m_gap;
  CRateEstimator m_ackRate;
  CRateEstimator m_periodRate;
  double m_dInFlight = 0;
  double m_dWindow = 0;
  double m_dCeiling = 0;
  double m_dTarget = 0;
  double m_dPeakRate = 0;
  double m_dDeficit = 0;
  double m_dPeakWindow = 0;
  double m_dWindowRate = 0;
  double m_dRateWindow = 0;
  double m_dLossRatio = 0;
  uint32_t m_nAckedThisPeriod = 0;
  uint32_t m_dwDecayTime = 0;
  uint32_t m_nAckEvents = 0;
  uint32_t m_dwLastAckTime = 0;
  int32_t m_bHold = 0;
  int32_t m_nTransmitSnapshot = 0;
  int32_t m_nRetransmitSnapshot = 0;
  uint8_t m_nEventCounter = 0;
  int32_t m_nWindowPacketsOverride = 0;
};
