// Capture, encode and decode in one process, for a person with a camera (or the test pattern):
//   kestro_videoloop [--device NAME] [--synthetic] [--size WxH] [--seconds N] [--snapshots DIR]
// Each second it prints frames, bytes per frame, key frames, encode and decode milliseconds and, for
// the test pattern, PSNR and whether the decoded picture reads correctly.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Library.h"
#include "platform/Module.h"
#include "platform/filtergraph/Device.h"
#include "platform/filtergraph/Output.h"
#include "platform/filtergraph/TestPattern.h"
#include "video/VideoCodec.h"

namespace {

// Receives each captured picture, runs it through the encoder and decoder, and adds up the figures
// that main prints once a second. The lock m guards the totals, which the capture side and main
// both touch. The fields cap, w, h, pattern and snapshots have no lock: main sets them before
// StartCapture and they are only read afterwards.
struct Loop : CVideoCaptureSink {
  CVideoCapture* cap = nullptr;
  int w = 0, h = 0;
  bool pattern = false;
  std::string snapshots;
  std::mutex m;
  int frames = 0, keys = 0, decoded = 0, readsOk = 0;
  long long bytes = 0;
  double encMs = 0, decMs = 0, psnr = 0;
  uint32_t lastSnapMs = 0;
  bool snapped = false;

  // The codec work is done before the lock is taken, so PrintAndReset does not wait for an encode
  // or decode. A picture the encoder gives nothing for still counts as a frame, but not as
  // decoded.
  void OnCaptureFrame(const void* p, long n) override {
    using clk = std::chrono::steady_clock;
    int len = 0, key = 0, outLen = 0;
    const auto t0 = clk::now();
    const void* bits = cap->Encode(p, static_cast<int>(n), &len, &key);
    const auto t1 = clk::now();
    const uint8_t* pic = nullptr;
    if (bits && len > 0) pic = static_cast<const uint8_t*>(cap->Decode(bits, len, key, &outLen, ""));
    const auto t2 = clk::now();
    std::lock_guard<std::mutex> g(m);
    ++frames;
    // Adds the flag itself, so the sum is a count as long as the encoder reports 0 or 1.
    keys += key;
    bytes += len > 0 ? len : 0;
    encMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    decMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
    // Three bytes per pixel: a 320x240 picture must give 230400 bytes. Any other length is left
    // out of the decoded count and the quality figures.
    if (pic && outLen == w * h * 3) {
      ++decoded;
      if (pattern) {
        psnr += platform::fg::Psnr(pic, static_cast<const uint8_t*>(p), static_cast<size_t>(outLen));
        readsOk += platform::fg::ReadTestPattern(pic, w, h).quadrantsOk ? 1 : 0;
      }
      const uint32_t now = platform::NowMs();
      // The unsigned difference stays right when the millisecond clock wraps: from 4294967000 to
      // 500 it gives 796, so no snapshot yet. The flag snapped lets the first picture through
      // whatever the clock says.
      if (!snapshots.empty() && (!snapped || now - lastSnapMs >= 1000)) {
        snapped = true;
        lastSnapMs = now;
        platform::fg::WriteFileAtomically(snapshots + "/decoded-latest.png", platform::fg::EncodePng(pic, w, h));
      }
    }
  }

  void PrintAndReset(int second) {
    std::lock_guard<std::mutex> g(m);
    // Encode and decode times are averaged over all frames, PSNR only over decoded ones. A second
    // without frames prints zeros instead of dividing by zero.
    std::printf("%3ds  frames %3d  bytes/frame %6.0f  keys %d  encode %.2f ms  decode %.2f ms", second, frames,
                frames ? static_cast<double>(bytes) / frames : 0.0, keys, frames ? encMs / frames : 0.0,
                frames ? decMs / frames : 0.0);
    if (pattern) std::printf("  psnr %.1f dB  reads %d/%d", decoded ? psnr / decoded : 0.0, readsOk, decoded);
    std::printf("\n");
    std::fflush(stdout);
    // The snapshot fields are not reset, since their one-second spacing runs independently of the
    // printed lines.
    frames = keys = decoded = readsOk = 0;
    bytes = 0;
    encMs = decMs = psnr = 0;
  }
};

int Usage() {
  std::fprintf(stderr, "usage: kestro_videoloop [--device NAME] [--synthetic] [--size WxH] [--seconds N] [--snapshots DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  bool synthetic = false;
  int w = 320, h = 240, seconds = 10;
  std::string snapshots;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--device" && i + 1 < argc) {
      device = argv[++i];
    } else if (a == "--synthetic") {
      synthetic = true;
    } else if (a == "--size" && i + 1 < argc) {
      // Both numbers are needed: "640x480" converts two values, while "640" converts one and ends
      // in the usage text.
      if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2) return Usage();
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--snapshots" && i + 1 < argc) {
      snapshots = argv[++i];
    } else {
      return Usage();
    }
  }
  // The codec libraries sit beside the library: build/core, one folder up from tools/.
  std::string self = platform::ModuleFilePath();
  // For a program at build/tools/kestro_videoloop this leaves build/tools, and the path below
  // becomes build/tools/../core.
  self = self.substr(0, self.find_last_of("/\\"));
  platform::SetCodecLibraryFolder(self + "/../core");
  if (!snapshots.empty()) platform::fg::SetSnapshotFolder(snapshots);
  // The hook has to be in place before the list is printed and before InitCaptureData looks for a
  // device. The inner lambda holds its own copy of cfg because it is called after this block has
  // ended, and each call makes a new camera.
  if (synthetic) {
    platform::fg::DeviceEnumerator::SetListHook([] {
      platform::fg::CameraConfig cfg;
      cfg.stepped = false;
      return std::vector<platform::fg::DeviceEntry>{
          {platform::fg::kSyntheticDisplayName, platform::fg::kSyntheticFriendlyName,
           [cfg] { return std::shared_ptr<platform::fg::Filter>(std::make_shared<platform::fg::SyntheticCamera>(cfg)); }}};
    });
  }
  for (const auto& d : platform::fg::DeviceEnumerator::List())
    std::printf("device: %s (%s)\n", d.displayName.c_str(), d.friendlyName.c_str());

  CVideoCapture cap;
  Loop loop;
  loop.cap = &cap;
  loop.pattern = synthetic;
  loop.snapshots = snapshots;
  // The capture filter finds the sink through this pointer. While it is null, pictures pass on to
  // the renderer without reaching OnCaptureFrame.
  cap.m_CaptureGraph.m_pVideoManager = &loop;
  int fps = 15, rate = 0;
  BITMAPINFOHEADER out{};
  if (!cap.InitCaptureData(device, nullptr, 0, 0, w, h, w, h, "H264", &fps, &rate, &out)) {
    std::fprintf(stderr, "no camera, or the H.264 libraries were not found\n");
    return 1;
  }
  // Takes the size that was really set up, not the one asked for, because OnCaptureFrame checks
  // decoded lengths against it.
  loop.w = out.biWidth;
  loop.h = out.biHeight;
  // Opened before capture starts, since the very first picture is already decoded.
  if (!cap.OpenDecoder("H264", fps, rate, nullptr)) {
    std::fprintf(stderr, "the decoder did not open\n");
    return 1;
  }
  std::printf("capturing %dx%d at %d fps\n", loop.w, loop.h, fps);
  cap.StartCapture();
  for (int s = 1; s <= seconds; ++s) {
    platform::SleepMs(1000);
    loop.PrintAndReset(s);
  }
  // Must come before the return: loop is declared after cap and so is destroyed first, while the
  // capture graph still holds its address.
  cap.CloseCapture();
  return 0;
}
