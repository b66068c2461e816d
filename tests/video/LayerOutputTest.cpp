/*
 * Tests the layer under the capture graph: the numbered test picture and its reader, the loader's
 * search rule for codec libraries, the PNG, PPM and frame-log output, and the list of the
 * machine's cameras. Tests that need files work in a TempDir that is removed with its contents.
 * The current folder, the snapshot folder and the log path belong to the whole process, so a test
 * that changes one has to put it back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/Library.h"
#include "platform/filtergraph/Output.h"
#include "platform/filtergraph/TestPattern.h"
#include "video/CaptureGraph.h"
#include "VideoTestKit.h"

#ifdef KESTRO_TEST_LIBPNG
#include <png.h>
#endif

using namespace platform::fg;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // The object's address keeps two folders alive in one process apart even if the random numbers
    // agree.
    path = fs::temp_directory_path() / ("kestro-video-" + std::to_string(std::rand()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error code form does not throw when a file cannot be removed, as a throw from a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(TestPatternReader, ReadsItsOwnPicturesAtEverySize) {
  for (int w : {176, 320, 640}) {
    const int h = w * 3 / 4;
    EXPECT_EQ(TestPatternBlock(w), w == 176 ? 8 : w == 320 ? 16 : 32);
    // In binary 2730 is 101010101010 and 4095 is twelve ones, while 4101 needs a thirteenth bit.
    // Each must still read as the number it was drawn with.
    for (uint32_t n : {0u, 1u, 2730u, 4095u, 4096u + 5}) {
      const auto pic = MakeTestPattern(w, h, n);
      EXPECT_TRUE(ReadTestPattern(pic.data(), w, h).ReadsAs(n)) << w << " " << n;
    }
  }
  // Upside down, the quadrants no longer read.
  auto pic = MakeTestPattern(320, 240, 5);
  std::vector<uint8_t> flipped(pic.size());
  // A row has 320 * 3 = 960 bytes, and row y moves to row 239 - y.
  for (int y = 0; y < 240; ++y) std::copy_n(&pic[static_cast<size_t>(y) * 960], 960, &flipped[static_cast<size_t>(239 - y) * 960]);
  EXPECT_FALSE(ReadTestPattern(flipped.data(), 320, 240).quadrantsOk);
}

TEST(CodecLoader, NeverTakesTheCurrentFolderButTakesTheHookedOne) {
  TempDir dir;
#ifdef _WIN32
  const std::string file = "H264Encoder.dll";
#else
  const std::string file = "libH264Encoder.so";
#endif
  fs::copy_file(fs::path(videotest::FakeDir("rec")) / file, dir.path / file);
  const fs::path old = fs::current_path();
  fs::current_path(dir.path);
  platform::LibraryHandle planted = platform::LoadCodecLibrary("H264Encoder.dll");
  // Restored straight after the load, so nothing below runs in a folder that is about to be
  // deleted.
  fs::current_path(old);
  // The real library may be found (and may already be mapped); the planted one never is.
  const bool tookPlanted = planted && platform::GetLibrarySymbol(planted, "fake_h264_log");
  // The fakes export fake_h264_log, and finding that symbol tells the planted copy from a real
  // library of the same name.
  EXPECT_FALSE(tookPlanted) << "a library planted in the current folder was loaded";
  if (planted) platform::FreeDynamicLibrary(planted);
  // A name with a step to the parent folder must give null.
  EXPECT_EQ(platform::LoadCodecLibrary("..\\H264Encoder.dll"), nullptr);
  {
    // The same file loads under the same name once its folder has been set on purpose.
    videotest::ScopedCodecFolder folder(dir.path.string());
    platform::LibraryHandle h = platform::LoadCodecLibrary("H264Encoder.dll");
    EXPECT_NE(h, nullptr);
    EXPECT_NE(platform::GetLibrarySymbol(h, "fake_h264_log"), nullptr);
    platform::FreeDynamicLibrary(h);
  }
}

TEST(Snapshots, PreviewRendererWritesAPngOfTheLastFrame) {
  TempDir dir;
  // Both outputs are switched on before the graph is made, and off again only after the block
  // below has destroyed it.
  SetSnapshotFolder(dir.path.string());
  const fs::path log = dir.path / "frames.log";
  SetFrameLogPath(log.string());
  {
    videotest::CameraList cams;
    cams.devices = {{"A", CameraConfig{}}};
    cams.Install();
    CVideoCaptureGraph g;
    int size[2] = {176, 144}, fps = 15, rate = 0;
    ASSERT_TRUE(g.Init("", size, &fps, &rate));
    ASSERT_EQ(g.Start(), 1);
    // The test steps the camera by hand, so exactly two frames pass and the log has a known
    // length.
    ASSERT_EQ(cams.Last()->Step(2), 2);
  }
  SetSnapshotFolder("");
  SetFrameLogPath("");
  ASSERT_TRUE(fs::exists(dir.path / "preview-latest.png"));
  EXPECT_TRUE(fs::exists(dir.path / "preview-000000.png"));
  std::ifstream in(log);
  std::string a, b, c, d;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << "camera and preview, two frames each";
  // The second word of a log line is the source, the third its frame number from 0 and the fourth
  // the size. The first word is read but not checked.
  std::istringstream l0(lines[0]), l3(lines[3]);
  l0 >> a >> b >> c >> d;
  EXPECT_EQ(b, "camera");
  EXPECT_EQ(c, "0");
  EXPECT_EQ(d, "176x144");
  l3 >> a >> b >> c >> d;
  EXPECT_EQ(b, "preview");
  EXPECT_EQ(c, "1");
#ifdef KESTRO_TEST_LIBPNG
  // The first snapshot holds frame 0: read back, it is the pattern exactly.
  png_image img;
  std::memset(&img, 0, sizeof(img));
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, (dir.path / "preview-000000.png").string().c_str()));
  img.format = PNG_FORMAT_BGR;
  std::vector<uint8_t> top(PNG_IMAGE_SIZE(img));
  // A row stride of 0 makes libpng pack the rows without padding, which is the size the buffer was
  // given.
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, top.data(), 0, nullptr));
  ASSERT_EQ(img.width, 176u);
  const auto want = MakeTestPattern(176, 144, 0);
  // The PNG starts with the top row and the pattern with the bottom one, so row y is compared with
  // row 143 - y. A row has 176 * 3 = 528 bytes.
  for (int y = 0; y < 144; ++y)
    ASSERT_EQ(std::memcmp(&top[static_cast<size_t>(y) * 528], &want[static_cast<size_t>(143 - y) * 528], 528), 0) << y;
#endif
}

TEST(Snapshots, PpmOfThePattern) {
  const auto pic = MakeTestPattern(176, 144, 0);
  const std::string ppm = EncodePpm(pic.data(), 176, 144);
  // The header takes 3 + 8 + 4 = 15 bytes, so the first pixel starts at index 15.
  ASSERT_EQ(ppm.substr(0, 15), "P6\n176 144\n255\n");
  // Top-left pixel is red.
  EXPECT_EQ(static_cast<uint8_t>(ppm[15]), 255);
  EXPECT_EQ(static_cast<uint8_t>(ppm[16]), 0);
}

// The machine's own cameras (DirectShow on Windows, V4L2 when built with it): the enumeration ends,
// its apartment thread is joined, and every entry carries a display name to bind by. Under Wine and
// on the build machines the list is empty, the road of a machine without a camera.
TEST(DeviceList, RealCamerasEnumerate) {
  // The second round shows that the cameras can be listed again after the first round has cleaned
  // up.
  for (int round = 0; round < 2; ++round) {
    for (const DeviceEntry& d : RealCameras()) {
      EXPECT_FALSE(d.displayName.empty());
      EXPECT_TRUE(static_cast<bool>(d.factory));
    }
  }
}

}  // namespace
