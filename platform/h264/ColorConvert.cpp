#include "platform/h264/ColorConvert.h"

namespace h264 {
namespace {
inline uint8_t Clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
}  // namespace

void BgrBottomUpToI420(const uint8_t* src, int srcStride, int w, int h, uint8_t* y, uint8_t* u, uint8_t* v) {
  const int cw = w / 2;
  for (int row = 0; row < h; row += 2) {
    // Display row `row` is stored at h - 1 - row.
    const uint8_t* s0 = src + static_cast<long>(h - 1 - row) * srcStride;
    const uint8_t* s1 = src + static_cast<long>(h - 2 - row) * srcStride;
    uint8_t* y0 = y + static_cast<long>(row) * w;
    uint8_t* y1 = y0 + w;
    uint8_t* up = u + static_cast<long>(row / 2) * cw;
    uint8_t* vp = v + static_cast<long>(row / 2) * cw;
    for (int x = 0; x < w; x += 2) {
      int sr = 0, sg = 0, sb = 0;
      const uint8_t* px[4] = {s0 + x * 3, s0 + x * 3 + 3, s1 + x * 3, s1 + x * 3 + 3};
      uint8_t* py[4] = {y0 + x, y0 + x + 1, y1 + x, y1 + x + 1};
      for (int k = 0; k < 4; ++k) {
        const int b = px[k][0], g = px[k][1], r = px[k][2];
        *py[k] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        sr += r;
        sg += g;
        sb += b;
      }
      sr = (sr + 2) >> 2;
      sg = (sg + 2) >> 2;
      sb = (sb + 2) >> 2;
      up[x / 2] = Clip(((-38 * sr - 74 * sg + 112 * sb + 128) >> 8) + 128);
      vp[x / 2] = Clip(((112 * sr - 94 * sg - 18 * sb + 128) >> 8) + 128);
    }
  }
}

void I420ToBgrBottomUp(const uint8_t* y, int yStride, const uint8_t* u, const uint8_t* v, int uvStride, int w,
                       int h, uint8_t* dst, int dstStride) {
  for (int row = 0; row < h; ++row) {
    const uint8_t* yr = y + static_cast<long>(row) * yStride;
    const uint8_t* ur = u + static_cast<long>(row / 2) * uvStride;
    const uint8_t* vr = v + static_cast<long>(row / 2) * uvStride;
    uint8_t* d = dst + static_cast<long>(h - 1 - row) * dstStride;
    for (int x = 0; x < w; ++x) {
      const int c = 298 * (yr[x] - 16);
      const int du = ur[x / 2] - 128, dv = vr[x / 2] - 128;
      d[x * 3] = Clip((c + 516 * du + 128) >> 8);
      d[x * 3 + 1] = Clip((c - 100 * du - 208 * dv + 128) >> 8);
      d[x * 3 + 2] = Clip((c + 409 * dv + 128) >> 8);
    }
  }
}

}  // namespace h264
