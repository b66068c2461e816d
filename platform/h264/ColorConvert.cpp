#include "platform/h264/ColorConvert.h"

#include <algorithm>
#include <vector>

// Plain loops over whole rows with no lookups, so the compiler can vectorise them (this file is
// built with -O3). On x86 each row loop is also built for AVX2 and picked at run time.
namespace h264 {
namespace {

#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#define KESTRO_CC_DISPATCH 1
#define KESTRO_AVX2 __attribute__((target("avx2")))
#else
#define KESTRO_AVX2
#endif

inline int ClampByte(int v) { return std::min(255, std::max(0, v)); }

#define ROW_FUNCTIONS(SUFFIX, ATTR)                                                                        \
  ATTR void LumaRow##SUFFIX(const uint8_t* __restrict s, int w, uint8_t* __restrict y) {                  \
    for (int x = 0; x < w; ++x) {                                                                          \
      const int b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];                                          \
      y[x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);                         \
    }                                                                                                      \
  }                                                                                                        \
  /* Sum of each 2x2 block per channel, planar, then the chroma from the planes. */                       \
  ATTR void ChromaRow##SUFFIX(const uint8_t* __restrict s0, const uint8_t* __restrict s1, int cw,          \
                              uint16_t* __restrict sb, uint16_t* __restrict sg, uint16_t* __restrict sr,   \
                              uint8_t* __restrict up, uint8_t* __restrict vp) {                            \
    for (int x = 0; x < 2 * cw; ++x) {                                                                     \
      sb[x] = static_cast<uint16_t>(s0[3 * x] + s1[3 * x]);                                                \
      sg[x] = static_cast<uint16_t>(s0[3 * x + 1] + s1[3 * x + 1]);                                        \
      sr[x] = static_cast<uint16_t>(s0[3 * x + 2] + s1[3 * x + 2]);                                        \
    }                                                                                                      \
    for (int x = 0; x < cw; ++x) {                                                                         \
      const int b = (sb[2 * x] + sb[2 * x + 1] + 2) >> 2;                                                  \
      const int g = (sg[2 * x] + sg[2 * x + 1] + 2) >> 2;                                                  \
      const int r = (sr[2 * x] + sr[2 * x + 1] + 2) >> 2;                                                  \
      up[x] = static_cast<uint8_t>(ClampByte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128));           \
      vp[x] = static_cast<uint8_t>(ClampByte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128));            \
    }                                                                                                      \
  }                                                                                                        \
  ATTR void RgbRow##SUFFIX(const uint8_t* __restrict yr, const uint8_t* __restrict ur,                    \
                           const uint8_t* __restrict vr, int w, int16_t* __restrict bu,                    \
                           int16_t* __restrict gg, int16_t* __restrict rv, uint8_t* __restrict d) {        \
    for (int x = 0; x < w / 2; ++x) {                                                                      \
      const int du = ur[x] - 128, dv = vr[x] - 128;                                                        \
      bu[2 * x] = bu[2 * x + 1] = static_cast<int16_t>((516 * du) >> 2);                                   \
      gg[2 * x] = gg[2 * x + 1] = static_cast<int16_t>((-100 * du - 208 * dv) >> 2);                       \
      rv[2 * x] = rv[2 * x + 1] = static_cast<int16_t>((409 * dv) >> 2);                                   \
    }                                                                                                      \
    for (int x = 0; x < w; ++x) {                                                                          \
      const int c = (298 * (yr[x] - 16) + 128) >> 2;                                                       \
      d[3 * x] = static_cast<uint8_t>(ClampByte((c + bu[x]) >> 6));                                        \
      d[3 * x + 1] = static_cast<uint8_t>(ClampByte((c + gg[x]) >> 6));                                    \
      d[3 * x + 2] = static_cast<uint8_t>(ClampByte((c + rv[x]) >> 6));                                    \
    }                                                                                                      \
  }

ROW_FUNCTIONS(Base, )
#ifdef KESTRO_CC_DISPATCH
ROW_FUNCTIONS(Avx2, KESTRO_AVX2)
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void BgrBottomUpToI420(const uint8_t* src, int srcStride, int w, int h, uint8_t* y, uint8_t* u, uint8_t* v) {
  const int cw = w / 2;
  std::vector<uint16_t> sums(static_cast<size_t>(w) * 3);
#ifdef KESTRO_CC_DISPATCH
  const bool avx2 = HasAvx2();
#else
  const bool avx2 = false;
#endif
  for (int row = 0; row < h; row += 2) {
    // Display row `row` is stored at h - 1 - row.
    const uint8_t* s0 = src + static_cast<long>(h - 1 - row) * srcStride;
    const uint8_t* s1 = src + static_cast<long>(h - 2 - row) * srcStride;
    uint8_t* y0 = y + static_cast<long>(row) * w;
    uint8_t* up = u + static_cast<long>(row / 2) * cw;
    uint8_t* vp = v + static_cast<long>(row / 2) * cw;
#ifdef KESTRO_CC_DISPATCH
    if (avx2) {
      LumaRowAvx2(s0, w, y0);
      LumaRowAvx2(s1, w, y0 + w);
      ChromaRowAvx2(s0, s1, cw, sums.data(), sums.data() + w, sums.data() + 2 * w, up, vp);
      continue;
    }
#endif
    (void)avx2;
    LumaRowBase(s0, w, y0);
    LumaRowBase(s1, w, y0 + w);
    ChromaRowBase(s0, s1, cw, sums.data(), sums.data() + w, sums.data() + 2 * w, up, vp);
  }
}

void I420ToBgrBottomUp(const uint8_t* y, int yStride, const uint8_t* u, const uint8_t* v, int uvStride, int w,
                       int h, uint8_t* dst, int dstStride) {
  std::vector<int16_t> terms(static_cast<size_t>(w) * 3);
#ifdef KESTRO_CC_DISPATCH
  const bool avx2 = HasAvx2();
#endif
  for (int row = 0; row < h; ++row) {
    const uint8_t* yr = y + static_cast<long>(row) * yStride;
    const uint8_t* ur = u + static_cast<long>(row / 2) * uvStride;
    const uint8_t* vr = v + static_cast<long>(row / 2) * uvStride;
    uint8_t* d = dst + static_cast<long>(h - 1 - row) * dstStride;
#ifdef KESTRO_CC_DISPATCH
    if (avx2) {
      RgbRowAvx2(yr, ur, vr, w, terms.data(), terms.data() + w, terms.data() + 2 * w, d);
      continue;
    }
#endif
    RgbRowBase(yr, ur, vr, w, terms.data(), terms.data() + w, terms.data() + 2 * w, d);
  }
}

}  // namespace h264
