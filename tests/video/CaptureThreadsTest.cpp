/*
 * Reconfigures CVideoCapture while another thread is using it: the capture path is reopened while
 * a camera streams and its pictures are encoded, and decoders are opened while a second thread
 * decodes. Both tests need the real codec folder in force for as long as the capture object lives,
 * so it is declared first and goes last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/filtergraph/TestPattern.h"
#include "video/H264Codec.h"
#include "video/VideoCodec.h"
#include "video/VideoFormat.h"
#include "VideoTestKit.h"

using namespace platform::fg;

namespace {

// Encodes every captured picture through the registry, as the video manager does.
struct EncodingSink : CVideoCaptureSink {
  CVideoCapture* cap = nullptr;
  std::atomic<int> frames{0}, encoded{0};
  std::mutex m;
  std::condition_variable cv;
  void OnCaptureFrame(const void* p, long n) override {
    int len = 0, key = 0;
    if (cap->Encode(p, static_cast<int>(n), &len, &key) && len > 0) ++encoded;
    // frames is atomic, yet it changes under the lock so that WaitFor cannot miss the wake-up
    // between testing the count and going to sleep.
    std::lock_guard<std::mutex> g(m);
    ++frames;
    cv.notify_all();
  }
  // The camera runs free on the real clock at 15 frames a second; the wait is bounded.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return frames.load() >= n; });
  }
};

TEST(CaptureThreads, ReopeningWhileTheCameraRunsFree) {
  videotest::ScopedCodecFolder folder{videotest::RealCodecDir()};
  videotest::CameraList cams;
  CameraConfig cfg;
  cfg.stepped = false;
  cams.devices = {{"A", cfg}};
  cams.Install();
  CVideoCapture cap;
  EncodingSink sink;
  sink.cap = &cap;
  cap.m_CaptureGraph.m_pVideoManager = &sink;
  int fr = 15, br = 0;
  BITMAPINFOHEADER out{};
  ASSERT_TRUE(cap.InitCaptureData("", nullptr, 0, 0, 0, 0, 320, 240, "H264", &fr, &br, &out));
  ASSERT_EQ(cap.StartCapture(), 1);
  ASSERT_TRUE(sink.WaitFor(3));
  int size[2] = {176, 144};
  ASSERT_TRUE(cap.ResetCaptureInfo(size, &fr, &br, "B", &out));
  // The baseline is read after the reset returns, so frames counted before it cannot satisfy the
  // next wait.
  const int before = sink.frames.load();
  ASSERT_TRUE(sink.WaitFor(before + 3));
  ASSERT_TRUE(cap.InitCaptureData("", nullptr, 0, 0, 0, 0, 320, 240, "H264", &fr, &br, &out));
  const int again = sink.frames.load();
  ASSERT_TRUE(sink.WaitFor(again + 3));
  // sink is declared after cap and so is destroyed first; closing here ends the capture before
  // that happens.
  cap.CloseCapture();
  EXPECT_GE(sink.frames.load(), again + 3);
  EXPECT_GT(sink.encoded.load(), 0);
}

TEST(CaptureThreads, OpeningDecodersWhileAnotherThreadDecodes) {
  videotest::ScopedCodecFolder folder{videotest::RealCodecDir()};
  CVideoCapture cap;
  BITMAPINFOHEADER bi;
  InitBitmapInfoHeader(&bi, 176, 144, 24);
  ASSERT_TRUE(cap.OpenDecoder("A", 15, 3456, &bi));
  CH264Encoder enc;
  enc.SetSize(176, 144);
  ASSERT_EQ(enc.Init(0), 1);
  const auto pic = MakeTestPattern(176, 144, 0);
  int len = 0, key = 0;
  const auto* bits = static_cast<const uint8_t*>(enc.Encode(pic.data(), static_cast<int>(pic.size()), &len, &key));
  ASSERT_GT(len, 0);
  const std::vector<uint8_t> frame(bits, bits + len);
  std::atomic<bool> stop{false};
  std::atomic<int> pictures{0};
  std::thread transport([&] {
    while (!stop.load()) {
      int outLen = 0;
      cap.Decode(frame.data(), static_cast<int>(frame.size()), 1, &outLen, "");
      // C3 is opened only in the fourth pass of the loop below, so this name is at first unknown
      // and then appears during decoding.
      cap.Decode(frame.data(), static_cast<int>(frame.size()), 1, &outLen, "C3");
      if (outLen > 0) ++pictures;
    }
  });
  for (int i = 0; i < 8; ++i) {
    const std::string name = "C" + std::to_string(i);
    // EXPECT, not ASSERT: an early return would destroy a joinable thread, which terminates the
    // program.
    EXPECT_TRUE(cap.OpenDecoder(name, 15, 3456, &bi));
    EXPECT_TRUE(cap.OpenDecoder("A", 15, 3456, &bi)) << "re-open during decoding";
  }
  stop = true;
  transport.join();
  // C0 to C7 and A make nine: opening A again replaces its entry.
  EXPECT_EQ(cap.DecoderCount(), 9u);
  EXPECT_GT(pictures.load(), 0);
}

}  // namespace
