// The seams between the sessions and the media paths. The managers make their path through a factory;
// until the audio and video paths are built the factories give stand-ins (audio/, video/), and tests
// put fakes in their place.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Bitmap.h"
#include "platform/Types.h"

class CActorItem;
class CAVSession;
class CVideoCaptureSink;

// The audio path of one audio manager: the voice channel and the devices.
class IAudioPath {
 public:
  virtual ~IAudioPath() = default;
  // The rest of the start of a call, after the host heard of it (opens the voice channel).
  virtual void OnActorConnected(CActorItem& actor) = 0;
  // Every new link, before its first byte is read: the stream starts anew.
  virtual void OnConnectionReport() {}
  // Stream bytes as the session read them; nCount 0 or -1 carries nothing.
  virtual void OnStreamData(const uint8_t* pData, int nCount) = 0;
  // Non-zero starts sending, 0 stops it.
  virtual void EnableSend(uint8_t nFlag) = 0;
  virtual void StopDevices() = 0;
};

// The capture and codec side of one video manager: capture object, encoders and decoders. The
// manager frames, sends, reassembles and pushes; the path only captures, encodes and decodes.
class IVideoPath {
 public:
  virtual ~IVideoPath() = default;
  // Makes the manager the owner of its capture graph: every captured picture reaches the sink.
  virtual void InitData(CVideoCaptureSink* pSink) = 0;
  // True on success, with the encoder's input format in *pOut (never more than 40 bytes written).
  // The preview rectangle comes as the host gave it (x, y, width, height).
  virtual bool InitCaptureData(const char* pszDevice, HWND hPreviewOwner, int nX, int nY, int nWidth, int nHeight,
                               int nCapWidth, int nCapHeight, const char* pszCodec, int* pFrameRate, int* pBitRate,
                               BITMAPINFOHEADER* pOut) = 0;
  virtual bool ResetCaptureInfo(int* pCapSize, int* pFrameRate, int* pBitRate, const char* pszCodec,
                                BITMAPINFOHEADER* pOut) = 0;
  virtual int GetCapImgWidth() = 0;
  virtual int GetCapImgHeight() = 0;
  // The host's 40-byte header; nothing behind the seam reads past it.
  virtual bool OpenDecoder(const char* pszCodec, int nFrameRate, int nBitRate, const BITMAPINFOHEADER& header) = 0;
  // False while there is no current decoder.
  virtual bool GetDecoderFormat(BITMAPINFOHEADER* pOut) = 0;
  // The current encoder; null and *pOutLen 0 when there is none or it refuses the picture.
  virtual const void* Encode(const void* pSrc, int nSrcLen, int* pOutLen, int* pKeyFrame) = 0;
  // The decoder of that name (the current one for ""); null and *pOutLen 0 when there is none.
  virtual const void* Decode(const void* pSrc, int nSrcLen, int nKeyFrame, int* pOutLen, const std::string& strName) = 0;
  // The current encoder's name ("" without one).
  virtual std::string GetEncoderName() = 0;
  virtual int StartCapture() = 0;
  // Returns once the streaming thread has ended: no picture reaches the sink afterwards.
  virtual void CloseCapture() = 0;
  virtual void SetCaptureSize(int nWidth, int nHeight) = 0;
};

// One remote actor's playback. Made with the actor, released first by its destructor.
class IRemoteVideoGraph {
 public:
  virtual ~IRemoteVideoGraph() = default;
  // Names what the graph leaves for a person (snapshots, frame log).
  virtual void SetLogin(const std::string&) {}
  virtual void SetOwner(HWND hOwner, const RECT& rc) = 0;
  // Releases an earlier build first.
  virtual bool Build(const BITMAPINFOHEADER& format, int nLayoutMode) = 0;
  virtual bool Reset(const BITMAPINFOHEADER& format) = 0;
  virtual void ToggleFullScreen(int nFlag) = 0;
  virtual void SetLayoutMode(int nMode) = 0;
  // Runs the graph and shows its window (false without a graph).
  virtual bool Show() = 0;
  // One decoded picture; false when nothing is shown.
  virtual bool PushFrame(const void* pData, int nLength) = 0;
};

// The real factories (stand-ins until the paths are built).
std::unique_ptr<IAudioPath> CreateAudioPath(CAVSession& session);
std::unique_ptr<IVideoPath> CreateVideoPath(CAVSession& session);
std::unique_ptr<IRemoteVideoGraph> CreateRemoteVideoGraph();

// What the managers and actor lists call; tests replace entries and put back the defaults with Reset.
struct MediaPathFactories {
  std::function<std::unique_ptr<IAudioPath>(CAVSession&)> makeAudio = CreateAudioPath;
  std::function<std::unique_ptr<IVideoPath>(CAVSession&)> makeVideo = CreateVideoPath;
  std::function<std::unique_ptr<IRemoteVideoGraph>()> makeGraph = CreateRemoteVideoGraph;
  void Reset() { *this = MediaPathFactories{}; }
};
MediaPathFactories& GetMediaPathFactories();
