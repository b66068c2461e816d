// The 18-byte PCM/compressed wave format header shared by the wave and DirectSound layers, laid out
// byte for byte as the Windows one so it passes to the system unchanged.
#pragma once
#include <cstdint>
#include <cstring>

namespace platform {

#pragma pack(push, 1)
struct WaveFormatEx {
  uint16_t wFormatTag = 0;
  uint16_t nChannels = 0;
  uint32_t nSamplesPerSec = 0;
  uint32_t nAvgBytesPerSec = 0;
  uint16_t nBlockAlign = 0;
  uint16_t wBitsPerSample = 0;
  uint16_t cbSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormatEx) == 18, "the wave format header is 18 bytes");

constexpr uint16_t kWaveFormatPcm = 1;

inline bool SameFormat(const WaveFormatEx& a, const WaveFormatEx& b) {
  return std::memcmp(&a, &b, sizeof(WaveFormatEx)) == 0;
}

}  // namespace platform
