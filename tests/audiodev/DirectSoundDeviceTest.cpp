// The play-mode-2 device, its capture and its playback over the fake sound layer.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/sound/RiffFile.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/AudioDuplexDevice.h"
#include "platform/Clock.h"
#include "platform/MessageReport.h"
#include "platform/dsound/FakeSoundLayer.h"

using namespace platform::dsound;
using platform::WaveFormatEx;

namespace {

// An upper bound for a loaded machine; a passing test goes on as soon as the awaited frames are
// there.
constexpr auto kWait = std::chrono::seconds(10);

// Stands in for the audio channel: keeps every frame sent.
class FrameSink : public IAudioFrameSender {
 public:
  int SendFrame(const uint8_t* pData, int nLength) override {
    std::lock_guard<std::mutex> guard(m_lock);
    // Copied at once, since the pointer may lead into a buffer that is used again after the call.
    m_frames.emplace_back(pData, pData + nLength);
    m_changed.notify_all();
    return 1;
  }
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The condition is checked before waiting, so frames that came earlier count. It asks for at
    // least n frames and gives false when the time runs out.
    return m_changed.wait_for(guard, kWait, [&] { return m_frames.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> Frames() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frames;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::vector<uint8_t>> m_frames;
};

// A channel device that also records the size of every delivery.
class RecordingDevice : public CChannelAudioDevice {
 public:
  // The device keeps a pointer to the sink, so the sink has to outlive it.
  explicit RecordingDevice(FrameSink* sink) { SetChannel(sink); }
  int OnCaptured(const uint8_t* pData, int nLength) override {
    {
      // Noted before the data is passed on, so a test woken by the sink's frame count already
      // finds the delivery in the list. The lock is released before the forwarding call.
      std::lock_guard<std::mutex> guard(m_lock);
      m_deliveries.push_back(nLength);
    }
    return CChannelAudioDevice::OnCaptured(pData, nLength);
  }
  std::vector<int> Deliveries() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_deliveries;
  }

 private:
  std::mutex m_lock;
  std::vector<int> m_deliveries;
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential generator in unsigned arithmetic, whose wrap-around is well defined.
    // The byte is taken from bits 16 to 23 because the lowest bits repeat after short cycles.
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

class DirectSoundDeviceTest : public ::testing::Test {
 protected:
  FakeSoundLayer m_layer;
  // Members are built in the order declared and destroyed in reverse, so the layer exists before
  // it is installed and outlasts the scope. A device inside a test body is gone before any of
  // them.
  ScopedSoundLayer m_scope{m_layer};
  FrameSink m_sink;
};

TEST_F(DirectSoundDeviceTest, ConstructionAndDestructionMakeNoSoundCall) {
  { CChannelAudioDevice device; }
  { CAudioDuplexDevice device; }
  // Building and destroying a device must not touch the sound system; that waits for a start call.
  EXPECT_EQ(m_layer.CallCount(), 0);
}

TEST(SoundCaptureNotifySize, StandardFormatsAndFixedSize) {
  // Per standard format index: max(4096, bytes per second / 8) rounded down to the block alignment.
  const int expected[20] = {6000, 12000, 12000, 24000,  // 48000 Hz
                            5512, 11024, 11024, 22048,  // 44100 Hz
                            4096, 5512,  5512,  11024,  // 22050 Hz
                            4096, 4096,  4096,  5512,   // 11025 Hz
                            4096, 4096,  4096,  4096};  // 8000 Hz
  for (int i = 0; i < 20; ++i) {
    CSoundCapture capture;
    ASSERT_TRUE(CSoundCapture::GetFormatByIndex(i, &capture.Format().m_wfx));
    // 0 asks for the computed size. Format 7 is 44100 Hz, 16-bit stereo: 176400 / 8 = 22050,
    // rounded down to a multiple of 4 gives 22048.
    capture.SetNotifySize(0);
    EXPECT_EQ(capture.GetNotifySize(), expected[i]) << "format " << i;
    EXPECT_EQ(capture.GetBufferSize(), 16 * expected[i]) << "format " << i;
  }
  CSoundCapture capture;
  capture.Format().SetPcm(1, 16, 8000);
  capture.SetNotifySize(0);
  // 16000 / 8 = 2000 is below the minimum, so the block is 4096 and the ring 16 * 4096 = 65536.
  EXPECT_EQ(capture.GetBufferSize(), 65536);
  // A size given outright is used as it is, without the minimum: 16 * 480 = 7680, the ring the
  // device tests work with.
  capture.SetNotifySize(480);
  EXPECT_EQ(capture.GetNotifySize(), 480);
  EXPECT_EQ(capture.GetBufferSize(), 7680);
}

TEST(SoundCaptureFormats, StandardTableAndDescriptions) {
  FakeSoundLayer layer;
  ScopedSoundLayer scope(layer);
  // The device takes only 16-bit formats.
  layer.SetCaptureFormatFilter([](const WaveFormatEx& f) { return f.wBitsPerSample == 16; });
  layer.SetCaptureDevices(FakeSoundLayer::MakeDevices(1, false));
  CSoundCapture capture;
  capture.Create();
  WaveFormatEx f;
  ASSERT_TRUE(CSoundCapture::GetFormatByIndex(19, &f));
  // The unary plus makes a plain copy of the field, so EXPECT_EQ does not bind a reference to the
  // struct's member.
  EXPECT_EQ(+f.nSamplesPerSec, 8000u);
  EXPECT_EQ(+f.nChannels, 2);
  EXPECT_EQ(+f.wBitsPerSample, 16);
  // 2 channels of 2 bytes make 4 bytes per frame, and 8000 of those make 32000 per second.
  EXPECT_EQ(+f.nBlockAlign, 4);
  EXPECT_EQ(+f.nAvgBytesPerSec, 32000u);
  // The table has 20 entries, so 19 is the last valid index.
  EXPECT_FALSE(CSoundCapture::GetFormatByIndex(20, &f));
  // Each rate has four entries: 8-bit mono, 16-bit mono, 8-bit stereo, 16-bit stereo. Index 7 is
  // therefore the last of the second rate.
  EXPECT_EQ(capture.DescribeFormat(1), "48000 Hz, 16-bit Mono");
  EXPECT_EQ(capture.DescribeFormat(7), "44100 Hz, 16-bit Stereo");
  EXPECT_EQ(capture.DescribeFormat(0), "");  // 8-bit: refused by the device
  EXPECT_EQ(capture.DescribeFormat(25), "");
  EXPECT_EQ(capture.GetNotifySize(), 320);  // no owner
}

TEST_F(DirectSoundDeviceTest, StartSeparateOpensRingsOfSixteenFrames) {
  auto devices = FakeSoundLayer::MakeDevices(3, true);
  m_layer.SetCaptureDevices(devices);
  // A made-up handle; the test merely compares it with what the layer was given.
  HWND window = reinterpret_cast<HWND>(0x1234);
  CChannelAudioDevice device;
  device.SetWindow(window);
  EXPECT_EQ(device.StartSeparate(), 1);

  auto cap = m_layer.LastCaptureBuffer();
  ASSERT_TRUE(cap);
  {
    // The state is shared with the running capture thread, so it is read under its lock.
    std::lock_guard<std::mutex> guard(cap->lock);
    EXPECT_EQ(cap->ring.size(), 7680u);
    EXPECT_TRUE(cap->started);
    EXPECT_TRUE(cap->looping);
    EXPECT_EQ(+cap->format.nSamplesPerSec, 8000u);
    EXPECT_EQ(+cap->format.wBitsPerSample, 16);
    EXPECT_EQ(+cap->format.nChannels, 1);
    EXPECT_EQ(+cap->format.nBlockAlign, 2);
    EXPECT_EQ(+cap->format.nAvgBytesPerSec, 16000u);
    std::vector<uint32_t> positions;
    // A notification sits on the last byte of each block: 479, 959 and so on up to 7679, the end
    // of the ring.
    for (uint32_t i = 0; i < 16; ++i) positions.push_back(i * 480 + 479);
    EXPECT_EQ(cap->positions, positions);
  }
  // The first listed device, not the primary driver.
  auto opens = m_layer.CaptureOpens();
  ASSERT_FALSE(opens.empty());
  // An empty entry in this list would mean the default device was opened.
  ASSERT_TRUE(opens.front().has_value());
  EXPECT_EQ(*opens.front(), *devices[1].id);

  auto render = m_layer.LastSecondary();
  ASSERT_TRUE(render);
  {
    std::lock_guard<std::mutex> guard(render->lock);
    // Zero is silence in 16-bit PCM, so the looping buffer is quiet until the first Play.
    EXPECT_EQ(render->ring, std::vector<uint8_t>(7680, 0));
    EXPECT_TRUE(render->playing);
    EXPECT_TRUE(render->looping);
    EXPECT_EQ(render->flags, kDsbCapsGlobalFocus);
    EXPECT_EQ(+render->format.nSamplesPerSec, 8000u);
  }
  // The primary keeps the device's format: it did not exist when the format was set.
  auto primary = m_layer.LastPrimary();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->formatSets, 0);
  EXPECT_EQ(m_layer.LastCooperativeLevel(), kDssclPriority);
  EXPECT_EQ(m_layer.LastWindow(), window);
  EXPECT_EQ(CSoundCapture::RunningThreads(), 1);
}

TEST_F(DirectSoundDeviceTest, DeviceListHoldsTwentyAndNeverThePrimary) {
  m_layer.SetCaptureDevices(FakeSoundLayer::MakeDevices(25, true));
  CSoundCapture capture;
  capture.EnumerateDevices();
  ASSERT_EQ(capture.GetDeviceList().size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    // Entry 0 is "Device 1": the primary entry was skipped and did not use up one of the 20
    // places.
    EXPECT_EQ(capture.GetDeviceList()[i].m_strDescription, "Device " + std::to_string(i + 1));
    EXPECT_EQ(capture.GetDeviceList()[i].m_bValid, 1);
  }
  ASSERT_NE(capture.GetDeviceInfo(), nullptr);
  EXPECT_EQ(capture.GetDeviceInfo()->m_strDescription, "Device 1");
}

TEST_F(DirectSoundDeviceTest, NoListedDeviceOpensTheDefaultDevice) {
  m_layer.SetCaptureDevices(FakeSoundLayer::MakeDevices(0, true));
  CChannelAudioDevice device;
  device.SetChannel(&m_sink);
  EXPECT_EQ(device.StartSeparate(), 1);
  auto opens = m_layer.CaptureOpens();
  ASSERT_EQ(opens.size(), 1u);
  // No device id was passed, which is how the default device is asked for.
  EXPECT_FALSE(opens[0].has_value());
  EXPECT_TRUE(device.Capture().HasBuffer());
  EXPECT_TRUE(device.Capture().IsCapturing());
}

TEST_F(DirectSoundDeviceTest, NoCaptureDeviceAtAllLeavesCaptureClosed) {
  m_layer.FailCall("CreateCapture");
  {
    CChannelAudioDevice device;
    device.SetChannel(&m_sink);
    // Playback still starts; what it gives is the result.
    EXPECT_EQ(device.StartSeparate(), 1);
    EXPECT_FALSE(device.Capture().HasDevice());
    EXPECT_FALSE(device.Capture().HasBuffer());
    EXPECT_FALSE(device.Capture().IsCapturing());
    EXPECT_EQ(CSoundCapture::RunningThreads(), 0);
    // Reading without a buffer gives 0 and is not an error.
    EXPECT_EQ(device.Capture().ReadCaptured(), 0);
  }
  m_layer.FailCall("CreateRender");
  CChannelAudioDevice device;
  EXPECT_EQ(device.StartSeparate(), 0);
  // The temporary vector lives until the end of the statement, so the pointer stays good during
  // the call.
  device.Play(Pattern(480, 1).data(), 480);  // nothing to write to
}

TEST_F(DirectSoundDeviceTest, NoDeviceLayerStartsNothing) {
  NoDeviceSoundLayer none;
  // Declared after the layer it installs, so it is undone before that layer is destroyed.
  ScopedSoundLayer scope(none);
  CChannelAudioDevice device;
  EXPECT_EQ(device.StartSeparate(), 0);
  EXPECT_EQ(device.StartDuplex(), 0);
  EXPECT_EQ(CSoundCapture::RunningThreads(), 0);
}

TEST_F(DirectSoundDeviceTest, BlocksThatWrapPastTheRingEndKeepPlaying) {
  CChannelAudioDevice device;
  ASSERT_EQ(device.StartSeparate(), 1);
  auto render = m_layer.LastSecondary();
  // 1000-byte blocks into a 7680-byte ring: the eighth block wraps, and every block after it plays.
  const auto stream = Pattern(20 * 1000, 7);
  // A model of the ring, kept alongside and compared after each block. It starts as silence, like
  // the real one.
  std::vector<uint8_t> expected(7680, 0);
  for (int b = 0; b < 20; ++b) {
    device.Play(stream.data() + b * 1000, 1000);
    // Block 7 begins at 7000: its first 680 bytes reach the ring's end and the other 320 go to the
    // start.
    for (int i = 0; i < 1000; ++i) expected[(b * 1000 + i) % 7680] = stream[b * 1000 + i];
    // Released at the end of each round, so the next Play can write to the ring.
    std::lock_guard<std::mutex> guard(render->lock);
    ASSERT_EQ(render->ring, expected) << "after block " << b;
  }
  // 20000 bytes are two full turns and 4640 more.
  EXPECT_EQ(device.Playback().GetWriteOffset(), 20000u % 7680u);
}

TEST_F(DirectSoundDeviceTest, FrameSizedBlocksCycleBackToTheStart) {
  CChannelAudioDevice device;
  ASSERT_EQ(device.StartSeparate(), 1);
  const auto frame = Pattern(480, 3);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(device.Playback().GetWriteOffset(), static_cast<uint32_t>(i * 480));
    device.Play(frame.data(), 480);
  }
  // 16 * 480 is exactly the ring size. The offset has to come back as 0 and not stay at 7680, one
  // past the end.
  EXPECT_EQ(device.Playback().GetWriteOffset(), 0u);
}

TEST_F(DirectSoundDeviceTest, OnCapturedSendsWholeFramesOnly) {
  CChannelAudioDevice device;
  device.SetChannel(&m_sink);
  const auto data = Pattern(1000, 5);
  EXPECT_EQ(device.OnCaptured(data.data(), 960), 1);
  // 1000 bytes hold two frames of 480; the last 40 are not sent, and the call still gives 1.
  EXPECT_EQ(device.OnCaptured(data.data(), 1000), 1);
  auto frames = m_sink.Frames();
  ASSERT_EQ(frames.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // Both calls start from the same data, so frames 2 and 3 repeat frames 0 and 1.
    const uint8_t* start = data.data() + (i % 2) * 480;
    EXPECT_EQ(frames[i], std::vector<uint8_t>(start, start + 480));
  }
  CAudioDuplexDevice base;
  // The base device has no channel to send to and takes nothing.
  EXPECT_EQ(base.OnCaptured(data.data(), 960), 0);
}

TEST_F(DirectSoundDeviceTest, CaptureDeliversWholeBlocksInOrderAcrossTheWrap) {
  RecordingDevice device(&m_sink);
  ASSERT_EQ(device.StartSeparate(), 1);
  auto cap = m_layer.LastCaptureBuffer();
  // 8640 bytes, which is 18 frames. The first 6720 are 14 of them and end 960 bytes before the
  // ring's end.
  const auto stream = Pattern(6720 + 1200 + 720, 11);
  cap->Capture(stream.data(), 6720);
  // Waiting after each step keeps the delivery sizes fixed; otherwise the thread could find two
  // captures at once and deliver them together.
  ASSERT_TRUE(m_sink.WaitFrames(14));
  // 1200 new bytes: two blocks now, 240 left; the cursor wraps past the ring's end.
  cap->Capture(stream.data() + 6720, 1200);
  ASSERT_TRUE(m_sink.WaitFrames(16));
  // The 240 bytes left over and these 720 make one delivery of 960.
  cap->Capture(stream.data() + 7920, 720);
  ASSERT_TRUE(m_sink.WaitFrames(18));
  EXPECT_EQ(device.Deliveries(), (std::vector<int>{6720, 960, 960}));
  auto frames = m_sink.Frames();
  ASSERT_EQ(frames.size(), 18u);
  for (size_t i = 0; i < frames.size(); ++i) {
    // Compared with the stream itself, so a lost, repeated or swapped block at the wrap shows.
    EXPECT_EQ(frames[i], std::vector<uint8_t>(stream.begin() + i * 480, stream.begin() + (i + 1) * 480))
        << "frame " << i;
  }
}

TEST_F(DirectSoundDeviceTest, ALockThatWrapsDeliversBothRegionsInOrder) {
  RecordingDevice device(&m_sink);
  ASSERT_EQ(device.StartSeparate(), 1);
  auto cap = m_layer.LastCaptureBuffer();
  const auto stream = Pattern(7200 + 960, 13);
  // Fifteen blocks leave just 480 bytes before the ring's end, so the next 960 lie in two regions.
  cap->Capture(stream.data(), 7200);
  ASSERT_TRUE(m_sink.WaitFrames(15));
  cap->Capture(stream.data() + 7200, 960);
  ASSERT_TRUE(m_sink.WaitFrames(17));
  // Each region is a delivery of its own, the one at the ring's end first.
  EXPECT_EQ(device.Deliveries(), (std::vector<int>{7200, 480, 480}));
  auto frames = m_sink.Frames();
  EXPECT_EQ(frames[15], std::vector<uint8_t>(stream.begin() + 7200, stream.begin() + 7680));
  EXPECT_EQ(frames[16], std::vector<uint8_t>(stream.begin() + 7680, stream.end()));
}

TEST_F(DirectSoundDeviceTest, DestroyingWhileTheCaptureThreadWaitsJoinsIt) {
  // Holds a share in the buffer's state, so it can still be examined after the device is gone.
  std::shared_ptr<FakeCaptureState> cap;
  const auto stream = Pattern(960, 17);
  auto device = std::make_unique<RecordingDevice>(&m_sink);
  ASSERT_EQ(device->StartSeparate(), 1);
  cap = m_layer.LastCaptureBuffer();
  cap->Capture(stream.data(), 480);
  ASSERT_TRUE(m_sink.WaitFrames(1));  // the thread ran and is back waiting
  ASSERT_EQ(CSoundCapture::RunningThreads(), 1);
  auto start = std::chrono::steady_clock::now();
  device.reset();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(CSoundCapture::RunningThreads(), 0);
  // The old code crashed here; a joined thread returns at once (generous bound for loaded machines).
  EXPECT_LT(took, std::chrono::milliseconds(500));
  {
    std::lock_guard<std::mutex> guard(cap->lock);
    EXPECT_TRUE(cap->released);
    // The buffer lets go of the event before the thread's side disappears, so a late notification
    // has nothing to signal.
    EXPECT_EQ(cap->event, nullptr);
  }
  // Data arriving after destruction must reach nobody; the frame count stays at 1.
  cap->Capture(stream.data() + 480, 480);
  EXPECT_EQ(m_sink.Frames().size(), 1u);
}

TEST_F(DirectSoundDeviceTest, StopDeliversTheRestOnTheStoppingThread) {
  RecordingDevice device(&m_sink);
  ASSERT_EQ(device.StartSeparate(), 1);
  auto cap = m_layer.LastCaptureBuffer();
  const auto stream = Pattern(960, 19);
  {
    // Data the thread has not been told about (no notification yet).
    std::lock_guard<std::mutex> guard(cap->lock);
    // Written straight into the ring and not through Capture, which would have notified the
    // thread.
    std::copy(stream.begin(), stream.end(), cap->ring.begin());
    cap->cursor = 960;
  }
  EXPECT_EQ(device.Capture().StartStop(0), kSOk);
  EXPECT_EQ(CSoundCapture::RunningThreads(), 0);
  // No WaitFrames is needed: the rest was delivered inside StartStop, before it returned.
  EXPECT_EQ(device.Deliveries(), (std::vector<int>{960}));
  EXPECT_EQ(m_sink.Frames().size(), 2u);
}

TEST_F(DirectSoundDeviceTest, SecondStartReplacesTheRunningCapture) {
  RecordingDevice device(&m_sink);
  ASSERT_EQ(device.StartSeparate(), 1);
  auto first = m_layer.LastCaptureBuffer();
  ASSERT_EQ(device.StartSeparate(), 1);
  auto second = m_layer.LastCaptureBuffer();
  // One thread and not two: the first capture was stopped and its buffer released before the
  // second took over.
  EXPECT_EQ(CSoundCapture::RunningThreads(), 1);
  EXPECT_TRUE(first->released);
  const auto frame = Pattern(480, 31);
  // Data in the new buffer has to reach the sink, which shows that the new thread listens to the
  // new buffer.
  second->Capture(frame.data(), 480);
  ASSERT_TRUE(m_sink.WaitFrames(1));
  EXPECT_EQ(m_sink.Frames()[0], frame);
}

TEST_F(DirectSoundDeviceTest, WaitStoppedEndsTheThreadWhichStopsTheBuffer) {
  CChannelAudioDevice device;
  ASSERT_EQ(device.StartSeparate(), 1);
  auto cap = m_layer.LastCaptureBuffer();
  device.Capture().WaitStopped();
  EXPECT_EQ(CSoundCapture::RunningThreads(), 0);
  std::lock_guard<std::mutex> guard(cap->lock);
  // By the time WaitStopped returns, the buffer has been stopped too, not just the thread.
  EXPECT_FALSE(cap->started);
}

class FakeRecordingWriter : public IRecordingWriter {
 public:
  // Kept apart from the writer because the capture owns and destroys the writer, while the test
  // reads the log afterwards.
  struct Log {
    std::string path;
    WaveFormatEx format;
    std::vector<uint8_t> data;
    bool closed = false;
  };
  explicit FakeRecordingWriter(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
  bool Open(const std::string& path, const WaveFormatEx& format) override {
    m_log->path = path;
    m_log->format = format;
    return true;
  }
  bool Write(const uint8_t* p, size_t n) override {
    m_log->data.insert(m_log->data.end(), p, p + n);
    return true;
  }
  bool Close() override {
    m_log->closed = true;
    return true;
  }

 private:
  std::shared_ptr<Log> m_log;
};

TEST_F(DirectSoundDeviceTest, RecordingGoesThroughTheWriterWithTheCaptureFormat) {
  auto log = std::make_shared<FakeRecordingWriter::Log>();
  // The factory is set for the process, not for one capture, so it has to be put back before the
  // test ends.
  SetRecordingWriterFactory([log] { return std::make_unique<FakeRecordingWriter>(log); });
  CChannelAudioDevice device;
  ASSERT_EQ(device.StartSeparate(), 1);
  EXPECT_EQ(device.Capture().StartRecording("take.wav"), 1);
  EXPECT_EQ(CSoundCapture::RunningThreads(), 0);  // recording stops capture first
  const auto data = Pattern(3200, 23);
  EXPECT_EQ(device.Capture().WriteRecording(data.data(), 3200), 1);
  // Stopping also ends the recording and closes the writer.
  device.Capture().StartStop(0);
  // Null brings back the default writer, which the WAV file test further down relies on.
  SetRecordingWriterFactory(nullptr);
  EXPECT_EQ(log->path, "take.wav");
  EXPECT_EQ(+log->format.nSamplesPerSec, 8000u);
  EXPECT_EQ(+log->format.wBitsPerSample, 16);
  EXPECT_EQ(log->data, data);
  EXPECT_TRUE(log->closed);
}

TEST_F(DirectSoundDeviceTest, RecordingWithoutAWriterReportsOnce) {
  std::vector<std::string> reports;
  // The handler holds a reference to the local list, so it is removed before the list goes out of
  // scope.
  platform::SetReportHandler([&](const std::string& text, const std::string&) { reports.push_back(text); });
  SetRecordingWriterFactory([] { return std::unique_ptr<IRecordingWriter>(); });  // no writer at all
  CSoundCapture capture;
  EXPECT_EQ(capture.WriteRecording(nullptr, 0), 1);  // no recording: nothing to do
  EXPECT_EQ(capture.StartRecording("take.wav"), 0);
  SetRecordingWriterFactory(nullptr);
  platform::SetReportHandler(nullptr);
  // Comparing the whole list checks the text and also that it was reported just once.
  EXPECT_EQ(reports, std::vector<std::string>{"Can not create wave file."});
}

// The default writer: a RIFF/WAVE file with a 16-byte PCM "fmt " chunk and the bytes written.
TEST_F(DirectSoundDeviceTest, DefaultRecordingIsARiffWaveFile) {
  CChannelAudioDevice device;
  ASSERT_EQ(device.StartSeparate(), 1);
  const std::string path = ::testing::TempDir() + "kestro-take.wav";
  EXPECT_EQ(device.Capture().StartRecording(path), 1);
  const auto data = Pattern(3200, 5);
  // 1001 is odd and cuts a 16-bit sample in two; the remaining 2199 bytes complete it. The writer
  // has to join them without padding.
  EXPECT_EQ(device.Capture().WriteRecording(data.data(), 1001), 1);  // a frame split across two writes
  EXPECT_EQ(device.Capture().WriteRecording(data.data() + 1001, 2199), 1);
  // The file is opened for reading only after the recording has ended, when its contents are
  // complete.
  device.Capture().StartStop(0);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // 16 bytes more than expected, so a file that is too long gives a larger count and not a hidden
  // match.
  std::vector<uint8_t> bytes(44 + 3200 + 16);
  const size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  ASSERT_EQ(n, 44u + 3200u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(bytes[16] | (bytes[17] << 8), 16);   // fmt chunk size
  EXPECT_EQ(bytes[20] | (bytes[21] << 8), 1);    // PCM
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  // The two low bytes of the data size are enough for 3200, which is 0x0C80.
  EXPECT_EQ(bytes[40] | (bytes[41] << 8), 3200);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 44));
  platform::sound::WavAudio audio;
  ASSERT_TRUE(platform::sound::ReadWavFile(path, audio));
  EXPECT_EQ(audio.nSampleRate, 8000);
  // 3200 bytes of 16-bit mono are 1600 samples.
  EXPECT_EQ(audio.samples.size(), 1600u);
  std::remove(path.c_str());
}

// Runs f on a thread while fake time moves on whenever someone sleeps on the clock.
template <typename F>
void RunWithFakeTime(platform::FakeClock& clock, F f) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    f();
    done = true;
  });
  while (!done) {
    // Time moves just when a thread is waiting on the clock, one restore pause at a time, so many
    // pauses take almost no real time. Otherwise the loop gives way to the worker.
    if (platform::TimedWaiterCount() > 0) {
      clock.Advance(CSoundPlayback::kRestorePauseMs);
    } else {
      std::this_thread::yield();
    }
  }
  // After the join, values the worker wrote through captured references can be read without a
  // lock.
  worker.join();
}

TEST_F(DirectSoundDeviceTest, LostBufferIsRestoredOrGivenUpAfterFiftyAttempts) {
  platform::ScopedFakeClock clock;
  std::unique_ptr<RenderDevice> render;
  ASSERT_EQ(m_layer.CreateRender(nullptr, &render), kSOk);
  WaveFormatEx wfx;
  CSoundPlayback playback;

  // The buffer stays lost for two restore attempts and comes back on the third, hence 3 calls
  // below.
  m_layer.SetSecondaryLost(2);
  std::unique_ptr<RenderBuffer> twice;
  ASSERT_EQ(render->CreateSecondary(wfx, 960, 0, &twice), kSOk);
  // The start values differ from the expected ones, so a call that stored nothing would be
  // noticed.
  int restored = -1;
  SoundResult hr = kEFail;
  RunWithFakeTime(*clock, [&] { hr = playback.RestoreBuffer(twice.get(), &restored); });
  EXPECT_EQ(hr, kSOk);
  EXPECT_EQ(restored, 1);
  EXPECT_EQ(m_layer.LastSecondary()->restoreCalls, 3);

  // Not lost: nothing to restore.
  EXPECT_EQ(playback.RestoreBuffer(twice.get(), &restored), kSFalse);
  EXPECT_EQ(restored, 0);
  EXPECT_EQ(playback.RestoreBuffer(nullptr, &restored), kSFalse);

  // -1 keeps the buffer lost however often it is restored, so the attempts run out and the loss is
  // returned as an error.
  m_layer.SetSecondaryLost(-1);
  std::unique_ptr<RenderBuffer> forGood;
  ASSERT_EQ(render->CreateSecondary(wfx, 960, 0, &forGood), kSOk);
  RunWithFakeTime(*clock, [&] { hr = playback.RestoreBuffer(forGood.get(), &restored); });
  EXPECT_EQ(hr, kDsErrBufferLost);
  EXPECT_EQ(restored, 0);
  EXPECT_EQ(m_layer.LastSecondary()->restoreCalls, CSoundPlayback::kRestoreAttempts);

  // StartPlay on a buffer lost for good gives 0.
  CChannelAudioDevice device;
  int started = -1;
  // Run on the worker as well, because starting playback goes through the same pauses.
  RunWithFakeTime(*clock, [&] { started = device.StartSeparate(); });
  EXPECT_EQ(started, 0);
}

TEST_F(DirectSoundDeviceTest, StartDuplexUsesTheFullDuplexObjects) {
  RecordingDevice device(&m_sink);
  EXPECT_EQ(device.StartDuplex(), 1);
  EXPECT_TRUE(device.HasFullDuplex());
  auto cdesc = m_layer.LastDuplexCapture();
  auto rdesc = m_layer.LastDuplexRender();
  ASSERT_TRUE(cdesc && rdesc);
  EXPECT_EQ(rdesc->dwSize, 36u);
  EXPECT_EQ(rdesc->dwFlags, 0x18128u);
  EXPECT_EQ(rdesc->dwBufferBytes, 7680u);
  EXPECT_EQ(+rdesc->format.nSamplesPerSec, 8000u);
  EXPECT_EQ(cdesc->dwSize, 28u);
  EXPECT_EQ(cdesc->dwFlags, 0x200u);
  EXPECT_EQ(cdesc->dwBufferBytes, 7680u);
  // The order counts too: echo cancellation comes before noise suppression.
  ASSERT_EQ(cdesc->effects.size(), 2u);
  EXPECT_EQ(cdesc->effects[0].effect, CaptureEffect::EchoCancellation);
  EXPECT_EQ(cdesc->effects[1].effect, CaptureEffect::NoiseSuppression);
  for (const auto& e : cdesc->effects) {
    EXPECT_EQ(e.dwSize, 48u);
    EXPECT_EQ(e.dwFlags, 2u);
  }
  EXPECT_EQ(m_layer.LastCooperativeLevel(), kDssclPriority);
  // Capture and playback run on the duplex buffers.
  auto cap = m_layer.LastCaptureBuffer();
  auto render = m_layer.LastSecondary();
  // These flags match the two duplex descriptions, which shows that the running buffers are the
  // duplex pair and not separately opened ones.
  EXPECT_EQ(cap->flags, 0x200u);
  EXPECT_EQ(render->flags, 0x18128u);
  const auto frame = Pattern(480, 29);
  cap->Capture(frame.data(), 480);
  ASSERT_TRUE(m_sink.WaitFrames(1));
  device.Play(frame.data(), 480);
  // Taken after Play, which has to write to the same state; taking it earlier could block that
  // call.
  std::lock_guard<std::mutex> guard(render->lock);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), render->ring.begin()));
}

TEST_F(DirectSoundDeviceTest, FailedFullDuplexLeavesNothingRunning) {
  m_layer.FailCall("CreateFullDuplex");
  CChannelAudioDevice device;
  // There is no falling back to separate devices: the start gives 0 and no capture thread remains.
  EXPECT_EQ(device.StartDuplex(), 0);
  EXPECT_FALSE(device.HasFullDuplex());
  EXPECT_EQ(CSoundCapture::RunningThreads(), 0);
}

TEST_F(DirectSoundDeviceTest, PlaybackHelpersThatNothingCalls) {
  CChannelAudioDevice device;
  uint32_t status = 0, play = 0, write = 0;
  // Before a start there is no buffer, so both queries report failure and do not reach for one.
  EXPECT_FALSE(device.Playback().GetStatus(&status));
  EXPECT_EQ(device.Playback().GetPosition(&play, &write), 0);
  ASSERT_EQ(device.StartSeparate(), 1);
  EXPECT_TRUE(device.Playback().GetStatus(&status));
  EXPECT_TRUE(status & kDsbStatusPlaying);
  EXPECT_EQ(device.Playback().GetPosition(&play, &write), 1);
  CWaveFormat pcm;
  pcm.SetPcm(2, 16, 44100);
  // The primary buffer exists by now, so the format can be set and read back unchanged.
  EXPECT_TRUE(device.Playback().CheckPrimaryFormat(&pcm.m_wfx));
  WaveFormatEx got;
  EXPECT_TRUE(device.Playback().GetPrimaryFormat(&got));
  EXPECT_TRUE(platform::SameFormat(got, pcm.m_wfx));
  device.Playback().Stop();
  EXPECT_FALSE(m_layer.LastSecondary()->playing);
  EXPECT_TRUE(device.Capture().CreateDefaultBuffer());
  // The default buffer brings its own format: capture was at 8000 Hz before this call.
  EXPECT_EQ(+device.Capture().Format().m_wfx.nSamplesPerSec, 48000u);
}

TEST(WaveFormatTest, ResetAndPcm) {
  CWaveFormat f;
  EXPECT_EQ(+f.m_wfx.wFormatTag, 1);
  // A new format already has its PCM tag, but its rate is 0 until SetPcm fills it in.
  EXPECT_EQ(+f.m_wfx.nSamplesPerSec, 0u);
  f.SetPcm(1, 16, 8000);
  // One channel of 16 bits is 2 bytes per frame, and at 8000 frames per second that makes 16000
  // bytes.
  EXPECT_EQ(+f.m_wfx.nBlockAlign, 2);
  EXPECT_EQ(+f.m_wfx.nAvgBytesPerSec, 16000u);
  EXPECT_EQ(+f.m_wfx.cbSize, 0);
  CWaveFormat g;
  g.Copy(f);
  EXPECT_TRUE(platform::SameFormat(g.m_wfx, f.m_wfx));
  g.Reset();
  EXPECT_EQ(+g.m_wfx.nChannels, 0);
}

}  // namespace
