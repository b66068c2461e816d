// The media vocabulary of the filter-graph layer: GUIDs, results, media types and the video format
// block. Compared and laid out as the system's own, so a host's bytes pass unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/Bitmap.h"

namespace platform::fg {

#ifdef _WIN32
using HRESULT = ::HRESULT;  // the same type as the system's, so both names can be in scope
#else
using HRESULT = int32_t;
#endif
constexpr HRESULT kS_OK = 0;
constexpr HRESULT kS_FALSE = 1;
constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kE_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT kE_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kE_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = static_cast<HRESULT>(0x8004022Au);
constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
constexpr HRESULT VFW_E_NOT_COMMITTED = static_cast<HRESULT>(0x80040211u);
constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = static_cast<HRESULT>(0x80040204u);
constexpr HRESULT VFW_E_NO_INTERFACE = static_cast<HRESULT>(0x80040256u);
inline bool Succeeded(HRESULT hr) { return hr >= 0; }
inline bool Failed(HRESULT hr) { return hr < 0; }

// Window flags the video window takes.
constexpr int32_t kOATRUE = -1;
constexpr int32_t kOAFALSE = 0;
constexpr int32_t kWS_CHILD = 0x40000000;

struct Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16, "a GUID is 16 bytes");
inline bool operator==(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof(Guid)) == 0; }

constexpr Guid MEDIATYPE_Video{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr Guid MEDIASUBTYPE_RGB24{0xe436eb7d, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
constexpr Guid MEDIASUBTYPE_RGB32{0xe436eb7e, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
constexpr Guid MEDIASUBTYPE_YUY2{0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr Guid FORMAT_VideoInfo{0x05589f80, 0xc356, 0x11ce, {0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a}};
constexpr Guid PIN_CATEGORY_CAPTURE{0xfb6c4281, 0x0353, 0x11d1, {0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};
constexpr Guid PIN_CATEGORY_PREVIEW{0xfb6c4282, 0x0353, 0x11d1, {0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};

struct VideoRect {
  int32_t left, top, right, bottom;
};

struct VIDEOINFOHEADER {
  VideoRect rcSource;
  VideoRect rcTarget;
  uint32_t dwBitRate;
  uint32_t dwBitErrorRate;
  int64_t AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88, "VIDEOINFOHEADER is 88 bytes");
static_assert(offsetof(VIDEOINFOHEADER, dwBitRate) == 32 && offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40 &&
                  offsetof(VIDEOINFOHEADER, bmiHeader) == 48,
              "VIDEOINFOHEADER layout");

// The capability record a video stream reports (its size is what matters to the callers).
constexpr int kVideoStreamCapsSize = 128;

struct MediaType {
  Guid majortype{};
  Guid subtype{};
  Guid formattype{};
  bool bFixedSizeSamples = true;
  uint32_t lSampleSize = 0;
  std::vector<uint8_t> format;  // the format block, as many bytes as the type carries

  // The format block as a VIDEOINFOHEADER when it is one and holds the whole header; else null.
  VIDEOINFOHEADER* VideoInfo() {
    return formattype == FORMAT_VideoInfo && format.size() >= sizeof(VIDEOINFOHEADER)
               ? reinterpret_cast<VIDEOINFOHEADER*>(format.data())
               : nullptr;
  }
  const VIDEOINFOHEADER* VideoInfo() const { return const_cast<MediaType*>(this)->VideoInfo(); }
};

// An RGB24 VideoInfo type of w x h at the frame interval (100 ns units), bottom-up rows padded to 4.
MediaType MakeRgb24VideoType(int w, int h, int64_t avgTimePerFrame, uint32_t bitRate);

// Bytes of an uncompressed picture (rows padded to 4), computed without overflow; 0 for a size out
// of range.
uint32_t PictureBytes(int w, int h, int bits);

}  // namespace platform::fg
