// The H.264 codec classes over the two codec libraries loaded at run time.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/Library.h"
#include "video/VideoCodec.h"

class CH264EncoderDll {
 public:
  CH264EncoderDll() = default;
  virtual ~CH264EncoderDll();
  CH264EncoderDll(const CH264EncoderDll&) = delete;
  CH264EncoderDll& operator=(const CH264EncoderDll&) = delete;
  int Load();

  platform::LibraryHandle m_hModule = nullptr;
  std::string m_strFileName = "H264Encoder.dll";
  int (*h264en_NewEncoder)() = nullptr;
  int (*h264en_RemoveEncoder)(int) = nullptr;
  int (*h264en_SetImageSize)(int, int, int, int, int, int, int) = nullptr;
  int (*h264en_InitCorder)(int, int) = nullptr;
  int (*h264en_EnCode)(int, const void*, int, void*, int*, int*) = nullptr;
};

class CH264DecoderDll {
 public:
  CH264DecoderDll() = default;
  virtual ~CH264DecoderDll();
  CH264DecoderDll(const CH264DecoderDll&) = delete;
  CH264DecoderDll& operator=(const CH264DecoderDll&) = delete;
  int Load();

  platform::LibraryHandle m_hModule = nullptr;
  std::string m_strFileName = "H264Decoder.dll";
  int (*h264de_NewDecoder)() = nullptr;
  int (*h264de_RemoveDecoder)(int) = nullptr;
  int (*h264de_SetImageSize)(int, int, int, int, int, int, int) = nullptr;
  int (*h264de_InitCorder)(int) = nullptr;
  int (*h264de_DeCode)(int, const void*, int, void*, int*) = nullptr;
};

// Sizes the codecs take: positive, width a multiple of 4 (rows then need no padding), even height,
// and w * h * 3 below 0x400000, the largest picture the playback sample carries.
bool H264SizeAccepted(int w, int h);

class CH264Encoder : public CVideoEncoder {
 public:
  CH264Encoder();
  ~CH264Encoder() override;
  int Init(int nReserved) override;
  const void* Encode(const void* pSrc, int nSrcLen, int* pOutLen, int* pKeyFrame) override;
  size_t OutBufSize() const { return m_pOutBuf.size(); }

  CH264EncoderDll m_Dll;
  int m_hEncoder = 0;

 private:
  std::mutex m_mutex;  // Init (host thread) against Encode (streaming thread)
  std::vector<uint8_t> m_pOutBuf;
};

class CH264Decoder : public CVideoDecoder {
 public:
  CH264Decoder();
  ~CH264Decoder() override;
  int Init(int nReserved) override;
  const void* Decode(const void* pSrc, int nSrcLen, int nKeyFrame, int* pOutLen) override;
  size_t OutBufSize() const { return m_pOutBuf.size(); }

  CH264DecoderDll m_Dll;
  int m_hDecoder = 0;

 private:
  std::mutex m_mutex;  // Init (host thread) against Decode (transport thread)
  std::vector<uint8_t> m_pOutBuf;
};
