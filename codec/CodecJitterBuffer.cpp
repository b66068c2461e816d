/*
 * Puts three speech decoders behind one table of functions and plays packets through whichever
 * table it was given. A record function fills the table for a decoder instance, and the buffer
 * object keeps a copy of it. Each payload is first copied into a word buffer, then passed to the
 * decoder with its length. That buffer, the decoded samples and the decoder instance are shared
 * state, so the public calls here take the lock before touching them.
 */
#include "codec/CodecJitterBuffer.h"

#include <cstring>

namespace codec {

CodecDecoderRecord WbpcmDecoderRecord(WBPCM_Inst* inst) {
  CodecDecoderRecord r{};
  r.nCodec = 5;
  r.nPayloadType = 97;
  r.nSampleRate = 16000;
  // 160 samples at 16000 a second are 10 ms.
  r.nFrameSamples = 160;
  // A lambda without captures converts to a plain function pointer, so the instance has to come in
  // as void* and be cast back to the type this record was built with.
  r.pfnDecoder = [](void* i, const uint16_t* p, int16_t l, int16_t* d, int16_t* s) {
    return WBPCM_10MS16B_Decoder(static_cast<WBPCM_Inst*>(i), p, l, d, s);
  };
  r.pfnDecoderInit = [](void* i) { return WBPCM_10MS16B_DecoderInit(static_cast<WBPCM_Inst*>(i)); };
  r.pfnAddLatePacket = [](void* i, const uint16_t* p, int16_t l) {
    return WBPCM_10MS16B_AddLatePacket(static_cast<WBPCM_Inst*>(i), p, l);
  };
  r.pfnLatePacketSamples = [](void* i) { return WBPCM_10MS16B_LatePacketSamples(static_cast<WBPCM_Inst*>(i)); };
  // Only the pointer is stored, so the instance must outlive the record and any buffer made from
  // it.
  r.pInstance = inst;
  return r;
}

CodecDecoderRecord Rg711uDecoderRecord(RG711_Inst* inst) {
  CodecDecoderRecord r{};
  r.nCodec = 3;
  r.nPayloadType = 100;
  r.nSampleRate = 8000;
  r.nFrameSamples = 80;
  r.pfnDecoder = [](void* i, const uint16_t* p, int16_t l, int16_t* d, int16_t* s) {
    return RG711U_10MS16B_Decoder(static_cast<RG711_Inst*>(i), p, l, d, s);
  };
  r.pfnDecoderInit = [](void* i) { return RG711U_10MS16B_DecoderInit(static_cast<RG711_Inst*>(i)); };
  r.pfnAddLatePacket = [](void* i, const uint16_t* p, int16_t l) {
    return RG711U_10MS16B_AddLatePacket(static_cast<RG711_Inst*>(i), p, l);
  };
  r.pfnLatePacketSamples = [](void* i) { return RG711U_10MS16B_LatePacketSamples(static_cast<RG711_Inst*>(i)); };
  r.pInstance = inst;
  return r;
}

// Starts from the other record and replaces the codec number, payload type and all four functions;
// rate, frame size and instance stay. A function left out here would run the wrong decoder half.
CodecDecoderRecord Rg711aDecoderRecord(RG711_Inst* inst) {
  CodecDecoderRecord r = Rg711uDecoderRecord(inst);
  r.nCodec = 4;
  r.nPayloadType = 101;
  r.pfnDecoder = [](void* i, const uint16_t* p, int16_t l, int16_t* d, int16_t* s) {
    return RG711A_10MS16B_Decoder(static_cast<RG711_Inst*>(i), p, l, d, s);
  };
  r.pfnDecoderInit = [](void* i) { return RG711A_10MS16B_DecoderInit(static_cast<RG711_Inst*>(i)); };
  r.pfnAddLatePacket = [](void* i, const uint16_t* p, int16_t l) {
    return RG711A_10MS16B_AddLatePacket(static_cast<RG711_Inst*>(i), p, l);
  };
  r.pfnLatePacketSamples = [](void* i) { return RG711A_10MS16B_LatePacketSamples(static_cast<RG711_Inst*>(i)); };
  return r;
}

// The slot size is clamped to 0..kMaxSlotSamples because PlaySlot copies that many samples out of
// m_nDecoded, which holds no more.
CCodecJitterBuffer::CCodecJitterBuffer(const CodecDecoderRecord& record, int packetSamples)
    : m_record(record),
      m_nPacketSamples(packetSamples < 0 ? 0 : packetSamples > kMaxSlotSamples ? kMaxSlotSamples : packetSamples) {
  std::memset(m_wPayload, 0, sizeof(m_wPayload));
  std::memset(m_nDecoded, 0, sizeof(m_nDecoded));
}

int16_t CCodecJitterBuffer::Reset() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_record.pfnDecoderInit(m_record.pInstance);
}

// Packets arrive as bytes; the decoder reads 16-bit words in memory order.
int16_t CCodecJitterBuffer::CopyIn(const uint8_t* payload, int length) {
  // Length 0 is what the decoder takes as a request to conceal, so a missing payload becomes a
  // lost packet.
  if (length <= 0 || !payload) return 0;
  if (length > kMaxPayloadBytes) return -1;  // beyond any payload of the codec: malformed
  std::memcpy(m_wPayload, payload, static_cast<size_t>(length));
  // An odd payload ends in the low byte of a word: the rest of that word is padding, zeroed.
  if (length & 1) reinterpret_cast<uint8_t*>(m_wPayload)[length] = 0;
  return static_cast<int16_t>(length);
}

int16_t CCodecJitterBuffer::PlaySlot(const uint8_t* payload, int length, int16_t* out) {
  std::lock_guard<std::mutex> g(m_lock);
  const int16_t len = CopyIn(payload, length);
  // Cleared for each slot, so samples the decoder does not write come out as zeros, not as the
  // previous slot's sound: 320 written in a slot of 480 leave 160 zeros.
  std::memset(m_nDecoded, 0, sizeof(m_nDecoded));
  int16_t speechType = 0;
  const int16_t res = m_record.pfnDecoder(m_record.pInstance, m_wPayload, len, m_nDecoded, &speechType);
  // Copies the full slot whatever res says, so out needs room for PacketSamples() values even on
  // failure.
  std::memcpy(out, m_nDecoded, sizeof(int16_t) * static_cast<size_t>(m_nPacketSamples));
  return res;
}

int16_t CCodecJitterBuffer::AddLatePacket(const uint8_t* payload, int length) {
  // Locked before CopyIn, since PlaySlot fills the same word buffer.
  std::lock_guard<std::mutex> g(m_lock);
  const int16_t len = CopyIn(payload, length);
  return m_record.pfnAddLatePacket(m_record.pInstance, m_wPayload, len);
}

int16_t CCodecJitterBuffer::LatePacketSamples() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_record.pfnLatePacketSamples(m_record.pInstance);
}

}  // namespace codec
