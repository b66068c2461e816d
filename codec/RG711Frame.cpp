/*
 * Encodes a block of 80 seven-bit codes as a coded frame or, when the range code grows too long,
 * as a raw frame, and reads both kinds back. The lowest bits travel uncoded; the upper six bits of
 * each code are range coded around a prediction made from the levels before it. Encoder and
 * decoder share Predict, Cdf and the edge helpers and rebuild the predictor from the quantised
 * indices, so a change to this integer arithmetic has to reach both sides or their streams part.
 * An Rg711Lpc has to be filled before Rg711EncodeFrame uses it; the decoder fills its own from the
 * header.
 */
#include "codec/RG711Frame.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "codec/BitPack.h"
#include "codec/FixedPoint.h"
#include "codec/G711.h"
#include "codec/G711Tables.h"
#include "codec/RangeCoder.h"

namespace codec {

namespace {

constexpr int16_t Decision(int j) { return g711::ULawDecision(j); }

// A[k] = t(2k - 1), A[128] = 8191.
constexpr std::array<int16_t, 129> MakeA() {
  std::array<int16_t, 129> a{};
  for (int k = 0; k < 128; ++k) a[static_cast<std::size_t>(k)] = Decision(2 * k - 1);
  a[128] = 8191;
  return a;
}
// B[k] = t(2k), B[-1] = -8191; stored from B(-1).
constexpr std::array<int16_t, 129> MakeB() {
  std::array<int16_t, 129> b{};
  b[0] = -8191;
  for (int k = 0; k < 128; ++k) b[static_cast<std::size_t>(k + 1)] = Decision(2 * k);
  return b;
}

constexpr std::array<int16_t, 129> kA = MakeA();
constexpr std::array<int16_t, 129> kB = MakeB();

// Gives the steepness of the distribution in each of 64 equal segments, highest in the middle,
// where small residuals fall. The second shape is the more peaked one: its two middle segments
// hold 2 * 4 * 4096 = 32768 of 65536, half the mass, against a quarter in the first.
constexpr std::array<int32_t, 64> MakeSlopes(bool two) {
  std::array<int32_t, 64> s{};
  for (int i = 0; i < 64; ++i) {
    const int j = i < 32 ? i : 63 - i;  // symmetric about the middle
    int32_t v;
    if (!two) {
      v = j < 16 ? 32 : j < 24 ? 128 : j < 26 ? 256 : j < 30 ? 512 : 2048;
    } else {
      v = j < 24 ? 32 : j < 28 ? 64 : j < 30 ? 512 : j < 31 ? 2048 : 4096;
    }
    s[static_cast<std::size_t>(i)] = v;
  }
  return s;
}

// Sums the slopes into the value at the start of each segment. A segment spans 1024 steps of f and
// Cdf shifts by 8, so it rises by 4 * slope and meets the next one without a jump.
constexpr std::array<int32_t, 65> MakeBase(const std::array<int32_t, 64>& slope) {
  std::array<int32_t, 65> f{};
  for (int i = 0; i < 64; ++i) f[static_cast<std::size_t>(i + 1)] = f[static_cast<std::size_t>(i)] + 4 * slope[static_cast<std::size_t>(i)];
  return f;
}

struct Shape {
  std::array<int32_t, 64> slope;
  std::array<int32_t, 65> base;
};
constexpr Shape kShapes[2] = {{MakeSlopes(false), MakeBase(MakeSlopes(false))},
                              {MakeSlopes(true), MakeBase(MakeSlopes(true))}};
// The total has to be exactly 65536, the full 16-bit scale of the range coder and the value Cdf
// gives above the table. 32768 at segment 32 puts half the probability on each side of zero.
static_assert(kShapes[0].base[32] == 32768 && kShapes[1].base[32] == 32768);
static_assert(kShapes[0].base[63] == 65408 && kShapes[1].base[63] == 65408);
static_assert(kShapes[0].base[64] == 65536 && kShapes[1].base[64] == 65536);

// CDF(v) = F[i] + ((f * slope[i]) >> 8), i = 32 + (v >> cs), f = (v << (10 - cs)) & 0x3FF.
// Outside the table the decoder's candidates clamp to 0 and 65536.
inline uint32_t Cdf(const Shape& sh, int cs, int32_t v) {
  // The shift rounds down, so negative values land below segment 32. With cs = 3 and v = -5, i is
  // 31 and f is 384, three eighths into the segment; the first shape then gives 24576 + ((384 *
  // 2048) >> 8) = 27648.
  const int32_t i = 32 + (v >> cs);
  if (i < 0) return 0;
  if (i > 63) return 65536;
  const int32_t f = (v << (10 - cs)) & 0x3FF;
  return static_cast<uint32_t>(sh.base[static_cast<std::size_t>(i)] + ((f * sh.slope[static_cast<std::size_t>(i)]) >> 8));
}

const int16_t kLarA[6] = {44, 30, 18, 21, 22, 13};
const int16_t kLarB[6] = {35, 14, 8, 6, 7, 4};
// These maxima fill the 6, 5, 4, 4, 4 and 3 bits the frame header gives the indices, so no header
// pattern can produce an index above its maximum.
const int16_t kLarMax[6] = {63, 31, 15, 15, 15, 7};
const int16_t kLarD[6] = {369, 536, 881, 759, 733, 1178};
const int16_t kLarE[6] = {-12902, -7141, -6903, -4551, -4691, -3729};
const LarTables kLar = {6, kLarA, kLarB, kLarMax, kLarD, kLarE};

// Weights up to six earlier levels, newest first. The result is added to a level to form the
// residual, so it has the opposite sign of the expected level. While fewer than six levels exist,
// the predictor of order n is used; n = 0 gives 0.
inline int32_t Predict(const Rg711Lpc& lpc, const int16_t* level, int n) {
  int32_t sum = 0;
  if (n >= 6) {
    const int32_t* a = lpc.coef[6];
    const int16_t* l = level + n - 1;
    sum = a[0] * l[0] + a[1] * l[-1] + a[2] * l[-2] + a[3] * l[-3] + a[4] * l[-4] + a[5] * l[-5];
  } else {
    const int32_t* a = lpc.coef[n];
    for (int j = 0; j < n; ++j) sum += a[j] * int32_t(level[n - 1 - j]);
  }
  int32_t p = sum >> 10;
  // The decoder relies on this limit too: it passes -p * 4 as an int16_t, and 4 * 8191 = 32764
  // still fits.
  if (p > 8191) p = 8191;
  if (p < -8191) p = -8191;
  return p;
}

// Level of a code c (lowest bit cleared) and the two edges of its interval.
inline int32_t LevelOf(bool ceil, int c) { return ceil ? kA[static_cast<std::size_t>(c)] : kB[static_cast<std::size_t>(c + 1)]; }
// The upper edge of code c is the lower edge of c + 2, so the intervals tile the range. For c = 6
// the ceil form has level t(11) between t(10) and t(14); the other has t(12) between t(11) and
// t(15).
inline int32_t EdgeLo(bool ceil, int c) { return ceil ? kB[static_cast<std::size_t>(c)] : kA[static_cast<std::size_t>(c)]; }
inline int32_t EdgeHi(bool ceil, int c) { return ceil ? kB[static_cast<std::size_t>(c + 2)] : kA[static_cast<std::size_t>(c + 2)]; }

// Sample 0 takes the top bit of the first byte; sample 10 goes to byte 1 under mask 0x20. LsbOf
// has to mirror this order.
void PackLsbs(const uint8_t* codes, uint8_t* out10) {
  std::memset(out10, 0, 10);
  for (int n = 0; n < kRg711BlockSamples; ++n)
    if (codes[n] & 1) out10[n >> 3] = static_cast<uint8_t>(out10[n >> 3] | (0x80 >> (n & 7)));
}

inline int LsbOf(const uint8_t* lsb10, int n) { return (lsb10[n >> 3] >> (7 - (n & 7))) & 1; }

// Codes must not exceed 127, or the seventh bit of a field spills into its neighbour. One zero
// byte, 10 bytes of lowest bits and 20 * 3 bytes of fields make up the 71.
int WriteRaw(const uint8_t* codes, uint8_t* out) {
  out[0] = 0x00;
  PackLsbs(codes, out + 1);
  // Eighty 6-bit fields, four per three bytes.
  uint8_t* p = out + 11;
  for (int n = 0; n < kRg711BlockSamples; n += 4) {
    const uint32_t v = (uint32_t(codes[n] >> 1) << 18) | (uint32_t(codes[n + 1] >> 1) << 12) |
                       (uint32_t(codes[n + 2] >> 1) << 6) | uint32_t(codes[n + 3] >> 1);
    *p++ = static_cast<uint8_t>(v >> 16);
    *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v);
  }
  return kRg711RawFrameBytes;
}

}  // namespace

int16_t Rg711LevelA(int k) { return kA[static_cast<std::size_t>(k)]; }
int16_t Rg711LevelB(int k) { return kB[static_cast<std::size_t>(k + 1)]; }

// Raises the predictor one order at a time and keeps every order, since Predict needs the short
// ones at the start of a block.
void Rg711PredictorFromIndices(Rg711Lpc& lpc) {
  DequantiseLogAreas(lpc.idx, kLar, lpc.kq);
  int32_t cur[6] = {0, 0, 0, 0, 0, 0};
  std::memset(lpc.coef, 0, sizeof(lpc.coef));
  for (int i = 1; i <= 6; ++i) {
    int32_t prev[6];
    // The update reads the previous order from both ends, so it needs an untouched copy: at order
    // 3, cur[0] uses prev[1] and cur[1] uses prev[0].
    std::memcpy(prev, cur, sizeof(prev));
    const int32_t k = lpc.kq[i - 1];
    for (int j = 0; j < i - 1; ++j) cur[j] = prev[j] + ((k * prev[i - 2 - j]) >> 15);
    cur[i - 1] = (k * 1024) >> 15;
    std::memcpy(lpc.coef[i], cur, sizeof(cur));
  }
}

// The predictor is rebuilt from the quantised indices and not from k, because the indices are what
// the decoder receives.
void Rg711AnalyseLpc(const int16_t* recon, Rg711Lpc& lpc) {
  int32_t r[7];
  int16_t k[6];
  AutoCorrelation(recon, kRg711BlockSamples, 6, r);
  SchurRecursion(r, 6, k);
  QuantiseLogAreas(k, kLar, lpc.idx);
  Rg711PredictorFromIndices(lpc);
}

int Rg711EncodeFrame(const uint8_t* codes, bool bCeil, const Rg711Lpc& lpc, uint8_t* out) {
  int16_t level[kRg711BlockSamples];
  int32_t lo[kRg711BlockSamples];
  int32_t hi[kRg711BlockSamples];
  uint32_t energy = 0;
  int32_t minLo = 0x7FFFFFFF;
  int32_t maxHi = -0x7FFFFFFF;
  for (int n = 0; n < kRg711BlockSamples; ++n) {
    // The lowest bit is dropped from the level as well, matching the even code 2 * s from which
    // the decoder forms its own.
    const int c = codes[n] & 0x7E;
    level[n] = static_cast<int16_t>(LevelOf(bCeil, c));
    const int32_t p = Predict(lpc, level, n);
    lo[n] = EdgeLo(bCeil, c) + p;
    hi[n] = EdgeHi(bCeil, c) + p;
    const int32_t res = p + level[n];
    energy += uint32_t(res * res) >> 2;
    if (lo[n] < minLo) minLo = lo[n];
    if (hi[n] > maxHi) maxHi = hi[n];
  }
  // m is the largest reach of any interval edge on either side of zero; the -1 allows for shifts
  // rounding down. cs then scales it into 32 segments per side: m = 300 has nine bits, so cs is 4
  // and 300 >> 4 = 18 lands in segment 50.
  int32_t m = -1 - minLo;
  if (maxHi > m) m = maxHi;
  if (m < 0) m = 0;
  int cs = BitLength(uint32_t(m)) - 5;
  if (cs < 0) cs = 0;
  // The peaked shape is chosen when the squared peak exceeds about a quarter of the summed
  // squares, that is, when a few large residuals stand above many small ones. The limit on cs
  // keeps sel within its four bits: 10 + 5 = 15.
  const bool two = uint32_t(m) * uint32_t(m) > energy && cs < 6;
  const int sel = two ? cs + 10 : cs;
  const Shape& sh = kShapes[two ? 1 : 0];

  RangeEncoder enc(16, 52, 56);
  bool ok = true;
  // An empty interval or a code past its byte limit drops the whole attempt for a raw frame. With
  // at most 56 code bytes, a coded frame is at most 70 bytes, always shorter than a raw one.
  for (int n = 0; n < kRg711BlockSamples && ok; ++n) ok = enc.Encode(Cdf(sh, cs, lo[n]), Cdf(sh, cs, hi[n]));
  if (ok) ok = enc.Finish();
  if (!ok) return WriteRaw(codes, out);

  BitWriter w(out);
  // These fields fill exactly 32 bits. The second one is the bit that Rg711FrameIsCoded tests, and
  // idx[3] is split with its top bit last; the decoder reads them in the same order.
  w.Put(0, 1);
  w.Put(1, 1);
  w.Put(uint32_t(sel), 4);
  w.Put(lpc.idx[3] & 7u, 3);
  w.Put(lpc.idx[4], 4);
  w.Put(lpc.idx[5], 3);
  w.Put(lpc.idx[0], 6);
  w.Put(lpc.idx[1], 5);
  w.Put(lpc.idx[2], 4);
  w.Put(lpc.idx[3] >> 3, 1);
  PackLsbs(codes, out + 4);
  std::memcpy(out + 14, enc.Bytes(), static_cast<std::size_t>(enc.Length()));
  return 14 + enc.Length();
}

const uint8_t* Rg711FrameLsbs(const uint8_t* frame) { return Rg711FrameIsCoded(frame) ? frame + 4 : frame + 1; }

int Rg711DecodeFrame(const uint8_t* frame, int budget, bool bCeil, uint8_t* codes) {
  if (budget < 1) return -1;
  if (!Rg711FrameIsCoded(frame)) {
    if (budget < kRg711RawFrameBytes) return -1;
    const uint8_t* lsb = frame + 1;
    const uint8_t* p = frame + 11;
    for (int n = 0; n < kRg711BlockSamples; n += 4, p += 3) {
      const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
      codes[n] = static_cast<uint8_t>((((v >> 18) & 63u) << 1) | uint32_t(LsbOf(lsb, n)));
      codes[n + 1] = static_cast<uint8_t>((((v >> 12) & 63u) << 1) | uint32_t(LsbOf(lsb, n + 1)));
      codes[n + 2] = static_cast<uint8_t>((((v >> 6) & 63u) << 1) | uint32_t(LsbOf(lsb, n + 2)));
      codes[n + 3] = static_cast<uint8_t>(((v & 63u) << 1) | uint32_t(LsbOf(lsb, n + 3)));
    }
    return kRg711RawFrameBytes;
  }
  if (budget < 14) return -1;
  BitReader r(frame, 4);
  r.Get(2);
  const int sel = static_cast<int>(r.Get(4));
  Rg711Lpc lpc;
  const uint32_t i3lo = r.Get(3);
  lpc.idx[4] = static_cast<uint8_t>(r.Get(4));
  lpc.idx[5] = static_cast<uint8_t>(r.Get(3));
  lpc.idx[0] = static_cast<uint8_t>(r.Get(6));
  lpc.idx[1] = static_cast<uint8_t>(r.Get(5));
  lpc.idx[2] = static_cast<uint8_t>(r.Get(4));
  lpc.idx[3] = static_cast<uint8_t>((r.Get(1) << 3) | i3lo);
  Rg711PredictorFromIndices(lpc);
  const bool two = sel >= 10;
  const int cs = two ? sel - 10 : sel;
  const Shape& sh = kShapes[two ? 1 : 0];
  const uint8_t* lsb = frame + 4;

  RangeDecoder dec(frame + 14, budget - 14, 16);
  int16_t level[kRg711BlockSamples];
  for (int n = 0; n < kRg711BlockSamples; ++n) {
    const int32_t p = Predict(lpc, level, n);
    const uint32_t v = dec.Value();
    // Start at the symbol that holds a zero residual, the likeliest one, and walk to the symbol
    // whose interval holds v. Neighbours share an edge, so a(s + 1) = b(s) + 1; a value between
    // two intervals, or outside all of them, belongs to no symbol.
    // The u-law count of decision values below -p places it among the edges (any start is safe).
    int s = (LinearToULawIndex(static_cast<int16_t>(-p * 4)) + (bCeil ? 1 : 0)) >> 2;
    // 63 is the last symbol; a higher start would index past the edge tables.
    if (s > 63) s = 63;
    uint32_t a = dec.Bound(Cdf(sh, cs, EdgeLo(bCeil, 2 * s) + p)) + 1;
    uint32_t b = dec.Bound(Cdf(sh, cs, EdgeHi(bCeil, 2 * s) + p));
    if (v < a) {
      // Each step needs just one new bound, because the shared edge supplies the other. The value
      // a - 1 or b itself lies in the gap between two symbols, so the frame is rejected.
      while (v < a) {
        if (s == 0 || v == a - 1) return -1;
        --s;
        b = a - 1;
        a = dec.Bound(Cdf(sh, cs, EdgeLo(bCeil, 2 * s) + p)) + 1;
      }
    } else {
      while (v >= b) {
        if (s == 63 || v == b) return -1;
        ++s;
        a = b + 1;
        b = dec.Bound(Cdf(sh, cs, EdgeHi(bCeil, 2 * s) + p));
      }
    }
    const int c = 2 * s;
    dec.Consume(a, b);
    codes[n] = static_cast<uint8_t>(c | LsbOf(lsb, n));
    level[n] = static_cast<int16_t>(LevelOf(bCeil, c));
  }
  const int len = 14 + dec.Length();
  // Bytes past the budget were read as zeros, so a truncated frame can get through the loop and is
  // caught here.
  if (len > budget) return -1;
  return len;
}

}  // namespace codec
