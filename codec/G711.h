// ITU-T G.711 A-law and u-law: compression, expansion and code conversion, with the ordered index b
// (0..255, most negative level first) that RG711 codes.
#pragma once
#include <cstdint>

namespace codec {

// A-law: x = code ^ 0x55; b = x for x >= 128, else 127 - x.
inline uint8_t ALawCodeToIndex(uint8_t code) {
  const uint8_t x = code ^ 0x55;
  return x >= 128 ? x : static_cast<uint8_t>(127 - x);
}
inline uint8_t ALawIndexToCode(uint8_t b) {
  const uint8_t x = b >= 128 ? b : static_cast<uint8_t>(127 - b);
  return x ^ 0x55;
}
// u-law: b = code for code < 128, else 382 - code (both zeros give 127).
inline uint8_t ULawCodeToIndex(uint8_t code) {
  return code < 128 ? code : static_cast<uint8_t>(382 - code);
}
// Index 127 gives the positive zero 0xFF.
inline uint8_t ULawIndexToCode(uint8_t b) {
  return b < 127 ? b : static_cast<uint8_t>(382 - b);
}

// Compression of a 16-bit linear sample to the ordered index.
// A-law from s >> 3 (negative values by one's complement), u-law from s >> 2.
uint8_t LinearToALawIndex(int16_t s);
uint8_t LinearToULawIndex(int16_t s);

// Expansion to 16 bits: A-law 13-bit level times 8, u-law 14-bit level times 4.
int16_t ALawIndexToLinear(uint8_t b);
int16_t ULawIndexToLinear(uint8_t b);

// Levels in 14-bit units (A-law: twice the 13-bit level).
int16_t ALawLevel14(uint8_t b);
int16_t ULawLevel14(uint8_t b);

// Code conversion between the laws (sign kept, magnitude through the linear value).
uint8_t ALawToULaw(uint8_t aCode);
uint8_t ULawToALaw(uint8_t uCode);

// u-law decision values in 14-bit units, t(-1) .. t(254), ascending.
int16_t ULawDecision(int j);

}  // namespace codec
