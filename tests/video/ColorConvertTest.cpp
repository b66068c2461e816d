/*
 * Checks the BGR to I420 conversion and the way back, either against integer formulas worked out
 * here for each byte or by comparing one kernel set with another. The kernel choice is shared by
 * the whole process and is set through UseRowKernels, which returns the set really in use, so a
 * set the processor lacks is passed over. Each test ends by asking for the AVX2 set, so that later
 * tests do not run on whatever its loop chose last.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/h264/ColorConvert.h"

namespace {

int Clamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Each set of row kernels the processor runs (plain, SSSE3 16 pixels a step, AVX2 32) against the
// BT.601 formulas, at widths whose rows end in partial steps of each, on random bytes and on bytes
// drawn from the ends of the ranges.
TEST(ColorConvert, MatchesTheFormulasAtEveryWidth) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  const uint8_t edges[] = {0, 1, 15, 16, 17, 127, 128, 129, 235, 240, 254, 255};
  for (auto kernels : {h264::RowKernels::kPlain, h264::RowKernels::kSsse3, h264::RowKernels::kAvx2}) {
    if (h264::UseRowKernels(kernels) != kernels) continue;  // not on this processor
    for (int pass = 0; pass < 2; ++pass) {
      auto fill = [&](uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(pass ? edges[rng() % sizeof(edges)] : rng());
      };
      for (int w : {2, 16, 30, 64, 96, 176, 330, 350}) {
        const int h = 6;
        // BGR rows are padded to a multiple of 4 bytes: width 30 has 90 bytes of pixels and a
        // stride of 92.
        const int stride = (w * 3 + 3) & ~3;
        std::vector<uint8_t> bgr(static_cast<size_t>(stride) * h);
        fill(bgr.data(), bgr.size());
        std::vector<uint8_t> yuv(static_cast<size_t>(w) * h * 3 / 2);
        uint8_t* Y = yuv.data();
        uint8_t* U = Y + w * h;
        uint8_t* V = U + (w / 2) * (h / 2);
        h264::BgrBottomUpToI420(bgr.data(), stride, w, h, Y, U, V);
        int bad = 0;
        for (int r = 0; r < h; ++r)
          for (int x = 0; x < w; ++x) {
            // The BGR picture is stored bottom row first, so picture row r lies at memory row h -
            // 1 - r.
            const uint8_t* p = &bgr[static_cast<size_t>(h - 1 - r) * stride + x * 3];
            // Luma needs no clamp: white gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235, and
            // black gives 16.
            bad += Y[r * w + x] != ((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16;
          }
        for (int r = 0; r < h / 2; ++r)
          for (int x = 0; x < w / 2; ++x) {
            const uint8_t* s0 = &bgr[static_cast<size_t>(h - 1 - 2 * r) * stride + x * 6];
            const uint8_t* s1 = &bgr[static_cast<size_t>(h - 2 - 2 * r) * stride + x * 6];
            // One chroma sample takes the mean of a 2x2 block, two pixels from each of two rows.
            // Adding 2 rounds it: 1, 1, 0, 0 gives (2 + 2) >> 2 = 1.
            const int b = (s0[0] + s0[3] + s1[0] + s1[3] + 2) >> 2, g = (s0[1] + s0[4] + s1[1] + s1[4] + 2) >> 2,
                      rr = (s0[2] + s0[5] + s1[2] + s1[5] + 2) >> 2;
            // The weights add up to zero, so any grey gives 128, and full blue alone gives 112 +
            // 128 = 240.
            bad += U[r * (w / 2) + x] != Clamp(((-38 * rr - 74 * g + 112 * b + 128) >> 8) + 128);
            bad += V[r * (w / 2) + x] != Clamp(((112 * rr - 94 * g - 18 * b + 128) >> 8) + 128);
          }
        EXPECT_EQ(bad, 0) << "to I420 at width " << w << ", kernels " << static_cast<int>(kernels) << ", pass " << pass;

        // The planes are filled afresh instead of reusing the converted picture, so the way back
        // also meets values that no BGR picture would produce.
        fill(yuv.data(), yuv.size());
        std::vector<uint8_t> out(static_cast<size_t>(w) * 3 * h);
        h264::I420ToBgrBottomUp(Y, w, U, V, w / 2, w, h, out.data(), w * 3);
        bad = 0;
        for (int r = 0; r < h; ++r)
          for (int x = 0; x < w; ++x) {
            // Y = 235 without colour gives (298 * 219 + 128) >> 8 = 255, while Y = 255 gives 278
            // and relies on the clamp.
            const int t = 298 * (Y[r * w + x] - 16) + 128;
            const int du = U[(r / 2) * (w / 2) + x / 2] - 128, dv = V[(r / 2) * (w / 2) + x / 2] - 128;
            const uint8_t* d = &out[static_cast<size_t>(h - 1 - r) * w * 3 + x * 3];
            bad += d[0] != Clamp((t + 516 * du) >> 8) || d[1] != Clamp((t - 100 * du - 208 * dv) >> 8) ||
                   d[2] != Clamp((t + 409 * dv) >> 8);
          }
        EXPECT_EQ(bad, 0) << "from I420 at width " << w << ", kernels " << static_cast<int>(kernels) << ", pass "
                          << pass;
      }
    }
  }
  h264::UseRowKernels(h264::RowKernels::kAvx2);
}

// An odd height leaves a last row without a partner under its chroma row: every kernel set writes the
// same bytes there as the plain rows, and nothing outside the picture.
TEST(ColorConvert, OddHeightToBgrMatchesThePlainRows) {
  std::mt19937 rng(12);
  // Five luma rows need (5 + 1) / 2 = 3 chroma rows. The stride leaves 4 spare bytes behind the
  // 288 bytes of each row.
  const int w = 96, h = 5, cw = w / 2, ch = (h + 1) / 2, stride = w * 3 + 4;
  std::vector<uint8_t> yuv(static_cast<size_t>(w) * h + 2 * cw * ch);
  for (auto& b : yuv) b = static_cast<uint8_t>(rng());
  const uint8_t* Y = yuv.data();
  const uint8_t* U = Y + w * h;
  const uint8_t* V = U + cw * ch;
  auto convert = [&] {
    // The fill stays visible in the spare bytes, so a kernel that writes there differs from the
    // plain result.
    std::vector<uint8_t> out(static_cast<size_t>(stride) * h, 0xA5);
    h264::I420ToBgrBottomUp(Y, w, U, V, cw, w, h, out.data(), stride);
    return out;
  };
  h264::UseRowKernels(h264::RowKernels::kPlain);
  const std::vector<uint8_t> plain = convert();
  for (auto kernels : {h264::RowKernels::kSsse3, h264::RowKernels::kAvx2}) {
    if (h264::UseRowKernels(kernels) != kernels) continue;
    EXPECT_EQ(convert(), plain) << "kernels " << static_cast<int>(kernels);
  }
  h264::UseRowKernels(h264::RowKernels::kAvx2);
}

}  // namespace
