#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codec/RangeCoder.h"

using codec::RangeDecoder;
using codec::RangeEncoder;

namespace {

// A random table of `count` symbols on the scale, every frequency at least 1.
std::vector<uint32_t> RandomTable(std::mt19937& rng, int count, int scaleBits) {
  const uint32_t total = 1u << scaleBits;
  std::vector<uint32_t> w(static_cast<size_t>(count));
  uint64_t sum = 0;
  for (auto& x : w) {
    x = 1 + rng() % 1000;
    if (rng() % 4 == 0) x *= 40;  // a few dominant symbols
    sum += x;
  }
  std::vector<uint32_t> cum(static_cast<size_t>(count) + 1, 0);
  uint64_t acc = 0;
  for (int i = 0; i < count; ++i) {
    acc += w[static_cast<size_t>(i)];
    cum[static_cast<size_t>(i) + 1] = static_cast<uint32_t>(acc * (total - count) / sum) + static_cast<uint32_t>(i + 1);
  }
  cum[static_cast<size_t>(count)] = total;
  return cum;
}

struct Stream {
  int scaleBits;
  std::vector<uint32_t> cum;
  std::vector<int> symbols;
};

Stream RandomStream(uint32_t seed, int scaleBits) {
  std::mt19937 rng(seed);
  Stream s;
  s.scaleBits = scaleBits;
  s.cum = RandomTable(rng, 3 + static_cast<int>(rng() % 30), scaleBits);
  const int n = 1 + static_cast<int>(rng() % 60);
  // Draw symbols by their table probabilities so that most streams fit the limits.
  for (int i = 0; i < n; ++i) {
    const uint32_t r = rng() % (1u << scaleBits);
    int k = 0;
    while (s.cum[static_cast<size_t>(k) + 1] <= r) ++k;
    s.symbols.push_back(k);
  }
  return s;
}

bool Encode(const Stream& s, RangeEncoder& enc, uint32_t* finalRange) {
  for (int k : s.symbols)
    if (!enc.Encode(s.cum[static_cast<size_t>(k)], s.cum[static_cast<size_t>(k) + 1])) return false;
  *finalRange = enc.Range();
  return enc.Finish();
}

// Decodes s.symbols.size() symbols; returns false when no symbol holds the value.
bool Decode(const Stream& s, const uint8_t* bytes, int avail, std::vector<int>& out, int* len) {
  RangeDecoder dec(bytes, avail, s.scaleBits);
  out.clear();
  for (size_t i = 0; i < s.symbols.size(); ++i) {
    const uint32_t v = dec.Value();
    int found = -1;
    for (size_t k = 0; k + 1 < s.cum.size(); ++k) {
      const uint32_t a = dec.Bound(s.cum[k]) + 1;
      const uint32_t b = dec.Bound(s.cum[k + 1]);
      if (a <= v && v < b) {
        found = static_cast<int>(k);
        dec.Consume(a, b);
        break;
      }
    }
    if (found < 0) return false;
    out.push_back(found);
  }
  *len = dec.Length();
  return true;
}

double InformationBytes(const Stream& s) {
  double bits = 0;
  for (int k : s.symbols)
    bits -= std::log2(double(s.cum[static_cast<size_t>(k) + 1] - s.cum[static_cast<size_t>(k)]) / double(1u << s.scaleBits));
  return bits / 8;
}

}  // namespace

// Random streams over random tables on both scales round-trip, the decoder finds the encoder's
// length, and nothing after the code changes the result. The tail is always 1 or 2 bytes, one
// exactly when the final range is above 0x1FFFFFF, and the code stays within entropy + 2 bytes.
TEST(RangeCoder, RoundTripsWhateverFollowsTheCode) {
  int coded = 0;
  int oneByteTails = 0;
  for (int scaleBits : {15, 16}) {
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
      const Stream s = RandomStream(seed, scaleBits);
      RangeEncoder enc(scaleBits, 56, 60);
      uint32_t finalRange = 0;
      if (!Encode(s, enc, &finalRange)) continue;
      ++coded;
      const int tail = enc.Length() - enc.BytesBeforeFinish();
      ASSERT_TRUE(tail == 1 || tail == 2) << "seed " << seed;
      EXPECT_EQ(tail == 1, finalRange > 0x1FFFFFFu) << "seed " << seed;
      oneByteTails += tail == 1;
      EXPECT_LE(enc.Length(), std::ceil(InformationBytes(s)) + 2) << "seed " << seed;

      std::mt19937 rng(seed);
      for (int fill : {0x00, 0xFF, -1}) {
        uint8_t buf[80];
        for (auto& b : buf) b = fill < 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(fill);
        std::memcpy(buf, enc.Bytes(), static_cast<size_t>(enc.Length()));
        for (int avail : {enc.Length(), static_cast<int>(sizeof(buf))}) {
          std::vector<int> got;
          int len = -1;
          ASSERT_TRUE(Decode(s, buf, avail, got, &len)) << "seed " << seed << " fill " << fill;
          EXPECT_EQ(got, s.symbols) << "seed " << seed << " fill " << fill << " avail " << avail;
          EXPECT_EQ(len, enc.Length()) << "seed " << seed;
        }
      }
    }
  }
  EXPECT_GT(coded, 5000);
  EXPECT_GT(oneByteTails, 100);
}

// A carry that runs into a written 0xFF byte turns it into 0x00 and increments the byte before; the
// stream still decodes. The seed is one that produces such a carry.
TEST(RangeCoder, CarryThroughFFStillDecodes) {
  int found = 0;
  for (uint32_t seed = 1; seed <= 20000 && found < 3; ++seed) {
    const Stream s = RandomStream(seed, 16);
    RangeEncoder enc(16, 56, 60);
    uint32_t finalRange = 0;
    if (!Encode(s, enc, &finalRange) || enc.CarryWraps() == 0) continue;
    ++found;
    std::vector<int> got;
    int len = -1;
    ASSERT_TRUE(Decode(s, enc.Bytes(), enc.Length(), got, &len)) << "seed " << seed;
    EXPECT_EQ(got, s.symbols) << "seed " << seed;
    EXPECT_EQ(len, enc.Length());
  }
  EXPECT_EQ(found, 3) << "no carry into 0xFF met";
}

// Eighty symbols of probability 32/65536 need 110 bytes: past the RG711 limits, so not codable.
// Inside the limits, a frame that needs 53 bytes while coding also fails.
TEST(RangeCoder, LimitsRefuseLongFrames) {
  RangeEncoder enc(16, 52, 56);
  bool ok = true;
  int n = 0;
  for (; n < 80 && ok; ++n) ok = enc.Encode(1000, 1032);
  EXPECT_FALSE(ok);
  EXPECT_LT(n, 80);
  EXPECT_FALSE(enc.Finish());

  // Forty values of probability 1/32768 on the WBPCM scale: 75 bytes, past 22.
  RangeEncoder hb(15, 22, 25);
  ok = true;
  for (int i = 0; i < 40 && ok; ++i) ok = hb.Encode(5, 6);
  EXPECT_FALSE(ok);
}
