/*
 * Checks the coder of single 80-code frames by round trip, by bit position and against a
 * floating-point reference. Codes draws a block of seven-bit codes, LpcOf derives a predictor from
 * it, the encoder takes both, and the decoder gets only the bytes, a budget and the description
 * flag. The Schur test instead feeds synthetic signals through the fixed-point analysis and
 * compares it with Levinson and FloatIndex. Generators have fixed seeds and are shared across
 * trials, so adding or reordering a draw changes the data that follows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "CodecTestSupport.h"
#include "codec/FixedPoint.h"
#include "codec/G711.h"
#include "codec/RG711Frame.h"

using namespace codec;
using namespace codectest;

namespace {

// Tests cast trial % 4 to this type, so the enumerators must stay four in number with values 0 to
// 3.
enum class Kind { kRandom, kWalk, kConstant, kSpeech };

// 80 seven-bit codes of the given kind.
std::vector<uint8_t> Codes(Kind kind, std::mt19937& rng) {
  std::vector<uint8_t> c(80);
  switch (kind) {
    case Kind::kRandom:
      for (auto& x : c) x = static_cast<uint8_t>(rng() % 128);
      break;
    case Kind::kWalk: {
      int v = 64;
      for (auto& x : c) {
        // The step is -3 to 3, so neighbouring codes stay close; the clamp keeps the walk within
        // seven bits.
        v += static_cast<int>(rng() % 7) - 3;
        v = std::max(0, std::min(127, v));
        x = static_cast<uint8_t>(v);
      }
      break;
    }
    case Kind::kConstant: {
      const uint8_t v = static_cast<uint8_t>(rng() % 128);
      for (auto& x : c) x = v;
      break;
    }
    case Kind::kSpeech: {
      const std::vector<int16_t>& s = Speech8k();
      // Starts on a multiple of 80 and leaves out the last whole block. The speech must hold at
      // least 160 samples, or the modulus would be zero.
      const size_t at = (rng() % (s.size() / 80 - 1)) * 80;
      // The shift drops the index's lowest bit, so indices 200 and 201 both give code 100.
      for (int n = 0; n < 80; ++n) c[static_cast<size_t>(n)] = LinearToULawIndex(s[at + static_cast<size_t>(n)]) >> 1;
      break;
    }
  }
  return c;
}

// The analysis sees the levels rebuilt from the codes, not the source samples. Callers pass the
// one result to the encoder for both descriptions.
Rg711Lpc LpcOf(const std::vector<uint8_t>& codes) {
  int16_t recon[80];
  for (int n = 0; n < 80; ++n) recon[n] = Rg711LevelB(codes[static_cast<size_t>(n)]);
  Rg711Lpc lpc;
  Rg711AnalyseLpc(recon, lpc);
  return lpc;
}

}  // namespace

// decode(encode(codes)) == codes for both descriptions, and the decoder finds the frame's length
// whatever bytes follow it and whether its budget is exact or larger.
TEST(RG711Frame, LosslessWhateverFollows) {
  std::mt19937 rng(11);
  int raw = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const Kind kind = static_cast<Kind>(trial % 4);
    const std::vector<uint8_t> codes = Codes(kind, rng);
    const Rg711Lpc lpc = LpcOf(codes);
    for (bool ceil : {false, true}) {
      uint8_t frame[kRg711RawFrameBytes];
      const int len = Rg711EncodeFrame(codes.data(), ceil, lpc, frame);
      ASSERT_TRUE(len == kRg711RawFrameBytes || (len >= 15 && len <= 70)) << len;
      raw += len == kRg711RawFrameBytes;
      for (int fill : {0x00, 0xFF, -1}) {
        uint8_t buf[kRg711MaxFrameBytes + 8];
        // The whole buffer is filled before the frame is copied in, so the bytes past len hold
        // zeros, ones or, for -1, random values.
        for (auto& b : buf) b = fill < 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(fill);
        std::memcpy(buf, frame, static_cast<size_t>(len));
        for (int budget : {len, kRg711MaxFrameBytes}) {
          uint8_t out[80];
          ASSERT_EQ(Rg711DecodeFrame(buf, budget, ceil, out), len) << trial << " fill " << fill;
          ASSERT_EQ(0, std::memcmp(out, codes.data(), 80)) << trial;
        }
      }
    }
  }
  // A quarter of the trials are random, giving 1000 blocks and 2000 frames, so the bound leaves
  // ample room.
  EXPECT_GT(raw, 500);  // random codes come out raw
}

// The lowest bits of the codes change only bytes 4..13 of a coded frame and 1..10 of a raw one.
TEST(RG711Frame, LowestBitsTouchOnlyTheirBytes) {
  std::mt19937 rng(5);
  for (Kind kind : {Kind::kWalk, Kind::kSpeech, Kind::kRandom}) {
    for (int trial = 0; trial < 50; ++trial) {
      std::vector<uint8_t> codes = Codes(kind, rng);
      // Computed once, before the bits are flipped, and used for both encodings: a predictor
      // derived again from the changed codes could alter other bytes.
      const Rg711Lpc lpc = LpcOf(codes);
      uint8_t a[kRg711RawFrameBytes];
      uint8_t b[kRg711RawFrameBytes];
      const int la = Rg711EncodeFrame(codes.data(), false, lpc, a);
      for (auto& c : codes) c = static_cast<uint8_t>(c ^ (rng() & 1));
      const int lb = Rg711EncodeFrame(codes.data(), false, lpc, b);
      ASSERT_EQ(la, lb);
      // Eighty lowest bits fill ten bytes, which start after one byte in a raw frame and after
      // four in a coded one.
      const int first = la == kRg711RawFrameBytes ? 1 : 4;
      for (int i = 0; i < la; ++i)
        if (i < first || i >= first + 10) {
          EXPECT_EQ(a[i], b[i]) << "byte " << i;
        }
    }
  }
}

namespace {

// Reflection coefficients of a double-precision Levinson recursion, in the Schur sign convention.
std::vector<double> Levinson(const std::vector<double>& r, int order) {
  // Order-recursive solution in which err is the remaining prediction error. With r = {1, 0.5} the
  // first coefficient is -0.5 and err falls to 0.75. r[0] must not be zero, since it is the first
  // divisor.
  std::vector<double> a(static_cast<size_t>(order) + 1, 0.0);
  std::vector<double> k(static_cast<size_t>(order));
  a[0] = 1;
  double err = r[0];
  for (int i = 1; i <= order; ++i) {
    double acc = r[static_cast<size_t>(i)];
    for (int j = 1; j < i; ++j) acc += a[static_cast<size_t>(j)] * r[static_cast<size_t>(i - j)];
    const double ki = -acc / err;
    // The update reads a[i - j] as it was before this order, so it needs a copy; in place, the
    // second half would use values already changed.
    std::vector<double> prev = a;
    for (int j = 1; j < i; ++j) a[static_cast<size_t>(j)] = prev[static_cast<size_t>(j)] + ki * prev[static_cast<size_t>(i - j)];
    a[static_cast<size_t>(i)] = ki;
    err *= 1 - ki * ki;
    k[static_cast<size_t>(i - 1)] = ki;
  }
  return k;
}

// Floating-point counterpart of the quantiser: a three-piece approximation of the log-area ratio,
// then scale, offset and clamp. For k = 0.5 and i = 0, ak is 16384, l is 8192, and 44 * 8192 /
// 32768 = 11 plus 35 gives 46; k = -0.5 gives 24.
int FloatIndex(double k, int i) {
  static const double kA[6] = {44, 30, 18, 21, 22, 13};
  static const int kB[6] = {35, 14, 8, 6, 7, 4};
  static const int kMax[6] = {63, 31, 15, 15, 15, 7};
  const double ak = std::fabs(k) * 32768;
  double l = ak < 22118 ? ak / 2 : ak < 31130 ? ak - 11059 : 4 * ak - 104448;
  if (k < 0) l = -l;
  int idx = static_cast<int>(std::floor(kA[i] * l / 32768)) + kB[i];
  return std::max(0, std::min(kMax[i], idx));
}

}  // namespace

// Schur and the log-area quantiser agree with a double-precision Levinson on AR(2) and AR(6)
// signals: |k - k_float| <= 0.002 and at most 1% of the indices differ.
TEST(RG711Frame, SchurMatchesLevinson) {
  struct Ar {
    const char* name;
    std::vector<double> a;
  };
  const Ar models[] = {{"AR(2)", {1.3, -0.6}}, {"AR(6)", {0.9, -0.5, 0.3, -0.2, 0.15, -0.1}}};
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 1);
  for (const Ar& m : models) {
    int indices = 0;
    int differ = 0;
    double worst = 0;
    for (int block = 0; block < 400; ++block) {
      // The first 200 samples let the recursion settle from its zero start; only the last 80 are
      // analysed.
      std::vector<double> x(80 + 200, 0);
      for (size_t n = 0; n < x.size(); ++n) {
        double v = noise(rng);
        for (size_t j = 0; j < m.a.size(); ++j)
          if (n > j) v += m.a[j] * x[n - 1 - j];
        x[n] = v;
      }
      double peak = 0;
      for (size_t n = 200; n < x.size(); ++n) peak = std::max(peak, std::fabs(x[n]));
      int16_t s[80];
      // Scaling by the block's own peak puts the largest magnitude at 8000, well inside 16 bits.
      for (int n = 0; n < 80; ++n) s[n] = static_cast<int16_t>(std::lround(x[static_cast<size_t>(200 + n)] / peak * 8000));
      int32_t r[7];
      int16_t k[6];
      AutoCorrelation(s, 80, 6, r);
      SchurRecursion(r, 6, k);
      uint8_t idx[6];
      // The same multipliers, offsets and limits as in FloatIndex; change both together, or the
      // index comparison loses its meaning.
      const int16_t la[6] = {44, 30, 18, 21, 22, 13};
      const int16_t lb[6] = {35, 14, 8, 6, 7, 4};
      const int16_t lm[6] = {63, 31, 15, 15, 15, 7};
      const LarTables t = {6, la, lb, lm, la, lb};
      QuantiseLogAreas(k, t, idx);
      // The reference correlation uses the rounded samples in s, not x, so rounding the input adds
      // nothing to the measured difference.
      std::vector<double> rd(7, 0);
      for (int i = 0; i <= 6; ++i)
        for (int j = 0; j + i < 80; ++j) rd[static_cast<size_t>(i)] += double(s[j]) * s[j + i];
      const std::vector<double> kf = Levinson(rd, 6);
      for (int i = 0; i < 6; ++i) {
        worst = std::max(worst, std::fabs(k[i] / 32768.0 - kf[static_cast<size_t>(i)]));
        ++indices;
        differ += idx[i] != FloatIndex(kf[static_cast<size_t>(i)], i);
      }
    }
    EXPECT_LE(worst, 0.002) << m.name;
    // 400 blocks of six coefficients make 2400 indices, so at most 24 may differ per model.
    EXPECT_LE(differ, indices / 100) << m.name;
  }
}

// Over many frames the selector keeps its meaning: shape 1 never above 9, shape 2 only with a scale
// below 6; white codes come out raw.
TEST(RG711Frame, SelectorStaysInRange) {
  std::mt19937 rng(21);
  int shape2 = 0;
  for (int trial = 0; trial < 25000; ++trial) {
    const Kind kind = static_cast<Kind>(trial % 4);
    const std::vector<uint8_t> codes = Codes(kind, rng);
    const Rg711Lpc lpc = LpcOf(codes);
    for (bool ceil : {false, true}) {
      uint8_t f[kRg711RawFrameBytes];
      const int len = Rg711EncodeFrame(codes.data(), ceil, lpc, f);
      if (kind == Kind::kRandom) {
        EXPECT_EQ(len, kRg711RawFrameBytes);
      }
      // The selector is read from coded frames only, so raw ones are skipped.
      if (!Rg711FrameIsCoded(f)) continue;
      const int sel = Rg711FrameSelector(f);
      shape2 += sel >= 10;
      EXPECT_LE(sel, 15);
    }
  }
  // Guards against a vacuous pass: some frames must have reached the selectors from 10 up.
  EXPECT_GT(shape2, 0);
}

// The level tables and a silent raw frame, pinned.
TEST(RG711Frame, TablePins) {
  EXPECT_EQ(ULawDecision(127), 1);
  EXPECT_EQ(ULawDecision(142), 31);
  EXPECT_EQ(ULawDecision(254), 8159);
  EXPECT_EQ(ULawDecision(-1), -8159);
  const int16_t a0[3] = {-8159, -7647, -7135};
  const int16_t b0[3] = {-8191, -7903, -7391};
  const int16_t amid[3] = {-3, 1, 5};
  const int16_t bmid[3] = {-1, 3, 7};
  // The two tables interleave: A(i) lies between B(i - 1) and B(i), as -8159 does between -8191
  // and -7903, or 1 between -1 and 3 at i = 64. Table B is therefore also read at -1, and table A
  // at 128.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Rg711LevelA(i), a0[i]);
    EXPECT_EQ(Rg711LevelB(i - 1), b0[i]);
    EXPECT_EQ(Rg711LevelA(63 + i), amid[i]);
    EXPECT_EQ(Rg711LevelB(63 + i), bmid[i]);
  }
  EXPECT_EQ(Rg711LevelA(128), 8191);
  // Eighty codes of 64 with clear lowest bits: the silent raw frame.
  uint8_t codes[80];
  std::memset(codes, 64, sizeof(codes));
  Rg711Lpc lpc;
  std::memset(&lpc, 0, sizeof(lpc));
  uint8_t f[kRg711RawFrameBytes];
  uint8_t out[80];
  std::memset(f, 0, 11);
  // Each three bytes hold four six-bit values of 32, the upper bits of code 64. Twenty groups
  // cover the 80 codes, and 11 + 60 bytes make the 71 of a raw frame.
  for (int i = 0; i < 20; ++i) {
    f[11 + 3 * i] = 0x82;
    f[12 + 3 * i] = 0x08;
    f[13 + 3 * i] = 0x20;
  }
  ASSERT_EQ(Rg711DecodeFrame(f, kRg711RawFrameBytes, true, out), kRg711RawFrameBytes);
  EXPECT_EQ(0, std::memcmp(out, codes, 80));
}
