// RIFF/WAVE reading and writing, 16-bit PCM only. The reader takes a whole file's bytes and is strict
// about what it accepts; the writer keeps its header valid while it grows, so a killed process
// leaves a readable file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform::sound {

struct WavAudio {
  int nSampleRate = 0;
  int nChannels = 0;
  std::vector<int16_t> samples;  // interleaved frames
};

// Parses RIFF/WAVE bytes: 16-bit PCM (format tag 1, or WAVE_FORMAT_EXTENSIBLE with the PCM
// subformat), chunks in any order with odd sizes padded, a data size beyond the bytes read as far as
// they go. False with a reason for anything else.
bool ParseWav(const uint8_t* data, size_t size, WavAudio& out, std::string* error = nullptr);
bool ReadWavFile(const std::string& path, WavAudio& out, std::string* error = nullptr);

// Downmixes interleaved frames to mono by averaging the channels.
std::vector<int16_t> MixToMono(const WavAudio& audio);

// Writes a 44-byte header, then samples; the sizes in the header are rewritten on Flush and Close.
// Stops taking samples before the file would reach 4 GiB.
class CRiffWavWriter {
 public:
  CRiffWavWriter() = default;
  ~CRiffWavWriter();
  CRiffWavWriter(const CRiffWavWriter&) = delete;
  CRiffWavWriter& operator=(const CRiffWavWriter&) = delete;

  bool Open(const std::string& path, int sampleRate, int channels);
  // Appends interleaved frames; false once the size limit is reached or on a write failure.
  bool Write(const int16_t* frames, size_t frameCount);
  // Rewrites the header sizes and flushes to the file system.
  void Flush();
  void Close();
  bool IsOpen() const { return m_pFile != nullptr; }
  uint64_t DataBytes() const { return m_nDataBytes; }
  // For tests of the size limit.
  void SetDataLimitForTest(uint64_t bytes) { m_nDataLimit = bytes; }

  static constexpr uint64_t kDefaultDataLimit = 0xFFFFFFFFull - 44 - 1;

 private:
  void WriteHeader();

  std::FILE* m_pFile = nullptr;
  int m_nChannels = 1;
  int m_nSampleRate = 16000;
  uint64_t m_nDataBytes = 0;
  uint64_t m_nDataLimit = kDefaultDataLimit;
};

}  // namespace platform::sound
