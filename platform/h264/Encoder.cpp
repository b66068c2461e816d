// libH264Encoder / H264Encoder.dll over libopenh264: camera real-time usage, bit-rate control, an IDR
// every c frames with SPS and PPS, Annex B output.
#include <wels/codec_api.h>

#include <cstring>
#include <vector>

#include "platform/h264/ColorConvert.h"
#include "platform/h264/H264Api.h"
#include "platform/h264/HandleTable.h"

namespace {

// One encoder behind a handle. The size call fills in the settings and sets prepared, Open builds
// enc from them, and encoding needs a non-null enc. The exported functions hold the lock around
// Open, Close and every use of the fields, so the methods here do not take it themselves.
struct EncoderState {
  std::mutex lock;
  int w = 0, h = 0, rate = 0, bitRate = 0, idr = 0;
  bool prepared = false;
  ISVCEncoder* enc = nullptr;
  // The Y, U and V planes back to back: w x h bytes, then two quarters of that. A 640 x 480
  // picture takes 307200 + 76800 + 76800 = 460800 bytes.
  std::vector<uint8_t> i420;
  // Set when a picture was dropped for its size, and cleared only once a later one is handed over,
  // so the request for an intra frame is repeated if that encode fails too.
  bool forceIntra = false;
  unsigned long long frames = 0;

  void Close() {
    if (enc) {
      enc->Uninitialize();
      WelsDestroySVCEncoder(enc);
      enc = nullptr;
    }
  }
  ~EncoderState() { Close(); }

  // Starts from nothing on each call, so a repeated init also restarts the frame count. Each
  // failure path leaves enc null, which is what the encode call tests.
  bool Open() {
    Close();
    if (!prepared) return false;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) {
      enc = nullptr;
      return false;
    }
    int quiet = WELS_LOG_QUIET;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    enc->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.iTargetBitrate = bitRate;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(rate);
    p.uiIntraPeriod = static_cast<unsigned int>(idr);
    p.iMultipleThreadIdc = 1;
    p.bEnableFrameSkip = false;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.sSpatialLayers[0].iVideoWidth = w;
    p.sSpatialLayers[0].iVideoHeight = h;
    p.sSpatialLayers[0].fFrameRate = static_cast<float>(rate);
    p.sSpatialLayers[0].iSpatialBitrate = bitRate;
    p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (enc->InitializeExt(&p) != 0) {
      WelsDestroySVCEncoder(enc);
      enc = nullptr;
      return false;
    }
    int fmt = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
    i420.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
    forceIntra = false;
    frames = 0;
    return true;
  }
};

// An object, not a leaked pointer: the library may be unloaded and loaded again many times.
h264::HandleTable<EncoderState>& Table() {
  static h264::HandleTable<EncoderState> t;
  return t;
}

}  // namespace

extern "C" {

int H264_CALL h264en_NewEncoder(void) { return Table().Add(); }

int H264_CALL h264en_RemoveEncoder(int h) {
  Table().Remove(h);
  return 0;
}

int H264_CALL h264en_SetImageSize(int h, int w, int ht, int a, int b, int c, int /*reserved*/) {
  auto s = Table().Find(h);
  if (!s) return -1;
  std::lock_guard<std::mutex> g(s->lock);
  // The running encoder goes even if the new size is then refused; encoding works again only after
  // another init call.
  s->Close();
  s->prepared = h264::SizeSupported(w, ht);
  if (!s->prepared) return -1;
  s->w = w;
  s->h = ht;
  // A value out of range falls back to the default instead of being clamped: 121 gives 15, not
  // 120.
  s->rate = a > 0 && a <= 120 ? a : 15;
  s->bitRate = b > 0 ? b : 200000;
  s->idr = c > 0 ? c : 15;
  return 0;
}

int H264_CALL h264en_InitCorder(int h, int /*z*/) {
  auto s = Table().Find(h);
  if (!s) return -1;
  std::lock_guard<std::mutex> g(s->lock);
  return s->Open() ? 0 : -1;
}

int H264_CALL h264en_EnCode(int h, const void* src, int srcLen, void* out, int* outLen, int* keyFrame) {
  auto s = Table().Find(h);
  if (outLen) *outLen = 0;
  if (!s) return -1;
  if (keyFrame) *keyFrame = 0;
  std::lock_guard<std::mutex> g(s->lock);
  if (!s->enc || !src || !out || !outLen) return -1;
  // Rows are padded to 4 bytes, so a width of 6 means 20 bytes a row, not 18. Any other length is
  // refused before a pixel is read.
  if (srcLen != h264::DibBytes24(s->w, s->h)) return -1;
  const int w = s->w, ht = s->h;
  uint8_t* y = s->i420.data();
  uint8_t* u = y + static_cast<size_t>(w) * ht;
  uint8_t* v = u + static_cast<size_t>(w / 2) * (ht / 2);
  h264::BgrBottomUpToI420(static_cast<const uint8_t*>(src), static_cast<int>(h264::DibBytes24(w, 1)), w, ht, y, u, v);

  if (s->forceIntra) s->enc->ForceIntraFrame(true);
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof(pic));
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w;
  pic.iPicHeight = ht;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  pic.pData[0] = y;
  pic.pData[1] = u;
  pic.pData[2] = v;
  // Milliseconds derived from the frame count, not from a clock: at 15 frames a second the stamps
  // run 0, 66, 133. Multiplying before dividing keeps the rounding from adding up.
  pic.uiTimeStamp = static_cast<long long>(s->frames++ * 1000 / static_cast<unsigned>(s->rate));
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  if (s->enc->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip ||
      info.eFrameType == videoFrameTypeInvalid)
    return -1;
  // No capacity is passed for out, so the caller must provide at least w x h bytes, which is
  // 307200 for 640 x 480. The sizes are summed before anything is copied, so a picture over the
  // limit leaves out untouched.
  const long long limit = static_cast<long long>(w) * ht;
  long long total = 0;
  for (int l = 0; l < info.iLayerNum; ++l)
    for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) total += info.sLayerInfo[l].pNalLengthInByte[n];
  if (total <= 0 || total > limit) {
    // Too big to carry: dropped, and the next frame starts afresh so the peer is not left broken.
    s->forceIntra = true;
    return -1;
  }
  s->forceIntra = false;
  uint8_t* o = static_cast<uint8_t*>(out);
  // The NAL units of a layer lie one after another in its buffer, so one copy of their summed
  // length takes the whole layer.
  for (int l = 0; l < info.iLayerNum; ++l) {
    int layerBytes = 0;
    for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) layerBytes += info.sLayerInfo[l].pNalLengthInByte[n];
    std::memcpy(o, info.sLayerInfo[l].pBsBuf, static_cast<size_t>(layerBytes));
    o += layerBytes;
  }
  *outLen = static_cast<int>(total);
  if (keyFrame) *keyFrame = info.eFrameType == videoFrameTypeIDR ? 1 : 0;
  return 0;
}

}  // extern "C"
