// RG711: G.711 speech (A-law or u-law, 8000 Hz) losslessly compressed into two descriptions per
// block. A packet of F blocks carries an (F + 1)-byte header, the previous packet's ceil frames and
// its own floor frames; the decoder plays each packet one packet late at full precision, or from one
// description when a packet is missing.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>

namespace codec {

constexpr int kRg711StreamBytes = 288;
constexpr int kCodecAppendLimit = 808;  // no stream or payload of the codec may pass this

// Appending is refused, with 0 as the resulting length, when the run would pass the limit.
inline int CodecAppend(uint8_t* dst, int pos, const uint8_t* src, int n, int capacity) {
  if (pos + n > kCodecAppendLimit || pos + n > capacity) return 0;
  std::memcpy(dst + pos, src, static_cast<std::size_t>(n));
  return pos + n;
}

constexpr int16_t kErrAllocation = 2010;
constexpr int16_t kErrPacketSize = 2020;
constexpr int16_t kErrLaw = 2030;
constexpr int16_t kErrInputType = 2040;
constexpr int16_t kErrMalformed = 2050;
constexpr int16_t kErrLatePacket = 2060;

constexpr int16_t kLawULaw = 0;
constexpr int16_t kLawALaw = 1;

struct RG711EncState {
  int16_t nLaw;
  int16_t nInputType;
  int16_t nFrames;      // F, blocks per packet
  int16_t nFrameBits;   // (F - 1) << 14, the top bits of the header
  int16_t nBlocksDone;
  int16_t nFirstLen;
  int16_t nCur;         // which second stream and length table belong to the packet under way
  int16_t nSecondLen[2];
  int16_t nFrameLen[2][4];
  uint8_t byFirst[kRg711StreamBytes];
  uint8_t bySecond[2][kRg711StreamBytes];
};

struct RG711DecState {
  int16_t nLaw;
  int16_t nFrames;       // F of the newest packet
  int16_t nPending;      // floor frames of the newest packet not yet played
  int16_t nCombine;      // floor frames of the packet before it still to combine
  int16_t nFramesLeft;   // frames left of the running sequence
  int16_t nDecodeType;   // 0 both descriptions, 1 one, -1 nothing or failure
  int16_t nExpectedLen;  // RG711 length of the newest packet
  int16_t nNewest;       // which first stream holds the newest packet's floor frames
  int16_t nFirstLen[2];
  int16_t nFirstPos[2];
  int16_t nSecondLen;
  int16_t nSecondPos;
  int16_t nCeilLen[4];
  uint8_t byFirst[2][kRg711StreamBytes];
  uint8_t bySecond[kRg711StreamBytes];
};

// Header fields of a packet, read only after its length has been checked.
struct Rg711PacketInfo {
  int nFrames;
  int nHeaderBytes;   // F + 1
  int nPad;           // Z
  int nCeilLen[4];    // p_i + 14
  int nCeilTotal;
  int nFloorTotal;    // L + 14 F
  int nExpected;      // (F + 1) + Z + ceil total + floor total
};

// False for a malformed packet: too short, p_i + 14 > 71, floor total > 72 F, shorter than expected.
bool Rg711ParsePacket(const uint8_t* payload, int length, Rg711PacketInfo& info);

}  // namespace codec

// The sending thread and the playout thread share one instance; only the two error codes are
// written by both, hence atomic. A successful call of one half clears an error left by the other.
struct RG711_Inst {
  codec::RG711EncState enc;
  codec::RG711DecState dec;
  std::atomic<int16_t> nCoreError;
  std::atomic<int16_t> nError;
  uint8_t bAssigned;  // memory given by the caller, not ours to release
};

int16_t RG711_EncoderInit(RG711_Inst* inst, int16_t law, int16_t inputType, int16_t blockSize,
                          int16_t packetSize);
// input: 80 linear samples (input type 0) or 80 G.711 bytes in memory order (types 1 and 2).
int16_t RG711_Encode(RG711_Inst* inst, const void* input, uint8_t* packet, int16_t* length,
                     int16_t* blocksLeft);

int16_t RG711_DecoderInit(RG711_Inst* inst, int16_t law, int16_t blockSize);
// Returns 80, 0 (nothing to play) or -1; always writes 80 samples.
int16_t RG711_DecodeFrame(RG711_Inst* inst, const uint8_t* payload, int16_t length, int16_t* out,
                          int16_t* framesLeft);
int16_t RG711_AddLatePacket(RG711_Inst* inst, const uint8_t* payload, int16_t length);

namespace codec {

// Decoder pieces that WBPCM drives in step with its high band (after validating the whole payload).
void Rg711BeginPacket(RG711DecState& d, const uint8_t* payload, const Rg711PacketInfo& info);
void Rg711BeginLatePacket(RG711DecState& d, const uint8_t* payload, const Rg711PacketInfo& info);
int16_t Rg711SequenceFrame(RG711_Inst* inst, int16_t* out);
int16_t Rg711ConcealFrame(RG711_Inst* inst, int16_t* out);
void Rg711ResetDecoderPackets(RG711DecState& d);
// Frames left as reported to the caller after a call of the given kind.
inline int16_t Rg711ReportedFramesLeft(const RG711DecState& d, bool bSequenceCall) {
  if (bSequenceCall) return d.nFramesLeft;
  return d.nPending > 0 ? d.nPending : 0;
}
// 2060 unless a late packet can be taken now.
bool Rg711LateAllowed(const RG711DecState& d);

// Keeps the code for the entry point to report and returns the core's failure.
template <class Inst>
inline int16_t CoreFail(Inst* inst, int16_t code) {
  inst->nCoreError.store(code, std::memory_order_relaxed);
  return -1;
}

}  // namespace codec
