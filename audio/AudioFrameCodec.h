// The codec between a device and the link in the audio channel's codec modes 1 and 2 (iLBC, which
// no road of the library selects). No iLBC package is available to this build, so the only codec
// answers "not available": it writes nothing and returns 0.
#pragma once
#include <cstdint>
#include <cstring>

// The encoder and decoder states the channel keeps; zeroed, as nothing initialises them for use.
struct AudioFrameEncoderState {
  int nBlockSamples = 0;
  uint8_t state[64] = {};
};
struct AudioFrameDecoderState {
  int nBlockSamples = 0;
  uint8_t state[64] = {};
};

class IAudioFrameCodec {
 public:
  virtual ~IAudioFrameCodec() = default;
  // Bytes written to `out`.
  virtual int16_t EncodeFrame(AudioFrameEncoderState& encoder, uint8_t* out, const int16_t* samples) = 0;
  // Samples written to `out` (room for 240), 0 for a mode other than 0 or 1.
  virtual int16_t DecodeFrame(AudioFrameDecoderState& decoder, int16_t* out, const uint8_t* bytes, int mode) = 0;
};

class CUnavailableFrameCodec : public IAudioFrameCodec {
 public:
  static constexpr int kDecodeBufferSamples = 240;  // 30 ms at 8 kHz
  int16_t EncodeFrame(AudioFrameEncoderState&, uint8_t*, const int16_t*) override { return 0; }
  int16_t DecodeFrame(AudioFrameDecoderState&, int16_t*, const uint8_t*, int) override { return 0; }
};
