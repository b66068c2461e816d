// Round-trip estimation from echoed 16-bit clocks: smoothed RTT, variance, minimum and RTO, all in
// milliseconds as 32-bit floats.
#pragma once
#include <cstdint>

class CRttEstimator {
 public:
  CRttEstimator() { Reset(); }

  void Reset();
  // v: an echoed clock; the sample is (now - v) mod 65536. Samples above nMaxRtoMs are ignored.
  void AddSample(uint16_t v);

  float GetSrtt() const { return m_fSrtt; }
  float GetMinRtt() const { return m_fMinRtt; }
  float GetRto() const { return m_fRto; }
  float GetRttVar() const { return m_fRttVar; }
  // Estimates below 1 ms would let later divisions blow up; they are kept at 1 ms at least.
  void SetSrtt(float f) { m_fSrtt = f < 1.0f ? 1.0f : f; }
  void SetRto(float f) { m_fRto = f < 1.0f ? 1.0f : f; }
  void SetMinRtt(float f) { m_fMinRtt = f < 1.0f ? 1.0f : f; }
  void SetRttVar(float f) { m_fRttVar = f < 0.0f ? 0.0f : f; }
  void ResetMinRtt() { m_fMinRtt = m_fSrtt; }
  // The RTO, refreshed at most once per SRTT and never below 50 ms.
  float GetRetransmitInterval();

 private:
  float m_fSrtt = 1000.0f;
  float m_fRto = 1000.0f;
  float m_fRttVar = 10.0f;
  float m_fMinRtt = 1000.0f;
  float m_fRetransmitInterval = 0.0f;
  uint32_t m_dwRefreshTime = 0;
};
