// The engine's codec table and the function pointers it reaches every codec through, so a test can
// put a recording codec in place of a real one.
#pragma once
#include <cstdint>

#include "codec/CodecJitterBuffer.h"
#include "platform/veng/VengKit.h"

namespace veng {

// One codec's entry points. The encoder takes one 10-ms block at the codec's rate per call and
// reports a payload (in bytes) when a packet is complete; the decoder half is the record the
// codec's slot player understands.
struct VengCodecOps {
  void* (*pfnCreate)();
  void (*pfnFree)(void* inst);
  int16_t (*pfnEncoderInit)(void* inst, int16_t packetSize);
  int16_t (*pfnEncoder)(void* inst, const int16_t* speech, int16_t* encoded, int16_t* length);
  codec::CodecDecoderRecord (*pfnDecoderRecord)(void* inst);
};

struct VengCodecEntry {
  VOICE_CODEC_RECORD record;  // what GetCodec reports
  int nMinPacket, nMaxPacket, nPacketStep;  // accepted send packet sizes in samples
  VengCodecOps ops;
};

enum { kCodecWbpcm = 0, kCodecRg711u, kCodecRg711a, kCodecPcmu, kCodecPcma, kCodecCount };

struct VengCodecSet {
  VengCodecEntry entries[kCodecCount];
};

// The real codecs: WBPCM and RG711 through the codec's C entry points, PCMU/PCMA through G.711.
const VengCodecSet& DefaultCodecSet();

// The index in the table of a payload type, or -1.
int CodecIndexOfPayloadType(const VengCodecSet& set, int pt);
// True when the record names an entry of the table (PT and name) with an accepted packet size.
int FindSendCodec(const VengCodecSet& set, const VOICE_CODEC_RECORD& rec);

constexpr int kTelephoneEventPayloadType = 106;

}  // namespace veng
