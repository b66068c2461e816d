/*
 * Draws pictures that carry their own frame number and reads that number back from the pixels. The
 * writer lays down the quadrants first and then the counter blocks and the moving square over
 * them; the reader recomputes the block positions from the width and averages patches, so small
 * colour errors do not matter. Both sides depend on the same quadrant order, block size and
 * bottom-up row formula, so these must change together. No state is kept between calls.
 */
#include "platform/filtergraph/TestPattern.h"

#include <cmath>
#include <cstdlib>

#include "platform/filtergraph/MediaTypes.h"

namespace platform::fg {
namespace {

struct Rgb {
  int r, g, b;
};
constexpr Rgb kQuadrant[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}};

// Bytes per row, rounded up to 4: w = 5 gives 120 bits, (120 + 31) / 32 = 4 words, so 16 bytes for
// 15 bytes of colour.
int Stride(int w) { return ((w * 24 + 31) / 32) * 4; }

void Put(uint8_t* out, int w, int h, int x, int y, Rgb c) {
  uint8_t* p = out + static_cast<size_t>(h - 1 - y) * static_cast<size_t>(Stride(w)) + static_cast<size_t>(x) * 3;
  p[0] = static_cast<uint8_t>(c.b);
  p[1] = static_cast<uint8_t>(c.g);
  p[2] = static_cast<uint8_t>(c.r);
}

// The far edges are exclusive and the rectangle is clipped to the picture. Narrow pictures need
// this: at w = 80 the block is 8, so the counter strip starts at (80 - 96) / 2 = -8.
void FillRect(uint8_t* out, int w, int h, int x0, int y0, int x1, int y1, Rgb c) {
  for (int y = y0 < 0 ? 0 : y0; y < y1 && y < h; ++y)
    for (int x = x0 < 0 ? 0 : x0; x < x1 && x < w; ++x) Put(out, w, h, x, y, c);
}

// Mean colour over a square patch (display coordinates).
Rgb Mean(const uint8_t* pic, int w, int h, int cx, int cy, int size) {
  long sr = 0, sg = 0, sb = 0, n = 0;
  for (int y = cy - size / 2; y < cy - size / 2 + size; ++y) {
    for (int x = cx - size / 2; x < cx - size / 2 + size; ++x) {
      // Pixels outside the picture count neither in the sums nor in n, so a patch at the edge is
      // averaged over the part that exists.
      if (x < 0 || y < 0 || x >= w || y >= h) continue;
      const uint8_t* p = pic + static_cast<size_t>(h - 1 - y) * static_cast<size_t>(Stride(w)) + static_cast<size_t>(x) * 3;
      sb += p[0];
      sg += p[1];
      sr += p[2];
      ++n;
    }
  }
  if (n == 0) return {0, 0, 0};
  return {static_cast<int>(sr / n), static_cast<int>(sg / n), static_cast<int>(sb / n)};
}

}  // namespace

int TestPatternBlock(int w) {
  const int b = (w / 20) / 4 * 4;
  return b > 8 ? b : 8;
}

void MakeTestPattern(int w, int h, uint32_t n, uint8_t* out) {
  if (w <= 0 || h <= 0 || !out) return;
  const int stride = Stride(w);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = out + static_cast<size_t>(h - 1 - y) * static_cast<size_t>(stride);
    for (int x = 0; x < w; ++x) {
      // Index 0 is top left, 1 top right, 2 bottom left, 3 bottom right; the centres in
      // ReadTestPattern follow the same order.
      const Rgb c = kQuadrant[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      row[x * 3] = static_cast<uint8_t>(c.b);
      row[x * 3 + 1] = static_cast<uint8_t>(c.g);
      row[x * 3 + 2] = static_cast<uint8_t>(c.r);
    }
    for (int x = w * 3; x < stride; ++x) row[x] = 0;
  }
  const int b = TestPatternBlock(w);
  const uint32_t counter = n % 4096;
  const int x0 = (w - 12 * b) / 2;
  for (int i = 0; i < 12; ++i) {
    // The highest bit is drawn leftmost: n = 4097 wraps to 1, so only the last block is white.
    const bool one = (counter >> (11 - i)) & 1u;
    const Rgb c = one ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    FillRect(out, w, h, x0 + i * b, h / 2 - b / 2, x0 + (i + 1) * b, h / 2 + b / 2, c);
  }
  if (w > b) {
    // Moves 4 pixels a frame and wraps before leaving the picture: at w = 320 and b = 16, frame 76
    // gives 304 % 304 = 0. The 64-bit product keeps 4 * n from overflowing.
    const int mx = static_cast<int>((4ull * n) % static_cast<uint64_t>(w - b));
    FillRect(out, w, h, mx, b, mx + b, 2 * b, Rgb{255, 255, 255});
  }
}

std::vector<uint8_t> MakeTestPattern(int w, int h, uint32_t n) {
  std::vector<uint8_t> out(PictureBytes(w, h, 24));
  if (!out.empty()) MakeTestPattern(w, h, n, out.data());
  return out;
}

PatternReading ReadTestPattern(const uint8_t* picture, int w, int h) {
  PatternReading r;
  if (!picture || w <= 0 || h <= 0) return r;
  const int b = TestPatternBlock(w);
  const int centres[4][2] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
  r.quadrantsOk = true;
  for (int q = 0; q < 4; ++q) {
    const Rgb m = Mean(picture, w, h, centres[q][0], centres[q][1], b);
    if (std::abs(m.r - kQuadrant[q].r) > 48 || std::abs(m.g - kQuadrant[q].g) > 48 || std::abs(m.b - kQuadrant[q].b) > 48)
      r.quadrantsOk = false;
  }
  const int x0 = (w - 12 * b) / 2;
  int counter = 0;
  for (int i = 0; i < 12; ++i) {
    // Averages only the middle half of the block, so blurred edges between neighbouring bits have
    // little effect.
    const Rgb m = Mean(picture, w, h, x0 + i * b + b / 2, h / 2, b / 2);
    const int luma = (299 * m.r + 587 * m.g + 114 * m.b) / 1000;
    counter = (counter << 1) | (luma > 128 ? 1 : 0);
  }
  r.counter = r.quadrantsOk ? counter : -1;
  return r;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n == 0) return 0;
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

}  // namespace platform::fg
