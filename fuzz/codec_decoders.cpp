// Feeds the three speech decoders random and mangled payloads, concealment calls and late packets,
// through their C entry points. The input is a script: byte 0 picks the codec and the packet size,
// then each operation byte says what to hand the decoder next.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/SpeechCodec.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// Valid packets of a fixed synthetic signal for each codec and packet size, made once.
struct Corpus {
  // The first index is the codec, 0 for WBPCM and 1 or 2 for the two RG711 laws. The second is the
  // packet size in encoder blocks, 1 to 4, so slot 0 stays empty.
  Packets p[3][5];
  Corpus() {
    for (int f = 1; f <= 4; ++f) {
      std::vector<int16_t> wide(160 * 60);
      // The terms add up to at most 9000 + 4000 + 600 = 13600 in magnitude, so the cast to int16_t
      // cannot overflow.
      for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<int16_t>(9000 * std::sin(0.03 * double(i)) + 4000 * std::sin(1.9 * double(i)) +
                                       double((i * 7919u) % 1201) - 600);
      std::vector<int16_t> narrow(wide.begin(), wide.begin() + static_cast<long>(wide.size() / 2));
      int16_t buf[SPEECH_CODEC_PAYLOAD_BYTES / 2];
      WBPCM_Inst* w = nullptr;
      WBPCM_10MS16B_create(&w);
      WBPCM_10MS16B_EncoderInit(w, static_cast<int16_t>(160 * f));
      for (size_t b = 0; b + 160 <= wide.size(); b += 160) {
        int16_t len = 0;
        WBPCM_10MS16B_Encoder(w, &wide[b], buf, &len);
        // Only calls that report a length add a packet, and its bytes are copied because buf is
        // reused for the next block.
        if (len > 0) p[0][f].emplace_back(reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + len);
      }
      WBPCM_10MS16B_free(w);
      for (int law = 0; law < 2; ++law) {
        RG711_Inst* r = nullptr;
        RG711U_10MS16B_create(&r);
        // Only the init call differs between the laws; create, encode and free use the U entry
        // points for both.
        if (law)
          RG711A_10MS16B_EncoderInit(r, 0, static_cast<int16_t>(80 * f));
        else
          RG711U_10MS16B_EncoderInit(r, 0, static_cast<int16_t>(80 * f));
        for (size_t b = 0; b + 80 <= narrow.size(); b += 80) {
          int16_t len = 0;
          RG711U_10MS16B_Encoder(r, &narrow[b], buf, &len);
          if (len > 0) p[1 + law][f].emplace_back(reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + len);
        }
        RG711U_10MS16B_free(r);
      }
    }
  }
};

struct Reader {
  const uint8_t* d;
  size_t n;
  size_t i = 0;
  bool More() const { return i < n; }
  // Past the end this returns 0 without moving, so an operation cut short by the input still
  // completes with zero operands.
  uint8_t Byte() { return i < n ? d[i++] : 0; }
};

[[noreturn]] void Fail() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Corpus corpus;
  if (size < 1) return 0;
  Reader in{data, size};
  const uint8_t head = in.Byte();
  const int codec = head % 3;
  // A head of 7 gives codec 7 % 3 = 1 and frames 1 + 2 % 4 = 3.
  const int frames = 1 + (head / 3) % 4;
  const Packets& good = corpus.p[codec][frames];
  const int frameSamples = codec == 0 ? 160 : 80;
  // Room for the largest packet, four frames, whatever frames is: 640 samples for codec 0 and 320
  // for the others.
  const int capacity = 4 * frameSamples;

  // Exactly one of these is set below, and later code tests w to choose the family and to free the
  // right instance.
  WBPCM_Inst* w = nullptr;
  RG711_Inst* r = nullptr;
  if (codec == 0) {
    WBPCM_10MS16B_create(&w);
    WBPCM_10MS16B_DecoderInit(w);
  } else if (codec == 1) {
    RG711U_10MS16B_create(&r);
    RG711U_10MS16B_DecoderInit(r);
  } else {
    RG711A_10MS16B_create(&r);
    RG711A_10MS16B_DecoderInit(r);
  }
  auto decode = [&](const uint16_t* p, int16_t len, int16_t* out) {
    if (w) return WBPCM_10MS16B_Decoder(w, p, len, out, nullptr);
    return codec == 1 ? RG711U_10MS16B_Decoder(r, p, len, out, nullptr) : RG711A_10MS16B_Decoder(r, p, len, out, nullptr);
  };
  auto late = [&](const uint16_t* p, int16_t len) {
    if (w) return WBPCM_10MS16B_AddLatePacket(w, p, len);
    return codec == 1 ? RG711U_10MS16B_AddLatePacket(r, p, len) : RG711A_10MS16B_AddLatePacket(r, p, len);
  };

  // The extra word leaves room for the last byte should the byte limit be odd.
  uint16_t payload[SPEECH_CODEC_PAYLOAD_BYTES / 2 + 1];
  int16_t out[WBPCM_DECODED_SAMPLES + 16];
  size_t next = 0;
  int ops = 0;
  while (in.More() && ops++ < 64) {
    const uint8_t op = in.Byte();
    int16_t len = 0;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(payload);
    switch (op & 7) {
      case 0:
      case 1:
      case 4: {  // a valid packet, mangled for op 1, offered late for op 4
        // Ops 0, 1 and 4 share this counter, so together they walk the corpus in encoding order
        // and wrap at its end.
        const std::vector<uint8_t>& g = good[next++ % good.size()];
        std::memcpy(bytes, g.data(), g.size());
        len = static_cast<int16_t>(g.size());
        if ((op & 7) == 1) {
          for (int k = 1 + (op >> 5); k > 0; --k) {
            const uint8_t pos = in.Byte();
            // The scaling maps 0..255 into the packet, so pos 128 in 160 bytes hits byte 80. The |
            // 1 keeps the mask nonzero, so each XOR changes its byte.
            bytes[(size_t(pos) * g.size()) >> 8] ^= static_cast<uint8_t>(in.Byte() | 1);
          }
          // The remainder is below len, so at least one byte stays: 160 with an input byte of 200
          // becomes 160 - 40 = 120.
          if (op & 0x10) len = static_cast<int16_t>(len - (in.Byte() % len));
        }
        break;
      }
      case 2:
      case 5: {  // raw bytes from the input
        int n = in.Byte() | (op & 0x08 ? in.Byte() << 8 : 0);
        n %= SPEECH_CODEC_PAYLOAD_BYTES + 1;
        for (int k = 0; k < n; ++k) bytes[k] = in.Byte();
        len = static_cast<int16_t>(n);
        break;
      }
      case 3:
        len = 0;
        break;
      case 6:
        if (w)
          WBPCM_10MS16B_DecoderInit(w);
        else if (codec == 1)
          RG711U_10MS16B_DecoderInit(r);
        else
          RG711A_10MS16B_DecoderInit(r);
        // This continues the while loop, so a restart in mid-stream skips the decode and the
        // checks but still counts towards the 64 operations.
        continue;
      default:
        // Negative lengths from -1 to -256 reach the decoder with a null payload.
        len = static_cast<int16_t>(-1 - in.Byte());
        break;
    }
    if ((op & 7) == 4 || (op & 7) == 5) {
      const int16_t res = late(payload, len);
      if (res != 0 && res != -1) Fail();
    } else {
      // The guard is rewritten before each decode and starts right after this codec's capacity, so
      // for the 80-sample codecs it lies well inside out.
      for (int k = 0; k < 16; ++k) out[capacity + k] = 0x5AA5;
      const int16_t res = decode(len > 0 ? payload : nullptr, len, out);
      if (res < -1 || res > capacity) Fail();
      for (int k = 0; k < 16; ++k)
        if (out[capacity + k] != 0x5AA5) Fail();
    }
    const int16_t pending = w ? WBPCM_10MS16B_LatePacketSamples(w) : RG711U_10MS16B_LatePacketSamples(r);
    if (pending < 0 || pending > capacity) Fail();
    const int16_t code = w ? WBPCM_10MS16B_GetErrorCode(w) : RG711U_10MS16B_GetErrorCode(r);
    if (code != 0 && code != 2050 && code != 2060) Fail();
  }
  if (w) WBPCM_10MS16B_free(w);
  if (r) RG711U_10MS16B_free(r);
  return 0;
}
