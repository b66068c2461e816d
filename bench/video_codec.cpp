// H.264 cost per frame: our path (the codec classes over the loaded libraries, colour conversion
// included) against libopenh264 driven directly with I420, same settings; and the local capture
// pipeline's share of one core. One run each; the figures are reported as counters.
#include <benchmark/benchmark.h>
#include <time.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BenchSupport.h"
#include "DirectH264.h"
#include "platform/Library.h"
#include "platform/Module.h"
#include "platform/filtergraph/TestPattern.h"
#include "platform/h264/ColorConvert.h"
#include "video/H264Codec.h"
#include "video/VideoCodec.h"
#include "video/VideoFormat.h"

namespace {

constexpr int kW = 320, kH = 240, kFrames = 300;

// CPU time of the calling thread in microseconds, so time spent switched out does not count. Work
// done on another thread would not show here either.
double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The three vectors get one entry per frame. psnrCount can be lower, as it counts only frames that
// came back as a picture.
struct Stats {
  std::vector<double> enc, dec;
  std::vector<int> bytes;
  double psnrSum = 0;
  int psnrCount = 0;
  void Report(benchmark::State& state) {
    // The index is p times the count, capped at the last entry: 300 samples give 150 for the
    // median and 297 for p99, which leaves two larger values above it. The vector is copied, so
    // the recorded order stays.
    auto pct = [](std::vector<double> v, double p) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
    };
    double mean = 0;
    for (int b : bytes) mean += b;
    state.counters["enc_us_med"] = pct(enc, 0.5);
    state.counters["enc_us_p99"] = pct(enc, 0.99);
    state.counters["dec_us_med"] = pct(dec, 0.5);
    state.counters["dec_us_p99"] = pct(dec, 0.99);
    state.counters["bytes_mean"] = bytes.empty() ? 0 : mean / static_cast<double>(bytes.size());
    // On an empty range max_element returns the end, which must not be read, hence the test.
    state.counters["bytes_max"] = bytes.empty() ? 0 : *std::max_element(bytes.begin(), bytes.end());
    state.counters["psnr_db"] = psnrCount ? psnrSum / psnrCount : 0;
  }
};

// Cuts the file name off the module's path and steps to a neighbouring folder: /b/bench/run gives
// /b/bench/../core.
std::string CodecDir() {
  std::string p = platform::ModuleFilePath();
  return p.substr(0, p.rfind('/')) + "/../core";
}

// Each picture is drawn just before it is encoded, outside the timing: warm in the cache, as a
// camera's sample is when the capture filter hands it on.
void BM_OurPath(benchmark::State& state) {
  platform::SetCodecLibraryFolder(CodecDir());
  std::vector<uint8_t> f(static_cast<size_t>(kW) * kH * 3);
  Stats s;
  for (auto _ : state) {
    CH264Encoder enc;
    enc.SetSize(kW, kH);
    CH264Decoder dec;
    BITMAPINFOHEADER bi;
    // 24 bits match the three bytes per pixel of f, so a full decoded picture has f.size() bytes,
    // which the length test below relies on.
    InitBitmapInfoHeader(&bi, kW, kH, 24);
    dec.SetFormat(&bi);
    if (!enc.Init(0) || !dec.Init(0)) {
      state.SkipWithError("codec libraries not found");
      return;
    }
    for (uint32_t n = 0; n < kFrames; ++n) {
      platform::fg::MakeTestPattern(kW, kH, n, f.data());
      // Cleared for each frame, so a decode that yields nothing cannot pass the length test with
      // the previous frame's value.
      int len = 0, key = 0, outLen = 0;
      double t0 = ThreadCpuUs();
      const void* bits = enc.Encode(f.data(), static_cast<int>(f.size()), &len, &key);
      // One reading ends the encode time and starts the decode time, so nothing between the two
      // goes uncounted.
      double t1 = ThreadCpuUs();
      const auto* pic = static_cast<const uint8_t*>(dec.Decode(bits, len, key, &outLen));
      double t2 = ThreadCpuUs();
      s.enc.push_back(t1 - t0);
      s.dec.push_back(t2 - t1);
      s.bytes.push_back(len);
      // A frame without a full picture keeps its timings but stays out of the PSNR mean.
      if (outLen == static_cast<int>(f.size())) {
        s.psnrSum += platform::fg::Psnr(pic, f.data(), f.size());
        ++s.psnrCount;
      }
    }
  }
  platform::SetCodecLibraryFolder("");
  s.Report(state);
}
BENCHMARK(BM_OurPath)->Iterations(1)->Unit(benchmark::kMillisecond);

// libopenh264 directly: I420 in and out, the conversion left out on both sides.
void BM_DirectOpenh264(benchmark::State& state) {
  std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 3), yuvFrame(static_cast<size_t>(kW) * kH * 3 / 2);
  Stats st;
  for (auto _ : state) {
    ISVCEncoder* enc = OpenDirectEncoder(kW, kH, 200000, 25, 15);
    ISVCDecoder* dec = OpenDirectDecoder();
    std::vector<uint8_t> bits(kW * kH);
    for (uint32_t i = 0; i < kFrames; ++i) {
      // The same I420 picture our path hands the encoder, made outside the timing.
      platform::fg::MakeTestPattern(kW, kH, i, frame.data());
      // The three planes share one buffer: Y takes 76800 bytes, U starts at 76800, V at 96000, and
      // the total is 115200.
      h264::BgrBottomUpToI420(frame.data(), kW * 3, kW, kH, yuvFrame.data(), yuvFrame.data() + kW * kH,
                              yuvFrame.data() + kW * kH * 5 / 4);
      SSourcePicture pic = I420Picture(yuvFrame.data(), kW, kH, static_cast<long long>(i * 40));
      SFrameBSInfo info;
      std::memset(&info, 0, sizeof(info));
      double t0 = ThreadCpuUs();
      enc->EncodeFrame(&pic, &info);
      int len = 0;
      // Joins the layers into one run of bytes, since the decoder gets the whole frame in one
      // call. The NAL units of a layer lie back to back in pBsBuf, so their summed lengths give
      // its size. The copying falls before t1 and counts as encoding.
      for (int l = 0; l < info.iLayerNum; ++l) {
        int lb = 0;
        for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) lb += info.sLayerInfo[l].pNalLengthInByte[n];
        std::memcpy(bits.data() + len, info.sLayerInfo[l].pBsBuf, static_cast<size_t>(lb));
        len += lb;
      }
      double t1 = ThreadCpuUs();
      unsigned char* planes[3] = {};
      SBufferInfo bi;
      std::memset(&bi, 0, sizeof(bi));
      dec->DecodeFrameNoDelay(bits.data(), len, planes, &bi);
      double t2 = ThreadCpuUs();
      st.enc.push_back(t1 - t0);
      st.dec.push_back(t2 - t1);
      st.bytes.push_back(len);
      if (bi.iBufferStatus == 1) {
        // PSNR in RGB against the source, as for our path; the conversion is outside the timing.
        std::vector<uint8_t> rgb(static_cast<size_t>(kW) * kH * 3);
        // Decoder rows can be wider than the picture, so the strides come from the decoder; U and
        // V share the second one.
        h264::I420ToBgrBottomUp(planes[0], bi.UsrData.sSystemBuffer.iStride[0], planes[1], planes[2],
                                bi.UsrData.sSystemBuffer.iStride[1], kW, kH, rgb.data(), kW * 3);
        st.psnrSum += platform::fg::Psnr(rgb.data(), frame.data(), rgb.size());
        ++st.psnrCount;
      }
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
  }
  st.Report(state);
}
BENCHMARK(BM_DirectOpenh264)->Iterations(1)->Unit(benchmark::kMillisecond);

// Free-running synthetic camera at 15 fps -> capture filter -> encode -> decode -> renderer.
struct LoopSink : CVideoCaptureSink {
  // Must be set before StartCapture, because OnCaptureFrame uses it from the first frame on.
  CVideoCapture* cap = nullptr;
  int frames = 0;
  // Encodes and decodes within the callback itself. The count includes frames for which the
  // encoder gave no bytes.
  void OnCaptureFrame(const void* p, long n) override {
    int len = 0, key = 0, outLen = 0;
    const void* bits = cap->Encode(p, static_cast<int>(n), &len, &key);
    if (bits && len > 0) cap->Decode(bits, len, key, &outLen, "");
    ++frames;
  }
};

void BM_LocalPipeline(benchmark::State& state) {
  const char* env = std::getenv("KESTRO_BENCH_PIPELINE_SECONDS");
  const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : 30;
  platform::SetCodecLibraryFolder(CodecDir());
  // Puts a single synthetic camera in the device list, so the run needs no hardware. Each call of
  // the entry's function makes a new camera.
  platform::fg::DeviceEnumerator::SetListHook([] {
    return std::vector<platform::fg::DeviceEntry>{{"cam", "cam", [] {
      platform::fg::CameraConfig cfg;
      cfg.stepped = false;
      return std::shared_ptr<platform::fg::Filter>(std::make_shared<platform::fg::SyntheticCamera>(cfg));
    }}};
  });
  double cpu = 0, wall = 0;
  int frames = 0;
  for (auto _ : state) {
    CVideoCapture cap;
    LoopSink sink;
    sink.cap = &cap;
    cap.m_CaptureGraph.m_pVideoManager = &sink;
    int fr = 15, br = 0;
    BITMAPINFOHEADER out{};
    // fr and br go in by address first and by value second. The || fixes that order, so the
    // decoder is opened with whatever InitCaptureData left in them.
    if (!cap.InitCaptureData("", nullptr, 0, 0, 0, 0, kW, kH, "H264", &fr, &br, &out) ||
        !cap.OpenDecoder("H264", fr, br, nullptr)) {
      state.SkipWithError("pipeline did not build");
      // Leaves the loop rather than the function, so the hook is still removed and the folder
      // reset below.
      break;
    }
    // The process clock is needed here: this thread sleeps during the run, and its own clock would
    // show next to nothing.
    const double c0 = bench::ProcessCpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    cap.StartCapture();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    cap.CloseCapture();
    // Read after CloseCapture, so starting and stopping count in both CPU and wall time.
    cpu = bench::ProcessCpuSeconds() - c0;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    frames = sink.frames;
  }
  platform::fg::DeviceEnumerator::SetListHook(nullptr);
  platform::SetCodecLibraryFolder("");
  // 1.5 s of CPU over 30 s of wall time gives 5 percent. wall is still 0 if the pipeline did not
  // build, and the test avoids dividing by it.
  state.counters["cpu_share_pct"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["frames"] = frames;
}
BENCHMARK(BM_LocalPipeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
