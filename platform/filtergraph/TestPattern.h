// The test pattern every synthetic picture carries, and its reader. Display coordinates (x right,
// y down), stored as bottom-up BGR with rows padded to 4: four coloured quadrants, a 12-bit frame
// counter across the middle and a moving white square near the top.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::fg {

// Block size of the counter and the square: max(8, w/20 rounded down to a multiple of 4).
int TestPatternBlock(int w);
// Writes the picture of frame n into out (DibImageSize(w, h, 24) bytes).
void MakeTestPattern(int w, int h, uint32_t n, uint8_t* out);
std::vector<uint8_t> MakeTestPattern(int w, int h, uint32_t n);

struct PatternReading {
  bool quadrantsOk = false;  // every quadrant mean within 48 of its colour on each channel
  int counter = -1;          // the counter read, -1 when the quadrants do not read
  bool ReadsAs(uint32_t n) const { return quadrantsOk && counter == static_cast<int>(n % 4096); }
};
PatternReading ReadTestPattern(const uint8_t* picture, int w, int h);

// Peak signal-to-noise ratio in dB over n bytes (99 for identical pictures).
double Psnr(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace platform::fg
