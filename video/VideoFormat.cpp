#include "video/VideoFormat.h"

#include <cstdlib>
#include <cstring>

uint32_t DibImageSize(int32_t nWidth, int32_t nHeight, int32_t nBitCount) {
  if (nWidth < 0 || nBitCount < 0) return 0;
  const int64_t nRow = ((static_cast<int64_t>(nWidth) * nBitCount + 31) / 32) * 4;
  const int64_t nSize = nRow * std::llabs(static_cast<int64_t>(nHeight));
  return nSize > 0xFFFFFFFFLL ? 0 : static_cast<uint32_t>(nSize);
}

void InitBitmapInfoHeader(BITMAPINFOHEADER* pHeader, int32_t nWidth, int32_t nHeight, int32_t nBitCount) {
  if (pHeader == nullptr) return;
  std::memset(pHeader, 0, sizeof(*pHeader));
  pHeader->biSize = sizeof(BITMAPINFOHEADER);
  pHeader->biWidth = nWidth;
  pHeader->biHeight = nHeight;
  pHeader->biPlanes = 1;
  pHeader->biBitCount = static_cast<uint16_t>(nBitCount);
  pHeader->biCompression = BI_RGB;
  pHeader->biSizeImage = DibImageSize(nWidth, nHeight, nBitCount);
}
