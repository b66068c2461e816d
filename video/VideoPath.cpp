// The real video path behind the manager's seam: the capture object with its codec registry, and
// each actor's playback graph.
#include <memory>

#include "core/MediaPaths.h"
#include "video/PlaybackGraph.h"
#include "video/VideoCodec.h"

namespace {

// Adapts the manager's interface to one CVideoCapture, mostly by plain forwarding. It has no lock
// of its own; the codec calls rely on the registry's mutex and on the codecs.
class CVideoPath : public IVideoPath {
 public:
  void InitData(CVideoCaptureSink* pSink) override { m_Capture.m_CaptureGraph.m_pVideoManager = pSink; }
  // The device and codec names become std::string on the way through, so neither may be null. The
  // same holds for the codec name in ResetCaptureInfo and OpenDecoder.
  bool InitCaptureData(const char* pszDevice, HWND hPreviewOwner, int nX, int nY, int nWidth, int nHeight,
                       int nCapWidth, int nCapHeight, const char* pszCodec, int* pFrameRate, int* pBitRate,
                       BITMAPINFOHEADER* pOut) override {
    return m_Capture.InitCaptureData(pszDevice, hPreviewOwner, nX, nY, nWidth, nHeight, nCapWidth, nCapHeight,
                                     pszCodec, pFrameRate, pBitRate, pOut);
  }
  bool ResetCaptureInfo(int* pCapSize, int* pFrameRate, int* pBitRate, const char* pszCodec,
                        BITMAPINFOHEADER* pOut) override {
    return m_Capture.ResetCaptureInfo(pCapSize, pFrameRate, pBitRate, pszCodec, pOut);
  }
  int GetCapImgWidth() override { return m_Capture.m_CaptureGraph.GetWidth(); }
  int GetCapImgHeight() override { return m_Capture.m_CaptureGraph.GetHeight(); }
  bool OpenDecoder(const char* pszCodec, int nFrameRate, int nBitRate, const BITMAPINFOHEADER& header) override {
    // The address of a reference is never null, so a decoder opened from here uses the given
    // header and not the current encoder's format.
    return m_Capture.OpenDecoder(pszCodec, nFrameRate, nBitRate, &header);
  }
  bool GetDecoderFormat(BITMAPINFOHEADER* pOut) override {
    CVideoDecoder* pDecoder = m_Capture.CurrentDecoder();
    // False means that no decoder is current or that it has no output format yet, and *pOut is
    // then untouched. On success pOut must be a valid pointer, as it is not tested.
    if (pDecoder == nullptr || !pDecoder->m_pOutputFormat) return false;
    *pOut = pDecoder->m_pOutputFormat->bmiHeader;
    return true;
  }
  const void* Encode(const void* pSrc, int nSrcLen, int* pOutLen, int* pKeyFrame) override {
    return m_Capture.Encode(pSrc, nSrcLen, pOutLen, pKeyFrame);
  }
  // An empty strName picks the current decoder; an unknown name gives null and a length of 0.
  const void* Decode(const void* pSrc, int nSrcLen, int nKeyFrame, int* pOutLen, const std::string& strName) override {
    return m_Capture.Decode(pSrc, nSrcLen, nKeyFrame, pOutLen, strName);
  }
  std::string GetEncoderName() override {
    CVideoEncoder* pEncoder = m_Capture.CurrentEncoder();
    // Returns a copy, so the caller's string does not depend on the encoder's lifetime. Without an
    // encoder it is empty.
    return pEncoder != nullptr ? pEncoder->m_strName : std::string();
  }
  int StartCapture() override { return m_Capture.StartCapture(); }
  void CloseCapture() override { m_Capture.CloseCapture(); }
  void SetCaptureSize(int nWidth, int nHeight) override { m_Capture.SetCaptureSize(nWidth, nHeight); }

 private:
  // Destroying the path destroys this object, whose destructor stops capture before its codecs go,
  // so no separate CloseCapture is required first.
  CVideoCapture m_Capture;
};

}  // namespace

// The session argument is unused: the path reaches its manager through the sink given to InitData.
std::unique_ptr<IVideoPath> CreateVideoPath(CAVSession&) { return std::make_unique<CVideoPath>(); }

std::unique_ptr<IRemoteVideoGraph> CreateRemoteVideoGraph() { return std::make_unique<CRemoteVideoGraph>(); }
