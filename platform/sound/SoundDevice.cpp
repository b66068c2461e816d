/*
 * Implements the audio ends that need no hardware, silence or WAV files, and the factory that
 * picks a device for each direction. A device starts working when Open stores a nonzero rate; Read
 * and Write refuse calls while it is zero, and Close puts it back. Paced devices sleep in CPacer
 * once per block, so they run at the speed of real hardware, while unpaced ones return without
 * waiting. WAV devices also note the clock at their first block, which lets a recording and a
 * playout be lined up afterwards.
 */
#include "platform/sound/SoundDevice.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/sound/RiffFile.h"
#include "platform/sound/SoundPlatform.h"

namespace platform::sound {
namespace {

// Real-time pacing on steady_clock: block k is due at start + k * period. A caller that falls far
// behind (a stalled thread) restarts the time line rather than bursting to catch up.
class CPacer {
 public:
  void Reset() { m_bStarted = false; }
  void Wait(int frames, int rate) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (!m_bStarted) {
      m_bStarted = true;
      m_next = now;
    }
    // 160 frames at 16000 Hz add 10 ms. Adding to the due time rather than to now keeps the
    // caller's own working time from piling up as drift.
    m_next += duration_cast<steady_clock::duration>(nanoseconds(1000000000LL * frames / rate));
    // Up to 200 ms late, the following calls return without sleeping until the lag is made up;
    // beyond that the lag is dropped.
    if (m_next < now - milliseconds(200)) m_next = now;
    std::this_thread::sleep_until(m_next);
  }

 private:
  bool m_bStarted = false;
  std::chrono::steady_clock::time_point m_next;
};

void WriteTimeLine(const std::string& wavPath) {
  // The clock is read before the file is opened, so slow disk access does not shift the stamp.
  const int64_t ns = MonotonicNs();
  if (std::FILE* f = OpenFileUtf8(TimeLinePath(wavPath), "wb")) {
    std::fprintf(f, "%lld\n", static_cast<long long>(ns));
    std::fclose(f);
  }
}

}  // namespace

int64_t ReadTimeLine(const std::string& wavPath) {
  long long ns = -1;
  if (std::FILE* f = OpenFileUtf8(TimeLinePath(wavPath), "rb")) {
    if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
    std::fclose(f);
  }
  return ns;
}

namespace {

bool ValidFormat(int rate, int channels, int frames) { return rate > 0 && channels > 0 && frames > 0; }

class CNullCapture : public IAudioCapture {
 public:
  explicit CNullCapture(bool paced) : m_bPaced(paced) {}
  bool Open(int rate, int channels, int frames) override {
    if (!ValidFormat(rate, channels, frames)) return false;
    m_nRate = rate;
    m_nChannels = channels;
    m_pacer.Reset();
    return true;
  }
  bool Read(int16_t* buffer, int frames) override {
    if (m_nRate == 0 || !buffer || frames <= 0) return false;
    if (m_bPaced) m_pacer.Wait(frames, m_nRate);
    // A frame holds one sample per channel, so the byte length includes the channels: 160 stereo
    // frames are 640 bytes.
    std::memset(buffer, 0, sizeof(int16_t) * static_cast<size_t>(frames) * m_nChannels);
    return true;
  }
  void Close() override { m_nRate = 0; }

 private:
  bool m_bPaced;
  int m_nRate = 0;
  int m_nChannels = 1;
  CPacer m_pacer;
};

class CNullPlayout : public IAudioPlayout {
 public:
  explicit CNullPlayout(bool paced) : m_bPaced(paced) {}
  bool Open(int rate, int channels, int frames) override {
    if (!ValidFormat(rate, channels, frames)) return false;
    m_nRate = rate;
    m_pacer.Reset();
    return true;
  }
  bool Write(const int16_t* buffer, int frames) override {
    if (m_nRate == 0 || !buffer || frames <= 0) return false;
    if (m_bPaced) m_pacer.Wait(frames, m_nRate);
    return true;
  }
  void Close() override { m_nRate = 0; }

 private:
  bool m_bPaced;
  int m_nRate = 0;
  CPacer m_pacer;
};

std::vector<int16_t> Resample(const std::vector<int16_t>& in, int fromRate, int toRate) {
  if (fromRate == toRate || in.empty()) return in;
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(1, static_cast<spx_uint32_t>(fromRate),
                                                 static_cast<spx_uint32_t>(toRate), 5, &err);
  if (!st) return {};
  // No leading filter delay, and the tail flushed with zeros: the file keeps its length and timing.
  speex_resampler_skip_zeros(st);
  std::vector<int16_t> padded(in);
  // The filter holds back its last samples until more input comes, so that many zeros push them
  // out.
  padded.resize(in.size() + static_cast<size_t>(speex_resampler_get_input_latency(st)), 0);
  std::vector<int16_t> out(static_cast<size_t>(static_cast<uint64_t>(padded.size()) * toRate / fromRate + 64));
  spx_uint32_t inLen = static_cast<spx_uint32_t>(padded.size());
  spx_uint32_t outLen = static_cast<spx_uint32_t>(out.size());
  speex_resampler_process_int(st, 0, padded.data(), &inLen, out.data(), &outLen);
  speex_resampler_destroy(st);
  // Cuts away what the padding added: 8000 samples taken from 8000 to 16000 Hz give at most 16000.
  out.resize(std::min<size_t>(outLen, static_cast<size_t>(static_cast<uint64_t>(in.size()) * toRate / fromRate)));
  return out;
}

class CWavCapture : public IAudioCapture {
 public:
  CWavCapture(std::string path, bool paced) : m_strPath(std::move(path)), m_bPaced(paced) {}
  bool Open(int rate, int channels, int frames) override {
    Close();
    if (!ValidFormat(rate, channels, frames)) return false;
    WavAudio audio;
    if (!ReadWavFile(m_strPath, audio)) return false;
    // The whole file is mixed and resampled here, so Read only copies; mono comes first, because
    // Resample handles a single channel.
    m_samples = Resample(MixToMono(audio), audio.nSampleRate, rate);
    m_nRate = rate;
    m_nChannels = channels;
    m_nPos = 0;
    m_bFirst = true;
    m_pacer.Reset();
    return true;
  }
  bool Read(int16_t* buffer, int frames) override {
    if (m_nRate == 0 || !buffer || frames <= 0) return false;
    if (m_bFirst) {
      m_bFirst = false;
      // Stamped before the pacing wait, so the time marks the start of the first block and not its
      // end.
      WriteTimeLine(m_strPath);
    }
    if (m_bPaced) m_pacer.Wait(frames, m_nRate);
    for (int i = 0; i < frames; ++i) {
      // Past the end of the file the device goes on with silence instead of failing.
      const int16_t s = m_nPos < m_samples.size() ? m_samples[m_nPos] : 0;
      ++m_nPos;
      for (int c = 0; c < m_nChannels; ++c) buffer[i * m_nChannels + c] = s;
    }
    return true;
  }
  void Close() override {
    m_nRate = 0;
    m_samples.clear();
  }

 private:
  std::string m_strPath;
  bool m_bPaced;
  std::vector<int16_t> m_samples;
  size_t m_nPos = 0;
  int m_nRate = 0;
  int m_nChannels = 1;
  bool m_bFirst = true;
  CPacer m_pacer;
};

class CWavPlayout : public IAudioPlayout {
 public:
  CWavPlayout(std::string path, bool paced) : m_strPath(std::move(path)), m_bPaced(paced) {}
  ~CWavPlayout() override { Close(); }
  bool Open(int rate, int channels, int frames) override {
    Close();
    if (!ValidFormat(rate, channels, frames)) return false;
    if (!m_writer.Open(m_strPath, rate, channels)) return false;
    m_nRate = rate;
    m_nSinceFlush = 0;
    m_bFirst = true;
    m_pacer.Reset();
    return true;
  }
  bool Write(const int16_t* buffer, int frames) override {
    if (m_nRate == 0 || !buffer || frames <= 0) return false;
    if (m_bFirst) {
      m_bFirst = false;
      WriteTimeLine(m_strPath);
    }
    if (m_bPaced) m_pacer.Wait(frames, m_nRate);
    m_writer.Write(buffer, static_cast<size_t>(frames));  // past the size limit the samples are dropped
    // Counts frames, not samples, to match the rate: blocks of 160 at 16000 Hz flush on every
    // 100th write.
    m_nSinceFlush += frames;
    if (m_nSinceFlush >= m_nRate) {  // every second, so a killed process leaves a readable file
      m_nSinceFlush = 0;
      m_writer.Flush();
    }
    return true;
  }
  void Close() override {
    m_writer.Close();
    m_nRate = 0;
  }
  void Annotate(const std::string& text) override {
    // Works from the path alone, so it may be called before Open or after Close; each call
    // replaces the earlier text.
    if (std::FILE* f = OpenFileUtf8(m_strPath + ".stats", "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }

 private:
  std::string m_strPath;
  bool m_bPaced;
  CRiffWavWriter m_writer;
  int m_nRate = 0;
  int m_nSinceFlush = 0;
  bool m_bFirst = true;
  CPacer m_pacer;
};

}  // namespace

DeviceChoice DeviceChoice::FromText(const std::string& text) {
  DeviceChoice c;
  if (text.empty() || text == "system") {
    c.kind = Kind::System;
  } else if (text == "null") {
    c.kind = Kind::Null;
  } else {
    // Any other text is taken as a path, even NULL in capitals. ManualNull has no text form and
    // must be set in code.
    c.kind = Kind::File;
    c.path = text;
  }
  return c;
}

int ISoundDeviceFactory::Probe(bool play, bool rec) {
  constexpr int kRate = 16000, kFrames = 160;
  if (play) {
    std::unique_ptr<IAudioPlayout> p = CreatePlayout();
    // Goes through the virtual Create methods, so it tests the same devices a real session would
    // get. Opening a File playout creates or empties its WAV file and leaves just a header.
    if (!p || !p->Open(kRate, 1, kFrames)) return -1;
    p->Close();
  }
  if (rec) {
    std::unique_ptr<IAudioCapture> c = CreateCapture();
    if (!c || !c->Open(kRate, 1, kFrames)) return -1;
    c->Close();
  }
  return 0;
}

CSoundDeviceFactory::CSoundDeviceFactory(DeviceChoice capture, DeviceChoice playout)
    : m_capture(std::move(capture)), m_playout(std::move(playout)) {}

std::unique_ptr<IAudioCapture> CSoundDeviceFactory::CreateCapture() {
  switch (m_capture.kind) {
    case DeviceChoice::Kind::System: return CreateSystemCapture();
    case DeviceChoice::Kind::Null: return CreateNullCapture(true);
    case DeviceChoice::Kind::ManualNull: return CreateNullCapture(false);
    case DeviceChoice::Kind::File: return CreateWavCapture(m_capture.path, true);
  }
  // Reached only if kind holds a value outside the enum.
  return nullptr;
}

std::unique_ptr<IAudioPlayout> CSoundDeviceFactory::CreatePlayout() {
  switch (m_playout.kind) {
    case DeviceChoice::Kind::System: return CreateSystemPlayout();
    case DeviceChoice::Kind::Null: return CreateNullPlayout(true);
    case DeviceChoice::Kind::ManualNull: return CreateNullPlayout(false);
    case DeviceChoice::Kind::File: return CreateWavPlayout(m_playout.path, true);
  }
  return nullptr;
}

// Both ends must be system devices: with a file or null device on either side, no sound travels
// from speaker to microphone.
bool CSoundDeviceFactory::HasAcousticPath() const {
  return m_capture.kind == DeviceChoice::Kind::System && m_playout.kind == DeviceChoice::Kind::System;
}

// Both ends must be unpaced, as a single paced end would block the caller's pumping.
bool CSoundDeviceFactory::IsManual() const {
  return m_capture.kind == DeviceChoice::Kind::ManualNull && m_playout.kind == DeviceChoice::Kind::ManualNull;
}

std::unique_ptr<ISoundDeviceFactory> FactoryFromEnvironment() {
  // Each end is chosen on its own, so a WAV capture can be paired with a null playout.
  return std::make_unique<CSoundDeviceFactory>(DeviceChoice::FromText(GetEnvUtf8(kAudioInVariable)),
                                               DeviceChoice::FromText(GetEnvUtf8(kAudioOutVariable)));
}

std::unique_ptr<IAudioCapture> CreateNullCapture(bool paced) { return std::make_unique<CNullCapture>(paced); }
std::unique_ptr<IAudioPlayout> CreateNullPlayout(bool paced) { return std::make_unique<CNullPlayout>(paced); }
std::unique_ptr<IAudioCapture> CreateWavCapture(const std::string& path, bool paced) {
  return std::make_unique<CWavCapture>(path, paced);
}
std::unique_ptr<IAudioPlayout> CreateWavPlayout(const std::string& path, bool paced) {
  return std::make_unique<CWavPlayout>(path, paced);
}

}  // namespace platform::sound
