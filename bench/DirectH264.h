// libopenh264 driven directly: the reference the video benchmarks hold our codec path against.
#pragma once
#include <wels/codec_api.h>

#include <cstdint>
#include <cstring>

// A single-layer, single-thread real-time encoder at a fixed bit rate, its log quiet.
inline ISVCEncoder* OpenDirectEncoder(int nWidth, int nHeight, int nBitrate, float fFps, int nIntraPeriod) {
  ISVCEncoder* enc = nullptr;
  WelsCreateSVCEncoder(&enc);
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = nWidth;
  p.iPicHeight = nHeight;
  p.iTargetBitrate = nBitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = fFps;
  p.uiIntraPeriod = static_cast<unsigned int>(nIntraPeriod);
  p.iMultipleThreadIdc = 1;
  p.bEnableFrameSkip = false;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = nWidth;
  p.sSpatialLayers[0].iVideoHeight = nHeight;
  p.sSpatialLayers[0].fFrameRate = fFps;
  p.sSpatialLayers[0].iSpatialBitrate = nBitrate;
  enc->InitializeExt(&p);
  return enc;
}

// An AVC decoder, its log quiet.
inline ISVCDecoder* OpenDirectDecoder() {
  ISVCDecoder* dec = nullptr;
  WelsCreateDecoder(&dec);
  int quiet = WELS_LOG_QUIET;
  dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam dp;
  std::memset(&dp, 0, sizeof(dp));
  dp.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  dec->Initialize(&dp);
  return dec;
}

// An I420 picture over one contiguous buffer (Y, then U, then V) of a w x h frame.
inline SSourcePicture I420Picture(uint8_t* pYuv, int nWidth, int nHeight, long long nTimeStampMs) {
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof(pic));
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = nWidth;
  pic.iPicHeight = nHeight;
  pic.iStride[0] = nWidth;
  pic.iStride[1] = pic.iStride[2] = nWidth / 2;
  pic.pData[0] = pYuv;
  pic.pData[1] = pYuv + nWidth * nHeight;
  pic.pData[2] = pYuv + nWidth * nHeight * 5 / 4;
  pic.uiTimeStamp = nTimeStampMs;
  return pic;
}
