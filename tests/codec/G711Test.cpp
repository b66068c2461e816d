#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "codec/G711.h"

using namespace codec;
using namespace codectest;

// Every 16-bit input compresses as the standard's segment tables say (A-law with the one's
// complement of negative inputs; u-law with decision values going away from zero for positive and
// towards zero for negative inputs), and every index expands to its table level.
TEST(G711, ExhaustiveMappingMatchesTheSegmentTables) {
  int aMismatch = 0;
  int uMismatch = 0;
  for (int s = -32768; s <= 32767; ++s) {
    aMismatch += LinearToALawIndex(static_cast<int16_t>(s)) != RefALawIndex(static_cast<int16_t>(s));
    uMismatch += LinearToULawIndex(static_cast<int16_t>(s)) != RefULawIndex(static_cast<int16_t>(s));
  }
  EXPECT_EQ(aMismatch, 0);
  EXPECT_EQ(uMismatch, 0);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(ALawIndexToLinear(static_cast<uint8_t>(b)), RefALawLinear(static_cast<uint8_t>(b))) << b;
    if (b < 255) {
      EXPECT_EQ(ULawIndexToLinear(static_cast<uint8_t>(b)), RefULawLinear(static_cast<uint8_t>(b))) << b;
    }
  }
}

struct CodePin {
  int16_t s;
  uint8_t aCode;
  uint8_t uCode;
};

// Known codes of G.711: silence, full scale both ways, and inputs on decision values.
TEST(G711, PinnedCodes) {
  const CodePin pins[] = {
      {0, 0xD5, 0xFF},     {-1, 0x55, 0xFF}, {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00},
      {4, 0xD5, 0xFE},     {-4, 0x55, 0xFF}, {16, 0xD4, 0xFD},    {-17, 0x54, 0x7D},
      {4096, 0x85, 0xAF},
  };
  for (const CodePin& p : pins) {
    EXPECT_EQ(ALawIndexToCode(LinearToALawIndex(p.s)), p.aCode) << p.s;
    EXPECT_EQ(ULawIndexToCode(LinearToULawIndex(p.s)), p.uCode) << p.s;
  }
  // Small negative inputs quantise to zero, which the index holds once (as +0).
  // Both u-law zeros are index 127; the A-law index covers all 256 codes once.
  EXPECT_EQ(ULawCodeToIndex(0x7F), 127);
  EXPECT_EQ(ULawCodeToIndex(0xFF), 127);
  bool seen[256] = {};
  for (int c = 0; c < 256; ++c) {
    const uint8_t b = ALawCodeToIndex(static_cast<uint8_t>(c));
    EXPECT_FALSE(seen[b]);
    seen[b] = true;
    EXPECT_EQ(ALawIndexToCode(b), c);
  }
}

// The code conversions keep the sign, keep the order of the levels and land on the other law's
// level nearest by its decision values; a few entries pinned.
TEST(G711, CodeConversionTables) {
  EXPECT_EQ(ALawToULaw(0xD5), 0xFE);  // +1 (13-bit) is u-law +2 (14-bit)
  EXPECT_EQ(ALawToULaw(0x55), 0x7E);
  EXPECT_EQ(ALawToULaw(0xAA), 0x80);  // full scale to full scale
  EXPECT_EQ(ULawToALaw(0xFF), 0xD5);  // +0 to the smallest positive A-law level
  EXPECT_EQ(ULawToALaw(0x7F), 0x55);
  EXPECT_EQ(ULawToALaw(0x80), 0xAA);
  int prevU = -1;
  int prevA = -1;
  for (int b = 0; b < 256; ++b) {
    const uint8_t u = ULawCodeToIndex(ALawToULaw(ALawIndexToCode(static_cast<uint8_t>(b))));
    EXPECT_GE(u, prevU);
    EXPECT_EQ(u >= 127, b >= 128) << b;
    prevU = u;
    if (b < 255) {
      const uint8_t a = ALawCodeToIndex(ULawToALaw(ULawIndexToCode(static_cast<uint8_t>(b))));
      EXPECT_GE(a, prevA);
      prevA = a;
      // The converted magnitude is the other law's quantisation of the magnitude.
      const int level = RefULawLinear(static_cast<uint8_t>(b));
      const int expect = level >= 0 ? RefALawIndex(static_cast<int16_t>(level))
                                    : 255 - RefALawIndex(static_cast<int16_t>(-level));
      EXPECT_EQ(a, expect) << b;
    }
  }
}
