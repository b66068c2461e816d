// The devices over the target's own layers: on Windows (Wine) DirectSound and winmm, on Linux the
// no-device stand-ins. Without a sound card every open fails cleanly; when the system does report
// devices, one second of capture and playback runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "audio/AudioDuplexDevice.h"
#include "audio/WaveDevice.h"
#include "platform/HostWindow.h"

namespace {

// Runs the sound devices over whatever the host system offers, so the tests pass with or without a
// sound card. Each test tries to open or start a device and branches on the outcome: a failure
// must leave no capture thread or must give an error text, while a success moves about a second of
// audio. CountingSink is the receiving end for both recorder interfaces, adding up delivered bytes
// under a lock while the test thread waits for the total.
class CountingSink : public IAudioFrameSender, public IWaveInOwner {
 public:
  int SendFrame(const uint8_t*, int nLength) override {
    Add(nLength);
    return 1;
  }
  void OnWaveInData(CAudioBlock* pBlock) override { Add(static_cast<int>(pBlock->m_nLength)); }
  // The total runs from construction and is not reset, so bytes that arrived before the call count
  // too. Returns false if ten seconds pass first.
  bool WaitBytes(size_t n) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_bytes >= n; });
  }

 private:
  void Add(int n) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bytes += static_cast<size_t>(n);
    m_changed.notify_all();
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
  size_t m_bytes = 0;
};

constexpr size_t kOneSecond = 16000;  // 8 kHz, 16-bit mono

TEST(SystemSoundDevices, DuplexDeviceStartsOrFailsCleanly) {
  HWND window = platform::CreateHostWindow([](HWND, platform::UINT, platform::WPARAM, platform::LPARAM) {
    return platform::LRESULT{0};
  });
  // Declared outside the inner scope so that the device, which holds pointers to the sink and the
  // window, is destroyed before either of them.
  CountingSink sink;
  {
    CChannelAudioDevice device;
    device.SetChannel(&sink);
    device.SetWindow(window);
    const int started = device.StartSeparate();
    std::cout << "StartSeparate: " << started << ", capture devices listed: "
              << device.Capture().GetDeviceList().size() << ", capture buffer: " << device.Capture().HasBuffer()
              << "\n";
    // Capture is judged by its buffer and not by the start result, so it is still checked when
    // StartSeparate returns 0.
    if (!device.Capture().HasBuffer()) {
      EXPECT_EQ(CSoundCapture::RunningThreads(), 0);
    } else {
      EXPECT_TRUE(sink.WaitBytes(kOneSecond)) << "one second of capture";
    }
    if (started) {
      const std::vector<uint8_t> frame(480, 0);
      // Sends whole frames until the second is covered: 34 calls of 480 bytes, 16320 in all.
      for (size_t sent = 0; sent < kOneSecond; sent += frame.size()) device.Play(frame.data(), 480);
    }
  }
  // The device's destructor has run by now, so the count must be back at zero even if capture was
  // working.
  EXPECT_EQ(CSoundCapture::RunningThreads(), 0);
  if (window) platform::DestroyHostWindow(window);
}

TEST(SystemSoundDevices, DuplexObjectStartsOrFailsCleanly) {
  CChannelAudioDevice device;
  const int started = device.StartDuplex();
  std::cout << "StartDuplex: " << started << ", full duplex: " << device.HasFullDuplex() << "\n";
  if (!device.Capture().IsCapturing()) {
    EXPECT_EQ(CSoundCapture::RunningThreads(), 0);
  }
}

TEST(SystemWaveDevices, RecorderOpensOrReportsTheSystemText) {
  CountingSink sink;
  CWaveIn in(&sink);
  if (!in.Open()) {
    const std::string text = in.GetErrorText();
    std::cout << "waveIn open failed: " << in.GetLastResult() << " \"" << text << "\"\n";
    EXPECT_NE(in.GetLastResult(), 0u);
    EXPECT_FALSE(text.empty());
    EXPECT_LE(text.size(), platform::wave::kMaxErrorText);
  } else {
    std::cout << "waveIn opened\n";
    ASSERT_TRUE(in.Start());
    EXPECT_TRUE(sink.WaitBytes(kOneSecond)) << "one second of recording";
  }
  // Close must succeed after a failed open as well, and must end the device thread in both cases.
  EXPECT_TRUE(in.Close());
  EXPECT_FALSE(in.HasThread());
}

TEST(SystemWaveDevices, PlayerOpensOrReportsTheSystemText) {
  CWaveOut out;
  if (!out.Open()) {
    std::cout << "waveOut open failed: " << out.GetLastResult() << " \"" << out.GetErrorText() << "\"\n";
    EXPECT_FALSE(out.GetErrorText().empty());
  } else {
    std::cout << "waveOut opened\n";
    ASSERT_TRUE(out.Start());
    const std::vector<uint8_t> frame(480, 0);
    // Write also returns true for frames it drops, so this shows the calls are accepted, not that
    // each frame was heard.
    for (size_t sent = 0; sent < kOneSecond; sent += frame.size()) EXPECT_TRUE(out.Write(frame.data(), 480));
  }
  EXPECT_TRUE(out.Close());
  EXPECT_FALSE(out.HasThread());
  std::cout << "mixer absent: " << IsMixerAbsent() << "\n";
}

}  // namespace
