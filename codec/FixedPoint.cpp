/*
 * Turns a block of samples into predictor coefficients with integer arithmetic. Samples pass
 * through AutoCorrelation and SchurRecursion to Q15 reflection coefficients, which become log-area
 * indices and come back through DequantiseLogAreas; ReflectionToAz5 then builds the direct-form
 * filter. AllPassRun stands apart and carries its state between calls.
 */
#include "codec/FixedPoint.h"

namespace codec {

int32_t MaxAbsFirstSigned(const int16_t* x, int n) {
  int32_t m = x[0];
  for (int i = 1; i < n; ++i) {
    const int32_t a = x[i] < 0 ? -int32_t(x[i]) : int32_t(x[i]);
    if (a > m) m = a;
  }
  return m;
}

void AutoCorrelation(const int16_t* x, int n, int lags, int32_t* r) {
  const int32_t m = MaxAbsFirstSigned(x, n);
  int s = 0;
  if (m != 0) {
    const uint32_t m2 = uint32_t(m) * uint32_t(m);
    // For samples within m, each shifted product stays below 2^24, so 128 of them fit in 31 bits.
    // With m = 8000, m^2 = 64000000 has norm 5 and s = 2.
    s = 7 - Norm32(m2);
    if (s < 0) s = 0;
  }
  for (int i = 0; i <= lags; ++i) {
    // The scaling keeps valid input inside 32 bits; summing unsigned keeps odd input defined.
    uint32_t acc = 0;
    for (int j = 0; j + i < n; ++j) acc += uint32_t((int32_t(x[j]) * int32_t(x[j + i])) >> s);
    r[i] = static_cast<int32_t>(acc);
  }
}

namespace {

// 15-step restoring division: floor(num * 32768 / den) for 0 <= num < den, 32767 for num == den.
int16_t RestoringDivide(int32_t num, int32_t den) {
  int32_t q = 0;
  for (int i = 0; i < 15; ++i) {
    q <<= 1;
    num <<= 1;
    if (num >= den) {
      num -= den;
      q += 1;
    }
  }
  return static_cast<int16_t>(q);
}

inline int32_t MultRound(int32_t a, int32_t b) { return (a * b + 16384) >> 15; }

}  // namespace

void SchurRecursion(const int32_t* r, int order, int16_t* k) {
  int16_t p[8];
  int16_t w[8];
  // Normalising r[0] puts p[0] in 16384..32767. For r = {1000, 500}, sh = 21, p = {32000, 16000}
  // and k[0] = -16384, or -0.5.
  const int sh = r[0] > 0 ? Norm32(uint32_t(r[0])) : 0;
  for (int i = 0; i <= order; ++i) {
    const int64_t v = (int64_t(r[i]) * (int64_t(1) << sh)) >> 16;
    p[i] = w[i] = Sat16(v);
  }
  for (int n = 1; n <= order; ++n) {
    const int32_t ap1 = p[1] < 0 ? -int32_t(p[1]) : int32_t(p[1]);
    // The divider needs num <= den; otherwise the remaining coefficients become 0.
    if (p[0] < ap1) {
      for (int j = n; j <= order; ++j) k[j - 1] = 0;
      return;
    }
    int16_t kn = 0;
    // An all-zero r arrives here with p[0] = 0, where RestoringDivide(0, 0) would return 32767.
    if (p[1] != 0) {
      kn = RestoringDivide(ap1, p[0]);
      if (p[1] > 0) kn = static_cast<int16_t>(-kn);
    }
    k[n - 1] = kn;
    if (n == order) return;
    p[0] = Sat16(int32_t(p[0]) + MultRound(kn, p[1]));
    for (int m = 1; m <= order - n; ++m) {
      // Both sums need the old w[m] and p[m + 1], so next is taken before w[m] changes.
      const int16_t next = Sat16(int32_t(p[m + 1]) + MultRound(kn, w[m]));
      w[m] = Sat16(int32_t(w[m]) + MultRound(kn, p[m + 1]));
      p[m] = next;
    }
  }
}

int16_t LogAreaFromReflection(int16_t k) {
  // Widening first gives k = -32768 a magnitude; its result, -26624, still fits 16 bits.
  const int32_t ak = k < 0 ? -int32_t(k) : int32_t(k);
  int32_t l;
  if (ak < 22118)
    l = ak >> 1;
  else if (ak < 31130)
    l = ak - 11059;
  else
    l = (ak - 26112) << 2;  // 4|k| - 104448 without the 16-bit overflow of 4|k|
  return static_cast<int16_t>(k < 0 ? -l : l);
}

int16_t ReflectionFromLogArea(int32_t lar) {
  const int32_t al = lar < 0 ? -lar : lar;
  int32_t k;
  if (al < 11059)
    k = al << 1;
  else if (al < 20070)
    k = al + 11059;
  else
    k = (al >> 2) + 26112;
  return Sat16(lar < 0 ? -k : k);
}

void QuantiseLogAreas(const int16_t* k, const LarTables& t, uint8_t* idx) {
  for (int i = 0; i < t.order; ++i) {
    const int32_t l = LogAreaFromReflection(k[i]);
    int32_t v = ((int32_t(t.a[i]) * l) >> 15) + t.b[i];
    if (v < 0) v = 0;
    if (v > t.max[i]) v = t.max[i];
    idx[i] = static_cast<uint8_t>(v);
  }
}

void DequantiseLogAreas(const uint8_t* idx, const LarTables& t, int16_t* kq) {
  for (int i = 0; i < t.order; ++i) {
    // The odd factor lands mid-step: d = 500, e = 0 and index 3 give 3500, between 3000 and 4000.
    const int32_t lar = int32_t(t.d[i]) * (2 * int32_t(idx[i]) + 1) + 2 * int32_t(t.e[i]);
    kq[i] = ReflectionFromLogArea(lar);
  }
}

void ReflectionToAz5(const int16_t* kq, int16_t* a) {
  a[0] = 4096;
  a[1] = static_cast<int16_t>(kq[0] >> 3);
  for (int m = 2; m <= 5; ++m) {
    int16_t old[6];
    // The copy is needed because a[j] and a[m - j] feed each other. Two coefficients of 16384 give
    // a[1] = 2048, then 2048 + 1024 = 3072.
    for (int j = 0; j < m; ++j) old[j] = a[j];
    a[m] = static_cast<int16_t>(kq[m - 1] >> 3);
    for (int j = 1; j < m; ++j)
      a[j] = static_cast<int16_t>(int32_t(old[j]) + ((int32_t(kq[m - 1]) * int32_t(old[m - j])) >> 15));
  }
}

void AllPassRun(uint16_t c, AllPassState& st, int32_t* v, int n) {
  int32_t x1 = st.x1;
  int32_t y1 = st.y1;
  for (int i = 0; i < n; ++i) {
    const int32_t x = v[i];
    const int64_t t = (int64_t(c) * (int64_t(x) - int64_t(y1))) >> 16;
    const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(int64_t(x1) + t));
    x1 = x;
    y1 = y;
    v[i] = y;
  }
  st.x1 = x1;
  st.y1 = y1;
}

}  // namespace codec
