#include "platform/h264/ColorConvert.h"

#include <algorithm>
#include <atomic>

// BT.601 limited range, in integers. On x86 the rows run 32 pixels at a time with AVX2 or 16 with
// SSSE3, the widest the processor has (picked at run time); narrower rows take each row's rest. Every
// kernel gives the scalar rows' results bit for bit.
namespace h264 {
namespace {

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KESTRO_CC_SIMD 1
#endif

inline int ClampByte(int v) { return std::min(255, std::max(0, v)); }

void LumaRow(const uint8_t* s, int x, int w, uint8_t* y) {
  for (; x < w; ++x) {
    const int b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
    y[x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  }
}

void ChromaRow(const uint8_t* s0, const uint8_t* s1, int x, int cw, uint8_t* up, uint8_t* vp) {
  for (; x < cw; ++x) {
    const int b = (s0[6 * x] + s0[6 * x + 3] + s1[6 * x] + s1[6 * x + 3] + 2) >> 2;
    const int g = (s0[6 * x + 1] + s0[6 * x + 4] + s1[6 * x + 1] + s1[6 * x + 4] + 2) >> 2;
    const int r = (s0[6 * x + 2] + s0[6 * x + 5] + s1[6 * x + 2] + s1[6 * x + 5] + 2) >> 2;
    up[x] = static_cast<uint8_t>(ClampByte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128));
    vp[x] = static_cast<uint8_t>(ClampByte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128));
  }
}

void RgbRow(const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, int x, int w, uint8_t* d) {
  for (; x < w; ++x) {
    const int t = 298 * (yr[x] - 16) + 128;
    const int du = ur[x >> 1] - 128, dv = vr[x >> 1] - 128;
    d[3 * x] = static_cast<uint8_t>(ClampByte((t + 516 * du) >> 8));
    d[3 * x + 1] = static_cast<uint8_t>(ClampByte((t - 100 * du - 208 * dv) >> 8));
    d[3 * x + 2] = static_cast<uint8_t>(ClampByte((t + 409 * dv) >> 8));
  }
}

// SSSE3 row kernels, 16 pixels a step; the scalar rows finish each row's tail.
#ifdef KESTRO_CC_SIMD
#include <immintrin.h>

#define KESTRO_SSSE3 __attribute__((target("ssse3")))

// Byte shuffles that gather one channel of 16 BGR pixels (48 bytes in a, b, c), and their inverse.
alignas(16) const int8_t kGather[3][3][16] = {
    {{0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13}},
    {{1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14}},
    {{2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15}},
};

KESTRO_SSSE3 inline __m128i Gather(__m128i a, __m128i b, __m128i c, int ch) {
  const __m128i* m = reinterpret_cast<const __m128i*>(kGather[ch]);
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, _mm_load_si128(m)), _mm_shuffle_epi8(b, _mm_load_si128(m + 1))),
                      _mm_shuffle_epi8(c, _mm_load_si128(m + 2)));
}

// Output byte k of part p (0..2) of 16 interleaved pixels comes from channel (16p + k) % 3 of pixel
// (16p + k) / 3: one shuffle per channel and part.
struct ScatterMasks {
  alignas(16) int8_t m[3][3][16];  // [part][channel]
  ScatterMasks() {
    for (int p = 0; p < 3; ++p)
      for (int ch = 0; ch < 3; ++ch)
        for (int k = 0; k < 16; ++k) {
          const int g = 16 * p + k;
          m[p][ch][k] = static_cast<int8_t>(g % 3 == ch ? g / 3 : -1);
        }
  }
};
const ScatterMasks kScatter;

KESTRO_SSSE3 inline void Scatter(__m128i b, __m128i g, __m128i r, uint8_t* d) {
  for (int p = 0; p < 3; ++p) {
    const __m128i* m = reinterpret_cast<const __m128i*>(kScatter.m[p]);
    const __m128i v =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, _mm_load_si128(m)), _mm_shuffle_epi8(g, _mm_load_si128(m + 1))),
                     _mm_shuffle_epi8(r, _mm_load_si128(m + 2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * p), v);
  }
}

// (66 R + 129 G + 25 B + 128) >> 8, + 16; the sums stay below 65536, so 16-bit lanes hold them.
KESTRO_SSSE3 inline __m128i Luma8(__m128i b, __m128i g, __m128i r) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)), _mm_mullo_epi16(g, _mm_set1_epi16(129)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(b, _mm_set1_epi16(25)));
  s = _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(128)), 8);
  return _mm_add_epi16(s, _mm_set1_epi16(16));
}

KESTRO_SSSE3 int LumaRowSsse3(const uint8_t* s, int x, int w, uint8_t* y) {
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= w; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x + 32));
    const __m128i B = Gather(a, b, c, 0), G = Gather(a, b, c, 1), R = Gather(a, b, c, 2);
    const __m128i lo = Luma8(_mm_unpacklo_epi8(B, zero), _mm_unpacklo_epi8(G, zero), _mm_unpacklo_epi8(R, zero));
    const __m128i hi = Luma8(_mm_unpackhi_epi8(B, zero), _mm_unpackhi_epi8(G, zero), _mm_unpackhi_epi8(R, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(lo, hi));
  }
  return x;
}

// 16 pixels of two rows give 8 chroma samples of each plane.
KESTRO_SSSE3 int ChromaRowSsse3(const uint8_t* s0, const uint8_t* s1, int x, int cw, uint8_t* up, uint8_t* vp) {
  const __m128i ones = _mm_set1_epi8(1);
  for (; x + 8 <= cw; x += 8) {
    __m128i sum[3];
    for (int ch = 0; ch < 3; ++ch) sum[ch] = _mm_setzero_si128();
    for (const uint8_t* s : {s0, s1}) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 6 * x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 6 * x + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 6 * x + 32));
      for (int ch = 0; ch < 3; ++ch) sum[ch] = _mm_add_epi16(sum[ch], _mm_maddubs_epi16(Gather(a, b, c, ch), ones));
    }
    const __m128i two = _mm_set1_epi16(2);
    const __m128i B = _mm_srli_epi16(_mm_add_epi16(sum[0], two), 2);
    const __m128i G = _mm_srli_epi16(_mm_add_epi16(sum[1], two), 2);
    const __m128i R = _mm_srli_epi16(_mm_add_epi16(sum[2], two), 2);
    const __m128i bias = _mm_set1_epi16(128);
    __m128i u = _mm_add_epi16(_mm_mullo_epi16(R, _mm_set1_epi16(-38)), _mm_mullo_epi16(G, _mm_set1_epi16(-74)));
    u = _mm_add_epi16(u, _mm_mullo_epi16(B, _mm_set1_epi16(112)));
    u = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(u, bias), 8), bias);
    __m128i v = _mm_add_epi16(_mm_mullo_epi16(R, _mm_set1_epi16(112)), _mm_mullo_epi16(G, _mm_set1_epi16(-94)));
    v = _mm_add_epi16(v, _mm_mullo_epi16(B, _mm_set1_epi16(-18)));
    v = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(v, bias), 8), bias);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(up + x), _mm_packus_epi16(u, u));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(vp + x), _mm_packus_epi16(v, v));
  }
  return x;
}

// 298 t + k1 a + k2 b + 128 >> 8 for 8 pixels in 32-bit lanes, packed back to 16 bits.
KESTRO_SSSE3 inline __m128i Channel8(__m128i t, __m128i a, __m128i b, int k1, int k2) {
  const __m128i ta = _mm_set_epi16(static_cast<int16_t>(k1), 298, static_cast<int16_t>(k1), 298,
                                   static_cast<int16_t>(k1), 298, static_cast<int16_t>(k1), 298);
  const __m128i kb = _mm_set_epi16(0, static_cast<int16_t>(k2), 0, static_cast<int16_t>(k2), 0,
                                   static_cast<int16_t>(k2), 0, static_cast<int16_t>(k2));
  const __m128i r128 = _mm_set1_epi32(128);
  __m128i lo =
      _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(t, a), ta), _mm_madd_epi16(_mm_unpacklo_epi16(b, b), kb));
  __m128i hi =
      _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(t, a), ta), _mm_madd_epi16(_mm_unpackhi_epi16(b, b), kb));
  lo = _mm_srai_epi32(_mm_add_epi32(lo, r128), 8);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, r128), 8);
  return _mm_packs_epi32(lo, hi);
}

KESTRO_SSSE3 int RgbRowSsse3(const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, int x, int w, uint8_t* d) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i c16 = _mm_set1_epi16(16), c128 = _mm_set1_epi16(128);
  for (; x + 16 <= w; x += 16) {
    const __m128i Y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yr + x));
    const __m128i U8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ur + x / 2));
    const __m128i V8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vr + x / 2));
    const __m128i U = _mm_unpacklo_epi8(U8, U8), V = _mm_unpacklo_epi8(V8, V8);  // one sample per two pixels
    __m128i out[3][2];
    for (int half = 0; half < 2; ++half) {
      const __m128i t = _mm_sub_epi16(half ? _mm_unpackhi_epi8(Y, zero) : _mm_unpacklo_epi8(Y, zero), c16);
      const __m128i du = _mm_sub_epi16(half ? _mm_unpackhi_epi8(U, zero) : _mm_unpacklo_epi8(U, zero), c128);
      const __m128i dv = _mm_sub_epi16(half ? _mm_unpackhi_epi8(V, zero) : _mm_unpacklo_epi8(V, zero), c128);
      out[0][half] = Channel8(t, du, zero, 516, 0);
      out[1][half] = Channel8(t, du, dv, -100, -208);
      out[2][half] = Channel8(t, dv, zero, 409, 0);
    }
    Scatter(_mm_packus_epi16(out[0][0], out[0][1]), _mm_packus_epi16(out[1][0], out[1][1]),
            _mm_packus_epi16(out[2][0], out[2][1]), d + 3 * x);
  }
  return x;
}

// AVX2 rows, 32 pixels a step. Each 128-bit lane works on 16 pixels (48 bytes), so the SSSE3 byte
// shuffles serve unchanged; the 96 bytes are dealt to the lanes with one cross-lane move.
#define KESTRO_AVX2 __attribute__((target("avx2")))

// Bytes 0-95 into three registers whose low lanes hold bytes 0-47 and high lanes bytes 48-95.
KESTRO_AVX2 inline void LoadLanes(const uint8_t* s, __m256i& a, __m256i& b, __m256i& c) {
  const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
  const __m256i l2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64));
  a = _mm256_blend_epi32(l0, l1, 0xF0);
  b = _mm256_permute2x128_si256(l0, l2, 0x21);
  c = _mm256_blend_epi32(l1, l2, 0xF0);
}

// Scatter masks for channel bytes that hold, per lane, the even pixels 0, 2, .. 14 and then the odd.
struct ScatterEvenOddMasks {
  alignas(16) int8_t m[3][3][16];  // [part][channel]
  ScatterEvenOddMasks() {
    for (int p = 0; p < 3; ++p)
      for (int ch = 0; ch < 3; ++ch)
        for (int k = 0; k < 16; ++k) {
          const int g = 16 * p + k, i = g / 3;
          m[p][ch][k] = static_cast<int8_t>(g % 3 == ch ? (i & 1 ? 8 : 0) + i / 2 : -1);
        }
  }
};
const ScatterEvenOddMasks kScatterEvenOdd;

// The 16-byte masks twice over, one copy per lane, so a 256-bit shuffle takes its mask straight from
// memory.
struct LaneMasks {
  int8_t gather[3][3][32];   // [channel][source register]
  int8_t scatter[3][3][32];  // [part][channel], for even-then-odd channel bytes
  LaneMasks() {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 32; ++k) {
          gather[i][j][k] = kGather[i][j][k % 16];
          scatter[i][j][k] = kScatterEvenOdd.m[i][j][k % 16];
        }
  }
};
const LaneMasks kLaneMasks;

// A 16-bit multiplier the compiler keeps as one multiply instead of a longer chain of shifts and adds.
KESTRO_AVX2 inline __m256i Factor256(int16_t f) {
  __m256i v = _mm256_set1_epi16(f);
  __asm__("" : "+x"(v));
  return v;
}

KESTRO_AVX2 inline __m256i Lanes256(const int8_t* m) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)); }

KESTRO_AVX2 inline __m256i Mask256(const int8_t* m) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
}

KESTRO_AVX2 inline __m256i Gather256(__m256i a, __m256i b, __m256i c, int ch) {
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, Lanes256(kLaneMasks.gather[ch][0])),
                                         _mm256_shuffle_epi8(b, Lanes256(kLaneMasks.gather[ch][1]))),
                         _mm256_shuffle_epi8(c, Lanes256(kLaneMasks.gather[ch][2])));
}

// Four pixels (12 bytes) into their (B, G) byte pairs, then their (G, R) pairs; kLumaPairs + 4 starts
// at byte 4.
alignas(16) const int8_t kLumaPairs[2][16] = {{0, 1, 3, 4, 6, 7, 9, 10, 1, 2, 4, 5, 7, 8, 10, 11},
                                              {4, 5, 7, 8, 10, 11, 13, 14, 5, 6, 8, 9, 11, 12, 14, 15}};
// 25 B + 103 G and 26 G + 66 R: the luma sum in two pair products, each at most 255 x 128, so the
// byte multiply-adds never saturate; their sum plus 128 + 16 x 256 stays below 65536.
alignas(16) const int8_t kLumaWeights[16] = {25, 103, 25, 103, 25, 103, 25, 103, 26, 66, 26, 66, 26, 66, 26, 66};

// Four pixels (12 bytes) into the byte pairs of each channel of pixels 0-1, then of pixels 2-3, a
// zero pair after each three; kChromaPairs + 4 starts at byte 4.
alignas(16) const int8_t kChromaPairs[2][16] = {{0, 3, 1, 4, 2, 5, -1, -1, 6, 9, 7, 10, 8, 11, -1, -1},
                                                {4, 7, 5, 8, 6, 9, -1, -1, 10, 13, 11, 14, 12, 15, -1, -1}};
// Over (B, G, R, 0) bytes: 112 B - 74 G and -38 R for U, -18 B - 94 G and 112 R for V. No pair product
// sum leaves 16 bits, nor does the whole sum.
alignas(16) const int8_t kChromaWeights[2][16] = {
    {112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0},
    {-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0}};

// Two rows of 32 pixels: both rows' luma and the 16 chroma samples of each plane under them, from
// one load of each row. Each 128-bit lane works on 16 pixels as four groups of four.
KESTRO_AVX2 int RowPairAvx2(const uint8_t* s0, const uint8_t* s1, int x, int w, uint8_t* y0, uint8_t* y1, uint8_t* up,
                            uint8_t* vp) {
  const __m256i pairs = Mask256(kLumaPairs[0]), pairs4 = Mask256(kLumaPairs[1]);
  const __m256i k = Mask256(kLumaWeights);
  const __m256i cpairs = Mask256(kChromaPairs[0]), cpairs4 = Mask256(kChromaPairs[1]);
  const __m256i ku = Mask256(kChromaWeights[0]), kv = Mask256(kChromaWeights[1]);
  const __m256i lumaBias = _mm256_set1_epi16(128 + 16 * 256);
  const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
  // (s + 128 >> 8) + 128 as one unsigned shift: s + 128 + 128 x 256 is positive for every s.
  const __m256i chromaBias = _mm256_set1_epi16(128 + 128 * 256);
  for (; x + 32 <= w; x += 32) {
    __m256i sum[4];
    for (int r = 0; r < 2; ++r) {
      __m256i a, b, c;
      LoadLanes((r ? s1 : s0) + 3 * x, a, b, c);
      // Per lane: pixels 0-3, 4-7 and 8-11 at the start of a register, 12-15 from byte 4 of c.
      const __m256i grp[3] = {a, _mm256_alignr_epi8(b, a, 12), _mm256_alignr_epi8(c, b, 8)};
      const __m256i g0 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(grp[0], pairs), k);
      const __m256i g1 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(grp[1], pairs), k);
      const __m256i g2 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(grp[2], pairs), k);
      const __m256i g3 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(c, pairs4), k);
      __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi64(g0, g1), _mm256_unpackhi_epi64(g0, g1));
      __m256i hi = _mm256_add_epi16(_mm256_unpacklo_epi64(g2, g3), _mm256_unpackhi_epi64(g2, g3));
      lo = _mm256_srli_epi16(_mm256_add_epi16(lo, lumaBias), 8);
      hi = _mm256_srli_epi16(_mm256_add_epi16(hi, lumaBias), 8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>((r ? y1 : y0) + x), _mm256_packus_epi16(lo, hi));
      // Sums of each channel over two pixels: words (B, G, R, 0) for samples 2g and 2g + 1 of group g.
      for (int g = 0; g < 4; ++g) {
        const __m256i h = _mm256_maddubs_epi16(_mm256_shuffle_epi8(g < 3 ? grp[g] : c, g < 3 ? cpairs : cpairs4), ones);
        sum[g] = r ? _mm256_add_epi16(sum[g], h) : h;
      }
    }
    // The 2 x 2 means, bytes (B, G, R, 0) per sample: samples 0-3, then 4-7, of each lane.
    __m256i mean[4];
    for (int g = 0; g < 4; ++g) mean[g] = _mm256_srli_epi16(_mm256_add_epi16(sum[g], two), 2);
    const __m256i m01 = _mm256_packus_epi16(mean[0], mean[1]), m23 = _mm256_packus_epi16(mean[2], mean[3]);
    __m256i u = _mm256_hadd_epi16(_mm256_maddubs_epi16(m01, ku), _mm256_maddubs_epi16(m23, ku));
    __m256i v = _mm256_hadd_epi16(_mm256_maddubs_epi16(m01, kv), _mm256_maddubs_epi16(m23, kv));
    u = _mm256_srli_epi16(_mm256_add_epi16(u, chromaBias), 8);
    v = _mm256_srli_epi16(_mm256_add_epi16(v, chromaBias), 8);
    // Lanes hold (u 0-7, v 0-7) and (u 8-15, v 8-15): gather the u halves, then the v halves.
    const __m256i uv = _mm256_permute4x64_epi64(_mm256_packus_epi16(u, v), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(up + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(vp + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  return x;
}

// 32 pixels of one row in 16-bit lanes. 298 y' = 256 y' + 42 y', 516 du = 512 du + 4 du,
// -208 dv = -256 dv + 48 dv and 409 dv = 512 dv - 103 dv, so with k = 42 y' + 128 (y' = Y - 16)
//   B = y' + 2 du + (k + 4 du >> 8),  G = y' - dv + (k - 100 du + 48 dv >> 8),  R = y' + 2 dv + (k - 103 dv >> 8)
// give the plain rows' results exactly, and every sum fits in 16 bits. The even and the odd pixels are
// worked apart, so each 16-bit lane of a pixel meets its chroma sample's lane without widening. The
// chroma terms serve both rows (`rows` is 1 or 2) that share them.
KESTRO_AVX2 int RgbRowsAvx2(const uint8_t* const* yr, const uint8_t* ur, const uint8_t* vr, int x, int w,
                            uint8_t* const* d, int rows) {
  const __m256i low = _mm256_set1_epi16(0xFF), k42 = Factor256(42);
  const __m256i gU = Factor256(-100), gV = Factor256(48), rV = Factor256(-103);
  // The constant parts: 128 - 42 x 16 of k, the 128 offsets of du and dv, and the 16 of y'.
  const int kc = 128 - 42 * 16;
  const __m256i bw0 = _mm256_set1_epi16(-2 * 128 - 16), bf0 = _mm256_set1_epi16(kc - 4 * 128);
  const __m256i gw0 = _mm256_set1_epi16(128 - 16), gf0 = _mm256_set1_epi16(kc + 100 * 128 - 48 * 128);
  const __m256i rw0 = _mm256_set1_epi16(-2 * 128 - 16), rf0 = _mm256_set1_epi16(kc + 103 * 128);
  for (; x + 32 <= w; x += 32) {
    // Samples 0-7 in the low lane and 8-15 in the high lane, as pixels 0-15 and 16-31 are.
    const __m256i U = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ur + x / 2)));
    const __m256i V = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vr + x / 2)));
    // Per sample: the whole part less 16, so Y serves for y', and the part under the shift with the
    // constant of k, so k is 42 Y.
    const __m256i ch[3][2] = {
        {_mm256_add_epi16(_mm256_add_epi16(U, U), bw0), _mm256_add_epi16(_mm256_slli_epi16(U, 2), bf0)},
        {_mm256_sub_epi16(gw0, V),
         _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(U, gU), _mm256_mullo_epi16(V, gV)), gf0)},
        {_mm256_add_epi16(_mm256_add_epi16(V, V), rw0), _mm256_add_epi16(_mm256_mullo_epi16(V, rV), rf0)}};
    for (int r = 0; r < rows; ++r) {
      const __m256i Y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yr[r] + x));
      const __m256i ys[2] = {_mm256_and_si256(Y, low), _mm256_srli_epi16(Y, 8)};  // even, odd pixels
      __m256i out[3][2];
      for (int odd = 0; odd < 2; ++odd) {
        const __m256i k = _mm256_mullo_epi16(ys[odd], k42);
        for (int c = 0; c < 3; ++c)
          out[c][odd] = _mm256_add_epi16(_mm256_add_epi16(ys[odd], ch[c][0]),
                                         _mm256_srai_epi16(_mm256_add_epi16(k, ch[c][1]), 8));
      }
      // Per lane: bytes of the even pixels, then of the odd ones.
      __m256i o[3];
      for (int c = 0; c < 3; ++c) o[c] = _mm256_packus_epi16(out[c][0], out[c][1]);
      // Per lane, 16 pixels into 48 interleaved bytes in three parts; then the parts in memory order.
      __m256i part[3];
      for (int p = 0; p < 3; ++p) {
        const int8_t(*m)[32] = kLaneMasks.scatter[p];
        part[p] = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(o[0], Lanes256(m[0])), _mm256_shuffle_epi8(o[1], Lanes256(m[1]))),
            _mm256_shuffle_epi8(o[2], Lanes256(m[2])));
      }
      uint8_t* q = d[r] + 3 * x;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), _mm256_permute2x128_si256(part[0], part[1], 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 32), _mm256_permute2x128_si256(part[2], part[0], 0x30));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 64), _mm256_permute2x128_si256(part[1], part[2], 0x31));
    }
  }
  return x;
}

RowKernels Detected() {
  static const RowKernels k = __builtin_cpu_supports("avx2")    ? RowKernels::kAvx2
                              : __builtin_cpu_supports("ssse3") ? RowKernels::kSsse3
                                                                : RowKernels::kPlain;
  return k;
}
#else
RowKernels Detected() { return RowKernels::kPlain; }
#endif

std::atomic<int> g_cap{static_cast<int>(RowKernels::kAvx2)};

int Level() { return std::min(static_cast<int>(Detected()), g_cap.load(std::memory_order_relaxed)); }

}  // namespace

RowKernels UseRowKernels(RowKernels k) {
  g_cap.store(static_cast<int>(k), std::memory_order_relaxed);
  return static_cast<RowKernels>(Level());
}

void BgrBottomUpToI420(const uint8_t* src, int srcStride, int w, int h, uint8_t* y, uint8_t* u, uint8_t* v) {
  const int cw = w / 2;
  const int level = Level();
  for (int row = 0; row + 1 < h; row += 2) {
    // Display row `row` is stored at h - 1 - row.
    const uint8_t* s0 = src + static_cast<long>(h - 1 - row) * srcStride;
    const uint8_t* s1 = src + static_cast<long>(h - 2 - row) * srcStride;
    uint8_t* y0 = y + static_cast<long>(row) * w;
    uint8_t* up = u + static_cast<long>(row / 2) * cw;
    uint8_t* vp = v + static_cast<long>(row / 2) * cw;
    int l0 = 0, l1 = 0, c = 0;
#ifdef KESTRO_CC_SIMD
    if (level >= static_cast<int>(RowKernels::kAvx2)) {
      l0 = l1 = RowPairAvx2(s0, s1, 0, w, y0, y0 + w, up, vp);
      c = l0 / 2;
    }
    if (level >= static_cast<int>(RowKernels::kSsse3)) {
      l0 = LumaRowSsse3(s0, l0, w, y0);
      l1 = LumaRowSsse3(s1, l1, w, y0 + w);
      c = ChromaRowSsse3(s0, s1, c, cw, up, vp);
    }
#endif
    LumaRow(s0, l0, w, y0);
    LumaRow(s1, l1, w, y0 + w);
    ChromaRow(s0, s1, c, cw, up, vp);
  }
}

void I420ToBgrBottomUp(const uint8_t* y, int yStride, const uint8_t* u, const uint8_t* v, int uvStride, int w, int h,
                       uint8_t* dst, int dstStride) {
  const int level = Level();
  // Two rows at a time: the pair that shares a chroma row.
  for (int row = 0; row < h; row += 2) {
    const int rows = std::min(2, h - row);
    const uint8_t* yr[2] = {y + static_cast<long>(row) * yStride, y + static_cast<long>(row + rows - 1) * yStride};
    const uint8_t* ur = u + static_cast<long>(row / 2) * uvStride;
    const uint8_t* vr = v + static_cast<long>(row / 2) * uvStride;
    // Display row `row` is stored at h - 1 - row.
    uint8_t* d[2] = {dst + static_cast<long>(h - 1 - row) * dstStride,
                     dst + static_cast<long>(h - rows - row) * dstStride};
    int x0 = 0;
#ifdef KESTRO_CC_SIMD
    if (level >= static_cast<int>(RowKernels::kAvx2)) x0 = RgbRowsAvx2(yr, ur, vr, x0, w, d, rows);
#endif
    for (int r = 0; r < rows; ++r) {
      int x = x0;
#ifdef KESTRO_CC_SIMD
      if (level >= static_cast<int>(RowKernels::kSsse3)) x = RgbRowSsse3(yr[r], ur, vr, x, w, d[r]);
#endif
      RgbRow(yr[r], ur, vr, x, w, d[r]);
    }
  }
}

}  // namespace h264
