/*
 * Converts the frame header between its fields and its 60 wire bytes, integers byte by byte so the
 * result does not depend on the host's byte order. The functions check no buffer length: the
 * caller supplies 60 bytes.
 */
#include "core/VideoFrameHeader.h"

#include <cstring>

namespace videowire {

namespace {
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
}  // namespace

void WriteHeader(uint8_t* pOut, int32_t nFrameSize, int32_t nKeyFrame, const std::string& strFormat) {
  PutLe32(pOut, static_cast<uint32_t>(nFrameSize));
  PutLe32(pOut + 4, static_cast<uint32_t>(nKeyFrame));
  // Clearing all 52 bytes and copying at most 51 leaves a NUL at the end, even when a longer name
  // is cut.
  std::memset(pOut + 8, 0, 52);
  std::memcpy(pOut + 8, strFormat.data(), strFormat.size() < 51 ? strFormat.size() : 51);
}

VIDEO_FRAME_HEADER ReadHeader(const uint8_t* pIn) {
  VIDEO_FRAME_HEADER h{};
  h.nFrameSize = static_cast<int32_t>(GetLe32(pIn));
  h.nKeyFrame = static_cast<int32_t>(GetLe32(pIn + 4));
  std::memcpy(h.szFormatID, pIn + 8, sizeof(h.szFormatID));
  return h;
}

std::string FormatName(const VIDEO_FRAME_HEADER& header) {
  const void* pNul = std::memchr(header.szFormatID, 0, sizeof(header.szFormatID));
  // With no NUL found, all 52 bytes become the name, so reading stays inside the array.
  const size_t n = pNul ? static_cast<size_t>(static_cast<const char*>(pNul) - header.szFormatID)
                        : sizeof(header.szFormatID);
  return std::string(header.szFormatID, n);
}

}  // namespace videowire
