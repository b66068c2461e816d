/*
 * Wraps the two codec cores in C entry points that check pointers and return 16-bit results. An
 * instance is created on the heap or placed in caller memory, initialised for the half to be used,
 * and finally freed. Calls into a core go through shared templates, which copy nCoreError to
 * nError on failure and clear nError on success; GetErrorCode reads it from there. Decoding runs
 * the core up to four times per packet, while concealment takes the same path without a payload.
 */
#include "codec/SpeechCodec.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <new>

#include "codec/RG711.h"
#include "codec/WBPCM.h"

using namespace codec;

static_assert(sizeof(int) == 4, "the size query takes a 32-bit int");
// The encoding and decoding threads may both store nError in one instance, so it has to be atomic,
// and lock-free at two bytes so that it adds nothing to the instance size.
static_assert(sizeof(std::atomic<int16_t>) == 2 && std::atomic<int16_t>::is_always_lock_free,
              "error codes must stay 16-bit and lock-free");
// AssignSize reports these constants and Create allocates them, so an instance that outgrew its
// constant would write past the caller's memory.
static_assert(sizeof(RG711_Inst) <= RG711_INST_SIZE, "RG711 instance must fit its 1832 bytes");
static_assert(sizeof(WBPCM_Inst) <= WBPCM_INST_SIZE, "WBPCM instance must fit its 2788 bytes");

namespace {

constexpr char kCoreVersion[] = "2.1.25";

// Copies the core version with its terminating zero and returns its length plus one.
int16_t CoreVersion(char* text) {
  std::memcpy(text, kCoreVersion, sizeof(kCoreVersion));
  return static_cast<int16_t>(sizeof(kCoreVersion));
}

// Builds an instance in a block of the published size. The pointer is cleared first, so a failed
// allocation leaves the caller with null and not a stale value. bAssigned = 0 tells Free that the
// block belongs to the codec.
template <class Inst>
int16_t Create(Inst** inst, int size) {
  if (!inst) return -1;
  *inst = nullptr;
  void* mem = ::operator new(static_cast<std::size_t>(size), std::nothrow);
  if (!mem) return -1;  // 2010: no instance to keep it in
  Inst* p = new (mem) Inst();
  p->bAssigned = 0;
  *inst = p;
  return 0;
}

// Builds the instance in memory that stays the caller's; bAssigned = 1 keeps Free from releasing
// it. The block must hold the size given by AssignSize, which cannot be checked here. On failure
// the caller's pointer is left as it was.
template <class Inst>
int16_t Assign(Inst** inst, void* memory) {
  if (!inst || !memory) return -1;
  // Constructing an object at a misaligned address is undefined behaviour, so such memory is
  // refused.
  if (reinterpret_cast<uintptr_t>(memory) % alignof(Inst) != 0) return -1;
  Inst* p = new (memory) Inst();
  p->bAssigned = 1;
  *inst = p;
  return 0;
}

template <class Inst>
int16_t Free(Inst* inst) {
  if (!inst) return -1;
  // The flag has to be read before the destructor ends the object's life. The block came from
  // ::operator new and goes back through ::operator delete; a delete expression would run the
  // destructor a second time.
  const bool assigned = inst->bAssigned != 0;
  inst->~Inst();
  if (!assigned) ::operator delete(static_cast<void*>(inst));
  return 0;
}

// Publishes the outcome of a core call: -1 copies nCoreError to nError, and any other result
// clears it. The core has already run by then, since its result is an argument. Relaxed order is
// enough because no other data is handed over through this value. Calls refused for a null pointer
// never get here, so they leave the old code in place.
template <class Inst>
int16_t Finish(Inst* inst, int16_t res) {
  inst->nError.store(res == -1 ? inst->nCoreError.load(std::memory_order_relaxed) : int16_t(0),
                     std::memory_order_relaxed);
  return res;
}

// Calls the core until it reports nothing left or four frames are done. It runs at least once, so
// an empty payload still yields a frame. Pointer and length are the same in each round; only the
// output position moves.
template <class Inst, class Core>
int16_t DecodeLoop(Inst* inst, const uint16_t* payload, int16_t length, int16_t* decoded, int frameSamples,
                   Core core) {
  if (length > 0 && !payload) length = -1;  // nothing to read: malformed
  const uint8_t* p = reinterpret_cast<const uint8_t*>(payload);
  int total = 0;
  int frames = 0;
  int failed = 0;
  int16_t left = 0;
  // At most four frames, whatever a peer's header claims: the caller's buffer holds 4 * frame.
  do {
    const int16_t r = core(inst, p, length, decoded + frames * frameSamples, &left);
    // Failed frames are counted too, so each one keeps its slot in the output and later frames
    // stay at their place in time.
    ++frames;
    if (r < 0) {
      ++failed;
      total += frameSamples;  // the frame was written with zeros
    } else {
      total += r;
    }
  } while (left > 0 && frames < 4);
  // With three RG711 frames of which one failed, the result is 240 samples with an error code
  // stored; only if all three fail is it -1. A positive result thus does not prove that every
  // frame decoded.
  if (failed > 0) {
    inst->nError.store(inst->nCoreError.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return failed == frames ? int16_t(-1) : static_cast<int16_t>(total);
  }
  inst->nError.store(0, std::memory_order_relaxed);
  return static_cast<int16_t>(total);
}

// Writes "<name>\t\t<core version>\n" for each codec name, then the terminating zero.
int16_t VersionText(char* text, std::initializer_list<const char*> names) {
  if (!text) return -1;
  char core[8];
  CoreVersion(core);
  // The longest text is the RG711 one: two lines of 6 + 2 + 6 + 1 = 15 characters and the zero
  // make 31 of the 32 bytes. One more character in the version would need 33.
  char buf[SPEECH_CODEC_VERSION_BYTES];
  std::size_t n = 0;
  auto put = [&](const char* s) {
    const std::size_t l = std::strlen(s);
    std::memcpy(buf + n, s, l);
    n += l;
  };
  for (const char* name : names) {
    put(name);
    put("\t\t");
    put(core);
    put("\n");
  }
  buf[n++] = '\0';
  std::memcpy(text, buf, n);
  return 0;
}

int16_t AssignSize(int* size, int bytes) {
  if (!size) return -1;
  *size = bytes;
  return 0;
}

// The core is a template argument, so one body serves both codecs. Payload bytes are written
// through the caller's int16_t buffer.
template <auto Core, class Inst>
int16_t Encoder(Inst* inst, const int16_t* speech, int16_t* encoded, int16_t* length) {
  if (!inst || !speech || !encoded || !length) return -1;
  int16_t left = 0;
  return Finish(inst, Core(inst, speech, reinterpret_cast<uint8_t*>(encoded), length, &left));
}

// Concealment is a call with no payload and no speech type.
template <auto Core, int FrameSamples, class Inst>
int16_t Decoder(Inst* inst, const uint16_t* payload, int16_t length, int16_t* decoded, int16_t* speechType) {
  // A null payload is allowed here, as concealment passes one with length 0; DecodeLoop turns a
  // null payload with a positive length into -1.
  if (!inst || !decoded) return -1;
  // Set before decoding, so it reads 1 even when the call fails.
  if (speechType) *speechType = 1;
  return DecodeLoop(inst, payload, length, decoded, FrameSamples, Core);
}

// As in decoding, a positive length without data goes to the core as -1, so that the failure is
// recorded in the instance and not just returned.
template <auto Core, class Inst>
int16_t AddLatePacket(Inst* inst, const uint16_t* payload, int16_t length) {
  if (!inst) return -1;
  if (length > 0 && !payload) length = -1;
  return Finish(inst, Core(inst, reinterpret_cast<const uint8_t*>(payload), length));
}

// A null instance also gives -1, which here stands in place of a stored code.
template <class Inst>
int16_t GetErrorCode(Inst* inst) {
  return inst ? inst->nError.load(std::memory_order_relaxed) : int16_t(-1);
}

// Both laws share this path with a fixed block of 80 samples, which is 10 ms at 8000 Hz.
int16_t RgEncoderInit(RG711_Inst* inst, int16_t law, int16_t inputType, int16_t packetSize) {
  if (!inst) return -1;
  return Finish(inst, RG711_EncoderInit(inst, law, inputType, 80, packetSize));
}

int16_t RgDecoderInit(RG711_Inst* inst, int16_t law) {
  if (!inst) return -1;
  return Finish(inst, RG711_DecoderInit(inst, law, 80));
}

// Turns the pending block count into samples: 2 blocks give 160. A null instance or a count of
// zero or less gives 0 and not -1, because the result is a length.
int16_t RgLatePacketSamples(RG711_Inst* inst) {
  if (!inst) return 0;
  const int p = inst->dec.nPending;
  return static_cast<int16_t>(p > 0 ? p * 80 : 0);
}

}  // namespace

extern "C" {

int16_t WBPCM_10MS16B_version(char* text) { return VersionText(text, {"WBPCM"}); }
int16_t WBPCM_10MS16B_AssignSize(int* size) { return AssignSize(size, WBPCM_INST_SIZE); }
int16_t WBPCM_10MS16B_Assign(WBPCM_Inst** inst, void* memory) { return Assign(inst, memory); }
int16_t WBPCM_10MS16B_create(WBPCM_Inst** inst) { return Create(inst, WBPCM_INST_SIZE); }
int16_t WBPCM_10MS16B_free(WBPCM_Inst* inst) { return Free(inst); }

int16_t WBPCM_10MS16B_EncoderInit(WBPCM_Inst* inst, int16_t packetSize) {
  if (!inst) return -1;
  return Finish(inst, WBPCM_EncoderInit(inst, packetSize));
}
int16_t WBPCM_10MS16B_Encoder(WBPCM_Inst* inst, const int16_t* speech, int16_t* encoded, int16_t* length) {
  return Encoder<WBPCM_Encode>(inst, speech, encoded, length);
}
int16_t WBPCM_10MS16B_DecoderInit(WBPCM_Inst* inst) {
  if (!inst) return -1;
  return Finish(inst, WBPCM_DecoderInit(inst));
}
int16_t WBPCM_10MS16B_Decoder(WBPCM_Inst* inst, const uint16_t* payload, int16_t length, int16_t* decoded,
                              int16_t* speechType) {
  return Decoder<WBPCM_DecodeFrame, kWbpcmBlockSamples>(inst, payload, length, decoded, speechType);
}
// Passes length 0, so the core is asked for concealment, and no speech type is written.
int16_t WBPCM_10MS16B_DecodePLC(WBPCM_Inst* inst, int16_t* decoded) {
  return Decoder<WBPCM_DecodeFrame, kWbpcmBlockSamples>(inst, nullptr, 0, decoded, nullptr);
}
int16_t WBPCM_10MS16B_AddLatePacket(WBPCM_Inst* inst, const uint16_t* payload, int16_t length) {
  return AddLatePacket<WBPCM_AddLatePacket>(inst, payload, length);
}
int16_t WBPCM_10MS16B_LatePacketSamples(WBPCM_Inst* inst) {
  if (!inst) return 0;
  const int p = inst->low.dec.nPending;  // the low band sets the timing in both modes
  return static_cast<int16_t>(p > 0 ? p * kWbpcmBlockSamples : 0);
}
int16_t WBPCM_10MS16B_GetErrorCode(WBPCM_Inst* inst) { return GetErrorCode(inst); }

int16_t RG711_10MS16B_version(char* text) { return VersionText(text, {"RG711A", "RG711U"}); }

// The A-law and u-law entry points differ only in the law given to the two Init calls. Encoder and
// Decoder pass no law, so the instance has to be initialised through the matching family first.
int16_t RG711A_10MS16B_AssignSize(int* size) { return AssignSize(size, RG711_INST_SIZE); }
int16_t RG711A_10MS16B_Assign(RG711_Inst** inst, void* memory) { return Assign(inst, memory); }
int16_t RG711A_10MS16B_create(RG711_Inst** inst) { return Create(inst, RG711_INST_SIZE); }
int16_t RG711A_10MS16B_free(RG711_Inst* inst) { return Free(inst); }
int16_t RG711A_10MS16B_EncoderInit(RG711_Inst* inst, int16_t inputType, int16_t packetSize) {
  return RgEncoderInit(inst, kLawALaw, inputType, packetSize);
}
int16_t RG711A_10MS16B_Encoder(RG711_Inst* inst, const int16_t* speech, int16_t* encoded, int16_t* length) {
  return Encoder<RG711_Encode>(inst, speech, encoded, length);
}
int16_t RG711A_10MS16B_DecoderInit(RG711_Inst* inst) { return RgDecoderInit(inst, kLawALaw); }
int16_t RG711A_10MS16B_Decoder(RG711_Inst* inst, const uint16_t* payload, int16_t length, int16_t* decoded,
                               int16_t* speechType) {
  return Decoder<RG711_DecodeFrame, 80>(inst, payload, length, decoded, speechType);
}
int16_t RG711A_10MS16B_DecodePLC(RG711_Inst* inst, int16_t* decoded) {
  return Decoder<RG711_DecodeFrame, 80>(inst, nullptr, 0, decoded, nullptr);
}
int16_t RG711A_10MS16B_AddLatePacket(RG711_Inst* inst, const uint16_t* payload, int16_t length) {
  return AddLatePacket<RG711_AddLatePacket>(inst, payload, length);
}
int16_t RG711A_10MS16B_LatePacketSamples(RG711_Inst* inst) { return RgLatePacketSamples(inst); }
int16_t RG711A_10MS16B_GetErrorCode(RG711_Inst* inst) { return GetErrorCode(inst); }

int16_t RG711U_10MS16B_AssignSize(int* size) { return AssignSize(size, RG711_INST_SIZE); }
int16_t RG711U_10MS16B_Assign(RG711_Inst** inst, void* memory) { return Assign(inst, memory); }
int16_t RG711U_10MS16B_create(RG711_Inst** inst) { return Create(inst, RG711_INST_SIZE); }
int16_t RG711U_10MS16B_free(RG711_Inst* inst) { return Free(inst); }
int16_t RG711U_10MS16B_EncoderInit(RG711_Inst* inst, int16_t inputType, int16_t packetSize) {
  return RgEncoderInit(inst, kLawULaw, inputType, packetSize);
}
int16_t RG711U_10MS16B_Encoder(RG711_Inst* inst, const int16_t* speech, int16_t* encoded, int16_t* length) {
  return Encoder<RG711_Encode>(inst, speech, encoded, length);
}
int16_t RG711U_10MS16B_DecoderInit(RG711_Inst* inst) { return RgDecoderInit(inst, kLawULaw); }
int16_t RG711U_10MS16B_Decoder(RG711_Inst* inst, const uint16_t* payload, int16_t length, int16_t* decoded,
                               int16_t* speechType) {
  return Decoder<RG711_DecodeFrame, 80>(inst, payload, length, decoded, speechType);
}
int16_t RG711U_10MS16B_DecodePLC(RG711_Inst* inst, int16_t* decoded) {
  return Decoder<RG711_DecodeFrame, 80>(inst, nullptr, 0, decoded, nullptr);
}
int16_t RG711U_10MS16B_AddLatePacket(RG711_Inst* inst, const uint16_t* payload, int16_t length) {
  return AddLatePacket<RG711_AddLatePacket>(inst, payload, length);
}
int16_t RG711U_10MS16B_LatePacketSamples(RG711_Inst* inst) { return RgLatePacketSamples(inst); }
int16_t RG711U_10MS16B_GetErrorCode(RG711_Inst* inst) { return GetErrorCode(inst); }

}  // extern "C"
