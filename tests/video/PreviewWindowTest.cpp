/*
 * Sends one fake camera frame through a capture graph and reads the pixels back from the preview's
 * child window, to see that the picture has the asked size and is the right way up.
 */
#include <gtest/gtest.h>

#include "platform/HostWindow.h"
#include "platform/filtergraph/NativeWindow.h"
#include "platform/filtergraph/TestPattern.h"
#include "video/CaptureGraph.h"
#include "VideoTestKit.h"

using namespace platform::fg;

namespace {

// On Windows the preview is a real child window of the host's window that paints the last picture.
TEST(PreviewWindow, HostWindowShowsTheCapturedPicture) {
  HWND owner = platform::CreateHostWindow([](HWND, platform::UINT, platform::WPARAM, platform::LPARAM) { return 0; });
  ASSERT_NE(owner, nullptr);
  std::shared_ptr<RecordingRenderer> renderer;
  // The hook hands over the renderer that the graph creates. It refers to a local variable, so it
  // must be cleared before the test returns.
  RecordingRenderer::SetCreatedHook([&](const std::shared_ptr<RecordingRenderer>& r) { renderer = r; });
  videotest::CameraList cams;
  cams.devices = {{"A", CameraConfig{}}};
  cams.Install();
  {
    CVideoCaptureGraph g;
    g.SetOwnerWindow(owner, 0, 0, 160, 120);
    int size[2] = {320, 240}, fps = 15, rate = 0;
    ASSERT_TRUE(g.Init("", size, &fps, &rate));
    ASSERT_EQ(g.Start(), 1);
    ASSERT_EQ(cams.Last()->Step(1), 1);
    HWND child = renderer->Window().NativeHandle();
    int w = 0, h = 0;
    std::vector<uint8_t> shown;
    if (!child) {
      // The skip leaves the test at once, so the hook and the window are cleaned up here as well.
      RecordingRenderer::SetCreatedHook(nullptr);
      platform::DestroyHostWindow(owner);
      GTEST_SKIP() << "no system windows on this target";
    }
    ASSERT_TRUE(ReadWindowPixels(child, &w, &h, &shown));
    // The camera sends 320x240 but the window is 160x120, so the picture must arrive at half its
    // size.
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 120);
    EXPECT_TRUE(ReadTestPattern(shown.data(), w, h).quadrantsOk) << "the four quadrants, the right way up";
    g.Teardown();
  }
  RecordingRenderer::SetCreatedHook(nullptr);
  renderer.reset();
  platform::DestroyHostWindow(owner);
}

}  // namespace
