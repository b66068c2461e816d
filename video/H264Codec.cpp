/*
 * Loads an encoder and a decoder library at run time and drives them through function pointers
 * looked up by name. The constructors load the library and ask it for a handle; a failure there is
 * reported later by Init. Init must succeed before Encode or Decode, since it sizes the output
 * buffer, and an empty buffer is the sign that the codec cannot be used. One mutex per codec
 * object keeps Init from replacing that buffer while another thread is writing into it.
 */
#include "video/H264Codec.h"

#include <cstring>

#include "platform/Diagnostics.h"
#include "video/VideoFormat.h"

namespace {
// F is deduced from the pointer passed in, so the cast takes the signature declared in the class;
// the library's real signature is not checked. A missing name leaves the pointer null.
template <typename F>
bool Resolve(platform::LibraryHandle lib, const char* name, F*& out) {
  out = reinterpret_cast<F*>(platform::GetLibrarySymbol(lib, name));
  return out != nullptr;
}
}  // namespace

CH264EncoderDll::~CH264EncoderDll() {
  if (m_hModule) platform::FreeDynamicLibrary(m_hModule);
}

int CH264EncoderDll::Load() {
  platform::LibraryHandle lib = platform::LoadCodecLibrary(m_strFileName);
  if (!lib) return 0;
  if (!Resolve(lib, "h264en_NewEncoder", h264en_NewEncoder) ||
      !Resolve(lib, "h264en_RemoveEncoder", h264en_RemoveEncoder) ||
      !Resolve(lib, "h264en_SetImageSize", h264en_SetImageSize) ||
      !Resolve(lib, "h264en_InitCorder", h264en_InitCorder) || !Resolve(lib, "h264en_EnCode", h264en_EnCode)) {
    platform::FreeDynamicLibrary(lib);
    // The lookup stops at the first missing name, but pointers found before it now lead into an
    // unloaded library, so all five are cleared.
    h264en_NewEncoder = nullptr;
    h264en_RemoveEncoder = nullptr;
    h264en_SetImageSize = nullptr;
    h264en_InitCorder = nullptr;
    h264en_EnCode = nullptr;
    return 0;
  }
  // Set only after all five names are found: a non-null m_hModule therefore means that every
  // function pointer can be called.
  m_hModule = lib;
  return 1;
}

CH264DecoderDll::~CH264DecoderDll() {
  if (m_hModule) platform::FreeDynamicLibrary(m_hModule);
}

int CH264DecoderDll::Load() {
  platform::LibraryHandle lib = platform::LoadCodecLibrary(m_strFileName);
  if (!lib) return 0;
  if (!Resolve(lib, "h264de_NewDecoder", h264de_NewDecoder) ||
      !Resolve(lib, "h264de_RemoveDecoder", h264de_RemoveDecoder) ||
      !Resolve(lib, "h264de_SetImageSize", h264de_SetImageSize) ||
      !Resolve(lib, "h264de_InitCorder", h264de_InitCorder) || !Resolve(lib, "h264de_DeCode", h264de_DeCode)) {
    platform::FreeDynamicLibrary(lib);
    h264de_NewDecoder = nullptr;
    h264de_RemoveDecoder = nullptr;
    h264de_SetImageSize = nullptr;
    h264de_InitCorder = nullptr;
    h264de_DeCode = nullptr;
    return 0;
  }
  m_hModule = lib;
  return 1;
}

bool H264SizeAccepted(int w, int h) {
  // The cast comes first so that the product is computed in 64 bits; 65536 x 65536 would overflow
  // an int. At width 1280, height 1092 gives 4193280 and passes, while 1094 gives 4200960 and is
  // refused.
  return w > 0 && h > 0 && w % 4 == 0 && h % 2 == 0 && static_cast<long long>(w) * h * 3 < 0x400000LL;
}

CH264Encoder::CH264Encoder() {
  if (m_Dll.Load()) m_hEncoder = m_Dll.h264en_NewEncoder();
}

CH264Encoder::~CH264Encoder() {
  // This body runs before the member m_Dll is destroyed, so the library is still loaded when the
  // handle is given back.
  if (m_hEncoder > 0 && m_Dll.m_hModule) m_Dll.h264en_RemoveEncoder(m_hEncoder);
}

int CH264Encoder::Init(int) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (!m_Dll.m_hModule) return 0;
  // A library that gave no handle, or a size the library cannot carry, is a failure, not a success.
  if (m_hEncoder <= 0 || !H264SizeAccepted(m_nWidth, m_nHeight)) {
    // Emptying the buffer makes Encode refuse after a failed second Init, instead of going on with
    // the earlier size.
    m_pOutBuf.clear();
    return 0;
  }
  // One byte per pixel: 25344 bytes for 176 x 144.
  m_pOutBuf.assign(static_cast<size_t>(m_nWidth) * static_cast<size_t>(m_nHeight), 0);
  m_Dll.h264en_SetImageSize(m_hEncoder, m_nWidth, m_nHeight, 25, 200000, 15, 0);
  m_Dll.h264en_InitCorder(m_hEncoder, 0);
  BuildInputFormat();
  return 1;
}

const void* CH264Encoder::Encode(const void* pSrc, int nSrcLen, int* pOutLen, int* pKeyFrame) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (!m_Dll.m_hModule || m_pOutBuf.empty()) {
    if (pOutLen) *pOutLen = 0;
    return nullptr;
  }
  int key = 0;
  int len = 0;
  m_Dll.h264en_EnCode(m_hEncoder, pSrc, nSrcLen, m_pOutBuf.data(), &len, &key);
  if (pOutLen) *pOutLen = len;
  if (pKeyFrame) *pKeyFrame = key;
  // The bytes stay in the member buffer, so the caller must use them before the next Encode or
  // Init.
  return m_pOutBuf.data();
}

CH264Decoder::CH264Decoder() {
  if (m_Dll.Load()) m_hDecoder = m_Dll.h264de_NewDecoder();
}

CH264Decoder::~CH264Decoder() {
  if (m_hDecoder > 0 && m_Dll.m_hModule) m_Dll.h264de_RemoveDecoder(m_hDecoder);
}

int CH264Decoder::Init(int) {
  std::lock_guard<std::mutex> g(m_mutex);
  // The input format must be set before Init, because the picture size is read from it.
  if (!m_Dll.m_hModule || !m_pFormat) return 0;
  const int w = m_pFormat->bmiHeader.biWidth;
  // A negative height, which marks a top-down bitmap, fails the size test below.
  const int h = m_pFormat->bmiHeader.biHeight;
  if (m_hDecoder <= 0 || !H264SizeAccepted(w, h)) {
    m_pOutBuf.clear();
    return 0;
  }
  // Three bytes per pixel, 76032 for 176 x 144. Decode also measures the library's reported length
  // against this size.
  m_pOutBuf.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0);
  m_Dll.h264de_SetImageSize(m_hDecoder, w, h, 25, 300000, 10, 0);
  m_Dll.h264de_InitCorder(m_hDecoder);
  m_pOutputFormat = std::make_unique<BITMAPINFO>(*m_pFormat);
  return 1;
}

const void* CH264Decoder::Decode(const void* pSrc, int nSrcLen, int, int* pOutLen) {
  std::lock_guard<std::mutex> g(m_mutex);
  // No buffer (never opened, or opened at a refused size): nothing is handed to the library.
  if (!m_Dll.m_hModule || m_pOutBuf.empty()) {
    if (pOutLen) *pOutLen = 0;
    return nullptr;
  }
  int len = 0;
  m_Dll.h264de_DeCode(m_hDecoder, pSrc, nSrcLen, m_pOutBuf.data(), &len);
  // The library promises at most the prepared size; a larger claim is not believed.
  if (len < 0 || static_cast<size_t>(len) > m_pOutBuf.size()) len = 0;
  if (pOutLen) *pOutLen = len;
  // Not null even when the length was set to 0, so callers must look at the length too.
  return m_pOutBuf.data();
}
