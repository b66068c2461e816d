/*
 * Converts between linear samples, G.711 codes and the ordered index, mostly through tables built
 * at compile time. A-law compression computes its index on each call, while the other conversions
 * are lookups. kULawIndex has to be defined before MakeAToU, which reads it during constant
 * evaluation.
 */
#include "codec/G711.h"

#include <array>
#include <cstddef>

#include "codec/G711Tables.h"

namespace codec {

namespace {

using g711::ALawMagnitudeLevel;
using g711::ULawMagnitudeLevel;
constexpr int16_t Decision(int j) { return g711::ULawDecision(j); }

constexpr int BitLen(int v) {
  int n = 0;
  while (v) {
    v >>= 1;
    ++n;
  }
  return n;
}

constexpr uint8_t ALawIndexOf(int s) {
  const int x = s >> 3;
  const bool pos = x >= 0;
  // Folding -1 onto magnitude 0 makes the negative side mirror the positive one. s = 1000 gives
  // mag 125, segment 2, idx 47 and result 175; s = -1000 gives mag 124, again idx 47, and result
  // 80.
  const int mag = pos ? x : -x - 1;
  int idx;
  // The two lowest segments share a step of 2, so mag >> 1 already holds segment and mantissa.
  if (mag < 32) {
    idx = mag >> 1;
  } else {
    const int seg = BitLen(mag) - 5;
    idx = (seg << 4) | ((mag >> seg) & 15);
  }
  return static_cast<uint8_t>(pos ? 128 + idx : 127 - idx);
}

// b = number of t(0) .. t(253) not above d = s >> 2, for every 14-bit d.
constexpr std::array<uint8_t, 16384> MakeULawIndexTable() {
  std::array<uint8_t, 16384> t{};
  // count carries over from one d to the next, which works because d and the decision values both
  // rise. d = -1 and d = 0 both give 127.
  int count = 0;
  for (int d = -8192; d < 8192; ++d) {
    while (count < 254 && Decision(count) <= d) ++count;
    t[static_cast<std::size_t>(d + 8192)] = static_cast<uint8_t>(count);
  }
  return t;
}

constexpr std::array<int16_t, 256> MakeALawLevel14() {
  std::array<int16_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const int lv = b >= 128 ? ALawMagnitudeLevel(b - 128) : -ALawMagnitudeLevel(127 - b);
    t[static_cast<std::size_t>(b)] = static_cast<int16_t>(2 * lv);
  }
  return t;
}

constexpr std::array<int16_t, 256> MakeULawLevel14() {
  std::array<int16_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const int bb = b > 254 ? 254 : b;  // u-law has no index 255
    const int lv = bb >= 127 ? ULawMagnitudeLevel(bb - 127) : -ULawMagnitudeLevel(127 - bb);
    t[static_cast<std::size_t>(b)] = static_cast<int16_t>(lv);
  }
  return t;
}

constexpr std::array<uint8_t, 16384> kULawIndex = MakeULawIndexTable();
constexpr std::array<int16_t, 256> kALawLevel14 = MakeALawLevel14();
constexpr std::array<int16_t, 256> kULawLevel14 = MakeULawLevel14();

constexpr std::array<uint8_t, 256> MakeAToU() {
  std::array<uint8_t, 256> t{};
  for (int code = 0; code < 256; ++code) {
    const uint8_t x = static_cast<uint8_t>(code ^ 0x55);
    const bool pos = x >= 128;
    const int idx = x & 0x7F;
    const int lin = ALawMagnitudeLevel(idx) * 8;
    // lin is positive, so ub is at least 127 and j is a pure magnitude. Code 0xD5 gives lin 8, ub
    // 128, j 1 and result 0xFE.
    const int ub = kULawIndex[static_cast<std::size_t>((lin >> 2) + 8192)];
    const int j = ub - 127;
    t[static_cast<std::size_t>(code)] = static_cast<uint8_t>(pos ? 0xFF - j : 0x7F - j);
  }
  return t;
}

constexpr std::array<uint8_t, 256> MakeUToA() {
  std::array<uint8_t, 256> t{};
  for (int code = 0; code < 256; ++code) {
    const bool pos = code >= 128;
    const int j = pos ? 255 - code : 127 - code;
    const int lin = ULawMagnitudeLevel(j) * 4;
    // Taking the sign from the code, not from lin, keeps the two zeros apart: 0xFF becomes 0xD5
    // and 0x7F becomes 0x55.
    const int idx = ALawIndexOf(lin) - 128;
    t[static_cast<std::size_t>(code)] = static_cast<uint8_t>(((pos ? 0x80 : 0) | idx) ^ 0x55);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kAToU = MakeAToU();
constexpr std::array<uint8_t, 256> kUToA = MakeUToA();

}  // namespace

uint8_t LinearToALawIndex(int16_t s) { return ALawIndexOf(s); }

// s >> 2 spans -8192..8191, so the offset covers exactly 0..16383.
uint8_t LinearToULawIndex(int16_t s) { return kULawIndex[static_cast<std::size_t>((s >> 2) + 8192)]; }

int16_t ALawLevel14(uint8_t b) { return kALawLevel14[b]; }
int16_t ULawLevel14(uint8_t b) { return kULawLevel14[b]; }

int16_t ALawIndexToLinear(uint8_t b) { return static_cast<int16_t>(kALawLevel14[b] * 4); }
int16_t ULawIndexToLinear(uint8_t b) { return static_cast<int16_t>(kULawLevel14[b] * 4); }

uint8_t ALawToULaw(uint8_t aCode) { return kAToU[aCode]; }
uint8_t ULawToALaw(uint8_t uCode) { return kUToA[uCode]; }

int16_t ULawDecision(int j) {
  if (j < -1) j = -1;
  if (j > 254) j = 254;
  return Decision(j);
}

}  // namespace codec
