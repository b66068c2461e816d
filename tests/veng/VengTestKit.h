// Devices, transports and a recording codec for the voice-engine tests.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sound/SoundDevice.h"
#include "platform/veng/VengCodecs.h"
#include "platform/veng/VengEngine.h"

namespace vengtest {

inline std::string SpeechPath() {
  std::string dir = __FILE__;
  const size_t slash = dir.find_last_of("/\\");
  dir = dir.substr(0, slash);
#ifdef _WIN32
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
#endif
  return dir + "/../codec/data/speech16k.wav";
}

// A fresh folder under the temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    m_path = std::filesystem::temp_directory_path() /
             ("kestro-veng-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000) +
              "-" + std::to_string(counter++));
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  std::string File(const std::string& name) const { return (m_path / name).string(); }

 private:
  std::filesystem::path m_path;
};

// Capture from a script of samples (silence after it), no pacing.
class ScriptedCapture : public platform::sound::IAudioCapture {
 public:
  explicit ScriptedCapture(std::shared_ptr<std::vector<int16_t>> samples) : m_samples(std::move(samples)) {}
  bool Open(int, int, int) override { return true; }
  bool Read(int16_t* buffer, int frames) override {
    for (int i = 0; i < frames; ++i, ++m_pos) buffer[i] = m_pos < m_samples->size() ? (*m_samples)[m_pos] : 0;
    return true;
  }
  void Close() override {}

 private:
  std::shared_ptr<std::vector<int16_t>> m_samples;
  size_t m_pos = 0;
};

class RecordingPlayout : public platform::sound::IAudioPlayout {
 public:
  explicit RecordingPlayout(std::shared_ptr<std::vector<int16_t>> out) : m_out(std::move(out)) {}
  bool Open(int, int, int) override { return true; }
  bool Write(const int16_t* buffer, int frames) override {
    m_out->insert(m_out->end(), buffer, buffer + frames);
    return true;
  }
  void Close() override {}

 private:
  std::shared_ptr<std::vector<int16_t>> m_out;
};

// The manual pair: the test pumps ProcessCaptureBlock / ProcessPlayoutBlock itself.
class ManualFactory : public platform::sound::ISoundDeviceFactory {
 public:
  std::shared_ptr<std::vector<int16_t>> input = std::make_shared<std::vector<int16_t>>();
  std::shared_ptr<std::vector<int16_t>> output = std::make_shared<std::vector<int16_t>>();
  std::atomic<int> opens{0};
  bool failOpen = false;
  bool manual = true;
  bool acoustic = false;

  std::unique_ptr<platform::sound::IAudioCapture> CreateCapture() override {
    if (failOpen) return nullptr;
    opens++;
    return std::make_unique<ScriptedCapture>(input);
  }
  std::unique_ptr<platform::sound::IAudioPlayout> CreatePlayout() override {
    if (failOpen) return nullptr;
    opens++;
    return std::make_unique<RecordingPlayout>(output);
  }
  bool HasAcousticPath() const override { return acoustic; }
  bool IsManual() const override { return manual; }
};

struct Handed {
  bool bRtcp;
  int nChannel;
  std::string bytes;
  std::thread::id thread;
};

// Records every hand-over; optionally forwards it to a peer engine's receive entry points.
class RecordingTransport : public IVoiceTransport {
 public:
  int SendPacket(int ch, const void* p, int n) override { return Take(false, ch, p, n); }
  int SendRTCPPacket(int ch, const void* p, int n) override { return Take(true, ch, p, n); }

  std::vector<Handed> Packets() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_packets;
  }
  size_t Count(bool rtcp) {
    std::lock_guard<std::mutex> g(m_lock);
    size_t c = 0;
    for (auto& p : m_packets) c += p.bRtcp == rtcp;
    return c;
  }
  // Waits (bounded) until at least n RTP packets were handed over.
  bool WaitRtp(size_t n) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::seconds(10), [&] {
      size_t c = 0;
      for (auto& p : m_packets) c += !p.bRtcp;
      return c >= n;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_packets.clear();
  }

  IVengKit* peer = nullptr;
  int peerChannel = 0;
  std::function<void(bool rtcp)> onHandOver;

 private:
  int Take(bool rtcp, int ch, const void* p, int n) {
    if (onHandOver) onHandOver(rtcp);
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_packets.push_back({rtcp, ch, std::string(static_cast<const char*>(p), static_cast<size_t>(n)),
                           std::this_thread::get_id()});
    }
    m_cv.notify_all();
    if (peer) {
      // Every frame reaches both entry points, as the wrapper delivers it.
      peer->VENG_ReceivedRTPPacket(peerChannel, p, n);
      peer->VENG_ReceivedRTCPPacket(peerChannel, p, n);
    }
    return 0;
  }
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Handed> m_packets;
};

// A WBPCM stand-in that records its decoder calls. Each decoded packet yields 480 samples holding
// 1000 + its first payload byte; concealment yields 480 samples of 7. It scribbles on every payload
// copy it is given, so a shared buffer would show.
struct FakeCodecLog {
  struct Call {
    char kind;  // 'D' decode, 'C' conceal, 'L' late packet, 'I' init
    std::string payload;
  };
  std::mutex lock;
  std::vector<Call> calls;
  int lateSamples = 0;
  bool misaligned = false;
};
FakeCodecLog& FakeLog();
veng::VengCodecSet FakeCodecSet();

}  // namespace vengtest
