/*
 * Wraps the Video for Windows calls behind the encoder and decoder interfaces, with the settings
 * of each codec kept in a COMPVARS record. The decoder's Init negotiates an output format with the
 * driver and keeps it in locked global memory, which later decompression calls use directly. That
 * locked pointer also serves as the sign that there is a format to decode into. Decoded pictures
 * land in one fixed frame buffer, so Init refuses formats that would not fit.
 */
#include "video/VfwCodec.h"

#include <cstdio>
#include <cstring>

using namespace platform::vfw;

namespace {

// Clears the whole record first, hic included. The key frame interval is counted in frames: at 15
// frames per second, every 15th.
void FillSettings(COMPVARS* p, int nFrameRate, int nBitRate) {
  std::memset(p, 0, sizeof(*p));
  p->cbSize = kCompVarsSize;
  p->dwFlags = ICMF_COMPVARS_VALID;
  p->fccType = ICTYPE_VIDEO;
  p->lKey = nFrameRate;  // a key frame every second
  p->lDataRate = nBitRate;
  p->lQ = ICQUALITY_DEFAULT;
}

// Shifting gives the same bytes on every host: 0x01020304 is written as 04 03 02 01. The target
// needs no alignment.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

CVfwEncoder::CVfwEncoder() { m_nCodecType = 1; }

CVfwEncoder::~CVfwEncoder() {
  if (m_Settings.hic != 0) {
    ICSeqCompressFrameEnd(&m_Settings);
    ICCompressorFree(&m_Settings);
    ICClose(m_Settings.hic);
  }
}

int CVfwEncoder::Init(int) {
  m_pOutputFormat.reset();
  // The settings are filled even though Init reports failure, so FillCodecInfo then shows the
  // requested key interval and data rate.
  FillSettings(&m_Settings, m_nFrameRate, m_nBitRate);
  // No compressor was chosen or opened.
  char text[128];
  std::snprintf(text, sizeof(text), "InitCompressor is error, CodecName=%s, lasterror=%d", "",
                static_cast<int>(GetLastError()));
  m_strError = text;
  return 0;
}

const void* CVfwEncoder::Encode(const void* pSrc, int, int* pOutLen, int* pKeyFrame) {
  long nSize = 0;
  // The source length is not used, because this call takes only a pointer to the picture. The
  // returned bytes belong to the compressor, so use or copy them before the next frame.
  const void* p = ICSeqCompressFrame(&m_Settings, 0, pSrc, pKeyFrame, &nSize);
  if (pOutLen) *pOutLen = p != nullptr ? static_cast<int>(nSize) : 0;
  return p;
}

// Returns 1 in every case; a failure shows only as an output length of 0. The size of pDst is not
// passed in, so it must have room for the whole compressed frame.
int CVfwEncoder::CompressFrame(const void* pSrc, int nSrcLen, void* pDst, int* pOutLen, int* pKeyFrame) {
  int nLength = 0;
  const void* p = Encode(pSrc, nSrcLen, &nLength, pKeyFrame);
  // A failed compression gives no bytes to copy.
  if (p == nullptr || nLength <= 0 || pDst == nullptr) nLength = 0;
  if (nLength > 0) std::memcpy(pDst, p, static_cast<size_t>(nLength));
  if (pOutLen) *pOutLen = nLength;
  return 1;
}

void CVfwEncoder::FillCodecInfo(void* pRecord) {
  if (pRecord == nullptr) return;
  auto* p = static_cast<uint8_t*>(pRecord);
  // Fourteen words of 4 bytes make 56, the value in the first word; pRecord must have that much
  // room.
  const uint32_t words[14] = {56,
                              0,
                              2,
                              static_cast<uint32_t>(m_nCodecType),
                              static_cast<uint32_t>(m_Settings.lFrame),
                              static_cast<uint32_t>(m_Settings.lKey),
                              static_cast<uint32_t>(m_Settings.lDataRate),
                              static_cast<uint32_t>(m_Settings.lQ),
                              static_cast<uint32_t>(m_Settings.lKeyCount),
                              0, 0, 0, 0, 0};
  for (int i = 0; i < 14; ++i) PutLe32(p + 4 * i, words[i]);
}

CVfwDecoder::CVfwDecoder() : m_Frame(kFrameBytes) { m_nCodecType = 1; }

CVfwDecoder::~CVfwDecoder() {
  if (m_Settings.hic != 0) {
    ICSendMessage(m_Settings.hic, ICM_DECOMPRESS_END, 0, 0);
    ICCompressorFree(&m_Settings);
    ICClose(m_Settings.hic);
  }
  FreeOutputFormat();
}

// Unlocks before freeing, then clears the pointers so that it can be called again and
// DecompressFrame sees no format.
void CVfwDecoder::FreeOutputFormat() {
  if (m_hOutputFormat != nullptr) {
    GlobalUnlock(m_hOutputFormat);
    GlobalFree(m_hOutputFormat);
  }
  m_hOutputFormat = nullptr;
  m_pLockedFormat = nullptr;
  m_pOutputFormat.reset();
}

int CVfwDecoder::Init(int) {
  FreeOutputFormat();
  FillSettings(&m_Settings, m_nFrameRate, m_nBitRate);
  const uintptr_t in = reinterpret_cast<uintptr_t>(m_pFormat.get());
  // Asked twice: with no output address the driver returns the size needed, and with one it fills
  // in the format.
  const long nSize = ICSendMessage(m_Settings.hic, ICM_DECOMPRESS_GET_FORMAT, in, 0);
  // A size of 0 or an error code is no format to allocate.
  if (nSize < static_cast<long>(sizeof(BITMAPINFOHEADER))) return 0;
  m_hOutputFormat = GlobalAlloc(kGmemMoveable | kGmemZeroInit, static_cast<size_t>(nSize));
  if (m_hOutputFormat == nullptr) return 0;
  m_pLockedFormat = static_cast<BITMAPINFOHEADER*>(GlobalLock(m_hOutputFormat));
  // If the lock failed, this passes 0 and merely asks for the size again; the null test below then
  // ends Init.
  ICSendMessage(m_Settings.hic, ICM_DECOMPRESS_GET_FORMAT, in, reinterpret_cast<uintptr_t>(m_pLockedFormat));
  // ICDecompress writes biSizeImage bytes into m_Frame: a larger picture is refused here.
  if (m_pLockedFormat == nullptr || m_pLockedFormat->biSizeImage > kFrameBytes) {
    FreeOutputFormat();
    return 0;
  }
  const long nBegin = ICSendMessage(m_Settings.hic, ICM_DECOMPRESS_BEGIN, in, reinterpret_cast<uintptr_t>(m_pLockedFormat));
  if (nBegin != 0) {
    char text[64];
    std::snprintf(text, sizeof(text), "ICDecompressBegin Err %ld", nBegin);
    m_strError = text;
    return 0;
  }
  m_pOutputFormat = std::make_unique<BITMAPINFO>();
  std::memset(m_pOutputFormat.get(), 0, sizeof(BITMAPINFO));
  // Copies only the header, so this format does not depend on the locked memory.
  m_pOutputFormat->bmiHeader = *m_pLockedFormat;
  return 1;
}

const void* CVfwDecoder::Decode(const void* pSrc, int nSrcLen, int nKeyFrame, int* pOutLen) {
  DecompressFrame(pSrc, nSrcLen, nKeyFrame, m_Frame.data(), pOutLen);
  // The same buffer every time: the next Decode overwrites the picture, and the pointer is not
  // null even if nothing was decoded.
  return m_Frame.data();
}

void CVfwDecoder::DecompressFrame(const void* pSrc, int nSrcLen, int nKeyFrame, void* pDst, int* pOutLen) {
  // Without a format or input bytes, neither pDst nor *pOutLen is touched. Otherwise pDst needs
  // room for biSizeImage bytes.
  if (m_pLockedFormat == nullptr || nSrcLen <= 0) return;
  const long r = ICDecompress(m_Settings.hic, nKeyFrame ? 0 : ICDECOMPRESS_NOTKEYFRAME,
                              m_pFormat ? &m_pFormat->bmiHeader : nullptr, pSrc, m_pLockedFormat, pDst);
  // Only negative results count as errors. On success the length is the full picture size from the
  // agreed format, not a count returned by the driver.
  if (pOutLen) *pOutLen = r < 0 ? 0 : static_cast<int>(m_pLockedFormat->biSizeImage);
}
