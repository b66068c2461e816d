// The codec bases, their factories, the registry of the codecs opened during a video manager's life,
// and the capture object that owns the capture graph.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Bitmap.h"
#include "platform/Types.h"
#include "video/CaptureGraph.h"

// Base of the encoders, usable as a do-nothing codec: Init succeeds but Encode yields no data.
// OpenEncoder calls SetSize and then Init, and frames go to Encode after that. The registry
// deletes encoders through this type, hence the virtual destructor.
class CVideoEncoder {
 public:
  CVideoEncoder();
  virtual ~CVideoEncoder();
  CVideoEncoder(const CVideoEncoder&) = delete;
  CVideoEncoder& operator=(const CVideoEncoder&) = delete;

  virtual int Init(int nReserved) { (void)nReserved; return 1; }
  virtual void Close() {}
  virtual void SetSize(int nWidth, int nHeight) {
    m_nWidth = nWidth;
    m_nHeight = nHeight;
  }
  virtual const void* Encode(const void* pSrc, int nSrcLen, int* pOutLen, int* pKeyFrame);
  virtual int CompressFrame(const void*, int, void*, int*, int*) { return 0; }
  virtual const BITMAPINFO* GetOutputFormat() { return m_pOutputFormat.get(); }
  // Writes the host's 40-byte header.
  virtual int GetFormat(BITMAPINFOHEADER* pOut);
  virtual void FillCodecInfo(void*) {}
  void BuildInputFormat();

  // Filled by BuildInputFormat from the width, height and bit count below; it must be rebuilt
  // after SetSize, which changes only the numbers.
  std::unique_ptr<BITMAPINFO> m_pInputFormat;
  // Stays null until a derived class fills it. Once set, GetFormat reports it in place of the
  // input format.
  std::unique_ptr<BITMAPINFO> m_pOutputFormat;
  int m_nCodecType = 0;
  int m_nWidth = 176;
  int m_nHeight = 144;
  int m_nBitCount = 24;
  // Text that OpenEncoder shows in a message box when Init returns 0, so Init should set it before
  // failing.
  std::string m_strError;
  // The key for registry lookups, which read it under the list mutex. CVideoCapture sets it before
  // listing the codec.
  std::string m_strName;
  int m_nFrameRate = 15;
  int m_nBitRate = 3456;
};

// Base of the decoders. SetFormat has to come before Init, which is the order OpenDecoder follows.
class CVideoDecoder {
 public:
  CVideoDecoder();
  virtual ~CVideoDecoder();
  CVideoDecoder(const CVideoDecoder&) = delete;
  CVideoDecoder& operator=(const CVideoDecoder&) = delete;

  // Keeps a copy of the host's 40-byte header, with a cleared colour entry.
  virtual void SetFormat(const BITMAPINFOHEADER* pFormat);
  // Unlike the encoder base this reports failure, so a decoder that does not override it can never
  // become current through OpenDecoder.
  virtual int Init(int nReserved) { (void)nReserved; return 0; }
  virtual void Close() {}
  virtual const void* Decode(const void* pSrc, int nSrcLen, int nKeyFrame, int* pOutLen);
  virtual void DecompressFrame(const void*, int, int, void*, int*) {}

  int m_nCodecType = 0;
  std::string m_strName;
  std::string m_strError;
  std::unique_ptr<BITMAPINFO> m_pFormat;
  // The format of the decoded pictures, null until a derived class sets it;
  // CVideoPath::GetDecoderFormat returns false while it is null.
  std::unique_ptr<BITMAPINFO> m_pOutputFormat;
  int m_nFrameRate = 15;
  int m_nBitRate = 3456;
};

// Type 3: H.264; type 1: the VfW decoder (nothing asks for it); other types give null.
CVideoEncoder* CreateVideoEncoder(int nType);
CVideoDecoder* CreateVideoDecoder(int nType);

// Owns the codecs in its lists through raw pointers and deletes them only when it is destroyed, or
// in DestroyDecoders. Pointers returned by the finders are borrowed and must not be deleted by the
// caller.
class CVideoCodecRegistry {
 public:
  CVideoCodecRegistry() = default;
  virtual ~CVideoCodecRegistry();
  CVideoCodecRegistry(const CVideoCodecRegistry&) = delete;
  CVideoCodecRegistry& operator=(const CVideoCodecRegistry&) = delete;

  void AddEncoder(CVideoEncoder* p);
  void AddDecoder(CVideoDecoder* p);
  CVideoEncoder* FindEncoder(const std::string& strName);
  CVideoDecoder* FindDecoder(const std::string& strName);
  const void* Encode(const void* pSrc, int nSrcLen, int* pOutLen, int* pKeyFrame);
  const void* Decode(const void* pSrc, int nSrcLen, int nKeyFrame, int* pOutLen, const std::string& strName);
  int OpenEncoder(CVideoEncoder* pEncoder, int nWidth, int nHeight);

  CVideoEncoder* CurrentEncoder();
  CVideoDecoder* CurrentDecoder();
  size_t EncoderCount();
  size_t DecoderCount();

  int m_nCodecType = 0;

 protected:
  void DestroyDecoders();
  // Guards the lists and the current pointers; codecs are called outside it (each has its own lock).
  std::mutex m_listMutex;
  // Both current pointers are null or refer to an entry of the lists below; they own nothing and
  // must be cleared when that entry goes.
  CVideoEncoder* m_pEncoder = nullptr;
  CVideoDecoder* m_pDecoder = nullptr;
  std::vector<CVideoEncoder*> m_EncoderList;
  std::vector<CVideoDecoder*> m_DecoderList;

 private:
  // The caller must already hold m_listMutex. These exist so that Decode can search while holding
  // the lock, where the public finders would lock it a second time.
  CVideoEncoder* FindEncoderLocked(const std::string& strName);
  CVideoDecoder* FindDecoderLocked(const std::string& strName);
};

// Adds the capture graph to the registry and opens codecs by name, creating an H.264 one when the
// name is not yet listed.
class CVideoCapture : public CVideoCodecRegistry {
 public:
  CVideoCapture();
  ~CVideoCapture() override;

  bool InitCaptureData(const std::string& strDevice, HWND hOwner, int x, int y, int nWidth, int nHeight,
                       int nCapWidth, int nCapHeight, const std::string& strCodec, int* pFrameRate, int* pBitRate,
                       BITMAPINFOHEADER* pOut);
  // Changes the size of a graph that InitCaptureData has set up; pSize points to two ints, width
  // then height, and null fails.
  bool ResetCaptureInfo(int* pSize, int* pFrameRate, int* pBitRate, const std::string& strCodec,
                        BITMAPINFOHEADER* pOut);
  bool OpenDecoder(const std::string& strCodec, int nFrameRate, int nBitRate, const BITMAPINFOHEADER* pFormat);
  int StartCapture() { return m_CaptureGraph.Start(); }
  int CloseCapture() { return m_CaptureGraph.Teardown(); }
  void SetCaptureSize(int nWidth, int nHeight) { m_CaptureGraph.SetRequestedSize(nWidth, nHeight); }

  // As a member of the derived class it is destroyed before the base destructor deletes the
  // encoders.
  CVideoCaptureGraph m_CaptureGraph;
};
