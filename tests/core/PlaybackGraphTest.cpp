// The output source filter and the playback graphs over the filter-graph layer (in the threaded suite:
// pushes race resets and releases).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/filtergraph/Graph.h"
#include "platform/filtergraph/UserCalls.h"
#include "video/PlaybackGraph.h"
#include "video/VideoFormat.h"

using namespace platform::fg;

namespace {

// InitBitmapInfoHeader fills in the image size too: 176 x 144 gives 176 * 3 * 144 = 76032 bytes,
// the frame length used in most tests here.
BITMAPINFOHEADER Rgb24(int w, int h) {
  BITMAPINFOHEADER bi{};
  InitBitmapInfoHeader(&bi, w, h, 24);
  return bi;
}

// Turns a number into a handle that can be recognised again in the recorded calls; no window is
// created.
HWND FakeWindow(intptr_t n) { return reinterpret_cast<HWND>(n); }

// Filters the renderer's recorded window calls by name and keeps their order, so back() is the
// latest one. The graph must be built, because the renderer is dereferenced without a check.
std::vector<VideoWindow::Call> CallsNamed(CPlaybackGraph& g, const std::string& what) {
  std::vector<VideoWindow::Call> out;
  for (const auto& c : g.GetRenderer()->Window().Calls())
    if (c.what == what) out.push_back(c);
  return out;
}

// Limits the allocator grant for every output pin through a static setting. The destructor puts 0
// back, also when an ASSERT leaves the test early, so that the cap can't reach the next test. It
// doesn't restore an earlier cap, so two of them must not be nested.
struct GrantCap {
  explicit GrantCap(long n) { OutputPinBase::SetGrantCap(n); }
  ~GrantCap() { OutputPinBase::SetGrantCap(0); }
};

// A source connected to a renderer in a graph of its own, for calls on the pin itself.
struct Chain {
  FilterGraph graph;
  std::shared_ptr<CVideoOutputFilter> source = std::make_shared<CVideoOutputFilter>();
  // The header goes in first because the pin makes its media type from it, and rendering the pin
  // needs that type.
  explicit Chain(int w, int h) {
    const BITMAPINFOHEADER bi = Rgb24(w, h);
    source->SetBitmapHeader(&bi);
    graph.AddFilter(source, "Video Output");
  }
};

TEST(VideoOutputFilter, OnePinOneTypeOfTheHeadersSize) {
  CVideoOutputFilter f;
  EXPECT_EQ(f.GetPinCount(), 1);
  EXPECT_EQ(f.GetPin(0), &f.m_Pin);
  EXPECT_EQ(f.GetPin(1), nullptr);
  EXPECT_EQ(f.GetPin(-1), nullptr);
  EXPECT_FALSE(f.SetBitmapHeader(nullptr));
  const BITMAPINFOHEADER bi = Rgb24(176, 144);
  ASSERT_TRUE(f.SetBitmapHeader(&bi));
  PinInfo info{};
  f.m_Pin.QueryPinInfo(&info);
  EXPECT_EQ(info.name, "Video Output");

  MediaType mt;
  // Only position 0 holds a type: a negative position is an invalid argument, while one past the
  // end reports that there are no more items.
  EXPECT_EQ(f.m_Pin.GetMediaType(-1, &mt), kE_INVALIDARG);
  EXPECT_EQ(f.m_Pin.GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
  ASSERT_EQ(f.m_Pin.GetMediaType(0, &mt), kS_OK);
  // 88 bytes are the 48 of the VIDEOINFOHEADER fields before the bitmap header, plus the 40 of the
  // header itself.
  ASSERT_EQ(mt.format.size(), 88u);
  int64_t avg = 0;
  std::memcpy(&avg, mt.format.data() + 40, 8);
  // The frame time is in units of 100 ns: 666666 is about 66.7 ms, or 15 frames a second.
  EXPECT_EQ(avg, 666666);
  EXPECT_EQ(std::memcmp(mt.format.data() + 48, &bi, 40), 0);
  // The first 40 bytes are the two rectangles (32 bytes), the bit rate and the bit error rate (4
  // bytes each), all left at zero.
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(mt.format[i], 0) << i;
  EXPECT_TRUE(mt.bFixedSizeSamples);
  EXPECT_EQ(mt.lSampleSize, 76032u);
  EXPECT_EQ(f.m_Pin.CheckMediaType(mt), kS_OK);
  // Same pixel format but another size: the pin takes only the size of its own header.
  MediaType other = MakeRgb24VideoType(640, 480, 666666, 0);
  EXPECT_NE(f.m_Pin.CheckMediaType(other), kS_OK);

  BITMAPINFOHEADER out{};
  // Filled with 0xAB so that a field the call leaves unwritten shows up. The 99 and the 7 set in
  // the source below must not be carried over; both come out as 0, while the third argument lands
  // in biCompression unchanged.
  std::memset(&out, 0xAB, sizeof(out));
  BITMAPINFOHEADER src = bi;
  src.biXPelsPerMeter = 99;
  src.biClrUsed = 7;
  CVideoOutputFilter::SetHeaderFromBitmap(&out, src, 0x34363248);
  EXPECT_EQ(out.biSize, 40u);
  EXPECT_EQ(out.biWidth, 176);
  EXPECT_EQ(out.biHeight, 144);
  EXPECT_EQ(out.biPlanes, 1);
  EXPECT_EQ(out.biBitCount, 24);
  EXPECT_EQ(out.biSizeImage, 76032u);
  EXPECT_EQ(out.biCompression, 0x34363248u);
  EXPECT_EQ(out.biXPelsPerMeter, 0);
  EXPECT_EQ(out.biClrUsed, 0u);
}

TEST(VideoOutputFilter, BufferIsOneOfFourMebibytesKeepingAlignmentAndPrefix) {
  CVideoOutputFilter f;
  {
    // The pin needs one buffer of 4 MiB. A grant of 2 MiB makes DecideBufferSize fail, and
    // BuildGraph fails with it and leaves the graph unbuilt.
    GrantCap cap(2 * 1024 * 1024);
    OutputPinBase::AllocatorProperties props;
    EXPECT_EQ(f.m_Pin.DecideBufferSize(&props), kE_FAIL);
    CRemoteVideoGraph g;
    const BITMAPINFOHEADER bi = Rgb24(176, 144);
    EXPECT_FALSE(g.BuildGraph(&bi, 3));
    EXPECT_FALSE(g.IsBuilt());
  }
  // Created after the inner block has closed, since the destructor of the first cap sets 0 and
  // would otherwise cancel this one.
  GrantCap cap(4 * 1024 * 1024);
  OutputPinBase::AllocatorProperties props;
  // The three requested buffers are cut to one, while alignment and prefix come back as they were
  // passed in.
  props.cBuffers = 3;
  props.cbAlign = 16;
  props.cbPrefix = 8;
  ASSERT_EQ(f.m_Pin.DecideBufferSize(&props), kS_OK);
  EXPECT_EQ(props.cBuffers, 1);
  EXPECT_EQ(props.cbBuffer, 0x400000);
  EXPECT_EQ(props.cbAlign, 16);
  EXPECT_EQ(props.cbPrefix, 8);
}

TEST(VideoOutputFilter, DeliveryLengthsAndTheStoppedGraph) {
  Chain c(176, 144);
  ASSERT_EQ(c.graph.Render(&c.source->m_Pin), kS_OK);
  auto r = c.graph.Renderer();
  // As long as the longest row below, so that no push can read past its end.
  std::vector<uint8_t> big(0x400000, 1);
  // Stopped: no buffer to be had.
  EXPECT_FALSE(c.source->PushFrame(big.data(), 76032));
  ASSERT_EQ(c.graph.Run(), kS_OK);
  // A length is delivered from 0 up to one byte less than the buffer: 0x3FFFFF passes and 0x400000
  // doesn't. Length 0 still counts as a frame at the renderer.
  struct Row {
    long length;
    bool delivered;
  } rows[] = {{0x400000, false}, {0x3FFFFF, true}, {-1, false}, {76032, true}, {0, true}};
  int frames = 0;
  for (const Row& row : rows) {
    EXPECT_EQ(c.source->PushFrame(big.data(), row.length), row.delivered) << row.length;
    if (row.delivered) ++frames;
    EXPECT_EQ(r->FrameCount(), frames) << row.length;
  }
  c.graph.Stop();
  EXPECT_FALSE(c.source->PushFrame(big.data(), 76032));
}

TEST(VideoOutputFilter, TimedDeliveryFlushesAfterAGapAndMarksTheDiscontinuity) {
  Chain c(176, 144);
  ASSERT_EQ(c.graph.Render(&c.source->m_Pin), kS_OK);
  ASSERT_EQ(c.graph.Run(), kS_OK);
  auto r = c.graph.Renderer();
  std::vector<uint8_t> pic(76032, 9);
  int64_t start = -1, stop = -1;
  bool disc = true;
  // The last argument is a time in milliseconds. The first delivery becomes time zero, and later
  // starts are the distance from it times 10000, in units of 100 ns: 1500 - 1000 = 500 ms gives
  // 5000000. Each sample stops one unit after its start.
  ASSERT_TRUE(c.source->m_Pin.DeliverFrame(pic.data(), 76032, 1000));
  ASSERT_TRUE(r->LastSampleTime(&start, &stop, &disc));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(stop, 1);
  EXPECT_FALSE(disc);
  ASSERT_TRUE(c.source->m_Pin.DeliverFrame(pic.data(), 76032, 1500));
  EXPECT_TRUE(r->StreamEvents().empty());
  r->LastSampleTime(&start, &stop, &disc);
  EXPECT_EQ(start, 500 * 10000);
  EXPECT_FALSE(disc);
  // 3500 ms after the previous frame, unlike the 500 ms step before, this one flushes the renderer
  // and opens a new segment ahead of the sample. The start still counts from the very first frame,
  // 5000 - 1000 = 4000 ms, so the flush doesn't move time zero.
  ASSERT_TRUE(c.source->m_Pin.DeliverFrame(pic.data(), 76032, 5000));
  EXPECT_EQ(r->StreamEvents(), (std::vector<std::string>{"BeginFlush", "EndFlush", "NewSegment 0 7f00000000000000 1.0"}));
  r->LastSampleTime(&start, &stop, &disc);
  EXPECT_EQ(start, int64_t{4000} * 10000);
  EXPECT_EQ(stop, start + 1);
  EXPECT_TRUE(disc);
  // Past the 32-bit product's wrap (about 429 s).
  ASSERT_TRUE(c.source->m_Pin.DeliverFrame(pic.data(), 76032, 1000 + 500000));
  r->LastSampleTime(&start, &stop, &disc);
  // The product is 5000000000, above the 32-bit limit of 4294967295; cut to 32 bits it would be
  // 705032704.
  EXPECT_EQ(start, int64_t{500000} * 10000);
}

TEST(VideoOutputFilter, RendererOfAnotherSizeIsRefused) {
  Chain c(176, 144);
  auto r = std::make_shared<RecordingRenderer>("only-vga");
  r->AcceptOnlySize(640, 480);
  c.graph.AddFilter(r, "renderer");
  // The pin offers 176 x 144 and the renderer takes 640 x 480 alone, so there is no common type
  // and the connection fails.
  EXPECT_NE(ConnectPins(&c.source->m_Pin, r->GetPin(0)), kS_OK);
}

TEST(PlaybackGraph, RendererNameKeepsLettersDigitsDashAndUnderscore) {
  EXPECT_EQ(CPlaybackGraph::RendererName("bob"), "remote-bob");
  EXPECT_EQ(CPlaybackGraph::RendererName("a-b_C9"), "remote-a-b_C9");
  // Each other byte becomes one underscore, so the length stays the same: two dots and a slash
  // give three, and the space and the byte 0xE4 one each.
  EXPECT_EQ(CPlaybackGraph::RendererName("../x y\xe4"), "remote-___x_y_");
  CRemoteVideoGraph g;
  // Set before BuildGraph, because the renderer gets its name during the build.
  g.SetLogin("al/ice");
  const BITMAPINFOHEADER bi = Rgb24(176, 144);
  ASSERT_TRUE(g.BuildGraph(&bi, 3));
  EXPECT_EQ(g.GetRenderer()->Name(), "remote-al_ice");
}

TEST(PlaybackGraph, LayoutTable) {
  // Mode 2 centres the picture at its own size: (400 - 176) / 2 = 112 and (300 - 144) / 2 = 78.
  // Only the width and height of the rectangle count, so an origin of 10, 10 gives the same place.
  // In a smaller window the offsets go negative: (100 - 176) / 2 = -38. Mode 3 stretches the
  // picture and leaves a border of one pixel, 400 - 2 = 398.
  struct Row {
    RECT rc;
    int mode;
    long x, y, w, h;
  } rows[] = {
      {{0, 0, 400, 300}, 2, 112, 78, 176, 144}, {{0, 0, 400, 300}, 3, 1, 1, 398, 298},
      {{10, 10, 410, 310}, 2, 112, 78, 176, 144}, {{0, 0, 100, 100}, 2, -38, -22, 176, 144},
      {{0, 0, 400, 300}, 1, 1, 1, 398, 298},  // anything but 2 builds the mode 3 layout
  };
  const BITMAPINFOHEADER bi = Rgb24(176, 144);
  for (const Row& row : rows) {
    CRemoteVideoGraph g;
    g.SetOwnerWindow(FakeWindow(0x100), row.rc);
    ASSERT_TRUE(g.BuildGraph(&bi, row.mode));
    const auto pos = CallsNamed(g, "SetWindowPosition");
    ASSERT_EQ(pos.size(), 1u) << row.mode;
    EXPECT_EQ(pos[0].a, row.x);
    EXPECT_EQ(pos[0].b, row.y);
    EXPECT_EQ(pos[0].c, row.w);
    EXPECT_EQ(pos[0].d, row.h);
    EXPECT_EQ(g.GetRenderer()->Window().Owner(), FakeWindow(0x100));
    // Building places the window but leaves it hidden; it becomes visible with Show.
    EXPECT_FALSE(g.GetRenderer()->Window().Visible());
    EXPECT_EQ(CallsNamed(g, "put_WindowStyle").at(0).a, kWS_CHILD);
    EXPECT_EQ(CallsNamed(g, "put_AutoShow").at(0).a, kOATRUE);
    // SetLayout ignores modes other than 2 and 3, whereas BuildGraph above accepted mode 1 and
    // laid it out like 3. The count of position calls therefore stays at one.
    g.SetLayout(1);
    g.SetLayout(4);
    EXPECT_EQ(CallsNamed(g, "SetWindowPosition").size(), 1u);
    // Switches to the mode not built, so the layout really changes and the window is placed once
    // more.
    g.SetLayout(row.mode == 2 ? 3 : 2);
    EXPECT_EQ(CallsNamed(g, "SetWindowPosition").size(), 2u);
  }
}

TEST(PlaybackGraph, FullScreenTogglesWhateverTheFlagAndRestoresTheDrain) {
  CRemoteVideoGraph g;
  // The qualified name calls the version of CPlaybackGraph itself, even if a derived class
  // overrides it.
  EXPECT_FALSE(g.CPlaybackGraph::ToggleFullScreen(0));  // no window yet
  const HWND owner = FakeWindow(0x200), drain = FakeWindow(0x300);
  g.SetOwnerWindow(owner, RECT{0, 0, 400, 300});
  const BITMAPINFOHEADER bi = Rgb24(176, 144);
  ASSERT_TRUE(g.BuildGraph(&bi, 3));
  // Set after the build to give the toggle an earlier drain to remember and put back.
  g.GetRenderer()->Window().put_MessageDrain(drain);
  // Drops what the build recorded, so the list checked at the end holds only calls made by the two
  // toggles.
  platform::user::ClearRecordedCalls();
  ASSERT_TRUE(g.CPlaybackGraph::ToggleFullScreen(0));
  EXPECT_TRUE(g.IsFullScreen());
  auto drains = CallsNamed(g, "put_MessageDrain");
  // Going full screen sends the window's messages to the owner; going back returns them to the
  // drain found before.
  EXPECT_EQ(drains.back().a, reinterpret_cast<intptr_t>(owner));
  ASSERT_TRUE(g.CPlaybackGraph::ToggleFullScreen(0));
  EXPECT_FALSE(g.IsFullScreen());
  drains = CallsNamed(g, "put_MessageDrain");
  EXPECT_EQ(drains.back().a, reinterpret_cast<intptr_t>(drain));
  EXPECT_EQ(CallsNamed(g, "SetWindowForeground").at(0).a, kOATRUE);
  const auto modes = CallsNamed(g, "put_FullScreenMode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].a, kOATRUE);
  EXPECT_EQ(modes[1].a, kOAFALSE);
  std::vector<std::string> user;
  for (const auto& c : platform::user::RecordedCalls())
    if (c.h == owner) user.push_back(c.what);
  EXPECT_EQ(user, (std::vector<std::string>{"UpdateWindow", "SetForegroundWindow", "SetFocus"}));
}

TEST(PlaybackGraph, PushesOnlyWhileShownAndNothingAfterRelease) {
  CRemoteVideoGraph g;
  const BITMAPINFOHEADER bi = Rgb24(176, 144);
  ASSERT_TRUE(g.BuildGraph(&bi, 3));
  std::vector<uint8_t> pic(76032);
  // Neighbouring bytes differ by 7, so a copy shifted by one byte would not equal the source.
  for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i * 7);
  // This reference keeps the renderer alive past Release, so its frame count can still be read
  // there.
  auto r = g.GetRenderer();
  EXPECT_FALSE(g.CPlaybackGraph::PushFrame(pic.data(), 76032));  // stopped
  EXPECT_EQ(r->FrameCount(), 0);
  ASSERT_TRUE(g.CPlaybackGraph::Show());
  EXPECT_TRUE(r->Window().Visible());
  ASSERT_TRUE(g.CPlaybackGraph::PushFrame(pic.data(), 76032));
  EXPECT_EQ(r->LastFrame(), pic);
  const MediaType shownType = r->LastMediaType();
  const VIDEOINFOHEADER* vih = shownType.VideoInfo();
  ASSERT_NE(vih, nullptr);
  EXPECT_EQ(vih->bmiHeader.biWidth, 176);
  EXPECT_EQ(vih->bmiHeader.biHeight, 144);
  EXPECT_EQ(vih->bmiHeader.biBitCount, 24);
  int64_t start = -1, stop = -1;
  ASSERT_TRUE(r->LastSampleTime(&start, &stop, nullptr));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(stop, 1);
  g.Release();
  EXPECT_FALSE(g.CPlaybackGraph::PushFrame(pic.data(), 76032));
  EXPECT_EQ(r->FrameCount(), 1);
  // A second Release on an already released graph is allowed and changes nothing.
  g.Release();
  EXPECT_FALSE(g.IsBuilt());
}

TEST(PlaybackGraph, SecondBuildReleasesTheFirstGraph) {
  CRemoteVideoGraph g;
  const BITMAPINFOHEADER bi = Rgb24(176, 144);
  ASSERT_TRUE(g.BuildGraph(&bi, 3));
  ASSERT_TRUE(g.CPlaybackGraph::Show());
  // Held weakly, because a shared reference would itself keep the old renderer alive and expired()
  // could not become true.
  std::weak_ptr<RecordingRenderer> first = g.GetRenderer();
  ASSERT_TRUE(g.BuildGraph(&bi, 2));
  EXPECT_TRUE(first.expired());  // nothing keeps the old graph or its window
  EXPECT_NE(g.GetRenderer(), nullptr);
  std::vector<uint8_t> pic(76032);
  EXPECT_FALSE(g.CPlaybackGraph::PushFrame(pic.data(), 76032));  // the new one waits for its Show
}

TEST(PlaybackGraph, ResetFormatWhileAnotherThreadPushes) {
  CRemoteVideoGraph g;
  const BITMAPINFOHEADER small = Rgb24(176, 144), large = Rgb24(320, 240);
  ASSERT_TRUE(g.BuildGraph(&small, 3));
  ASSERT_TRUE(g.CPlaybackGraph::Show());
  std::atomic<bool> stop{false};
  std::atomic<int> size{76032};
  std::thread pusher([&] {
    // Large enough for both sizes, since the length may change between two rounds.
    std::vector<uint8_t> pic(230400);
    uint8_t n = 0;
    while (!stop.load()) {
      const int len = size.load();
      // Each picture is filled with a single value, so a frame mixed from two pushes would show
      // two values. The result of the push is ignored: one that meets the reset may fail.
      std::fill(pic.begin(), pic.begin() + len, ++n);
      g.CPlaybackGraph::PushFrame(pic.data(), len);
    }
  });
  auto first = g.GetRenderer();
  ASSERT_TRUE(first->WaitForFrames(3));
  // Changed before the reset, so that at most one push, which had already read the old length, can
  // bring 76032 bytes to the new renderer.
  size = 230400;
  ASSERT_TRUE(g.ResetFormat(&large));
  auto r = g.GetRenderer();
  // With three frames arrived, that possible small one can't be the last, and the size check below
  // holds.
  ASSERT_TRUE(r->WaitForFrames(3));
  stop = true;
  pusher.join();
  const auto frame = r->LastFrame();
  ASSERT_EQ(frame.size(), 230400u);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), frame[0]), 230400);  // one picture, not two halves
  EXPECT_EQ(r->LastMediaType().VideoInfo()->bmiHeader.biWidth, 320);
}

TEST(PlaybackGraph, ReleaseWhileTheRendererHoldsItsSample) {
  CRemoteVideoGraph g;
  const BITMAPINFOHEADER bi = Rgb24(176, 144);
  ASSERT_TRUE(g.BuildGraph(&bi, 3));
  ASSERT_TRUE(g.CPlaybackGraph::Show());
  auto r = g.GetRenderer();
  // The pin has a single buffer. While the renderer keeps the sample, a second push finds none
  // free and has to wait.
  r->SetHoldSamples(true);
  std::vector<uint8_t> pic(76032, 3);
  // A push adds 1 on success and 10 on failure, so the sum tells the outcomes apart: 2, 11 or 20.
  std::atomic<int> results{0};
  std::thread held([&] { results += g.CPlaybackGraph::PushFrame(pic.data(), 76032) ? 1 : 10; });
  // The second push starts only when the first has reached the renderer and the one buffer is
  // taken.
  ASSERT_TRUE(r->WaitForFrames(1));
  std::thread waiting([&] { results += g.CPlaybackGraph::PushFrame(pic.data(), 76032) ? 1 : 10; });
  // Must end both pushes, or the joins below would hang. If the second thread hasn't begun to wait
  // yet, its push fails as well, so the sum doesn't depend on timing.
  g.Release();
  held.join();
  waiting.join();
  EXPECT_EQ(results.load(), 20);  // both pushes gave up
}

}  // namespace
