// libH264Decoder / H264Decoder.dll over libopenh264: no-delay decoding without error concealment, so
// a frame whose references are missing gives no picture until the next IDR.
#include <wels/codec_api.h>

#include <cstring>

#include "platform/h264/ColorConvert.h"
#include "platform/h264/H264Api.h"
#include "platform/h264/HandleTable.h"

namespace {

struct DecoderState {
  std::mutex lock;
  int w = 0, h = 0;
  bool prepared = false;
  ISVCDecoder* dec = nullptr;

  void Close() {
    if (dec) {
      dec->Uninitialize();
      WelsDestroyDecoder(dec);
      dec = nullptr;
    }
  }
  ~DecoderState() { Close(); }

  bool Open() {
    Close();
    if (!prepared) return false;
    if (WelsCreateDecoder(&dec) != 0 || !dec) {
      dec = nullptr;
      return false;
    }
    int quiet = WELS_LOG_QUIET;
    dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam p;
    std::memset(&p, 0, sizeof(p));
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    p.eEcActiveIdc = ERROR_CON_DISABLE;
    if (dec->Initialize(&p) != 0) {
      WelsDestroyDecoder(dec);
      dec = nullptr;
      return false;
    }
    return true;
  }
};

// An object, not a leaked pointer: the library may be unloaded and loaded again many times.
h264::HandleTable<DecoderState>& Table() {
  static h264::HandleTable<DecoderState> t;
  return t;
}

}  // namespace

extern "C" {

int H264_CALL h264de_NewDecoder(void) { return Table().Add(); }

int H264_CALL h264de_RemoveDecoder(int h) {
  Table().Remove(h);
  return 0;
}

int H264_CALL h264de_SetImageSize(int h, int w, int ht, int, int, int, int) {
  auto s = Table().Find(h);
  if (!s) return -1;
  std::lock_guard<std::mutex> g(s->lock);
  s->Close();
  s->prepared = h264::SizeSupported(w, ht);
  s->w = s->prepared ? w : 0;
  s->h = s->prepared ? ht : 0;
  return s->prepared ? 0 : -1;
}

int H264_CALL h264de_InitCorder(int h) {
  auto s = Table().Find(h);
  if (!s) return -1;
  std::lock_guard<std::mutex> g(s->lock);
  return s->Open() ? 0 : -1;
}

int H264_CALL h264de_DeCode(int h, const void* src, int srcLen, void* out, int* outLen) {
  if (outLen) *outLen = 0;
  auto s = Table().Find(h);
  if (!s || !outLen) return -1;
  std::lock_guard<std::mutex> g(s->lock);
  if (!s->dec || !src || srcLen <= 0 || !out) return -1;
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  s->dec->DecodeFrameNoDelay(static_cast<const unsigned char*>(src), srcLen, planes, &info);
  if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) return -1;
  const auto& sb = info.UsrData.sSystemBuffer;
  // Only a picture of exactly the prepared size is written: the buffer holds w x h x 3 bytes.
  if (sb.iWidth != s->w || sb.iHeight != s->h) return -1;
  h264::I420ToBgrBottomUp(planes[0], sb.iStride[0], planes[1], planes[2], sb.iStride[1], s->w, s->h,
                          static_cast<uint8_t*>(out), s->w * 3);
  *outLen = s->w * s->h * 3;
  return 0;
}

}  // extern "C"
