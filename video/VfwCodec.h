// Codec type 1: the Video for Windows installable compressors. Nothing opens one (the settings'
// handle is always 0), so the encoder's Init fails and the decoder's Init finds no output format.
#pragma once
#include <vector>

#include "platform/vfw/Icm.h"
#include "video/VideoCodec.h"

class CVfwEncoder : public CVideoEncoder {
 public:
  CVfwEncoder();
  ~CVfwEncoder() override;
  int Init(int nReserved) override;
  const void* Encode(const void* pSrc, int nSrcLen, int* pOutLen, int* pKeyFrame) override;
  int CompressFrame(const void* pSrc, int nSrcLen, void* pDst, int* pOutLen, int* pKeyFrame) override;
  // 14 little-endian words: 56, 0, 2, the codec type, lFrame, lKey, lDataRate, lQ, lKeyCount, then 0 x 5.
  void FillCodecInfo(void* pRecord) override;

  platform::vfw::COMPVARS m_Settings{};
};

class CVfwDecoder : public CVideoDecoder {
 public:
  static constexpr size_t kFrameBytes = 640 * 480 * 3;

  CVfwDecoder();
  ~CVfwDecoder() override;
  int Init(int nReserved) override;
  const void* Decode(const void* pSrc, int nSrcLen, int nKeyFrame, int* pOutLen) override;
  void DecompressFrame(const void* pSrc, int nSrcLen, int nKeyFrame, void* pDst, int* pOutLen) override;

  platform::vfw::COMPVARS m_Settings{};
  platform::vfw::HGLOBAL m_hOutputFormat = nullptr;
  BITMAPINFOHEADER* m_pLockedFormat = nullptr;  // inside m_hOutputFormat while it is locked
  std::vector<uint8_t> m_Frame;

 private:
  void FreeOutputFormat();
};
