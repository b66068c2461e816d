// Fixed-point routines shared by the RG711 frame coder and the WBPCM high band: saturation, norm,
// auto-scaled autocorrelation, the Schur recursion, GSM-style log-area quantisation and the
// predictor/filter conversions. Every result is defined bit for bit; both ends of a call depend on
// the ones that reach the wire (dequantisation, step-up, A(z)).
#pragma once
#include <cstdint>

namespace codec {

inline int16_t Sat16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// Left shifts that bring the highest set bit of v to bit 30; 0 for v == 0 or v >= 2^31.
inline int Norm32(uint32_t v) {
  if (v == 0 || v >= 0x80000000u) return 0;
  int n = 0;
  while (v < 0x40000000u) {
    v <<= 1;
    ++n;
  }
  return n;
}

// Number of significant bits of a non-negative value.
inline int BitLength(uint32_t v) {
  int n = 0;
  while (v) {
    v >>= 1;
    ++n;
  }
  return n;
}

// x[0] keeps its sign, the rest count by magnitude (the kit's max-abs).
int32_t MaxAbsFirstSigned(const int16_t* x, int n);

// R[0..lags] of n samples, every product shifted right by max(0, 7 - norm(m^2)) before it is added.
void AutoCorrelation(const int16_t* x, int n, int lags, int32_t* r);

// Schur recursion to `order` reflection coefficients in Q15 (order 5 or 6).
void SchurRecursion(const int32_t* r, int order, int16_t* k);

// GSM 06.10 style: reflection coefficient to log-area value and back.
int16_t LogAreaFromReflection(int16_t k);
int16_t ReflectionFromLogArea(int32_t lar);

// Quantiser tables of one LPC set.
struct LarTables {
  int order;
  const int16_t* a;
  const int16_t* b;
  const int16_t* max;
  const int16_t* d;
  const int16_t* e;
};

// Index i = ((a * L) >> 15) + b limited to 0..max, for each coefficient.
void QuantiseLogAreas(const int16_t* k, const LarTables& t, uint8_t* idx);
// L' = d (2i + 1) + 2e, then back to the reflection coefficient k'.
void DequantiseLogAreas(const uint8_t* idx, const LarTables& t, int16_t* kq);

// Q12 direct-form A(z) of order 5 from k'_1..k'_5 with 16-bit wrapping sums; a[0] = 4096.
void ReflectionToAz5(const int16_t* kq, int16_t* a);

// Q12 FIR sum with round and limit: s limited to [-2^27, 2^27 - 2049], then (s + 2048) >> 12.
inline int16_t RoundQ12(int64_t s) {
  const int64_t lo = -(int64_t(1) << 27);
  const int64_t hi = (int64_t(1) << 27) - 2049;
  if (s < lo) s = lo;
  if (s > hi) s = hi;
  return static_cast<int16_t>((s + 2048) >> 12);
}

// One first-order all-pass section of the QMF: y[n] = x[n-1] + floor(c (x[n] - y[n-1]) / 65536).
struct AllPassState {
  int32_t x1;
  int32_t y1;
};
void AllPassRun(uint16_t c, AllPassState& st, int32_t* v, int n);

}  // namespace codec
