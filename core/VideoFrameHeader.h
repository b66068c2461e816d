// The 60-byte header in front of every video frame on a session link, little-endian:
// nFrameSize int32, nKeyFrame int32, szFormatID[52] (the encoder's name, at most 51 bytes, zero-filled).
// This is the one place the header is written and read.
#pragma once
#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct VIDEO_FRAME_HEADER {
  int32_t nFrameSize;
  int32_t nKeyFrame;
  char szFormatID[52];
};
#pragma pack(pop)
static_assert(sizeof(VIDEO_FRAME_HEADER) == 60, "VIDEO_FRAME_HEADER is 60 bytes");

namespace videowire {

constexpr int kHeaderSize = 60;
// The largest frame a header may announce: what the playback sample carries.
constexpr int32_t kMaxFrameSize = 0x3FFFFF;

void WriteHeader(uint8_t* pOut, int32_t nFrameSize, int32_t nKeyFrame, const std::string& strFormat);
VIDEO_FRAME_HEADER ReadHeader(const uint8_t* pIn);
// The name up to the first NUL within the 52 bytes (a header without one still reads safely).
std::string FormatName(const VIDEO_FRAME_HEADER& header);
inline bool SizeInBounds(int32_t nFrameSize) { return nFrameSize >= 1 && nFrameSize <= kMaxFrameSize; }

}  // namespace videowire
