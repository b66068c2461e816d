/*
 * Turns RIFF/WAVE bytes into 16-bit samples and back. Reading walks the chunk list once, noting
 * the format and where the samples lie, and copies them only after the walk, which is why chunk
 * order does not matter. The writer puts a header down first, appends samples behind it, and goes
 * back to patch the two size fields; between patches the header lags behind the data.
 */
#include "platform/sound/RiffFile.h"

#include <algorithm>
#include <cstring>

#include "platform/sound/SoundPlatform.h"

namespace platform::sound {
namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool Fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

// The GUID tail shared by the KSDATAFORMAT subtypes; the first two bytes carry the format tag.
const uint8_t kSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                  0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

bool ParseWav(const uint8_t* data, size_t size, WavAudio& out, std::string* error) {
  // Cleared first, so a failed parse leaves no samples of an earlier file in out.
  out = WavAudio{};
  if (!data || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
    return Fail(error, "not a RIFF/WAVE file");
  bool haveFmt = false;
  bool haveData = false;
  uint16_t channels = 0, bits = 0, blockAlign = 0;
  uint32_t rate = 0;
  const uint8_t* pcm = nullptr;
  size_t pcmBytes = 0;
  size_t pos = 12;
  while (pos + 8 <= size) {
    const uint8_t* id = data + pos;
    const uint64_t chunk = Le32(data + pos + 4);
    const size_t body = pos + 8;
    const size_t avail = size - body;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      // The declared size and the bytes really present are checked separately, since a cut-off
      // file can promise more than it holds.
      if (chunk < 16 || avail < 16) return Fail(error, "truncated fmt chunk");
      uint16_t tag = Le16(data + body);
      channels = Le16(data + body + 2);
      rate = Le32(data + body + 4);
      blockAlign = Le16(data + body + 12);
      bits = Le16(data + body + 14);
      if (tag == kFormatExtensible) {
        if (chunk < 40 || avail < 40) return Fail(error, "truncated extensible fmt chunk");
        // The subformat GUID starts 24 bytes into the body: its first two bytes hold the real tag,
        // the other 14 must match kSubtypeTail.
        const uint8_t* sub = data + body + 24;
        if (std::memcmp(sub + 2, kSubtypeTail, sizeof(kSubtypeTail)) != 0) return Fail(error, "unknown subformat");
        tag = Le16(sub);
      }
      if (tag != kFormatPcm) return Fail(error, "not PCM");
      haveFmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      pcm = data + body;
      pcmBytes = chunk < avail ? static_cast<size_t>(chunk) : avail;  // beyond the file: as far as it goes
      haveData = true;
    }
    // Chunks are padded to an even length: a 5-byte body at offset 20 puts the next chunk at 26.
    // The sum is 64-bit so that a huge declared size cannot wrap round and send the walk
    // backwards.
    const uint64_t next = static_cast<uint64_t>(body) + chunk + (chunk & 1);
    if (next > size) break;
    pos = static_cast<size_t>(next);
  }
  if (!haveFmt) return Fail(error, "no fmt chunk");
  if (!haveData) return Fail(error, "no data chunk");
  if (bits != 16) return Fail(error, "not 16-bit");
  if (channels == 0 || rate == 0) return Fail(error, "no channels or no rate");
  if (blockAlign != channels * 2) return Fail(error, "block alignment does not match");
  // A cut-off last frame is dropped: 10 bytes of stereo give 2 frames.
  const size_t frames = pcmBytes / blockAlign;
  out.nSampleRate = static_cast<int>(rate);
  out.nChannels = channels;
  out.samples.resize(frames * channels);
  for (size_t i = 0; i < out.samples.size(); ++i) out.samples[i] = static_cast<int16_t>(Le16(pcm + 2 * i));
  return true;
}

bool ReadWavFile(const std::string& path, WavAudio& out, std::string* error) {
  std::FILE* f = OpenFileUtf8(path, "rb");
  if (!f) return Fail(error, "cannot open file");
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return ParseWav(bytes.data(), bytes.size(), out, error);
}

std::vector<int16_t> MixToMono(const WavAudio& audio) {
  if (audio.nChannels <= 1) return audio.samples;
  const size_t frames = audio.samples.size() / audio.nChannels;
  std::vector<int16_t> mono(frames);
  for (size_t i = 0; i < frames; ++i) {
    // The 32-bit sum keeps loud channels from overflowing; the division rounds toward zero, so 3
    // and -6 give -1.
    int32_t sum = 0;
    for (int c = 0; c < audio.nChannels; ++c) sum += audio.samples[i * audio.nChannels + c];
    mono[i] = static_cast<int16_t>(sum / audio.nChannels);
  }
  return mono;
}

CRiffWavWriter::~CRiffWavWriter() { Close(); }

bool CRiffWavWriter::Open(const std::string& path, int sampleRate, int channels) {
  // Runs before the arguments are checked, so even a refused Open finishes and closes the earlier
  // file.
  Close();
  if (sampleRate <= 0 || channels <= 0) return false;
  m_pFile = OpenFileUtf8(path, "wb");
  if (!m_pFile) return false;
  m_nSampleRate = sampleRate;
  m_nChannels = channels;
  m_nDataBytes = 0;
  WriteHeader();
  std::fflush(m_pFile);
  return true;
}

void CRiffWavWriter::WriteHeader() {
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file, hence 44 - 8 = 36: with 32000 bytes of
  // samples it is 32036.
  Put32(h + 4, static_cast<uint32_t>(36 + m_nDataBytes));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, kFormatPcm);
  Put16(h + 22, static_cast<uint32_t>(m_nChannels));
  Put32(h + 24, static_cast<uint32_t>(m_nSampleRate));
  Put32(h + 28, static_cast<uint32_t>(m_nSampleRate * m_nChannels * 2));
  Put16(h + 32, static_cast<uint32_t>(m_nChannels * 2));
  Put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, static_cast<uint32_t>(m_nDataBytes));
  std::fseek(m_pFile, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof(h), m_pFile);
  // Later writes must append, so the position goes back to the end.
  std::fseek(m_pFile, 0, SEEK_END);
}

bool CRiffWavWriter::Write(const int16_t* frames, size_t frameCount) {
  if (!m_pFile) return false;
  const uint64_t bytes = static_cast<uint64_t>(frameCount) * m_nChannels * 2;
  // All or nothing: a block that would cross the limit is refused whole, and a smaller one may
  // still fit afterwards.
  if (m_nDataBytes + bytes > m_nDataLimit) return false;
  uint8_t buf[4096];
  size_t samples = frameCount * m_nChannels;
  size_t done = 0;
  while (done < samples) {
    const size_t chunk = std::min(samples - done, sizeof(buf) / 2);
    // Put16 fixes the byte order as little-endian on any host; the buffer takes 2048 samples per
    // round.
    for (size_t i = 0; i < chunk; ++i) Put16(buf + 2 * i, static_cast<uint16_t>(frames[done + i]));
    if (std::fwrite(buf, 1, chunk * 2, m_pFile) != chunk * 2) return false;
    done += chunk;
  }
  m_nDataBytes += bytes;
  return true;
}

void CRiffWavWriter::Flush() {
  if (!m_pFile) return;
  WriteHeader();
  std::fflush(m_pFile);
}

void CRiffWavWriter::Close() {
  if (!m_pFile) return;
  // The last patch of the sizes must come while the file is still open. m_nDataBytes stays as it
  // is, so DataBytes still answers after closing.
  WriteHeader();
  std::fclose(m_pFile);
  m_pFile = nullptr;
}

}  // namespace platform::sound
