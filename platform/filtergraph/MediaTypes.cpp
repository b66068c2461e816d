/*
 * Works out the byte size of padded pictures and builds the RGB24 media type that carries that
 * size.
 */
#include "platform/filtergraph/MediaTypes.h"

#include <limits>

namespace platform::fg {

// Rows round up to whole 32-bit words: 5 pixels at 24 bits are 120 bits, so 16 bytes, and 3 rows
// take 48. Totals above the int32_t maximum give 0.
uint32_t PictureBytes(int w, int h, int bits) {
  if (w <= 0 || h <= 0 || bits <= 0 || bits > 32) return 0;
  const uint64_t stride = ((static_cast<uint64_t>(w) * static_cast<uint64_t>(bits) + 31) / 32) * 4;
  const uint64_t total = stride * static_cast<uint64_t>(h);
  return total > std::numeric_limits<int32_t>::max() ? 0 : static_cast<uint32_t>(total);
}

MediaType MakeRgb24VideoType(int w, int h, int64_t avgTimePerFrame, uint32_t bitRate) {
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_RGB24;
  mt.formattype = FORMAT_VideoInfo;
  // VideoInfo() returns null until both formattype and the full block size are set, so this comes
  // first.
  mt.format.assign(sizeof(VIDEOINFOHEADER), 0);
  VIDEOINFOHEADER* vih = mt.VideoInfo();
  vih->dwBitRate = bitRate;
  vih->AvgTimePerFrame = avgTimePerFrame;
  BITMAPINFOHEADER& bi = vih->bmiHeader;
  bi.biSize = sizeof(BITMAPINFOHEADER);
  bi.biWidth = w;
  bi.biHeight = h;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  bi.biCompression = BI_RGB;
  bi.biSizeImage = PictureBytes(w, h, 24);
  mt.lSampleSize = bi.biSizeImage;
  return mt;
}

}  // namespace platform::fg
