/*
 * Runs the real H.264 codec libraries, both through the CH264 classes and directly through their
 * loaded entry points. The round-trip tests encode numbered pictures, decode them and read the
 * number back, so a wrong, late or upside-down frame is noticed. The direct tests pass buffers of
 * exactly the allowed size, some of them ending at a guard page, so that a write past the end
 * stops the run. On both roads a handle gets its size first, is initialised next and only then
 * takes frames.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/GuardedBuffer.h"
#include "platform/filtergraph/TestPattern.h"
#include "video/H264Codec.h"
#include "video/VideoFormat.h"
#include "VideoTestKit.h"

using namespace platform::fg;

namespace {

constexpr int kW = 320, kH = 240;

struct RealCodecs : ::testing::Test {
  videotest::ScopedCodecFolder folder{videotest::RealCodecDir()};
};

// Opens a decoder for 24-bit pictures; SetFormat has to come before Init. A fatal assertion cannot
// be used in a function that returns a value, so a failed Init is recorded and the decoder is
// returned all the same.
std::unique_ptr<CH264Decoder> OpenDecoder(int w, int h) {
  auto dec = std::make_unique<CH264Decoder>();
  BITMAPINFOHEADER bi;
  InitBitmapInfoHeader(&bi, w, h, 24);
  dec->SetFormat(&bi);
  EXPECT_EQ(dec->Init(0), 1);
  return dec;
}

TEST_F(RealCodecs, PatternSurvivesTheRoundTrip) {
  CH264Encoder enc;
  ASSERT_NE(enc.m_Dll.m_hModule, nullptr) << "codec libraries in " << videotest::RealCodecDir();
  enc.SetSize(kW, kH);
  ASSERT_EQ(enc.Init(0), 1);
  // The encoder allows one byte a pixel for its output, 320 * 240 = 76800; the decoder needs
  // three, 230400.
  EXPECT_EQ(enc.OutBufSize(), 76800u);
  auto dec = OpenDecoder(kW, kH);
  EXPECT_EQ(dec->OutBufSize(), 230400u);
  int sinceIdr = 0;
  for (uint32_t n = 0; n < 60; ++n) {
    const std::vector<uint8_t> src = MakeTestPattern(kW, kH, n);
    int len = -1, key = -1;
    const void* bits = enc.Encode(src.data(), static_cast<int>(src.size()), &len, &key);
    ASSERT_NE(bits, nullptr);
    ASSERT_GT(len, 0) << "frame " << n;
    ASSERT_LE(len, 76800);
    if (n == 0) {
      EXPECT_EQ(key, 1);
    }
    // Counts the frames since the last key frame. With a key at frame 0 the count reaches 14 at
    // frame 14, so frame 15 at the latest has to be a key again.
    sinceIdr = key ? 0 : sinceIdr + 1;
    EXPECT_LT(sinceIdr, 15) << "frame " << n;
    int outLen = -1;
    const auto* pic = static_cast<const uint8_t*>(dec->Decode(bits, len, key, &outLen));
    // A picture must come out for each frame put in, without delay, which is why picture n can be
    // compared with source n.
    ASSERT_EQ(outLen, 230400) << "frame " << n;
    const PatternReading r = ReadTestPattern(pic, kW, kH);
    EXPECT_TRUE(r.ReadsAs(n)) << "frame " << n << " read " << r.counter;
    // The codec loses detail, so the bytes are held to a signal-to-noise floor instead of being
    // equal.
    EXPECT_GE(Psnr(pic, src.data(), src.size()), 30.0) << "frame " << n;
  }
}

TEST_F(RealCodecs, LateDecoderWaitsForTheNextIdr) {
  CH264Encoder enc;
  enc.SetSize(kW, kH);
  ASSERT_EQ(enc.Init(0), 1);
  auto dec = OpenDecoder(kW, kH);
  bool seenIdr = false;
  for (uint32_t n = 0; n < 40; ++n) {
    const std::vector<uint8_t> src = MakeTestPattern(kW, kH, n);
    int len = 0, key = 0;
    const void* bits = enc.Encode(src.data(), static_cast<int>(src.size()), &len, &key);
    ASSERT_GT(len, 0);
    // The encoder still runs on the skipped frames, so the first frames the decoder sees build on
    // pictures it never received.
    if (n < 7) continue;  // the decoder joins at frame 7
    // Updated before the decode, because the key frame itself must already give a picture.
    seenIdr |= key == 1;
    int outLen = -1;
    const auto* pic = static_cast<const uint8_t*>(dec->Decode(bits, len, key, &outLen));
    if (!seenIdr) {
      EXPECT_EQ(outLen, 0) << "frame " << n;
    } else {
      ASSERT_EQ(outLen, 230400) << "frame " << n;
      EXPECT_TRUE(ReadTestPattern(pic, kW, kH).ReadsAs(n)) << "frame " << n;
    }
  }
  // Without this check the test would also pass if no key frame came and all the pictures were
  // empty.
  EXPECT_TRUE(seenIdr);
}

// The libraries' own bounds, called directly with buffers of exactly the allowed size.
TEST_F(RealCodecs, HostileInputNeverWritesPastTheBuffers) {
  CH264DecoderDll dll;
  ASSERT_EQ(dll.Load(), 1);
  const int h = dll.h264de_NewDecoder();
  ASSERT_GT(h, 0);
  dll.h264de_SetImageSize(h, kW, kH, 25, 300000, 10, 0);
  dll.h264de_InitCorder(h);
  // Exactly 230400 bytes twice: on the heap (the sanitizers watch it) and before a guard page.
  std::vector<uint8_t> out(230400);
  platform::GuardedBuffer guarded(230400);
  std::mt19937 rng(7);
  // Gives the same input to the same decoder twice, once for each buffer, and expects both calls
  // to report the same length.
  auto decode = [&](const std::vector<uint8_t>& in) {
    int outLen = -1, guardedLen = -1;
    dll.h264de_DeCode(h, in.data(), static_cast<int>(in.size()), out.data(), &outLen);
    dll.h264de_DeCode(h, in.data(), static_cast<int>(in.size()), guarded.data(), &guardedLen);
    EXPECT_EQ(outLen, guardedLen);
    return outLen;
  };
  for (int i = 0; i < 50; ++i) {
    // The length runs from 1 to 5000 bytes, so the input is never empty.
    std::vector<uint8_t> junk(1 + rng() % 5000);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    if (i % 2 && junk.size() > 4) {
      junk[0] = junk[1] = junk[2] = 0;
      junk[3] = 1;  // a start code, so the junk reaches the NAL parser
    }
    EXPECT_EQ(decode(junk), 0);
  }
  // A valid stream of another size, whole and cut short.
  CH264Encoder big;
  // These frames are well formed but decode to 640 * 480 * 3 = 921600 bytes, four times what the
  // buffers hold. The decoder set to 320x240 must give no picture instead.
  big.SetSize(640, 480);
  ASSERT_EQ(big.Init(0), 1);
  for (uint32_t n = 0; n < 5; ++n) {
    const std::vector<uint8_t> src = MakeTestPattern(640, 480, n);
    int len = 0, key = 0;
    const auto* bits = static_cast<const uint8_t*>(big.Encode(src.data(), static_cast<int>(src.size()), &len, &key));
    ASSERT_GT(len, 0);
    std::vector<uint8_t> frame(bits, bits + len);
    EXPECT_EQ(decode(frame), 0);
    frame.resize(static_cast<size_t>(len) / 3);
    EXPECT_EQ(decode(frame), 0);
  }
  int outLen = -1;
  // The handle is not the one in use here; the call must still write the length.
  dll.h264de_DeCode(h + 1000, "x", 1, out.data(), &outLen);
  EXPECT_EQ(outLen, 0) << "unknown handle";
  dll.h264de_RemoveDecoder(h);
}

TEST_F(RealCodecs, EncoderBoundsItsOutputAndChecksTheSourceLength) {
  CH264EncoderDll dll;
  ASSERT_EQ(dll.Load(), 1);
  const int h = dll.h264en_NewEncoder();
  dll.h264en_SetImageSize(h, kW, kH, 25, 200000, 15, 0);
  dll.h264en_InitCorder(h, 0);
  std::vector<uint8_t> noise(230400);
  std::mt19937 rng(3);
  platform::GuardedBuffer guarded(76800);
  uint8_t* out = guarded.data();
  // Random pixels hardly compress, so they push the output towards its limit of 76800 bytes.
  for (int i = 0; i < 5; ++i) {
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    int len = -1, key = -1;
    dll.h264en_EnCode(h, noise.data(), static_cast<int>(noise.size()), out, &len, &key);
    EXPECT_LE(len, 76800);
    EXPECT_TRUE(key == 0 || key == 1);
  }
  int len = -1, key = -1;
  // One byte short of 230400: the encoder must refuse the frame, not read past the end of the
  // source.
  dll.h264en_EnCode(h, noise.data(), 230399, out, &len, &key);
  EXPECT_EQ(len, 0) << "a source of the wrong length";
  dll.h264en_RemoveEncoder(h);
}

TEST_F(RealCodecs, HandlesAreDistinctAndIndependent) {
  auto a = std::make_unique<CH264Encoder>();
  auto b = std::make_unique<CH264Encoder>();
  EXPECT_GT(a->m_hEncoder, 0);
  EXPECT_GT(b->m_hEncoder, 0);
  EXPECT_NE(a->m_hEncoder, b->m_hEncoder);
  a->SetSize(kW, kH);
  b->SetSize(kW, kH);
  ASSERT_EQ(a->Init(0), 1);
  ASSERT_EQ(b->Init(0), 1);
  // Removing one encoder must leave the other's handle working, and its first frame must still be
  // a key frame.
  a.reset();
  const std::vector<uint8_t> src = MakeTestPattern(kW, kH, 0);
  int len = 0, key = 0;
  b->Encode(src.data(), static_cast<int>(src.size()), &len, &key);
  EXPECT_GT(len, 0);
  EXPECT_EQ(key, 1);
}

TEST_F(RealCodecs, RefusedSizesFailInit) {
  // Besides zero and negative sides, the list has 322x240 and 320x241, each just off the 320x240
  // that opens in the tests above.
  const int sizes[][2] = {{0, 240}, {320, 0}, {-320, 240}, {322, 240}, {320, 241}, {1024, 1366}};
  for (const auto& s : sizes) {
    CH264Encoder enc;
    enc.SetSize(s[0], s[1]);
    // SetSize gives no answer here, so a refused size first shows when Init returns 0. Encode must
    // then stay harmless: null, and a length of 0.
    EXPECT_EQ(enc.Init(0), 0) << s[0] << "x" << s[1];
    int len = -1;
    EXPECT_EQ(enc.Encode("x", 1, &len, nullptr), nullptr);
    EXPECT_EQ(len, 0);
  }
}

}  // namespace
