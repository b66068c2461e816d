/*
 * Splits each ordered G.711 index b into a floor code b >> 1 and a ceil code (b + 1) >> 1 and
 * sends the two in different packets. RG711_Encode gathers F blocks, then emits the previous
 * packet's ceil frames with the current floor frames. RG711_DecodeFrame continues a running
 * sequence, starts one from a new packet or conceals from the newest floor frames, and
 * RG711_AddLatePacket resumes a sequence after concealment. The counters and read positions in
 * RG711DecState have to move together, so packets enter through the Begin functions. Each half
 * needs its Init call first.
 */
#include "codec/RG711.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "codec/BitPack.h"
#include "codec/G711.h"
#include "codec/G711Tables.h"
#include "codec/RG711Frame.h"

using namespace codec;

namespace {

// Single-description values in 16 bits (14-bit units times 4). A ceil code q stands for the
// decision value between the levels of b = 2q - 1 and 2q, a floor code r for the one between 2r and
// 2r + 1. A-law: twice the 13-bit G.711 decision value, and -8192 for q = 0.
constexpr std::array<int16_t, 128> MakeCeilValues(bool alaw) {
  std::array<int16_t, 128> t{};
  for (int q = 0; q < 128; ++q) {
    int v14;
    if (alaw)
      v14 = q == 0 ? -8192 : 2 * g711::ALawDecisionBelow(2 * q);
    else
      v14 = g711::ULawDecision(2 * q - 1);  // A[q]
    t[static_cast<std::size_t>(q)] = static_cast<int16_t>(v14 * 4);
  }
  return t;
}

constexpr std::array<int16_t, 128> MakeFloorValues(bool alaw) {
  std::array<int16_t, 128> t{};
  for (int r = 0; r < 128; ++r) {
    const int v14 = alaw ? 2 * g711::ALawDecisionBelow(2 * r + 1) : g711::ULawDecision(2 * r);  // B[r]
    t[static_cast<std::size_t>(r)] = static_cast<int16_t>(v14 * 4);
  }
  return t;
}

// Entry 0 is u-law and entry 1 A-law, matching LawIndex, which maps every value other than
// kLawALaw to u-law.
constexpr std::array<int16_t, 128> kCeilValue[2] = {MakeCeilValues(false), MakeCeilValues(true)};
constexpr std::array<int16_t, 128> kFloorValue[2] = {MakeFloorValues(false), MakeFloorValues(true)};

inline int LawIndex(int16_t law) { return law == kLawALaw ? 1 : 0; }

// The first packet has no predecessor whose ceil frames it could carry, so these frames take their
// place. Each is 11 + 20 * 3 = 71 bytes.
void PresetSilence(uint8_t* stream, int frames) {
  for (int f = 0; f < frames; ++f) {
    uint8_t* p = stream + f * kRg711RawFrameBytes;
    std::memset(p, 0, 11);
    for (int i = 0; i < 20; ++i) {
      p[11 + 3 * i] = 0x82;
      p[12 + 3 * i] = 0x08;
      p[13 + 3 * i] = 0x20;
    }
  }
}

void Zero80(int16_t* out) { std::memset(out, 0, sizeof(int16_t) * kRg711BlockSamples); }

int16_t FailFrame(RG711_Inst* inst, int16_t* out) {
  Zero80(out);
  inst->dec.nDecodeType = -1;
  return CoreFail(inst, kErrMalformed);
}

}  // namespace

namespace codec {

bool Rg711ParsePacket(const uint8_t* payload, int length, Rg711PacketInfo& info) {
  // Each length check comes before the bytes it covers are read: one byte for F, then the F + 1
  // header bytes.
  if (length < 1) return false;
  const int frames = (payload[0] >> 6) + 1;
  if (length < frames + 1) return false;
  BitReader r(payload, frames + 1);
  r.Get(2);
  info.nFrames = frames;
  info.nHeaderBytes = frames + 1;
  info.nCeilTotal = 0;
  for (int i = 0; i < 4; ++i) info.nCeilLen[i] = 0;
  for (int i = 0; i < frames; ++i) {
    const int p = static_cast<int>(r.Get(6));
    // This limit and the floor limit below keep TakeStreams in bounds: four ceil frames of 71
    // bytes, or four floor frames of 72, fit a 288-byte stream.
    if (p + 14 > kRg711RawFrameBytes) return false;
    info.nCeilLen[i] = p + 14;
    info.nCeilTotal += p + 14;
  }
  // L is at most 72F - 14F = 58F, and 58, 116, 174 and 232 need 6, 7, 8 and 8 bits.
  static const int kLBits[5] = {0, 6, 7, 8, 8};
  const int l = static_cast<int>(r.Get(kLBits[frames]));
  info.nPad = static_cast<int>(r.Get(1));
  info.nFloorTotal = l + 14 * frames;
  if (info.nFloorTotal > kRg711MaxFrameBytes * frames) return false;
  // With F = 2, p = 20 and 30, L = 60 and Z = 0, this is 3 + 0 + 78 + 88 = 169 bytes. A longer
  // payload is accepted.
  info.nExpected = info.nHeaderBytes + info.nPad + info.nCeilTotal + info.nFloorTotal;
  return length >= info.nExpected;
}

// Drops what is queued but keeps the law. With nFrames and nPending both 0, Rg711LateAllowed
// refuses until a packet has begun.
void Rg711ResetDecoderPackets(RG711DecState& d) {
  d.nFrames = 0;
  d.nPending = 0;
  d.nCombine = 0;
  d.nFramesLeft = 0;
  d.nDecodeType = -1;
  d.nFirstLen[d.nNewest] = 0;
  d.nFirstPos[d.nNewest] = 0;
}

namespace {

// Copies the packet's ceil frames to the second stream and its floor frames to the newest first
// stream, both from byte 0.
void TakeStreams(RG711DecState& d, const uint8_t* payload, const Rg711PacketInfo& in) {
  // Lengths are not checked again, so the info must come from a successful parse of this payload.
  // nNewest must already be flipped, or the older floor frames would be overwritten.
  const int ceilAt = in.nHeaderBytes + in.nPad;
  std::memcpy(d.bySecond, payload + ceilAt, static_cast<std::size_t>(in.nCeilTotal));
  d.nSecondLen = static_cast<int16_t>(in.nCeilTotal);
  d.nSecondPos = 0;
  for (int i = 0; i < 4; ++i) d.nCeilLen[i] = static_cast<int16_t>(in.nCeilLen[i]);
  std::memcpy(d.byFirst[d.nNewest], payload + ceilAt + in.nCeilTotal, static_cast<std::size_t>(in.nFloorTotal));
  d.nFirstLen[d.nNewest] = static_cast<int16_t>(in.nFloorTotal);
  d.nFirstPos[d.nNewest] = 0;
  d.nFrames = static_cast<int16_t>(in.nFrames);
  d.nExpectedLen = static_cast<int16_t>(in.nExpected);
}

}  // namespace

void Rg711BeginPacket(RG711DecState& d, const uint8_t* payload, const Rg711PacketInfo& in) {
  d.nNewest = static_cast<int16_t>(d.nNewest ^ 1);  // the newest floor frames become the older ones
  const int older = d.nNewest ^ 1;
  // The sequence starts at ceil frame 0, so the floor stream is rewound to pair with it, even if
  // concealment has read part of it.
  d.nFirstPos[older] = 0;
  // With 3 frames pending and a new F of 2, two blocks combine. With 2 pending and a new F of 3,
  // the third block plays from its ceil frame alone.
  int combine = d.nPending > 0 ? d.nPending : 0;
  if (combine > in.nFrames) combine = in.nFrames;  // F changed: combine what both packets have
  d.nCombine = static_cast<int16_t>(combine);
  TakeStreams(d, payload, in);
  d.nFramesLeft = d.nPending = static_cast<int16_t>(in.nFrames);
}

// The second condition means that some floor frames of the newest packet have been used up or
// given up. After init both counts are 0, so a late packet is refused.
bool Rg711LateAllowed(const RG711DecState& d) { return d.nFramesLeft <= 0 && d.nPending != d.nFrames; }

void Rg711BeginLatePacket(RG711DecState& d, const uint8_t* payload, const Rg711PacketInfo& in) {
  d.nNewest = static_cast<int16_t>(d.nNewest ^ 1);  // older keeps its read position
  // If F = 3 and one block was concealed, nPending and c are 2. The first ceil frame is then
  // skipped, and Rg711SequenceFrame starts at block 1, where the older floor stream also stands.
  int c = d.nPending > 0 ? d.nPending : 0;
  if (c > in.nFrames) c = in.nFrames;
  d.nCombine = static_cast<int16_t>(c);
  TakeStreams(d, payload, in);
  // Skip the ceil frames of the blocks that were already played.
  int pos = 0;
  for (int i = 0; i < in.nFrames - c; ++i) pos += in.nCeilLen[i];
  d.nSecondPos = static_cast<int16_t>(pos);
  d.nFramesLeft = static_cast<int16_t>(c);
  d.nPending = static_cast<int16_t>(c);
}

int16_t Rg711SequenceFrame(RG711_Inst* inst, int16_t* out) {
  RG711DecState& d = inst->dec;
  // Index of this block within the packet; the clamp keeps the nCeilLen lookup inside its four
  // entries.
  int i = d.nFrames - d.nFramesLeft;
  if (i < 0) i = 0;
  if (i > 3) i = 3;
  const int ceilLen = d.nCeilLen[i];
  const int law = LawIndex(d.nLaw);
  // Checked before either branch, since the combined path also reads from the ceil frame.
  const bool ceilFits = d.nSecondPos + ceilLen <= d.nSecondLen && ceilLen >= 14;
  uint8_t codes[kRg711BlockSamples];
  bool ok = ceilFits;
  if (ok && d.nCombine > 0) {
    const int older = d.nNewest ^ 1;
    int budget = d.nFirstLen[older] - d.nFirstPos[older];
    if (budget > kRg711MaxFrameBytes) budget = kRg711MaxFrameBytes;
    const int len = Rg711DecodeFrame(d.byFirst[older] + d.nFirstPos[older], budget, false, codes);
    if (len < 0) {
      ok = false;
    } else {
      // The floor frames have no individual lengths in the header, so the decoded length is what
      // locates the next one.
      d.nFirstPos[older] = static_cast<int16_t>(d.nFirstPos[older] + len);
      const uint8_t* lsb = Rg711FrameLsbs(d.bySecond + d.nSecondPos);
      for (int n = 0; n < kRg711BlockSamples; ++n) {
        const int r = codes[n];
        const int q0 = (lsb[n >> 3] >> (7 - (n & 7))) & 1;
        // q equals r when b is even and r + 1 when b is odd, so differing low bits mean an odd b.
        // For b = 151, r = 75 and q = 76, so q0 = 0 and 2 * 75 + 1 = 151; for b = 150, r = q = 75
        // and nothing is added.
        const int b = 2 * r + ((r ^ q0) & 1);
        out[n] = law ? ALawIndexToLinear(static_cast<uint8_t>(b)) : ULawIndexToLinear(static_cast<uint8_t>(b));
      }
      d.nDecodeType = 0;
      d.nCombine = static_cast<int16_t>(d.nCombine - 1);
    }
  } else if (ok) {
    const int len = Rg711DecodeFrame(d.bySecond + d.nSecondPos, ceilLen, true, codes);
    // The first frame of a packet must fill its header length exactly.
    if (len < 0 || (i == 0 && len != ceilLen)) {
      ok = false;
    } else {
      for (int n = 0; n < kRg711BlockSamples; ++n) out[n] = kCeilValue[law][codes[n]];
      d.nDecodeType = 1;
    }
  }
  // The ceil stream moves on by the header length whether the frame decoded or not.
  if (ceilFits) d.nSecondPos = static_cast<int16_t>(d.nSecondPos + ceilLen);
  d.nFramesLeft = static_cast<int16_t>(d.nFramesLeft - 1);
  if (!ok) {
    // After a failed floor frame the start of the next one is unknown. The rest of the sequence
    // therefore plays from the ceil frames, whose lengths the header gives.
    d.nCombine = 0;
    return FailFrame(inst, out);
  }
  return kRg711BlockSamples;
}

int16_t Rg711ConcealFrame(RG711_Inst* inst, int16_t* out) {
  RG711DecState& d = inst->dec;
  // With no floor frame to conceal from, the block is silent and the return value is 0, without an
  // error code.
  if (d.nPending <= 0) {
    Zero80(out);
    d.nDecodeType = -1;
    d.nFramesLeft = 0;
    return 0;
  }
  const int nw = d.nNewest;
  int budget = d.nFirstLen[nw] - d.nFirstPos[nw];
  if (budget > kRg711MaxFrameBytes) budget = kRg711MaxFrameBytes;
  uint8_t codes[kRg711BlockSamples];
  const int len = Rg711DecodeFrame(d.byFirst[nw] + d.nFirstPos[nw], budget, false, codes);
  if (len < 0) {
    // The later floor frames cannot be located without this one's length, so they are given up as
    // well.
    d.nPending = 0;
    return FailFrame(inst, out);
  }
  // Rg711BeginLatePacket relies on this position to resume right after the concealed blocks.
  d.nFirstPos[nw] = static_cast<int16_t>(d.nFirstPos[nw] + len);
  const int law = LawIndex(d.nLaw);
  for (int n = 0; n < kRg711BlockSamples; ++n) out[n] = kFloorValue[law][codes[n]];
  d.nDecodeType = 1;
  d.nPending = static_cast<int16_t>(d.nPending - 1);
  return kRg711BlockSamples;
}

}  // namespace codec

int16_t RG711_EncoderInit(RG711_Inst* inst, int16_t law, int16_t inputType, int16_t blockSize,
                          int16_t packetSize) {
  (void)blockSize;  // always 80 samples
  // A bad argument is replaced by a default and the set-up still completes, although the call
  // returns -1. With several bad arguments the last one checked decides the code.
  int16_t err = 0;
  if (packetSize != 80 && packetSize != 160 && packetSize != 240 && packetSize != 320) {
    err = kErrPacketSize;
    packetSize = 80;
  }
  if (law != kLawULaw && law != kLawALaw) {
    err = kErrLaw;
    law = kLawULaw;
  }
  if (inputType < 0 || inputType > 2) {
    err = kErrInputType;
    inputType = 0;
  }
  RG711EncState& e = inst->enc;
  e.nLaw = law;
  e.nInputType = inputType;
  e.nFrames = static_cast<int16_t>(packetSize / 80);
  e.nFrameBits = static_cast<int16_t>((e.nFrames - 1) << 14);
  e.nBlocksDone = 0;
  e.nFirstLen = 0;
  e.nCur = 0;
  e.nSecondLen[0] = 0;
  // Encoding starts in stream 1's partner, so stream 1 acts as the previous packet when the first
  // header is written, and its lengths must match the preset frames.
  e.nSecondLen[1] = static_cast<int16_t>(e.nFrames * kRg711RawFrameBytes);
  PresetSilence(e.bySecond[1], e.nFrames);
  for (int i = 0; i < 4; ++i) {
    e.nFrameLen[0][i] = 0;
    e.nFrameLen[1][i] = kRg711RawFrameBytes;
  }
  return err != 0 ? CoreFail(inst, err) : int16_t(0);
}

int16_t RG711_Encode(RG711_Inst* inst, const void* input, uint8_t* packet, int16_t* length,
                     int16_t* blocksLeft) {
  RG711EncState& e = inst->enc;
  const bool alaw = e.nLaw == kLawALaw;
  uint8_t b[kRg711BlockSamples];
  if (e.nInputType == 0) {
    const int16_t* s = static_cast<const int16_t*>(input);
    for (int n = 0; n < kRg711BlockSamples; ++n) b[n] = alaw ? LinearToALawIndex(s[n]) : LinearToULawIndex(s[n]);
  } else {
    // G.711 bytes in memory order, read without touching the caller's buffer.
    const uint8_t* c = static_cast<const uint8_t*>(input);
    // Input in the other law is converted first, so b follows the output law.
    const bool inputALaw = e.nInputType == 1;
    for (int n = 0; n < kRg711BlockSamples; ++n) {
      if (alaw)
        b[n] = ALawCodeToIndex(inputALaw ? c[n] : ULawToALaw(c[n]));
      else
        b[n] = ULawCodeToIndex(inputALaw ? ALawToULaw(c[n]) : c[n]);
    }
  }
  uint8_t r[kRg711BlockSamples];
  uint8_t q[kRg711BlockSamples];
  int16_t recon[kRg711BlockSamples];
  for (int n = 0; n < kRg711BlockSamples; ++n) {
    r[n] = static_cast<uint8_t>(b[n] >> 1);
    // Only b = 255, which A-law alone can produce, gives 128. The decoder then has r = 127 and a
    // low bit of 0, and gets 2 * 127 + 1 = 255 back.
    int qq = (b[n] + 1) >> 1;
    if (qq == 128) qq = 126;  // keeps the lowest bit 0, which is all the combination needs
    q[n] = static_cast<uint8_t>(qq);
    // For A-law r = 64, the levels 2 and 6 give 4.
    if (alaw) {
      // Midpoint of the levels of 2r and 2r + 1, in 14-bit units.
      recon[n] = static_cast<int16_t>((ALawLevel14(static_cast<uint8_t>(2 * r[n])) +
                                       ALawLevel14(static_cast<uint8_t>(2 * r[n] + 1))) / 2);
    } else {
      recon[n] = Rg711LevelB(r[n]);
    }
  }
  Rg711Lpc lpc;
  // One analysis, made from the floor codes, serves both frames of the block.
  Rg711AnalyseLpc(recon, lpc);
  uint8_t frame[kRg711RawFrameBytes];
  int len = Rg711EncodeFrame(r, false, lpc, frame);
  int pos = CodecAppend(e.byFirst, e.nFirstLen, frame, len, kRg711StreamBytes);
  // A result of 0 means the append was refused, and the stored length then stays as it was.
  if (pos) e.nFirstLen = static_cast<int16_t>(pos);
  len = Rg711EncodeFrame(q, true, lpc, frame);
  const int cur = e.nCur;
  pos = CodecAppend(e.bySecond[cur], e.nSecondLen[cur], frame, len, kRg711StreamBytes);
  if (pos) e.nSecondLen[cur] = static_cast<int16_t>(pos);
  // Stored before nBlocksDone moves on, while it still indexes this block. The next packet's
  // header reads the entry.
  e.nFrameLen[cur][e.nBlocksDone & 3] = static_cast<int16_t>(len);
  e.nBlocksDone = static_cast<int16_t>(e.nBlocksDone + 1);
  if (blocksLeft) *blocksLeft = static_cast<int16_t>(e.nFrames - e.nBlocksDone);
  if (e.nBlocksDone < e.nFrames) {
    *length = 0;
    return 0;
  }

  // The other stream holds the ceil frames of the packet before. Its lengths sit in the same half
  // of nFrameLen, so nCur switches both together.
  const int prev = cur ^ 1;
  const int frames = e.nFrames;
  const int hdr = frames + 1;
  BitWriter w(packet);
  w.Put(uint32_t(frames - 1), 2);
  for (int i = 0; i < frames; ++i) w.Put(uint32_t(e.nFrameLen[prev][i] - 14), 6);
  static const int kLBits[5] = {0, 6, 7, 8, 8};
  // Two floor frames of 40 and 45 bytes give L = 85 - 28 = 57.
  w.Put(uint32_t(e.nFirstLen - 14 * frames), kLBits[frames]);
  w.Put(0, 1);  // Z: no padding byte
  while (w.Bits() < 8 * hdr) w.Put(0, 1);
  int total = CodecAppend(packet, hdr, e.bySecond[prev], e.nSecondLen[prev], kCodecAppendLimit);
  // Skipped if the first append was refused, so that the reported length is 0 and not that of a
  // partial packet.
  if (total) total = CodecAppend(packet, total, e.byFirst, e.nFirstLen, kCodecAppendLimit);

  // The stream just sent is emptied for reuse, while the one filled now waits for the next packet.
  e.nCur = static_cast<int16_t>(prev);
  e.nSecondLen[prev] = 0;
  e.nFirstLen = 0;
  e.nBlocksDone = 0;
  *length = static_cast<int16_t>(total);
  return 0;
}

int16_t RG711_DecoderInit(RG711_Inst* inst, int16_t law, int16_t blockSize) {
  (void)blockSize;
  RG711DecState& d = inst->dec;
  // With nPending at 0, the first packet has nothing to combine and plays from its ceil frames
  // alone.
  std::memset(&d, 0, sizeof(d));
  d.nDecodeType = -1;
  if (law != kLawULaw && law != kLawALaw) {
    // The decoder is still set up, for u-law, although the call reports failure.
    d.nLaw = kLawULaw;
    return CoreFail(inst, kErrLaw);
  }
  d.nLaw = law;
  return 0;
}

int16_t RG711_DecodeFrame(RG711_Inst* inst, const uint8_t* payload, int16_t length, int16_t* out,
                          int16_t* framesLeft) {
  RG711DecState& d = inst->dec;
  int16_t res;
  bool sequence = true;
  if (length < 0) {
    // Not a packet and not a request for concealment: refused without a change of state.
    Zero80(out);
    res = CoreFail(inst, kErrMalformed);
    sequence = false;
  } else if (d.nFramesLeft > 0) {
    // While a sequence runs, the payload is not looked at, so a packet passed in now is not
    // queued.
    res = Rg711SequenceFrame(inst, out);
  } else if (length > 0) {
    Rg711PacketInfo info;
    if (!Rg711ParsePacket(payload, length, info)) {
      // Pending floor frames of the earlier packet go too, so a following call with length 0 gives
      // silence.
      Rg711ResetDecoderPackets(d);
      res = FailFrame(inst, out);
    } else {
      Rg711BeginPacket(d, payload, info);
      res = Rg711SequenceFrame(inst, out);
    }
  } else {
    res = Rg711ConcealFrame(inst, out);
    // Makes the report use nPending, the blocks that can still be concealed, in place of
    // nFramesLeft.
    sequence = false;
  }
  if (framesLeft) *framesLeft = Rg711ReportedFramesLeft(d, sequence);
  return res;
}

int16_t RG711_AddLatePacket(RG711_Inst* inst, const uint8_t* payload, int16_t length) {
  RG711DecState& d = inst->dec;
  // This refusal leaves the state alone, whereas a malformed payload below also discards the
  // pending frames.
  if (!Rg711LateAllowed(d)) return CoreFail(inst, kErrLatePacket);
  Rg711PacketInfo info;
  if (!Rg711ParsePacket(payload, length, info)) {
    d.nPending = 0;
    d.nCombine = 0;
    d.nFramesLeft = 0;
    return CoreFail(inst, kErrLatePacket);
  }
  // No samples are produced here; if blocks remain, the next RG711_DecodeFrame call finds
  // nFramesLeft above 0 and plays them.
  Rg711BeginLatePacket(d, payload, info);
  return 0;
}
