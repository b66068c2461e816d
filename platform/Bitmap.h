// Bitmap header and rectangle as a host passes them: the system's own types on Windows, the same
// packed layouts elsewhere.
#pragma once
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#pragma pack(push, 1)
struct BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
#pragma pack(pop)
struct RECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
constexpr uint32_t BI_RGB = 0;
#endif

static_assert(sizeof(BITMAPINFOHEADER) == 40, "the host's header is 40 bytes");
static_assert(sizeof(RECT) == 16, "four 32-bit edges");
