/*
 * Drives CVideoCaptureGraph against scripted cameras and recording renderers to pin down format
 * choice, device lookup, preview window handling, frame delivery and shutdown. A typical test
 * installs a camera list before Init, because that is where the graph picks and opens a device,
 * then calls Start and pushes pictures with Step. Pictures travel on the camera's streaming thread
 * to the sink, if one is set, and to the renderer. Size, frame rate and data rate are passed to
 * Init by pointer and come back as the values agreed with the device.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/filtergraph/TestPattern.h"
#include "platform/filtergraph/UserCalls.h"
#include "video/CaptureGraph.h"
#include "VideoTestKit.h"

using namespace platform::fg;

namespace {

HWND Wnd(uintptr_t v) { return reinterpret_cast<HWND>(v); }

// Records every captured picture; a latch can hold the streaming thread inside the callback.
struct Sink : CVideoCaptureSink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<const void*, long>> calls;
  std::vector<std::thread::id> threads;
  std::vector<std::string> events;
  bool hold = false, entered = false, released = false;
  // Runs on the streaming thread. Only the address and length are kept, so a test must not read
  // the picture through the stored pointer later. While held, the wait gives up m, which lets
  // WaitEntered, Release and Event go on; released stays true, so later frames pass straight
  // through.
  void OnCaptureFrame(const void* p, long n) override {
    std::unique_lock<std::mutex> g(m);
    calls.emplace_back(p, n);
    threads.push_back(std::this_thread::get_id());
    entered = true;
    cv.notify_all();
    if (hold) cv.wait(g, [&] { return released; });
    // Logged while the callback still has the lock, so a teardown that waits for the frame can
    // only log after it.
    events.push_back("callback returned");
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }
  void Event(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
  }
};

// Keeps the renderer created last, so that a test can reach the one the graph makes inside Init.
// The hook holds this object's address, hence the destructor clears it before the object goes.
struct RendererCatcher {
  std::shared_ptr<RecordingRenderer> last;
  RendererCatcher() {
    RecordingRenderer::SetCreatedHook([this](const std::shared_ptr<RecordingRenderer>& r) { last = r; });
  }
  ~RendererCatcher() { RecordingRenderer::SetCreatedHook(nullptr); }
};

// capsSize is the capability record size the camera reports; with 120 instead of the default 128
// the graph is expected to set no format on the device.
CameraConfig Caps(std::vector<CameraConfig::Cap> caps, int capsSize = 128) {
  CameraConfig c;
  c.caps = std::move(caps);
  c.capsSize = capsSize;
  return c;
}

TEST(CaptureGraph, PicksTheExactSizeAtFifteenFramesPerSecond) {
  videotest::CameraList cams;
  cams.devices = {{"A", Caps({{640, 480, 333333}, {320, 240, 333333}})}};
  cams.Install();
  CVideoCaptureGraph g;
  int size[2] = {320, 240}, fps = 30, rate = 0;
  ASSERT_TRUE(g.Init("", size, &fps, &rate));
  auto calls = cams.Last()->SetFormatCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].VideoInfo()->bmiHeader.biWidth, 320);
  // Intervals count units of 100 ns: 10,000,000 / 15 is 666666 after truncation, although the
  // device offered 333333 and the caller asked for 30.
  EXPECT_EQ(calls[0].VideoInfo()->AvgTimePerFrame, 666666);
  EXPECT_EQ(fps, 15);
  EXPECT_EQ(size[0], 320);
  EXPECT_EQ(size[1], 240);
  EXPECT_EQ(rate, 3456);  // 27,648,000 bit/s / 8000
}

TEST(CaptureGraph, OtherCapabilityRecordSizeLeavesTheDeviceFormat) {
  videotest::CameraList cams;
  cams.devices = {{"A", Caps({{640, 480, 333333}, {320, 240, 333333}}, 120)}};
  cams.Install();
  CVideoCaptureGraph g;
  int size[2] = {320, 240}, fps = 15, rate = 0;
  ASSERT_TRUE(g.Init("", size, &fps, &rate));
  EXPECT_TRUE(cams.Last()->SetFormatCalls().empty());
  EXPECT_EQ(size[0], 320) << "the filter refused 640x480";
  EXPECT_EQ(fps, 30);
}

TEST(CaptureGraph, IntervalOfZeroKeepsTheFrameRate) {
  videotest::CameraList cams;
  cams.devices = {{"A", Caps({{320, 240, 0}}, 120)}};
  cams.Install();
  CVideoCaptureGraph g;
  int size[2] = {320, 240}, fps = 12, rate = 0;
  ASSERT_TRUE(g.Init("", size, &fps, &rate));
  // An interval of 0 cannot be turned into a rate, so the caller's 12 must survive. The data rate
  // is still the figure for 15 frames: 320 x 240 x 24 bits x 15 / 8000 = 3456.
  EXPECT_EQ(fps, 12);
  EXPECT_EQ(size[0], 320);
  EXPECT_EQ(rate, 3456);
}

// An empty name and Default in either spelling take the first device; the other names must equal a
// listed display name, so a device path that is not listed binds nothing.
TEST(CaptureGraph, DeviceNamesBindOnlyEnumeratedDisplayNames) {
  struct Case {
    const char* name;
    const char* bound;  // null: Init fails
  } cases[] = {{"", "A"}, {"Default", "A"}, {"DEFAULT", "A"}, {"B", "B"}, {"nope", nullptr}, {"/dev/video0", nullptr}};
  for (const Case& c : cases) {
    videotest::CameraList cams;
    cams.devices = {{"A", CameraConfig{}}, {"B", CameraConfig{}}};
    cams.Install();
    CVideoCaptureGraph g;
    int size[2] = {320, 240}, fps = 15, rate = 0;
    EXPECT_EQ(g.Init(c.name, size, &fps, &rate), c.bound != nullptr) << c.name;
    if (c.bound) {
      ASSERT_EQ(cams.made->size(), 1u) << c.name;
      EXPECT_EQ(cams.made->front().name, c.bound) << c.name;
    } else {
      EXPECT_TRUE(cams.made->empty()) << c.name << ": no device opened";
    }
  }
}

TEST(CaptureGraph, NoCameraFailsInit) {
  videotest::CameraList cams;
  cams.Install();
  CVideoCaptureGraph g;
  int size[2] = {320, 240}, fps = 15, rate = 0;
  EXPECT_FALSE(g.Init("", size, &fps, &rate));
}

TEST(CaptureGraph, OnlyALargerSizeFailsInit) {
  videotest::CameraList cams;
  cams.devices = {{"A", Caps({{640, 480, 666666}})}};
  cams.Install();
  CVideoCaptureGraph g;
  int size[2] = {320, 240}, fps = 15, rate = 0;
  EXPECT_FALSE(g.Init("", size, &fps, &rate));
}

TEST(CaptureGraph, WindowCallsAttachOnceAndDetachOnDestruction) {
  videotest::CameraList cams;
  cams.devices = {{"A", CameraConfig{}}};
  cams.Install();
  RendererCatcher renderers;
  std::shared_ptr<RecordingRenderer> r;
  {
    // The inner scope ends the graph while r still holds the renderer, so its window can be
    // examined after the destructor has run.
    CVideoCaptureGraph g;
    g.SetOwnerWindow(Wnd(0x1234), 10, 20, 176, 144);
    int size[2] = {320, 240}, fps = 15, rate = 0;
    ASSERT_TRUE(g.Init("", size, &fps, &rate));
    r = renderers.last;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Name(), "preview");
    ASSERT_EQ(g.Start(), 1);
    auto calls = r->Window().Calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0].what, "put_Owner");
    EXPECT_EQ(calls[0].a, 0x1234);
    EXPECT_EQ(calls[1].what, "put_WindowStyle");
    EXPECT_EQ(calls[1].a, 0x40000000);
    EXPECT_EQ(calls[2].what, "SetWindowPosition");
    EXPECT_EQ(std::vector<intptr_t>({calls[2].a, calls[2].b, calls[2].c, calls[2].d}), std::vector<intptr_t>({10, 20, 176, 144}));
    EXPECT_EQ(calls[3].what, "put_Visible");
    EXPECT_EQ(calls[3].a, -1);
    EXPECT_EQ(calls[4].what, "put_AutoShow");
    EXPECT_EQ(calls[4].a, -1);
    // Counts only calls with a non-null owner, so a detach, which clears the owner, does not add
    // to the number.
    auto owners = [&] {
      int n = 0;
      for (auto& c : r->Window().Calls()) n += c.what == "put_Owner" && c.a != 0;
      return n;
    };
    ASSERT_EQ(g.Start(), 1);
    EXPECT_EQ(owners(), 1) << "a second Start does not attach again";
    int newSize[2] = {176, 144};
    ASSERT_TRUE(g.ChangeCaptureSize(newSize, &fps, &rate));
    // The size change attaches the window again on the same renderer, hence two. GetWidth and
    // GetHeight keep the 320x240 from Init, while the new size comes back through newSize.
    EXPECT_EQ(owners(), 2);
    EXPECT_EQ(g.GetWidth(), 320);
    EXPECT_EQ(g.GetHeight(), 240);
    EXPECT_EQ(newSize[0], 176);
  }
  EXPECT_FALSE(r->Window().Visible());
  EXPECT_EQ(r->Window().Owner(), nullptr);
}

TEST(CaptureGraph, SteppedFramesReachTheSinkAndTheRenderer) {
  for (bool withSink : {true, false}) {
    videotest::CameraList cams;
    cams.devices = {{"A", CameraConfig{}}};
    cams.Install();
    RendererCatcher renderers;
    Sink sink;
    CVideoCaptureGraph g;
    if (withSink) g.m_pVideoManager = &sink;
    int size[2] = {320, 240}, fps = 15, rate = 0;
    ASSERT_TRUE(g.Init("", size, &fps, &rate));
    ASSERT_EQ(g.Start(), 1);
    ASSERT_EQ(cams.Last()->Step(3), 3);
    EXPECT_EQ(renderers.last->FrameCount(), 3);
    const std::vector<uint8_t> last = renderers.last->LastFrame();
    // Pictures are numbered from 0, so the third one carries 2.
    EXPECT_EQ(last, MakeTestPattern(320, 240, 2)) << "the picture passes unchanged";
    if (withSink) {
      ASSERT_EQ(sink.calls.size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(sink.calls[i].first, nullptr);
        EXPECT_EQ(sink.calls[i].second, 230400);
        EXPECT_NE(sink.threads[i], std::this_thread::get_id());
      }
    }
  }
}

TEST(CaptureGraph, AnyExpectedSizeTakesWhatTheDeviceOffers) {
  videotest::CameraList cams;
  cams.devices = {{"A", Caps({{640, 480, 666666}})}};
  cams.Install();
  CVideoCaptureGraph g;
  // Zero for width and height means that no size is expected, so a camera with nothing but
  // 640x480, which fails for 320x240, is accepted here.
  int size[2] = {0, 0}, fps = 15, rate = 0;
  ASSERT_TRUE(g.Init("", size, &fps, &rate));
  EXPECT_EQ(size[0], 640);
  EXPECT_EQ(size[1], 480);
}

TEST(CaptureGraph, TeardownWaitsForTheFrameInFlight) {
  videotest::CameraList cams;
  cams.devices = {{"A", CameraConfig{}}};
  cams.Install();
  // The recorded calls outlive a single test, so ones left from earlier must not satisfy the
  // InvalidateRect check below.
  platform::user::ClearRecordedCalls();
  Sink sink;
  sink.hold = true;
  CVideoCaptureGraph g;
  g.m_pVideoManager = &sink;
  g.SetOwnerWindow(Wnd(0x77), 0, 0, 320, 240);
  int size[2] = {320, 240}, fps = 15, rate = 0;
  ASSERT_TRUE(g.Init("", size, &fps, &rate));
  ASSERT_EQ(g.Start(), 1);
  auto cam = cams.Last();
  // Step runs on its own thread because the held callback would otherwise block the test before it
  // could release the frame.
  std::thread stepper([&] { cam->Step(1); });
  // Teardown may start only once a frame is inside the callback; otherwise there would be nothing
  // in flight to wait for.
  sink.WaitEntered();
  std::thread host([&] {
    g.Teardown();
    sink.Event("teardown returned");
  });
  // The host thread is now inside Teardown or about to be; the frame is still held.
  sink.Release();
  host.join();
  stepper.join();
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0], "callback returned");
  EXPECT_EQ(sink.events[1], "teardown returned");
  EXPECT_EQ(cam->Step(1), 0) << "no frame after teardown";
  EXPECT_EQ(sink.calls.size(), 1u);
  // Teardown must have the whole owner window repainted: a null rectangle with erase set covers
  // all of it, so the last picture does not stay behind.
  bool invalidated = false;
  for (auto& c : platform::user::RecordedCalls())
    invalidated |= c.what == "InvalidateRect" && c.h == Wnd(0x77) && c.rectNull && c.erase;
  EXPECT_TRUE(invalidated);
}

TEST(CaptureGraph, SecondInitWhileRunningKeepsOneCameraAndOneStream) {
  videotest::CameraList cams;
  cams.devices = {{"A", CameraConfig{}}};
  cams.Install();
  Sink sink;
  CVideoCaptureGraph g;
  g.m_pVideoManager = &sink;
  int size[2] = {320, 240}, fps = 15, rate = 0;
  ASSERT_TRUE(g.Init("", size, &fps, &rate));
  ASSERT_EQ(g.Start(), 1);
  auto first = cams.Last();
  int size2[2] = {176, 144};
  // No Teardown or Start in between: Init itself must close the first camera and, since the graph
  // was running, start the second.
  ASSERT_TRUE(g.Init("", size2, &fps, &rate));
  auto second = cams.Last();
  ASSERT_NE(first, second);
  EXPECT_FALSE(first->Running()) << "the old camera was closed first";
  EXPECT_TRUE(second->Running()) << "a call in progress keeps its video";
  EXPECT_EQ(SyntheticCamera::LiveStreamingThreads(), 1);
  EXPECT_EQ(first->Step(1), 0);
  ASSERT_EQ(second->Step(2), 2);
  // The first camera's Step added nothing, so both calls come from the second: 176 x 144 x 3 =
  // 76032 bytes.
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[1].second, 76032);
  g.Teardown();
  EXPECT_EQ(SyntheticCamera::LiveStreamingThreads(), 0);
}

TEST(CaptureGraph, PreviewPinIsPreferredWhenTheDeviceHasOne) {
  videotest::CameraList cams;
  CameraConfig cfg;
  cfg.previewPin = true;
  cams.devices = {{"A", cfg}};
  cams.Install();
  CVideoCaptureGraph g;
  int size[2] = {320, 240}, fps = 15, rate = 0;
  ASSERT_TRUE(g.Init("", size, &fps, &rate));
  auto cam = cams.Last();
  EXPECT_NE(cam->FindPin(PIN_CATEGORY_PREVIEW)->ConnectedTo(), nullptr);
  EXPECT_EQ(cam->FindPin(PIN_CATEGORY_CAPTURE)->ConnectedTo(), nullptr);
}

// A device's own frames (as a real camera gives them) pace the stream and pass unchanged.
TEST(CaptureGraph, FrameSourceCameraDeliversTheDevicePictures) {
  struct Source : FrameSource {
    std::atomic<int> started{0}, stopped{0};
    // Counting from 100 tells these pictures from ones numbered from 0: three reads give 100, 101
    // and 102, the minimum checked at the end.
    std::atomic<uint32_t> n{100};
    // Counts the call, then accepts only 176x144, so a graph that asked the device for another
    // size would be refused.
    bool Start(int w, int h, int64_t) override { return ++started, w == 176 && h == 144; }
    bool Read(uint8_t* out, int w, int h) override {
      MakeTestPattern(w, h, n++, out);
      return true;
    }
    void Stop() override { ++stopped; }
  };
  auto src = std::make_shared<Source>();
  videotest::CameraList cams;
  CameraConfig cfg;
  cfg.stepped = false;
  cfg.source = src;
  cams.devices = {{"/dev/video9", cfg}};
  cams.Install();
  RendererCatcher renderers;
  CVideoCaptureGraph g;
  int size[2] = {176, 144}, fps = 15, rate = 0;
  ASSERT_TRUE(g.Init("/dev/video9", size, &fps, &rate));
  ASSERT_EQ(g.Start(), 1);
  ASSERT_TRUE(renderers.last->WaitForFrames(3));
  g.Teardown();
  EXPECT_EQ(src->started.load(), 1);
  EXPECT_EQ(src->stopped.load(), 1);
  const auto last = renderers.last->LastFrame();
  const PatternReading r = ReadTestPattern(last.data(), 176, 144);
  EXPECT_TRUE(r.quadrantsOk);
  EXPECT_GE(r.counter, 102);
}

// A stop that comes from the streaming thread itself ends delivery without joining itself.
TEST(CaptureGraph, StopFromTheStreamingThreadReturns) {
  videotest::CameraList cams;
  cams.devices = {{"A", CameraConfig{}}};
  cams.Install();
  struct StoppingSink : CVideoCaptureSink {
    std::shared_ptr<SyntheticCamera> cam;
    int calls = 0;
    void OnCaptureFrame(const void*, long) override {
      ++calls;
      cam->Stop();
    }
  } sink;
  CVideoCaptureGraph g;
  g.m_pVideoManager = &sink;
  int size[2] = {320, 240}, fps = 15, rate = 0;
  ASSERT_TRUE(g.Init("", size, &fps, &rate));
  ASSERT_EQ(g.Start(), 1);
  // The camera exists only after Init, and it delivers nothing before Step, so setting it this
  // late is early enough.
  sink.cam = cams.Last();
  EXPECT_EQ(sink.cam->Step(3), 1) << "the first frame stopped the camera";
  EXPECT_FALSE(sink.cam->Running());
  EXPECT_EQ(sink.calls, 1);
  g.Teardown();  // joins the thread that stopped itself
  EXPECT_EQ(SyntheticCamera::LiveStreamingThreads(), 0);
}

// An allocator that grants less than a picture: the sample carries fewer bytes than biSizeImage,
// and the encoder library refuses a source of the wrong length.
TEST(CaptureGraph, ShortSamplesReachTheSinkWithTheirOwnLength) {
  videotest::CameraList cams;
  cams.devices = {{"A", CameraConfig{}}};
  cams.Install();
  Sink sink;
  // The cap is set before Init, in which the pins connect, and set back to 0 further down because
  // it belongs to the class, not to this graph's pins.
  OutputPinBase::SetGrantCap(1000);
  CVideoCaptureGraph g;
  g.m_pVideoManager = &sink;
  int size[2] = {320, 240}, fps = 15, rate = 0;
  ASSERT_TRUE(g.Init("", size, &fps, &rate));
  ASSERT_EQ(g.Start(), 1);
  ASSERT_EQ(cams.Last()->Step(1), 1);
  OutputPinBase::SetGrantCap(0);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].second, 1000);
}

// The machine's own device list, no test hook: on the build machines and under Wine it is empty, and
// capture set-up fails as it does for a user without a camera.
TEST(CaptureGraph, MachineWithoutCameraFailsInit) {
  if (!DeviceEnumerator::List().empty()) GTEST_SKIP() << "this machine has a camera";
  CVideoCaptureGraph g;
  int size[2] = {320, 240}, fps = 15, rate = 0;
  EXPECT_FALSE(g.Init("", size, &fps, &rate));
  EXPECT_FALSE(g.Init(kSyntheticDisplayName, size, &fps, &rate)) << "not listed without KESTRO_SYNTHETIC_CAMERA";
}

}  // namespace
