/*
 * Builds the engine's codec table and looks entries up by payload type or by a caller's full
 * record. Each entry joins the public record and the accepted packet sizes to functions that work
 * on an untyped instance, so the engine can drive unlike codecs through the same calls. An
 * instance is created, its encoder initialised with a packet size, then fed 10-ms blocks until it
 * reports a payload. Plain G.711 is implemented here in full, while WBPCM and RG711 are thin
 * adapters over their C functions.
 */
#include "platform/veng/VengCodecs.h"

#include <cstring>
#include <new>

#include "codec/G711.h"
#include "codec/SpeechCodec.h"

namespace veng {
namespace {

VOICE_CODEC_RECORD Record(int pt, const char* name, int rate, int packet, int channels, int bps) {
  VOICE_CODEC_RECORD r;
  // The zero fill ends szPayloadName even when the name is too long, because strncpy adds no
  // terminator once it has copied the full count.
  std::memset(&r, 0, sizeof(r));
  r.nPayloadType = pt;
  std::strncpy(r.szPayloadName, name, sizeof(r.szPayloadName) - 1);
  r.nSampleRate = rate;
  r.nPacketSize = packet;
  r.nChannels = channels;
  r.nRate = bps;
  return r;
}

// Plain G.711 in the engine: 8 kHz samples gathered into one packet of codes, decoded byte by byte.
struct G711Inst {
  bool bULaw;
  int nPacket;
  int nFilled;
  // One byte per sample, with room for the largest packet G711EncoderInit accepts.
  uint8_t codes[480];
};

void* G711Create(bool ulaw) {
  G711Inst* g = new (std::nothrow) G711Inst{};
  if (g) {
    g->bULaw = ulaw;
    // A usable size before G711EncoderInit is called: 20 ms at 8 kHz.
    g->nPacket = 160;
  }
  return g;
}

int16_t G711EncoderInit(void* inst, int16_t packet) {
  G711Inst* g = static_cast<G711Inst*>(inst);
  // Multiples of 80 match the encoder's step, so nFilled lands exactly on nPacket and cannot run
  // past codes. A refused size leaves the earlier packet state as it was.
  if (!g || packet < 80 || packet > 480 || packet % 80 != 0) return -1;
  g->nPacket = packet;
  g->nFilled = 0;
  return 0;
}

// Takes 80 samples per call and reports length 0 until the packet is full. With nPacket 160, the
// first call stores 80 codes and the second returns 160 bytes.
int16_t G711Encoder(void* inst, const int16_t* speech, int16_t* encoded, int16_t* length) {
  G711Inst* g = static_cast<G711Inst*>(inst);
  if (!g || !speech || !encoded || !length) return -1;
  for (int i = 0; i < 80; ++i) {
    const uint8_t b = g->bULaw ? codec::LinearToULawIndex(speech[i]) : codec::LinearToALawIndex(speech[i]);
    g->codes[g->nFilled++] = g->bULaw ? codec::ULawIndexToCode(b) : codec::ALawIndexToCode(b);
  }
  *length = 0;
  if (g->nFilled >= g->nPacket) {
    // The output is typed int16_t but holds packed bytes, so 160 codes occupy 80 elements.
    std::memcpy(encoded, g->codes, static_cast<size_t>(g->nFilled));
    *length = static_cast<int16_t>(g->nFilled);
    g->nFilled = 0;
  }
  return 0;
}

int16_t G711Decode(void* inst, const uint16_t* payload, int16_t length, int16_t* decoded, int16_t* type) {
  G711Inst* g = static_cast<G711Inst*>(inst);
  if (!g || !decoded) return -1;
  if (type) *type = 1;
  if (length <= 0 || !payload) return 0;  // no concealment: silence
  const int n = length > 640 ? 640 : length;  // the slot player's output limit
  const uint8_t* p = reinterpret_cast<const uint8_t*>(payload);
  for (int i = 0; i < n; ++i) {
    decoded[i] = g->bULaw ? codec::ULawIndexToLinear(codec::ULawCodeToIndex(p[i]))
                          : codec::ALawIndexToLinear(codec::ALawCodeToIndex(p[i]));
  }
  return static_cast<int16_t>(n);
}

// G.711 decoding carries nothing from one packet to the next, so the init and late-packet entries
// are stubs that return 0.
codec::CodecDecoderRecord G711Record(void* inst, bool ulaw) {
  codec::CodecDecoderRecord r{};
  r.nCodec = ulaw ? 1 : 2;
  r.nPayloadType = ulaw ? 0 : 8;
  r.nSampleRate = 8000;
  r.nFrameSamples = 80;
  r.pfnDecoder = G711Decode;
  r.pfnDecoderInit = [](void*) -> int16_t { return 0; };
  r.pfnAddLatePacket = [](void*, const uint16_t*, int16_t) -> int16_t { return 0; };
  r.pfnLatePacketSamples = [](void*) -> int16_t { return 0; };
  r.pInstance = inst;
  return r;
}

// The initialisers are positional and follow the field order of VengCodecOps. The casts from void*
// are unchecked, so an instance must go back to the table that created it.
const VengCodecOps kWbpcmOps = {
    []() -> void* {
      WBPCM_Inst* i = nullptr;
      return WBPCM_10MS16B_create(&i) == 0 ? i : nullptr;
    },
    [](void* i) { WBPCM_10MS16B_free(static_cast<WBPCM_Inst*>(i)); },
    [](void* i, int16_t p) { return WBPCM_10MS16B_EncoderInit(static_cast<WBPCM_Inst*>(i), p); },
    [](void* i, const int16_t* s, int16_t* e, int16_t* l) {
      return WBPCM_10MS16B_Encoder(static_cast<WBPCM_Inst*>(i), s, e, l);
    },
    [](void* i) { return codec::WbpcmDecoderRecord(static_cast<WBPCM_Inst*>(i)); },
};

const VengCodecOps kRg711uOps = {
    []() -> void* {
      RG711_Inst* i = nullptr;
      return RG711U_10MS16B_create(&i) == 0 ? i : nullptr;
    },
    [](void* i) { RG711U_10MS16B_free(static_cast<RG711_Inst*>(i)); },
    [](void* i, int16_t p) { return RG711U_10MS16B_EncoderInit(static_cast<RG711_Inst*>(i), 0, p); },
    [](void* i, const int16_t* s, int16_t* e, int16_t* l) {
      return RG711U_10MS16B_Encoder(static_cast<RG711_Inst*>(i), s, e, l);
    },
    [](void* i) { return codec::Rg711uDecoderRecord(static_cast<RG711_Inst*>(i)); },
};

const VengCodecOps kRg711aOps = {
    []() -> void* {
      RG711_Inst* i = nullptr;
      return RG711A_10MS16B_create(&i) == 0 ? i : nullptr;
    },
    [](void* i) { RG711A_10MS16B_free(static_cast<RG711_Inst*>(i)); },
    [](void* i, int16_t p) { return RG711A_10MS16B_EncoderInit(static_cast<RG711_Inst*>(i), 0, p); },
    [](void* i, const int16_t* s, int16_t* e, int16_t* l) {
      return RG711A_10MS16B_Encoder(static_cast<RG711_Inst*>(i), s, e, l);
    },
    [](void* i) { return codec::Rg711aDecoderRecord(static_cast<RG711_Inst*>(i)); },
};

const VengCodecOps kPcmuOps = {
    []() { return G711Create(true); },
    [](void* i) { delete static_cast<G711Inst*>(i); },
    G711EncoderInit,
    G711Encoder,
    [](void* i) { return G711Record(i, true); },
};

const VengCodecOps kPcmaOps = {
    []() { return G711Create(false); },
    [](void* i) { delete static_cast<G711Inst*>(i); },
    G711EncoderInit,
    G711Encoder,
    [](void* i) { return G711Record(i, false); },
};

}  // namespace

const VengCodecSet& DefaultCodecSet() {
  // The rows must follow the kCodec enum, whose values index this table and a channel's instances.
  // The three numbers after a record are minimum, maximum and step in samples: 160, 640, 160 at 16
  // kHz allows 10 to 40 ms.
  static const VengCodecSet set = {{
      {Record(97, "WBPCM", 16000, 320, 1, 80000), 160, 640, 160, kWbpcmOps},
      {Record(100, "RG711U", 8000, 240, 1, 80000), 80, 320, 80, kRg711uOps},
      {Record(101, "RG711A", 8000, 240, 1, 80000), 80, 320, 80, kRg711aOps},
      {Record(0, "PCMU", 8000, 160, 1, 64000), 80, 480, 80, kPcmuOps},
      {Record(8, "PCMA", 8000, 160, 1, 64000), 80, 480, 80, kPcmaOps},
  }};
  return set;
}

int CodecIndexOfPayloadType(const VengCodecSet& set, int pt) {
  for (int i = 0; i < kCodecCount; ++i)
    if (set.entries[i].record.nPayloadType == pt) return i;
  return -1;
}

// Returns an index or -1, so 0 is a match and callers must test for a negative value. The sample
// rate and bit rate in rec are not compared.
int FindSendCodec(const VengCodecSet& set, const VOICE_CODEC_RECORD& rec) {
  const int i = CodecIndexOfPayloadType(set, rec.nPayloadType);
  if (i < 0) return -1;
  const VengCodecEntry& e = set.entries[i];
  if (std::strncmp(rec.szPayloadName, e.record.szPayloadName, sizeof(rec.szPayloadName)) != 0) return -1;
  const int p = rec.nPacketSize;
  // For PCMU, 240 passes because 240 - 80 is a multiple of 80, while 200 leaves 40 and is refused.
  if (p < e.nMinPacket || p > e.nMaxPacket || (p - e.nMinPacket) % e.nPacketStep != 0) return -1;
  return i;
}

}  // namespace veng

