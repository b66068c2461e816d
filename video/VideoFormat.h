// Stateless helpers of the video path: picture sizes, bitmap headers, the RGB24 media-type test and
// the table of the video error texts (GBK bytes, as the host shows them).
#pragma once
#include <cstdint>
#include <string>

#include "platform/Bitmap.h"
#include "platform/filtergraph/MediaTypes.h"

// The DIB size rule: rows padded to 32 bits, ((w * bits + 31) / 32) * 4 * |h|, in 64 bits so host sizes
// cannot overflow; a size that does not fit the header's 32 bits (or a negative width) gives 0.
uint32_t DibImageSize(int32_t nWidth, int32_t nHeight, int32_t nBitCount);
BITMAPINFOHEADER* InitBitmapInfoHeader(BITMAPINFOHEADER* pOut, int nWidth, int nHeight, int nBitCount);
int FrameBufferSize(BITMAPINFOHEADER header);
// RGB24 VideoInfo with a sound colour table; expected sizes of 0 take any size.
platform::fg::HRESULT CheckRgb24VideoTypeSized(const platform::fg::MediaType& mt, int nExpectedWidth,
                                               int nExpectedHeight);
platform::fg::HRESULT CheckRgb24VideoType(const platform::fg::MediaType* pmt);
// The text for a video error code; one table for the whole library.
std::string ErrorCodeText(unsigned nCode);
