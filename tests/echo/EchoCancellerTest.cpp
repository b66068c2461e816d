// The echo canceller on synthetic echo paths, its voice gate, warm-up, divergence watch, and the
// channel's frame conversion.
#include <gtest/gtest.h>

#include <iostream>

#include "echo/EchoPaths.h"

using namespace echotest;

namespace {

// Samples in one canceller frame. Four of them make the 240 samples of a channel frame, so this is
// 60.
constexpr int F = CEchoCanceller::kFrame;

TEST(EchoCancellerTest, SilentFarEndClosesTheGateAndReopensItEvery256Frames) {
  CEchoCanceller ec;
  ASSERT_EQ(ec.Init(), 1);
  const double silence[F] = {};
  const auto near = WhiteNoise(F, 2000, 5);
  std::vector<int> active;
  // The 262 frames cover both edges of the gate: 1 to 4 are active, 5 to 255 quiet, 256 to 260
  // active again as the count wraps to 0, and 261 and 262 quiet.
  for (int k = 1; k <= 262; ++k) {
    active.push_back(ec.ProcessFarEnd(silence));
    // ProcessNearEnd works in place, so each turn needs a fresh copy. With the gate closed the
    // samples must come back exactly equal.
    std::vector<double> frame = near;
    ec.ProcessNearEnd(frame.data());
    if (!active.back()) {
      ASSERT_EQ(frame, near) << "frame " << k << " must pass unchanged";
    }
  }
  for (int k = 1; k <= 262; ++k) {
    // Quiet frames count modulo 256: active while the count is below 5.
    const bool expected = (k % 256) < 5;
    EXPECT_EQ(active[k - 1], expected ? 1 : 0) << "frame " << k;
  }
}

TEST(EchoCancellerTest, FirstTwentyOneActiveFramesComeOutZero) {
  CEchoCanceller ec;
  ASSERT_EQ(ec.Init(), 1);
  const auto far = WhiteNoise(F * 40, 3000, 7);
  const auto near = WhiteNoise(F * 40, 3000, 8);
  int activeFrames = 0;
  // The loop ends after the 22nd active frame, the first one that may carry sound; 40 frames leave
  // room for the quiet ones between.
  for (int k = 0; k < 40 && activeFrames < 22; ++k) {
    // The voice test looks at history 341 and more samples old, so right after Init a talking far
    // end still counts as quiet for frames 5 and 6; those pass unchanged and do not warm up.
    const bool active = ec.ProcessFarEnd(far.data() + k * F) != 0;
    std::vector<double> frame(near.begin() + k * F, near.begin() + (k + 1) * F);
    ec.ProcessNearEnd(frame.data());
    if (!active) {
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), near.begin() + k * F)) << "frame " << k;
      continue;
    }
    ++activeFrames;
    const bool allZero = std::all_of(frame.begin(), frame.end(), [](double v) { return v == 0.0; });
    // Checks both directions: active frames 1 to 21 must be all zero and frame 22 must not be.
    EXPECT_EQ(allZero, activeFrames <= 21) << "active frame " << activeFrames;
  }
  EXPECT_EQ(activeFrames, 22);
}

struct PathRow {
  const char* signal;
  int delay;
  double gain;
  double minErle;  // at least (NAN: only reported)
  double maxErle;  // below (NAN: only reported)
};

TEST(EchoCancellerTest, EchoReturnLossEnhancementOverSyntheticPaths) {
  const auto speech = Speech8k();
  ASSERT_GT(speech.size(), 8000u) << SpeechPath();
  const size_t n = 400 * F;
  const auto noise = WhiteNoise(n, 3000, 1);
  const auto talk = Loop(speech, n);
  // With noise, delays from 401 to 1200 samples must gain at least 20 dB, while 300 and 1300 lie
  // outside the canceller's reach and must stay below 3 dB. The other rows are only printed.
  const PathRow rows[] = {
      {"noise", 300, 0.5, NAN, 3},   {"noise", 401, 0.5, 20, NAN}, {"noise", 600, 0.5, 20, NAN},
      {"noise", 1200, 0.5, 20, NAN}, {"noise", 1300, 0.5, NAN, 3}, {"noise", 600, 0.1, NAN, NAN},
      {"speech", 300, 0.5, NAN, NAN}, {"speech", 401, 0.5, NAN, NAN}, {"speech", 600, 0.5, NAN, NAN},
      {"speech", 1200, 0.5, NAN, NAN}, {"speech", 1300, 0.5, NAN, NAN}, {"speech", 600, 0.1, NAN, NAN},
  };
  std::cout << "ERLE over frames 200-400 (dB)\n";
  for (const auto& row : rows) {
    const bool isNoise = std::string(row.signal) == "noise";
    const auto path = MakePath(isNoise ? noise : talk, row.delay, row.gain, 3);
    CEchoCanceller ec;
    ASSERT_EQ(ec.Init(), 1);
    // Measured over the second half only, so warm-up and the first adaptation do not lower the
    // figure.
    const double erle = Erle(path.near, RunPath(ec, path), 200, 400);
    std::cout << "  " << row.signal << " d=" << row.delay << " g=" << row.gain << ": " << erle << "\n";
    // Any comparison with NAN is false, so without this test the rows that are only reported would
    // fail.
    if (!std::isnan(row.minErle)) {
      EXPECT_GE(erle, row.minErle) << row.signal << " d=" << row.delay;
    }
    if (!std::isnan(row.maxErle)) {
      EXPECT_LT(erle, row.maxErle) << row.signal << " d=" << row.delay;
    }
  }
}

TEST(EchoCancellerTest, EchoPathStepIsCaughtAndTheSavedTapsHoldFor2399Samples) {
  // A gain step of x4 raises the tap-change measure to about 0.03, short of the 0.1 threshold; x16
  // reaches it (about 0.18).
  const size_t frames = 600;
  const auto far = WhiteNoise(frames * F, 3000, 11);
  // The echo gain jumps by 16 at the start of frame 300.
  const auto path = MakePath(far, 600, 0.5, 12, 300 * F, 16.0);
  CEchoCanceller ec;
  ASSERT_EQ(ec.Init(), 1);
  size_t f = 0;
  int diverged = 0;
  // The increment still runs after the frame that reports divergence, so f is then the next frame
  // to feed and the loops below carry on from it without a gap.
  for (; f < frames && !diverged; ++f) {
    std::vector<double> o(path.near.begin() + f * F, path.near.begin() + (f + 1) * F);
    ec.ProcessFarEnd(path.far.data() + f * F);
    diverged = ec.ProcessNearEnd(o.data());
  }
  ASSERT_EQ(diverged, 1);
  EXPECT_GE(f, 300u);  // not before the step
  // A copy is needed, as Taps() points at the live values that later frames change.
  const std::vector<double> taps(ec.Taps(), ec.Taps() + CEchoCanceller::kTaps);
  EXPECT_TRUE(std::equal(taps.begin(), taps.end(), ec.SavedTaps()));
  // The hold counts down to 1: Hold() - 1 more samples pass without adaptation.
  int frozen = ec.Hold() - 1;
  // The hold begins somewhere inside the reporting frame, so up to F - 1 of its samples may
  // already be used up.
  EXPECT_GT(frozen, 2399 - F);
  EXPECT_LE(frozen, 2399);
  // Runs only frames that lie wholly within the hold. With 2350 samples left and F at 60 that is
  // 39 frames, and 10 samples remain.
  for (; frozen >= F; frozen -= F, ++f) {
    std::vector<double> o(path.near.begin() + f * F, path.near.begin() + (f + 1) * F);
    ec.ProcessFarEnd(path.far.data() + f * F);
    ec.ProcessNearEnd(o.data());
    ASSERT_TRUE(std::equal(taps.begin(), taps.end(), ec.Taps())) << "frame " << f;
  }
  // The hold ends inside this frame, so its later samples adapt and the taps must move.
  std::vector<double> o(path.near.begin() + f * F, path.near.begin() + (f + 1) * F);
  ec.ProcessFarEnd(path.far.data() + f * F);
  ec.ProcessNearEnd(o.data());
  EXPECT_FALSE(std::equal(taps.begin(), taps.end(), ec.Taps())) << "adapting again";
}

TEST(EchoCancellerTest, TwoCancellersShareNoState) {
  const size_t frames = 120;
  const auto a = MakePath(WhiteNoise(frames * F, 3000, 21), 600, 0.5, 22);
  const auto b = MakePath(WhiteNoise(frames * F, 9000, 23), 900, 0.3, 24);
  CEchoCanceller aloneA, aloneB;
  aloneA.Init();
  aloneB.Init();
  // Each canceller first runs by itself to give the reference. The paths differ in level, delay
  // and gain, so mixed state would change the output.
  const auto outA = RunPath(aloneA, a);
  const auto outB = RunPath(aloneB, b);
  CEchoCanceller ecA, ecB;
  ecA.Init();
  ecB.Init();
  for (size_t f = 0; f < frames; ++f) {
    std::vector<double> oa(a.near.begin() + f * F, a.near.begin() + (f + 1) * F);
    std::vector<double> ob(b.near.begin() + f * F, b.near.begin() + (f + 1) * F);
    // Both far ends go in before either near end, so anything kept outside the objects between the
    // two calls would be overwritten by the other canceller.
    ecA.ProcessFarEnd(a.far.data() + f * F);
    ecB.ProcessFarEnd(b.far.data() + f * F);
    ecA.ProcessNearEnd(oa.data());
    ecB.ProcessNearEnd(ob.data());
    ASSERT_TRUE(std::equal(oa.begin(), oa.end(), outA.begin() + f * F)) << "frame " << f;
    ASSERT_TRUE(std::equal(ob.begin(), ob.end(), outB.begin() + f * F)) << "frame " << f;
  }
}

TEST(EchoCancellerTest, HelpersCountAbsAndCrossings) {
  const double p[] = {0.5, -0.5, -0.49, 0.01, -0.005, 0.3};
  // The sum of the magnitudes: 0.5 + 0.5 + 0.49 + 0.01 + 0.005 + 0.3.
  EXPECT_DOUBLE_EQ(CEchoCanceller::SumAbs(p, 6), 1.805);
  // 0.5/-0.5 and -0.49/0.01 count; 0.01/-0.005 is too small a step; -0.005/0.3 counts.
  EXPECT_EQ(CEchoCanceller::CountZeroCrossings(p, 6), 3.0);
}

std::vector<uint8_t> ToBytes(const std::vector<double>& s) {
  std::vector<uint8_t> b(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // Clamping comes before the narrowing cast, so 40000 becomes 32767 and does not wrap to a
    // negative sample. The unsigned type then splits cleanly into low and high byte: -1 gives FF
    // FF.
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(s[i], -32768.0, 32767.0))));
    b[2 * i] = static_cast<uint8_t>(v);
    b[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return b;
}

TEST(EchoCancellerTest, ChannelFramesAreFourCancellerFramesWithSaturation) {
  const size_t frames = 100;  // 480-byte channel frames
  const auto far = WhiteNoise(frames * 240, 3000, 31);
  // A loud near end, so cancelled samples beyond 16 bits saturate.
  auto path = MakePath(far, 600, 0.5, 32);
  for (auto& v : path.near) v = std::clamp(v * 8, -32767.0, 32767.0);
  CEchoCanceller direct, framed;
  direct.Init();
  framed.Init();
  const auto farBytes = ToBytes(path.far);
  auto nearBytes = ToBytes(path.near);
  for (size_t f = 0; f < frames; ++f) {
    uint8_t* nearFrame = nearBytes.data() + f * 480;
    std::vector<double> expected(240);
    for (int i = 0; i < 240; ++i) {
      // The samples are read back from the bytes, so the direct canceller starts from the same
      // rounded values as the framed one. The cast restores the sign: FF FF is 65535, then -1.
      expected[i] = static_cast<int16_t>(nearFrame[2 * i] | nearFrame[2 * i + 1] << 8);
    }
    std::vector<double> farS(240);
    for (int i = 0; i < 240; ++i) {
      farS[i] = static_cast<int16_t>(farBytes[f * 480 + 2 * i] | farBytes[f * 480 + 2 * i + 1] << 8);
    }
    for (int k = 0; k < 4; ++k) {
      // The far end goes in ahead of the near end for every 60 samples. Feeding all 240 far
      // samples first would give the canceller a different history.
      direct.ProcessFarEnd(farS.data() + k * F);
      direct.ProcessNearEnd(expected.data() + k * F);
    }
    // The near frame is replaced in place, which is why the expected samples were taken from it
    // beforehand.
    ASSERT_TRUE(EchoCancelFrame(framed, farBytes.data() + f * 480, 480, nearFrame, 480));
    ASSERT_EQ(std::vector<uint8_t>(nearFrame, nearFrame + 480), ToBytes(expected)) << "frame " << f;
  }
  uint8_t odd[100] = {};
  // A missing far end and a near frame that is not 480 bytes long are refused.
  EXPECT_FALSE(EchoCancelFrame(framed, nullptr, 0, odd, 100));
}

}  // namespace
