// The sound devices of the voice engine: blocking capture and playout of 16-bit frames, chosen as a
// pair. Backends: null (silence in, output discarded), WAV file, the system's device (ALSA on Linux,
// waveIn/waveOut on Windows).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::sound {

class IAudioCapture {
 public:
  virtual ~IAudioCapture() = default;
  virtual bool Open(int sampleRate, int channels, int framesPerBlock) = 0;
  // Blocks until `frames` frames are there (paced devices) and fills them; false on a device failure.
  virtual bool Read(int16_t* buffer, int frames) = 0;
  virtual void Close() = 0;
};

class IAudioPlayout {
 public:
  virtual ~IAudioPlayout() = default;
  virtual bool Open(int sampleRate, int channels, int framesPerBlock) = 0;
  // Blocks while the device is full (paced devices); false on a device failure.
  virtual bool Write(const int16_t* buffer, int frames) = 0;
  virtual void Close() = 0;
  // A few lines about the playout (the engine's counts) kept beside what was played: a WAV file
  // writes them to "<file>.stats"; other devices drop them.
  virtual void Annotate(const std::string& /*text*/) {}
};

// One end of the device pair as configured.
struct DeviceChoice {
  enum class Kind { System, Null, ManualNull, File };
  Kind kind = Kind::System;
  std::string path;  // File only

  static DeviceChoice FromText(const std::string& text);  // "", "system", "null", or a WAV path
  bool operator==(const DeviceChoice&) const = default;
};

class ISoundDeviceFactory {
 public:
  virtual ~ISoundDeviceFactory() = default;
  virtual std::unique_ptr<IAudioCapture> CreateCapture() = 0;
  virtual std::unique_ptr<IAudioPlayout> CreatePlayout() = 0;
  // True when what is played can reach the microphone (system devices), so echo cancelling helps.
  virtual bool HasAcousticPath() const = 0;
  // True when nothing paces the devices: the caller pumps blocks itself.
  virtual bool IsManual() const { return false; }

  // Opens and closes the requested ends at 16 kHz mono; 0 when every requested end works, else -1.
  int Probe(bool play, bool rec);
};

// The factory for a capture and a playout choice.
class CSoundDeviceFactory : public ISoundDeviceFactory {
 public:
  CSoundDeviceFactory(DeviceChoice capture, DeviceChoice playout);
  std::unique_ptr<IAudioCapture> CreateCapture() override;
  std::unique_ptr<IAudioPlayout> CreatePlayout() override;
  bool HasAcousticPath() const override;
  bool IsManual() const override;

  const DeviceChoice& Capture() const { return m_capture; }
  const DeviceChoice& Playout() const { return m_playout; }

 private:
  DeviceChoice m_capture;
  DeviceChoice m_playout;
};

// The environment knobs read when the engine initialises.
constexpr const char* kAudioInVariable = "KESTRO_AUDIO_IN";
constexpr const char* kAudioOutVariable = "KESTRO_AUDIO_OUT";

// The choice from KESTRO_AUDIO_IN / KESTRO_AUDIO_OUT; unset means the build default (system).
std::unique_ptr<ISoundDeviceFactory> FactoryFromEnvironment();

std::unique_ptr<IAudioCapture> CreateNullCapture(bool paced);
std::unique_ptr<IAudioPlayout> CreateNullPlayout(bool paced);
std::unique_ptr<IAudioCapture> CreateWavCapture(const std::string& path, bool paced = true);
std::unique_ptr<IAudioPlayout> CreateWavPlayout(const std::string& path, bool paced = true);
// The system backend (posix/ and win32/).
std::unique_ptr<IAudioCapture> CreateSystemCapture();
std::unique_ptr<IAudioPlayout> CreateSystemPlayout();
// The ALSA backend on a named PCM (Linux only; nullptr elsewhere), for tests on alsa-lib's "null".
std::unique_ptr<IAudioCapture> CreateAlsaCapture(const std::string& pcmName);
std::unique_ptr<IAudioPlayout> CreateAlsaPlayout(const std::string& pcmName);

// The name of the time-line file a WAV device writes at its first block.
inline std::string TimeLinePath(const std::string& wavPath) { return wavPath + ".t0"; }
// The monotonic time in ns that a WAV device wrote beside its file at its first block; -1 without one.
// Sample i of that file was captured (or played) at this time plus i / rate.
int64_t ReadTimeLine(const std::string& wavPath);

}  // namespace platform::sound
