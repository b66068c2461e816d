/*
 * Drives the H.264 encoder and decoder classes and CVideoCapture against fake codec libraries that
 * write the calls they receive to a text log, so a test can compare exact calls, arguments and
 * handles. The FakeCodecs fixture points the codec folder at the recording fakes, installs a
 * one-camera list and catches message boxes before a test body runs. A test then opens codecs,
 * reads the log through FakeLog, and clears it when only later calls matter. The last test needs a
 * fake encoder that lacks an entry point, so it sets up its own folder without the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/filtergraph/TestPattern.h"
#include "video/H264Codec.h"
#include "video/VideoCodec.h"
#include "video/VideoFormat.h"
#include "VideoTestKit.h"

using namespace platform::fg;

namespace {

// Keeps the text of each message box raised while it lives. The handler captures this, so the
// object must not be copied or moved, and the destructor unhooks the handler before texts goes
// away.
struct BoxRecorder {
  std::vector<std::string> texts;
  BoxRecorder() {
    platform::SetMessageBoxHandler([this](const std::string& t, const std::string&) { texts.push_back(t); });
  }
  ~BoxRecorder() { platform::SetMessageBoxHandler(nullptr); }
};

struct FakeCodecs : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the codec folder is set before the
  // logs name their libraries, and goes away after them.
  videotest::ScopedCodecFolder folder{videotest::FakeDir("rec")};
  videotest::FakeLog enc{"H264Encoder.dll"};
  videotest::FakeLog dec{"H264Decoder.dll"};
  videotest::CameraList cams;
  BoxRecorder boxes;
  void SetUp() override {
    ASSERT_TRUE(enc.Loaded() && dec.Loaded()) << videotest::FakeDir("rec");
    CameraConfig cfg;
    cams.devices = {{"A", cfg}};
    cams.Install();
  }
};

TEST_F(FakeCodecs, EncoderCallSequence) {
  auto e = std::make_unique<CH264Encoder>();
  ASSERT_GT(e->m_hEncoder, 0);
  const int h = e->m_hEncoder;
  e->SetSize(320, 240);
  ASSERT_EQ(e->Init(0), 1);
  const std::vector<uint8_t> src = MakeTestPattern(320, 240, 0);
  int len = 0, key = 0;
  const void* out = e->Encode(src.data(), 230400, &len, &key);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(key, 1) << "the library's key flag is passed on";
  char expect[512];
  // The test sets only the width and height, so 25, 200000, 15 and 0 come from the encoder class.
  // The last pointer must be the one Encode returned, which ties the buffer the library was given
  // to the one the caller reads.
  std::snprintf(expect, sizeof(expect),
                "NewEncoder=%d\nSetImageSize(%d,320,240,25,200000,15,0)\nInitCorder(%d,0)\nEnCode(%d,%p,230400,%p)\n", h,
                h, h, h, static_cast<const void*>(src.data()), out);
  EXPECT_EQ(enc.Text(), expect);
  enc.Clear();
  // Destroying the encoder must give its handle back to the library. The log was cleared just
  // before, so the removal has to be the only call.
  e.reset();
  std::snprintf(expect, sizeof(expect), "RemoveEncoder(%d)\n", h);
  EXPECT_EQ(enc.Text(), expect);
}

TEST_F(FakeCodecs, DecoderCallSequence) {
  CH264Decoder d;
  const int h = d.m_hDecoder;
  ASSERT_GT(h, 0);
  // A failed Init must not spoil the decoder: the same object opens below once SetFormat has run.
  EXPECT_EQ(d.Init(0), 0) << "no format yet";
  BITMAPINFOHEADER bi;
  InitBitmapInfoHeader(&bi, 176, 144, 24);
  d.SetFormat(&bi);
  ASSERT_EQ(d.Init(0), 1);
  int len = -1;
  d.Decode("abc", 3, 1, &len);
  EXPECT_EQ(len, 0);
  char expect[256];
  // The comparison stops after the handle in the DeCode line, so the arguments behind it are not
  // checked.
  std::snprintf(expect, sizeof(expect), "NewDecoder=%d\nSetImageSize(%d,176,144,25,300000,10,0)\nInitCorder(%d)\nDeCode(%d,",
                h, h, h, h);
  EXPECT_EQ(dec.Text().substr(0, std::strlen(expect)), expect);
  ASSERT_NE(d.m_pOutputFormat, nullptr);
  EXPECT_EQ(std::memcmp(d.m_pOutputFormat.get(), d.m_pFormat.get(), sizeof(BITMAPINFO)), 0);
}

TEST_F(FakeCodecs, HandleOfZeroFailsInit) {
  enc.ForceHandle(0);
  enc.ForceHandle(-1);
  CH264Encoder e;
  // The encoder keeps the bad handle as the library gave it, and Init then fails although the size
  // is a valid one.
  EXPECT_EQ(e.m_hEncoder, -1);
  e.SetSize(320, 240);
  EXPECT_EQ(e.Init(0), 0);
  CVideoCapture cap;
  int fr = 15, br = 0;
  BITMAPINFOHEADER out{};
  // InitCaptureData makes an encoder of its own, which meets the same bad handle. The caller gets
  // false and exactly one message box is raised.
  EXPECT_FALSE(cap.InitCaptureData("", nullptr, 0, 0, 0, 0, 320, 240, "H264", &fr, &br, &out));
  EXPECT_EQ(boxes.texts, std::vector<std::string>{""});
}

TEST_F(FakeCodecs, InitCaptureDataReopensOneEncoderPerName) {
  CVideoCapture cap;
  int fr = 15, br = 0;
  BITMAPINFOHEADER out{};
  ASSERT_TRUE(cap.InitCaptureData("", nullptr, 0, 0, 0, 0, 320, 240, "H264", &fr, &br, &out));
  ASSERT_TRUE(cap.InitCaptureData("", nullptr, 0, 0, 0, 0, 176, 144, "H264", &fr, &br, &out));
  const std::string log = enc.Text();
  // Counting the capital N is enough, because none of the other call names in the encoder's log
  // contains one.
  EXPECT_EQ(std::count(log.begin(), log.end(), 'N'), 1) << log;  // one NewEncoder
  EXPECT_NE(log.find("SetImageSize(1,320,240,25,200000,15,0)"), std::string::npos) << log;
  EXPECT_NE(log.find("SetImageSize(1,176,144,25,200000,15,0)"), std::string::npos) << log;
  EXPECT_EQ(cap.EncoderCount(), 1u);
  // The header returned describes the latest call, not the size the encoder was first opened with.
  EXPECT_EQ(out.biWidth, 176);
}

TEST_F(FakeCodecs, SecondNameAddsAnEncoderAndTheFirstStaysCurrent) {
  CVideoCapture cap;
  int fr = 15, br = 0;
  BITMAPINFOHEADER out{};
  ASSERT_TRUE(cap.InitCaptureData("", nullptr, 0, 0, 0, 0, 320, 240, "A", &fr, &br, &out));
  ASSERT_TRUE(cap.InitCaptureData("", nullptr, 0, 0, 0, 0, 320, 240, "B", &fr, &br, &out));
  EXPECT_EQ(cap.EncoderCount(), 2u);
  // InitCaptureData opens a second encoder under a new name but does not switch to it, unlike
  // ResetCaptureInfo in the next test.
  EXPECT_EQ(cap.CurrentEncoder()->m_strName, "A");
  EXPECT_EQ(fr, 15);
  EXPECT_EQ(br, 3456);
}

TEST_F(FakeCodecs, ResetCaptureInfoNewNameBecomesCurrentOldNameIsLeftAlone) {
  CVideoCapture cap;
  int fr = 15, br = 0;
  BITMAPINFOHEADER out{};
  ASSERT_TRUE(cap.InitCaptureData("", nullptr, 0, 0, 0, 0, 320, 240, "A", &fr, &br, &out));
  int size[2] = {176, 144};
  // No encoder is called B yet, so one is made with handle 2, opened at 176x144 and made current.
  ASSERT_TRUE(cap.ResetCaptureInfo(size, &fr, &br, "B", &out));
  EXPECT_EQ(cap.CurrentEncoder()->m_strName, "B");
  EXPECT_NE(enc.Text().find("SetImageSize(2,176,144"), std::string::npos) << enc.Text();
  enc.Clear();
  int size2[2] = {320, 240};
  ASSERT_TRUE(cap.ResetCaptureInfo(size2, &fr, &br, "A", &out));
  EXPECT_EQ(enc.Text(), "") << "an existing encoder is not opened again";
  EXPECT_EQ(cap.CurrentEncoder()->m_strName, "B");
  EXPECT_EQ(size2[0], 320);
  EXPECT_EQ(size2[1], 240);
  // A was first opened at the same 320x240 that is asked for here, so it is the empty log, not
  // this width, that shows nothing was reopened.
  EXPECT_EQ(cap.FindEncoder("A")->m_nWidth, 320);
}

TEST_F(FakeCodecs, DecodeRoutesByNameWithoutChangingTheCurrentDecoder) {
  CVideoCapture cap;
  BITMAPINFOHEADER bi;
  InitBitmapInfoHeader(&bi, 176, 144, 24);
  ASSERT_TRUE(cap.OpenDecoder("A", 15, 3456, &bi));
  ASSERT_TRUE(cap.OpenDecoder("B", 15, 3456, &bi));
  CVideoDecoder* a = cap.FindDecoder("A");
  CVideoDecoder* b = cap.FindDecoder("B");
  // The decoder opened last becomes the current one, whereas InitCaptureData leaves the first
  // encoder current.
  ASSERT_EQ(cap.CurrentDecoder(), b);
  // Tells which decoder a name reached by reading the handle from the fake's log. For
  // "DeCode(2,..." atoi starts behind the bracket, reads 2 and stops at the comma. The log is
  // cleared first, so an empty one means that no decoder was called.
  auto routed = [&](const std::string& name) -> CVideoDecoder* {
    dec.Clear();
    int len = -1;
    cap.Decode("x", 1, 0, &len, name);
    const std::string log = dec.Text();
    // len starts at -1, so this also shows that Decode sets it to 0 when no decoder takes the
    // call.
    EXPECT_EQ(len, 0);
    if (log.empty()) return nullptr;
    const int h = std::atoi(log.c_str() + std::strlen("DeCode("));
    return h == static_cast<CH264Decoder*>(a)->m_hDecoder ? a : h == static_cast<CH264Decoder*>(b)->m_hDecoder ? b : nullptr;
  };
  EXPECT_EQ(routed(""), b);
  EXPECT_EQ(routed("A"), a);
  EXPECT_EQ(routed("Z"), nullptr);
  // Names are matched with their case: "a" does not reach the decoder called "A".
  EXPECT_EQ(routed("a"), nullptr);
  EXPECT_EQ(cap.CurrentDecoder(), b);
}

TEST_F(FakeCodecs, OpenDecoderWithoutFormatOrEncoderFailsListedNotCurrent) {
  CVideoCapture cap;
  EXPECT_FALSE(cap.OpenDecoder("A", 15, 3456, nullptr));
  // The decoder that failed to open stays in the list, so the count is not a count of working
  // decoders. It must not become current, or later frames would be sent to it.
  EXPECT_EQ(cap.DecoderCount(), 1u);
  EXPECT_EQ(cap.CurrentDecoder(), nullptr);
}

TEST_F(FakeCodecs, GetFormatWritesOnlySixFields) {
  CVideoCapture cap;
  int fr = 15, br = 0;
  BITMAPINFOHEADER out;
  // The fill shows which fields the call writes: one it leaves alone still reads 0xAAAAAAAA
  // afterwards. Callers must therefore clear the header themselves if they use the other fields.
  std::memset(&out, 0xAA, sizeof(out));
  ASSERT_TRUE(cap.InitCaptureData("", nullptr, 0, 0, 0, 0, 320, 240, "H264", &fr, &br, &out));
  EXPECT_EQ(out.biSize, 40u);
  EXPECT_EQ(out.biWidth, 320);
  EXPECT_EQ(out.biHeight, 240);
  EXPECT_EQ(out.biPlanes, 1);
  EXPECT_EQ(out.biBitCount, 24);
  EXPECT_EQ(out.biSizeImage, 230400u);
  EXPECT_EQ(out.biCompression, 0xAAAAAAAAu);
  EXPECT_EQ(out.biClrUsed, 0xAAAAAAAAu);
  EXPECT_EQ(static_cast<uint32_t>(out.biXPelsPerMeter), 0xAAAAAAAAu);
}

TEST_F(FakeCodecs, SetFormatCopiesFortyBytesAndClearsTheColour) {
  CVideoDecoder d;
  // The marker lies straight behind the 40-byte header in the caller's memory. If SetFormat copied
  // a whole BITMAPINFO, the first colour would come out as 0xDEADBEEF instead of 0.
  struct {
    BITMAPINFOHEADER bi;
    uint32_t after;
  } host;
  InitBitmapInfoHeader(&host.bi, 176, 144, 24);
  host.after = 0xDEADBEEF;
  d.SetFormat(&host.bi);
  ASSERT_NE(d.m_pFormat, nullptr);
  uint32_t colour;
  std::memcpy(&colour, &d.m_pFormat->bmiColors[0], 4);
  EXPECT_EQ(colour, 0u);
  EXPECT_EQ(d.m_pFormat->bmiHeader.biWidth, 176);
}

TEST(MissingCodecs, EncoderWithoutItsEncodeEntryIsNotLoaded) {
  videotest::ScopedCodecFolder folder{videotest::FakeDir("noencode")};
  BoxRecorder boxes;
  videotest::CameraList cams;
  cams.devices = {{"A", CameraConfig{}}};
  cams.Install();
  {
    videotest::FakeLog log{"H264Encoder.dll"};
    ASSERT_TRUE(log.Loaded());
    CH264Encoder e;
    // The library file is there, as log.Loaded() shows, yet the class keeps no module. NewEncoder
    // is never called, so the handle stays 0.
    EXPECT_EQ(e.m_Dll.m_hModule, nullptr);
    EXPECT_EQ(e.m_hEncoder, 0);
    EXPECT_EQ(log.Text(), "") << "nothing called in a library that lacks an entry point";
    e.SetSize(320, 240);
    EXPECT_EQ(e.Init(0), 0);
    int len = -1;
    // Encode without a library must still set the length to 0, and it must cope with a null key
    // pointer.
    EXPECT_EQ(e.Encode("x", 1, &len, nullptr), nullptr);
    EXPECT_EQ(len, 0);
  }
  CVideoCapture cap;
  int fr = 15, br = 0;
  BITMAPINFOHEADER out{};
  EXPECT_FALSE(cap.InitCaptureData("", nullptr, 0, 0, 0, 0, 320, 240, "H264", &fr, &br, &out));
  EXPECT_EQ(boxes.texts, std::vector<std::string>{""});
  // As with decoders, an encoder that failed to open is still counted, and encoding through it
  // gives null and a length of 0.
  EXPECT_EQ(cap.EncoderCount(), 1u);
  int len = -1, key = 0;
  EXPECT_EQ(cap.Encode("x", 1, &len, &key), nullptr);
  EXPECT_EQ(len, 0);
}

}  // namespace
