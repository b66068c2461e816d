/*
 * Computes picture and buffer sizes, fills bitmap headers, tests media types for RGB24 and maps
 * error codes to texts. The functions keep no state and can be called in any order. DibImageSize
 * supplies the image size that InitBitmapInfoHeader stores, while FrameBufferSize follows its own
 * rules for each compression and can give a different number for the same picture.
 */
#include "video/VideoFormat.h"

#include <cstdint>
#include <cstring>

using platform::fg::HRESULT;
using platform::fg::MediaType;

uint32_t DibImageSize(int32_t nWidth, int32_t nHeight, int32_t nBitCount) {
  if (nWidth < 0 || nBitCount < 0) return 0;
  // Rounds each row up to whole 32-bit words. Five pixels at 24 bits are 120 bits: (120 + 31) / 32
  // = 4 words, or 16 bytes, so a height of 3 or -3 gives 48.
  const int64_t nRow = ((static_cast<int64_t>(nWidth) * nBitCount + 31) / 32) * 4;
  // Widened before the negation, because -INT32_MIN does not fit in 32 bits.
  const int64_t nHeightAbs = nHeight < 0 ? -static_cast<int64_t>(nHeight) : nHeight;
  const int64_t nSize = nRow * nHeightAbs;
  return nSize > 0xFFFFFFFFLL ? 0 : static_cast<uint32_t>(nSize);
}

BITMAPINFOHEADER* InitBitmapInfoHeader(BITMAPINFOHEADER* pOut, int nWidth, int nHeight, int nBitCount) {
  if (!pOut) return pOut;
  std::memset(pOut, 0, sizeof(*pOut));
  pOut->biSize = sizeof(BITMAPINFOHEADER);
  pOut->biWidth = nWidth;
  pOut->biHeight = nHeight;
  pOut->biPlanes = 1;
  // Only the low 16 bits of the depth are stored, while the image size below is computed from the
  // full int.
  pOut->biBitCount = static_cast<uint16_t>(nBitCount);
  pOut->biCompression = BI_RGB;
  pOut->biSizeImage = DibImageSize(nWidth, nHeight, nBitCount);
  return pOut;
}

namespace {
// The first character lands in the lowest byte, so 'YUY2' becomes 0x32595559. Going through
// uint8_t keeps a negative char from spreading its sign into the higher bytes.
constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
// Multiplies as unsigned so that an overflow wraps instead of being undefined behaviour.
int32_t Mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
}  // namespace

int FrameBufferSize(BITMAPINFOHEADER header) {
  const int32_t w = header.biWidth, h = header.biHeight;
  const int32_t wh = Mul(w, h);
  switch (header.biCompression) {
    case BI_RGB:
      if (header.biBitCount == 16) return Mul(wh, 16) / 8 + 1;
      if (header.biBitCount == 24) return Mul(wh, 24) / 8 + 1;
      // Depths other than 16 and 24 are counted as four bytes a pixel.
      return Mul(wh, 32) / 8 + 1;
    case Fourcc('Y', 'U', 'Y', '2'):
    case Fourcc('U', 'Y', 'V', 'Y'):
      return Mul(wh, 16) / 8 + 1;
    case Fourcc('Y', 'V', '1', '2'):
    case Fourcc('Y', '4', '1', 'P'):
      // Twelve bits a pixel and one spare byte: 176 x 144 gives 25344 * 12 / 8 + 1 = 38017. I420
      // below has no spare byte and gives 38016.
      return Mul(wh, 12) / 8 + 1;
    case Fourcc('Y', 'V', 'U', '9'):
      return Mul(wh, 9) / 8 + 1;
    case Fourcc('I', '4', '2', '0'):
      return Mul(wh, 12) / 8;
    default: {
      // Rounds the row up to a multiple of 32 bits: 5 pixels at 8 bits are 40 bits, (40 + 31) &
      // ~31 = 64, so 8 bytes a row.
      const int32_t bits = static_cast<int32_t>(static_cast<uint32_t>(Mul(w, header.biBitCount)) + 31u) & ~31;
      return Mul(bits / 8, h < 0 ? -h : h);
    }
  }
}

HRESULT CheckRgb24VideoTypeSized(const MediaType& mt, int nExpectedWidth, int nExpectedHeight) {
  using namespace platform::fg;
  if (!(mt.majortype == MEDIATYPE_Video) || !(mt.subtype == MEDIASUBTYPE_RGB24) ||
      !(mt.formattype == FORMAT_VideoInfo))
    return VFW_E_TYPE_NOT_ACCEPTED;
  // Must come before VideoInfo() is read, since the format block may be shorter than the
  // structure.
  if (mt.format.size() < sizeof(VIDEOINFOHEADER)) return VFW_E_TYPE_NOT_ACCEPTED;
  const BITMAPINFOHEADER& bi = mt.VideoInfo()->bmiHeader;
  if (bi.biBitCount != 24 || bi.biCompression != BI_RGB) return VFW_E_TYPE_NOT_ACCEPTED;
  // The size is compared only when both expected values are positive. The comparison is signed, so
  // a height of -144 does not match an expected 144.
  if (nExpectedWidth > 0 && nExpectedHeight > 0 && (bi.biWidth != nExpectedWidth || bi.biHeight != nExpectedHeight))
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (bi.biClrUsed > (1u << 24)) return VFW_E_TYPE_NOT_ACCEPTED;
  // Each colour entry takes 4 bytes: 256 entries need 1024 bytes after the structure. The 64-bit
  // arithmetic keeps the sum from wrapping.
  if (static_cast<uint64_t>(mt.format.size()) < sizeof(VIDEOINFOHEADER) + 4ull * bi.biClrUsed)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return kS_OK;
}

HRESULT CheckRgb24VideoType(const MediaType* pmt) {
  return pmt ? CheckRgb24VideoTypeSized(*pmt, 0, 0) : platform::fg::kE_POINTER;
}

std::string ErrorCodeText(unsigned nCode) {
  // Code page 936 bytes.
  static const char* const kTexts[] = {
      "\xd6\xb4\xd0\xd0\xb3\xc9\xb9\xa6!",
      "\xb4\xb4\xbd\xa8\xb2\xb6\xd7\xbd\xb4\xb0\xbf\xda\xca\xa7\xb0\xdc!",
      "\xb4\xf2\xbf\xaa\xd3\xb2\xbc\xfe\xc9\xe8\xb1\xb8\xca\xa7\xb0\xdc!",
      "\xc9\xe8\xd6\xc3\xd3\xb2\xbc\xfe\xc9\xe8\xb1\xb8\xb2\xce\xca\xfd\xca\xa7\xb0\xdc!",
      "\xca\xfd\xbe\xdd\xbd\xe2\xd1\xb9\xcb\xf5\xca\xa7\xb0\xdc!",
      "\xc9\xe8\xd6\xc3\xb2\xb6\xd7\xbd\xb2\xe2\xca\xd4\xca\xa7\xb0\xdc!",
      "\xc9\xe8\xd6\xc3\xb2\xb6\xd7\xbd\xb2\xce\xca\xfd\xca\xa7\xb0\xdc!",
      "\xc9\xe8\xd6\xc3\xca\xd3\xc6\xb5\xb8\xf1\xca\xbd\xca\xa7\xb0\xdc!",
      "\xc4\xda\xb4\xe6\xb7\xd6\xc5\xe4\xca\xa7\xb0\xdc!",
      "Socket \xb4\xb4\xbd\xa8\xca\xa7\xb0\xdc!",
  };
  // Codes 0 to 9 index the table directly. As the code is unsigned, a negative int passed in
  // becomes a large value and gets the fallback text.
  if (nCode < sizeof(kTexts) / sizeof(kTexts[0])) return kTexts[nCode];
  return "\xb4\xed\xce\xf3\xd4\xad\xd2\xf2\xb2\xbb\xc3\xf7";
}
