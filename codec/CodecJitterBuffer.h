// The least interface the voice engine's jitter buffer offers the codec: a decoder registered with
// its instance and rate, played one packet slot at a time (decode, conceal with length 0, or take a
// late packet), every decoder-half call serialised under one lock. Deterministic: no clock.
#pragma once
#include <cstdint>
#include <mutex>

#include "codec/SpeechCodec.h"

namespace codec {

struct CodecDecoderRecord {
  int32_t nCodec;        // 5 WBPCM, 3 RG711U, 4 RG711A
  int32_t nPayloadType;  // 97, 100, 101
  int32_t nSampleRate;   // 16000 or 8000
  int32_t nFrameSamples; // samples per 10-ms frame
  int16_t (*pfnDecoder)(void* inst, const uint16_t* payload, int16_t length, int16_t* decoded,
                        int16_t* speechType);
  int16_t (*pfnDecoderInit)(void* inst);
  int16_t (*pfnAddLatePacket)(void* inst, const uint16_t* payload, int16_t length);
  int16_t (*pfnLatePacketSamples)(void* inst);
  void* pInstance;
};

CodecDecoderRecord WbpcmDecoderRecord(WBPCM_Inst* inst);
CodecDecoderRecord Rg711uDecoderRecord(RG711_Inst* inst);
CodecDecoderRecord Rg711aDecoderRecord(RG711_Inst* inst);

class CCodecJitterBuffer {
 public:
  static constexpr int kMaxPayloadBytes = SPEECH_CODEC_PAYLOAD_BYTES;
  static constexpr int kMaxSlotSamples = WBPCM_DECODED_SAMPLES;

  // packetSamples: the samples of one packet slot (480 for 30-ms WBPCM packets).
  CCodecJitterBuffer(const CodecDecoderRecord& record, int packetSamples);

  int16_t Reset();
  // Plays one slot: the payload, or concealment when length is 0. `out` receives packetSamples
  // samples: what the decoder wrote, zeros after it. Returns the decoder's result.
  int16_t PlaySlot(const uint8_t* payload, int length, int16_t* out);
  int16_t AddLatePacket(const uint8_t* payload, int length);
  int16_t LatePacketSamples();
  const CodecDecoderRecord& Record() const { return m_record; }
  int PacketSamples() const { return m_nPacketSamples; }

 private:
  int16_t CopyIn(const uint8_t* payload, int length);

  std::mutex m_lock;
  CodecDecoderRecord m_record;
  int m_nPacketSamples;
  uint16_t m_wPayload[(kMaxPayloadBytes + 1) / 2];
  int16_t m_nDecoded[kMaxSlotSamples];
};

}  // namespace codec
