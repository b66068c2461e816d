#include "platform/h264/ColorConvert.h"

#include <algorithm>

// Plain loops over whole rows with no lookups, so the compiler can vectorise them (this file is
// built with -O3): the conversion is most of what this path adds to the codec itself.
namespace h264 {
namespace {

inline int ClampByte(int v) { return std::min(255, std::max(0, v)); }

void LumaRow(const uint8_t* __restrict s, int w, uint8_t* __restrict y) {
  for (int x = 0; x < w; ++x) {
    const int b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
    y[x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  }
}

}  // namespace

void BgrBottomUpToI420(const uint8_t* src, int srcStride, int w, int h, uint8_t* y, uint8_t* u, uint8_t* v) {
  const int cw = w / 2;
  for (int row = 0; row < h; row += 2) {
    // Display row `row` is stored at h - 1 - row.
    const uint8_t* __restrict s0 = src + static_cast<long>(h - 1 - row) * srcStride;
    const uint8_t* __restrict s1 = src + static_cast<long>(h - 2 - row) * srcStride;
    LumaRow(s0, w, y + static_cast<long>(row) * w);
    LumaRow(s1, w, y + static_cast<long>(row + 1) * w);
    uint8_t* __restrict up = u + static_cast<long>(row / 2) * cw;
    uint8_t* __restrict vp = v + static_cast<long>(row / 2) * cw;
    for (int x = 0; x < cw; ++x) {
      const int b = (s0[6 * x] + s0[6 * x + 3] + s1[6 * x] + s1[6 * x + 3] + 2) >> 2;
      const int g = (s0[6 * x + 1] + s0[6 * x + 4] + s1[6 * x + 1] + s1[6 * x + 4] + 2) >> 2;
      const int r = (s0[6 * x + 2] + s0[6 * x + 5] + s1[6 * x + 2] + s1[6 * x + 5] + 2) >> 2;
      up[x] = static_cast<uint8_t>(ClampByte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128));
      vp[x] = static_cast<uint8_t>(ClampByte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128));
    }
  }
}

void I420ToBgrBottomUp(const uint8_t* y, int yStride, const uint8_t* u, const uint8_t* v, int uvStride, int w,
                       int h, uint8_t* dst, int dstStride) {
  const int cw = w / 2;
  for (int row = 0; row < h; ++row) {
    const uint8_t* __restrict yr = y + static_cast<long>(row) * yStride;
    const uint8_t* __restrict ur = u + static_cast<long>(row / 2) * uvStride;
    const uint8_t* __restrict vr = v + static_cast<long>(row / 2) * uvStride;
    uint8_t* __restrict d = dst + static_cast<long>(h - 1 - row) * dstStride;
    // Two pixels share one chroma sample.
    for (int x = 0; x < cw; ++x) {
      const int du = ur[x] - 128, dv = vr[x] - 128;
      const int bu = 516 * du, g = -100 * du - 208 * dv, rv = 409 * dv;
      const int c0 = 298 * (yr[2 * x] - 16) + 128, c1 = 298 * (yr[2 * x + 1] - 16) + 128;
      d[6 * x] = static_cast<uint8_t>(ClampByte((c0 + bu) >> 8));
      d[6 * x + 1] = static_cast<uint8_t>(ClampByte((c0 + g) >> 8));
      d[6 * x + 2] = static_cast<uint8_t>(ClampByte((c0 + rv) >> 8));
      d[6 * x + 3] = static_cast<uint8_t>(ClampByte((c1 + bu) >> 8));
      d[6 * x + 4] = static_cast<uint8_t>(ClampByte((c1 + g) >> 8));
      d[6 * x + 5] = static_cast<uint8_t>(ClampByte((c1 + rv) >> 8));
    }
  }
}

}  // namespace h264
