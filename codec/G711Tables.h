// Compile-time G.711 quantities: u-law decision values, A-law and u-law magnitude levels and the
// A-law decision values, all from the segment rules of ITU-T G.711.
#pragma once
#include <cstdint>

namespace codec {
namespace g711 {

// u-law decision value t(j), 14-bit units, j = -1 .. 254: t(127 + j) = (34 + 2m) 2^s - 33 with
// s = j / 16 and m = j % 16, and t(126 - j) = -t(127 + j).
constexpr int16_t ULawDecision(int j) {
  if (j >= 127) {
    const int jj = j - 127;
    return static_cast<int16_t>((34 + 2 * (jj & 15)) * (1 << (jj >> 4)) - 33);
  }
  return static_cast<int16_t>(-ULawDecision(253 - j));
}

// A-law magnitude level, 13-bit units, of the 7-bit magnitude index (segment, mantissa).
constexpr int ALawMagnitudeLevel(int idx) {
  const int seg = idx >> 4;
  const int mant = idx & 15;
  return seg == 0 ? 2 * mant + 1 : (2 * mant + 33) << (seg - 1);
}

// Lower decision value of an A-law magnitude index, 13-bit units.
constexpr int ALawLowerBound(int idx) { return idx < 16 ? 2 * idx : (16 + (idx & 15)) << (idx >> 4); }

// A-law decision value between the ordered indices bb - 1 and bb, 13-bit units.
constexpr int ALawDecisionBelow(int bb) { return bb >= 128 ? ALawLowerBound(bb - 128) : -ALawLowerBound(128 - bb); }

// u-law magnitude level, 14-bit units, of the 7-bit magnitude index.
constexpr int ULawMagnitudeLevel(int j) { return ((2 * (j & 15) + 33) << (j >> 4)) - 33; }

}  // namespace g711
}  // namespace codec
