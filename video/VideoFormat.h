// Video format helpers.
#pragma once
#include <cstdint>

#include "platform/Bitmap.h"

// The DIB size rule: rows padded to 32 bits, ((w * bits + 31) / 32) * 4 * |h|, in 64 bits so host sizes
// cannot overflow; a size that does not fit the header's 32 bits (or a negative width) gives 0.
uint32_t DibImageSize(int32_t nWidth, int32_t nHeight, int32_t nBitCount);
// An uncompressed header: size 40, the width and height, 1 plane, the bit count, BI_RGB, the image
// size by the DIB rule, resolutions and colour counts 0.
void InitBitmapInfoHeader(BITMAPINFOHEADER* pHeader, int32_t nWidth, int32_t nHeight, int32_t nBitCount);
