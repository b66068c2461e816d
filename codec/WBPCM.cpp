/*
 * Turns 160-sample blocks into packets and back, in two bands that must stay in step. The encoder
 * splits each block, hands the low half to RG711 and sends the high half's LPC residual as two
 * interleaved descriptions, one of them a packet later, so a lost packet still leaves half of the
 * values. The decoder checks a payload whole before it starts either band; each later call takes
 * one frame from the running packet or, without one, from the last stored part A. The low band's
 * frame counter picks the path for both bands. Packet counters, filter histories and buffers carry
 * over between calls, so init must come first.
 */
#include "codec/WBPCM.h"

#include <cstring>

#include "codec/BitPack.h"
#include "codec/RG711Frame.h"
#include "codec/RangeCoder.h"

using namespace codec;

namespace {

// Half window, applied as W[0..39] then W[39..0] (Q15).
const int16_t kWindow[40] = {2621,  2633,  2668,  2727,  2809,  2915,  3043,  3194,  3368,  3565,
                             3783,  4023,  4285,  4567,  4870,  5193,  5535,  5897,  6277,  6674,
                             7089,  7521,  7968,  8430,  8907,  9398,  9902,  10417, 10945, 11482,
                             12030, 12586, 13150, 13722, 14299, 14882, 15469, 16060, 16653, 17248};
// Factors of 32768 on the autocorrelation lags 0 to 5. They shrink as the lag grows, from about
// 0.977 to 0.868, which damps the longer lags before the Schur recursion.
const int16_t kLagWindow[6] = {32005, 31260, 30532, 29821, 29126, 28448};

// Must stay in ascending order, since HbGainIndex searches it by halving steps. No entry is zero,
// because HbNormalise divides by a scaled copy of one.
const int16_t kGain[128] = {
    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,   16,   17,   18,   19,
    20,   21,   22,   23,   24,   25,   26,   27,   28,   29,   30,   31,   32,   33,   34,   35,
    36,   38,   39,   40,   42,   43,   45,   46,   48,   50,   52,   54,   56,   58,   60,   62,
    64,   66,   68,   70,   72,   75,   78,   81,   84,   87,   90,   93,   96,   99,   102,  105,
    108,  112,  116,  120,  124,  128,  133,  138,  143,  148,  153,  159,  165,  171,  177,  183,
    189,  197,  204,  211,  219,  227,  236,  246,  256,  267,  278,  289,  301,  313,  326,  340,
    355,  372,  390,  409,  428,  448,  470,  494,  520,  548,  578,  610,  644,  680,  718,  758,
    802,  850,  902,  958,  1018, 1082, 1152, 1226, 1306, 1392, 1483, 1725, 3000, 5181, 8973, 17184};
static_assert(sizeof(kGain) / sizeof(kGain[0]) == 128);

// Largest magnitude each mode can code. A mode with limit m has 2m+1 symbols, so its cumulative
// table holds 2m+2 entries: m = 6 gives 13 symbols and the 14 entries of kCdf0.
const int16_t kModeM[4] = {6, 7, 10, 15};
const uint16_t kCdf0[14] = {0, 7, 29, 107, 430, 2014, 8957, 24703, 30953, 32363, 32664, 32739, 32761, 32768};
const uint16_t kCdf1[16] = {0,     4,     9,     30,    108,   469,   2272,  9609,
                            24122, 30766, 32344, 32668, 32740, 32759, 32764, 32768};
const uint16_t kCdf2[22] = {0,     1,     3,     7,     10,    16,    38,    146,   739,   3411,  11444,
                            24215, 30568, 32324, 32672, 32738, 32753, 32758, 32761, 32765, 32767, 32768};
const uint16_t kCdf3[32] = {0,     1,     2,     4,     12,    26,    28,    36,    52,    87,    94,
                            117,   198,   512,   6897,  11667, 23889, 26826, 27505, 32623, 32676, 32693,
                            32701, 32722, 32732, 32735, 32736, 32758, 32764, 32766, 32767, 32768};
const uint16_t* const kCdf[4] = {kCdf0, kCdf1, kCdf2, kCdf3};

const int16_t kHbLarA[5] = {24, 27, 16, 18, 10};
const int16_t kHbLarB[5] = {16, 17, 8, 8, 4};
const int16_t kHbLarMax[5] = {31, 31, 15, 15, 7};
const int16_t kHbLarD[5] = {682, 593, 1011, 864, 1505};
const int16_t kHbLarE[5] = {-10278, -9552, -8027, -6171, -5439};
const LarTables kHbLar = {5, kHbLarA, kHbLarB, kHbLarMax, kHbLarD, kHbLarE};
// Field widths of the five LPC indices, 21 bits in all. They must agree with kHbLarMax: 31, 31,
// 15, 15 and 7 are the largest values that 5, 5, 4, 4 and 3 bits hold.
const int kLpcBits[5] = {5, 5, 4, 4, 3};

// The analysis runs odd samples through kOddCoef and even ones through kEvenCoef; the synthesis
// swaps the two sets. Each branch thus crosses both sets once, which keeps the branches aligned
// when they are interleaved again.
const uint16_t kOddCoef[3] = {6418, 36982, 57261};
const uint16_t kEvenCoef[3] = {21333, 49062, 63010};

// Symmetric Q12 taps that sum to 4098, close to unity gain. Their magnitudes sum to 5726, so a
// full-scale input stays well inside the 32-bit accumulator of NarrowbandFilter.
const int16_t kNarrowbandFir[16] = {2, 19, -50, 11, 181, -357, 25, 2218, 2218, 25, -357, 181, 11, -50, 19, 2};

std::atomic<const WbpcmTrace*> g_pTrace{nullptr};

// Default part-B frame: raw, gain index 0, LPC indices 16 17 8 8 4, forty zeros.
void PresetDefaultPartB(uint8_t* p) {
  static const uint8_t kHead[4] = {0x00, 0x84, 0x62, 0x20};
  static const uint8_t kFive[5] = {0x84, 0x21, 0x08, 0x42, 0x10};
  std::memcpy(p, kHead, 4);
  // Eight 5-bit values fill five bytes, so five copies give the 40 values: 4 + 25 = 29 bytes, one
  // raw frame.
  for (int i = 0; i < 5; ++i) std::memcpy(p + 4 + 5 * i, kFive, 5);
}

// Drops the packet counters only. The synthesis and filter-bank histories stay, so the next good
// frame continues from the last one played.
void ResetHighBandPackets(WbpcmDecState& d) {
  d.nFrames = 0;
  d.nPending = 0;
  d.nCombine = 0;
  d.nFramesLeft = 0;
  d.nDecodeType = -1;
  d.nPartALen[d.nNewest] = 0;
  d.nPartAPos[d.nNewest] = 0;
}

// Copies the parts out of the caller's payload, since later calls read them again. The layout is
// header, part B, part A. HbParsePart has already bounded each part to 29 bytes a frame, so four
// frames take at most 116 of the 120 buffer bytes.
void TakeHighBand(WbpcmDecState& d, const uint8_t* part, const HbPartInfo& in, int frames) {
  const uint8_t* b = part + in.nHeaderBytes;
  std::memcpy(d.byPartB, b, static_cast<std::size_t>(in.nBTotal));
  d.nPartBLen = static_cast<int16_t>(in.nBTotal);
  d.nPartBPos = 0;
  for (int i = 0; i < 4; ++i) d.nBLen[i] = static_cast<int16_t>(in.nBLen[i]);
  std::memcpy(d.byPartA[d.nNewest], b + in.nBTotal, static_cast<std::size_t>(in.nALen));
  d.nPartALen[d.nNewest] = static_cast<int16_t>(in.nALen);
  d.nPartAPos[d.nNewest] = 0;
  d.nFrames = static_cast<int16_t>(frames);
}

// Starts a packet that arrived in its normal turn. Its part B describes the blocks whose part A
// came with the packet before, so up to nPending frames can be rebuilt from both parts, and the
// rest from part B alone.
void BeginHighBandPacket(WbpcmDecState& d, const uint8_t* part, const HbPartInfo& in, int frames) {
  d.nNewest = static_cast<int16_t>(d.nNewest ^ 1);
  // The former newest part A is now the older one. It is read from its first frame again, to match
  // part B, which also starts at frame 0.
  d.nPartAPos[d.nNewest ^ 1] = 0;
  int combine = d.nPending > 0 ? d.nPending : 0;
  if (combine > frames) combine = frames;
  d.nCombine = static_cast<int16_t>(combine);
  TakeHighBand(d, part, in, frames);
  d.nFramesLeft = d.nPending = static_cast<int16_t>(frames);
}

// Starts a packet that comes after some of its frames were already concealed. Only the c frames
// not yet concealed are left to play, and the part-B read skips the others. With 3 frames and one
// concealed, c is 2, nBLen[0] is skipped, and the next sequence call computes index 3 - 2 = 1.
void BeginHighBandLatePacket(WbpcmDecState& d, const uint8_t* part, const HbPartInfo& in, int frames) {
  d.nNewest = static_cast<int16_t>(d.nNewest ^ 1);  // the older part A keeps its read position
  int c = d.nPending > 0 ? d.nPending : 0;
  if (c > frames) c = frames;
  d.nCombine = static_cast<int16_t>(c);
  TakeHighBand(d, part, in, frames);
  if (c > 0) {
    int pos = 0;
    for (int i = 0; i < frames - c; ++i) pos += in.nBLen[i];
    d.nPartBPos = static_cast<int16_t>(pos);
  }
  d.nPending = d.nFramesLeft = static_cast<int16_t>(c);
}

// Decodes, excites and synthesises one high-band frame from the given parts.
void SynthesiseFrame(WbpcmDecState& d, const HbFrame* a, const HbFrame* b, int16_t* x, int16_t* high) {
  HbExcitation(a, b, x);
  int16_t az[6];
  // The encoder writes the same LPC indices into both parts, so either one will do. Part A is
  // preferred here and for the gain in HbExcitation.
  HbAz((a ? a : b)->nLpc, az);
  HbSynthesise(d.nSynY, d.nSynL, az, x, high);
}

// Part A carries no length fields, so a frame's end is known only after decoding it. The budget
// stops the decoder at the end of the stored bytes and at 29 bytes for one frame.
int PartABudget(const WbpcmDecState& d, int which) {
  int budget = d.nPartALen[which] - d.nPartAPos[which];
  return budget > kHbRawFrameBytes ? kHbRawFrameBytes : budget;
}

// Next frame of a running high-band sequence; 0 or -1.
int HighBandSequenceFrame(WbpcmDecState& d, int16_t* x, int16_t* high) {
  int i = d.nFrames - d.nFramesLeft;
  // Keeps the index inside the four entries of nBLen even if the counters disagree.
  if (i < 0) i = 0;
  if (i > 3) i = 3;
  const int blen = d.nBLen[i];
  const bool fits = d.nPartBPos + blen <= d.nPartBLen;
  HbFrame fb;
  HbFrame fa;
  bool ok = fits && HbDecodeFrame(d.byPartB + d.nPartBPos, blen, fb) >= 0;
  // The header gives each part-B length, so the position moves on even when the frame did not
  // decode, and the next frame still starts at its own first byte.
  if (fits) d.nPartBPos = static_cast<int16_t>(d.nPartBPos + blen);
  d.nFramesLeft = static_cast<int16_t>(d.nFramesLeft - 1);
  if (ok && d.nCombine > 0) {
    const int older = d.nNewest ^ 1;
    // The older part A is decoded only after part B succeeded. If it fails, the start of its next
    // frame is unknown, so the code below gives up pairing for the rest of the packet.
    const int len = HbDecodeFrame(d.byPartA[older] + d.nPartAPos[older], PartABudget(d, older), fa);
    if (len < 0) {
      ok = false;
    } else {
      d.nPartAPos[older] = static_cast<int16_t>(d.nPartAPos[older] + len);
      SynthesiseFrame(d, &fa, &fb, x, high);
      d.nDecodeType = 0;
      d.nCombine = static_cast<int16_t>(d.nCombine - 1);
    }
  } else if (ok) {
    SynthesiseFrame(d, nullptr, &fb, x, high);
    d.nDecodeType = 1;
  }
  if (!ok) {
    d.nCombine = 0;
    d.nDecodeType = -1;
    return -1;
  }
  return 0;
}

// A frame from the newest part A alone, for a call without packet; 0, or -1 on failure.
int HighBandConcealFrame(WbpcmDecState& d, int16_t* x, int16_t* high) {
  if (d.nPending <= 0) {
    std::memset(x, 0, sizeof(int16_t) * kHbSamples);
    std::memset(high, 0, sizeof(int16_t) * kHbSamples);
    return 0;
  }
  const int nw = d.nNewest;
  HbFrame fa;
  const int len = HbDecodeFrame(d.byPartA[nw] + d.nPartAPos[nw], PartABudget(d, nw), fa);
  if (len < 0) {
    // The next part-A frame cannot be located after a failed decode, so the remaining ones are
    // given up.
    d.nPending = 0;
    d.nDecodeType = -1;
    return -1;
  }
  d.nPartAPos[nw] = static_cast<int16_t>(d.nPartAPos[nw] + len);
  SynthesiseFrame(d, &fa, nullptr, x, high);
  d.nDecodeType = 1;
  d.nPending = static_cast<int16_t>(d.nPending - 1);
  return 0;
}

// Filters in place. The input is first copied behind the 15 saved samples, because out[n] is
// overwritten while later outputs still need the unfiltered values.
void NarrowbandFilter(WbpcmDecState& d, int16_t* out) {
  int16_t buf[15 + kWbpcmBlockSamples];
  for (int k = 0; k < 15; ++k) buf[14 - k] = d.nNbHist[k];
  std::memcpy(buf + 15, out, sizeof(int16_t) * kWbpcmBlockSamples);
  for (int n = 0; n < kWbpcmBlockSamples; ++n) {
    int32_t s = 0;
    for (int k = 0; k < 16; ++k) s += int32_t(kNarrowbandFir[k]) * buf[15 + n - k];
    out[n] = RoundQ12(s);
  }
  // Saves the unfiltered tail, newest first, as the history for the next block.
  for (int k = 0; k < 15; ++k) d.nNbHist[k] = buf[15 + kWbpcmBlockSamples - 1 - k];
}

}  // namespace

namespace codec {

// The release store pairs with the acquire loads in the encoder and decoder, so a thread that sees
// the pointer also sees the structure filled in before the call. Only the pointer is kept, so the
// structure must outlive its use.
void WbpcmSetTrace(const WbpcmTrace* trace) { g_pTrace.store(trace, std::memory_order_release); }

int16_t HbGain(int index) { return kGain[index & 127]; }

// Five bits of part-B length per frame, rounded up to whole bytes: 1, 2, 2 and 3 bytes for 1 to 4
// frames.
int HbHeaderBytes(int frames) { return (5 * frames + 7) / 8; }
int HbPartLimit(int frames) { return HbHeaderBytes(frames) + 2 * kHbRawFrameBytes * frames; }

// Splits the high-band part by its header: part B takes the sum of the coded lengths and part A
// whatever remains. For one frame in 50 bytes with a coded length of 20, the header is 1 byte and
// part A gets 29. frames must be 1 to 4, the size of nBLen. On false, info may be partly filled.
bool HbParsePart(const uint8_t* part, int partLen, int frames, HbPartInfo& info) {
  const int hdr = HbHeaderBytes(frames);
  if (partLen < hdr || partLen > HbPartLimit(frames)) return false;
  BitReader r(part, hdr);
  info.nHeaderBytes = hdr;
  info.nBTotal = 0;
  for (int i = 0; i < 4; ++i) info.nBLen[i] = 0;
  for (int i = 0; i < frames; ++i) {
    const int len = static_cast<int>(r.Get(5));
    // Five bits can say 30 or 31, but no frame is longer than 29 bytes.
    if (len > kHbRawFrameBytes) return false;
    info.nBLen[i] = len;
    info.nBTotal += len;
  }
  if (partLen < hdr + info.nBTotal) return false;
  info.nALen = partLen - hdr - info.nBTotal;
  return info.nALen <= kHbRawFrameBytes * frames;
}

// Tries the range-coded form first and falls back to the raw form when a value exceeds the mode's
// limit or the coder reports failure. The first bit tells the decoder which one follows, so out
// needs room for 29 bytes either way.
int HbEncodeFrame(const HbFrame& f, uint8_t* out) {
  const int m = kModeM[f.nMode & 3];
  const uint16_t* cdf = kCdf[f.nMode & 3];
  RangeEncoder enc(15, 22, 25);
  bool ok = true;
  for (int i = 0; i < kHbPartValues && ok; ++i) {
    const int v = f.nValue[i];
    if (v < -m || v > m) {
      ok = false;
      break;
    }
    // Value v is symbol v + m, so its interval runs from cdf[v + m] to cdf[v + m + 1]; in mode 0
    // the value -6 takes the first one.
    ok = enc.Encode(cdf[v + m], cdf[v + m + 1]);
  }
  if (ok) ok = enc.Finish();
  if (ok) {
    // The fields add up to exactly 32 bits, which is why the range-coded bytes start at out + 4.
    BitWriter w(out);
    w.Put(1, 1);
    w.Put(f.nGain, 7);
    w.Put(0, 1);
    w.Put(f.nMode, 2);
    w.Put(f.nLpc[0], 5);
    w.Put(f.nLpc[1], 5);
    w.Put(f.nLpc[2], 4);
    w.Put(f.nLpc[3], 4);
    w.Put(f.nLpc[4], 3);
    std::memcpy(out + 4, enc.Bytes(), static_cast<std::size_t>(enc.Length()));
    return 4 + enc.Length();
  }
  BitWriter w(out);
  w.Put(0, 1);
  w.Put(f.nGain, 7);
  for (int i = 0; i < 5; ++i) w.Put(f.nLpc[i], kLpcBits[i]);
  w.Put(0, 3);
  // Values -15 to 15 are stored as 1 to 31, and the decoder subtracts 16 again. The 40 values take
  // 200 bits, or 25 bytes after the 4-byte head.
  for (int i = 0; i < kHbPartValues; ++i) w.Put(uint32_t(f.nValue[i] + 16) & 31u, 5);
  return kHbRawFrameBytes;
}

// Reads either form and fails when the budget is too small for it. f may be partly overwritten
// when the result is -1, so callers use it only after a valid length.
int HbDecodeFrame(const uint8_t* p, int budget, HbFrame& f) {
  if (budget < 1) return -1;
  if (p[0] & 0x80) {
    if (budget < 4) return -1;
    BitReader r(p, 4);
    r.Get(1);
    f.nGain = static_cast<uint8_t>(r.Get(7));
    r.Get(1);
    f.nMode = static_cast<uint8_t>(r.Get(2));
    for (int i = 0; i < 5; ++i) f.nLpc[i] = static_cast<uint8_t>(r.Get(kLpcBits[i]));
    const int m = kModeM[f.nMode];
    const uint16_t* cdf = kCdf[f.nMode];
    RangeDecoder dec(p + 4, budget - 4, 15);
    for (int i = 0; i < kHbPartValues; ++i) {
      const uint32_t v = dec.Value();
      // Walk from the value 0, the likeliest, to the symbol whose interval holds v.
      int j = m;
      uint32_t a = dec.Bound(cdf[j]) + 1;
      uint32_t b = dec.Bound(cdf[j + 1]);
      if (v < a) {
        while (v < a) {
          // A v that equals a boundary lies in no symbol's interval, and below symbol 0 there is
          // nothing left to try; both mean damaged data. The upward walk applies the same rule at
          // its end.
          if (j == 0 || v == a - 1) return -1;
          --j;
          b = a - 1;
          a = dec.Bound(cdf[j]) + 1;
        }
      } else {
        while (v >= b) {
          if (j == 2 * m || v == b) return -1;
          ++j;
          a = b + 1;
          b = dec.Bound(cdf[j + 1]);
        }
      }
      const int lo = j;
      // Narrows the decoder to the interval just found. It has to be the one the encoder used for
      // this symbol, or all the values after it decode wrongly.
      dec.Consume(a, b);
      f.nValue[i] = static_cast<int8_t>(lo - m);
    }
    const int len = 4 + dec.Length();
    // The decoder's length is known only at the end, so a frame that needed more bytes than it was
    // given is rejected here.
    return len > budget ? -1 : len;
  }
  if (budget < kHbRawFrameBytes) return -1;
  BitReader r(p, kHbRawFrameBytes);
  r.Get(1);
  f.nGain = static_cast<uint8_t>(r.Get(7));
  // The raw form carries no mode, because its 5-bit codes do not depend on one.
  f.nMode = 0;
  for (int i = 0; i < 5; ++i) f.nLpc[i] = static_cast<uint8_t>(r.Get(kLpcBits[i]));
  r.Get(3);
  for (int i = 0; i < kHbPartValues; ++i) f.nValue[i] = static_cast<int8_t>(int(r.Get(5)) - 16);
  return kHbRawFrameBytes;
}

// Finds the largest gain g with 80 * g * g not above the block energy, so the gain is close to the
// RMS value. A block of constant 100 has energy 800000 and gets index 61, gain 99, since the next
// entry, 102, would need 832320. An energy below the first entry gives index 0.
int HbGainIndex(const int16_t* residual) {
  uint32_t sum = 0;
  bool over = false;
  int wraps = 0;
  for (int n = 0; n < kHbSamples; ++n) {
    const int32_t r = residual[n];
    const uint32_t prev = sum;
    sum += uint32_t(r * r);
    // One square is at most 2^30, so an addition can wrap the 32-bit sum no more than once. The
    // sum passes 1440000000 before its first wrap, so over is set by then.
    if (sum < prev) ++wraps;
    if (sum > 1440000000u) over = true;
  }
  // Loud blocks skip the search. The wrap count serves as the high word of the energy and selects
  // 124 to 127 at 0, 1, 3 and 11 wraps.
  if (over) return 124 + (wraps >= 1) + (wraps >= 3) + (wraps >= 11);
  const int64_t e = sum;
  auto below = [e](int i) { return e < 80 * int64_t(kGain[i]) * int64_t(kGain[i]); };
  int idx = 64;
  // Steps of 32 down to 1 from index 64 keep idx within 1 to 127. The last line then steps back
  // once if that entry is still too large, which makes index 0 reachable.
  for (int step = 32; step >= 1; step >>= 1) idx += below(idx) ? -step : step;
  return below(idx) ? idx - 1 : idx;
}

void HbNormalise(const int16_t* residual, int gainIndex, int16_t* v) {
  const int32_t g = kGain[gainIndex & 127];
  const int nrm = Norm32(uint32_t(g));
  const int64_t den = (int64_t(g) << (nrm - 15)) & 0xFFFF;
  // dd is about 2^(45 - nrm) / g, so the shift by 45 - nrm below leaves |r| / g, and the added
  // half rounds it. Working on the magnitude keeps both signs symmetric: r = -250 with g = 99 is
  // 2.53 in size and gives -3.
  const int64_t dd = 0x3FFFFFFF / den;
  for (int n = 0; n < kHbSamples; ++n) {
    const int64_t p = int64_t(residual[n]) * dd;
    int64_t q = ((p < 0 ? -p : p) + (int64_t(1) << (44 - nrm))) >> (45 - nrm);
    if (q > 15) q = 15;  // the payload has no code for 16: clamp before the mode choice
    v[n] = static_cast<int16_t>(residual[n] < 0 ? -q : q);
  }
}

// Energy picks a mode first: sums of squares up to 88, 97 and 227 give modes 0, 1 and 2, larger
// ones mode 3. The peak can then only raise it, so that the largest value fits the kModeM limit. A
// sum of 80 with a peak of 8 starts at mode 0 and ends at 2.
int HbChooseMode(const int16_t* v) {
  int32_t s32 = 0;
  int mx = 0;
  for (int n = 0; n < kHbSamples; ++n) {
    s32 += int32_t(v[n]) * v[n];
    const int a = v[n] < 0 ? -v[n] : v[n];
    if (a > mx) mx = a;
  }
  // The clamp to 15 in HbNormalise keeps the sum at or below 80 * 225 = 18000, so the cast loses
  // nothing.
  const int64_t s = static_cast<int16_t>(s32);  // taken as a signed 16-bit value
  const int64_t x = 5177344;
  int t;
  if (s * 53361 <= x && s * 58564 <= x)
    t = 0;
  else if (s * 53361 <= x)
    t = 1;
  else if (s * 22801 <= x)
    t = 2;
  else
    t = 3;
  if (mx > 10)
    t = 3;
  else if (mx >= 8 && t < 2)
    t = 2;
  else if (mx == 7 && t < 1)
    t = 1;
  return t;
}

// The encoder and decoder both derive A(z) here from the transmitted indices, so the residual
// filter and the synthesis filter use the same coefficients.
void HbAz(const uint8_t* lpc, int16_t* az) {
  int16_t kq[5];
  DequantiseLogAreas(lpc, kHbLar, kq);
  ReflectionToAz5(kq, az);
}

// Runs the recursive filter on the rounded outputs and, separately, on the parts lost in rounding,
// so that rounding errors do not pile up in the feedback. Both histories are newest first and are
// updated for the next frame.
void HbSynthesise(int16_t* yHist, int16_t* lHist, const int16_t* az, const int16_t* x, int16_t* y) {
  int32_t yb[5 + kHbSamples];
  int32_t lb[5 + kHbSamples];
  for (int k = 0; k < 5; ++k) {
    yb[4 - k] = yHist[k];
    lb[4 - k] = lHist[k];
  }
  for (int n = 0; n < kHbSamples; ++n) {
    int64_t sy = 0;
    int64_t sl = 0;
    for (int k = 1; k <= 5; ++k) {
      sy += int64_t(az[k]) * yb[5 + n - k];
      sl += int64_t(az[k]) * lb[5 + n - k];
    }
    const int64_t o = 4096 * int64_t(x[n]) - sy + ((-sl) >> 12);
    const int64_t q = (o + 2048) >> 12;
    // The remainder lies in -2048 to 2047 and so fits the 16-bit history. For o = 10000, q is 2
    // and the remainder 1808. It is taken from q before saturation.
    lb[5 + n] = static_cast<int32_t>(o - 4096 * q);
    yb[5 + n] = Sat16(q);  // saturates where a wrapping filter would burst
    y[n] = static_cast<int16_t>(yb[5 + n]);
  }
  for (int k = 0; k < 5; ++k) {
    yHist[k] = static_cast<int16_t>(yb[5 + kHbSamples - 1 - k]);
    lHist[k] = static_cast<int16_t>(lb[5 + kHbSamples - 1 - k]);
  }
}

// At least one part must be non-null. Both parts carry the same gain, so it is read from whichever
// is there.
void HbExcitation(const HbFrame* a, const HbFrame* b, int16_t* x) {
  const HbFrame* src = a ? a : b;
  const int32_t g = kGain[src->nGain & 127];
  // Lowers the gain by about 5 percent: 120 becomes 114.
  const int32_t gp = g - ((3276 * g + 32768) >> 16);
  for (int i = 0; i < kHbPartValues; ++i) {
    if (a && b) {
      x[2 * i] = Sat16(gp * a->nValue[i]);
      x[2 * i + 1] = Sat16(gp * b->nValue[i]);
    } else if (a) {
      x[2 * i] = 0;
      x[2 * i + 1] = Sat16(gp * a->nValue[i]);
    } else {
      x[2 * i] = Sat16(gp * b->nValue[i]);
      x[2 * i + 1] = 0;
    }
  }
}

// Splits 160 samples into two bands of 80. The polyphase branches run at Q10, and the shift by 11
// removes that scale and halves the sum and the difference.
void WbpcmAnalysis(AllPassState (&st)[2][3], const int16_t* in, int16_t* low, int16_t* high) {
  int32_t a[kHbSamples];
  int32_t b[kHbSamples];
  for (int i = 0; i < kHbSamples; ++i) {
    a[i] = int32_t(in[2 * i + 1]) * 1024;
    b[i] = int32_t(in[2 * i]) * 1024;
  }
  for (int s = 0; s < 3; ++s) {
    AllPassRun(kOddCoef[s], st[0][s], a, kHbSamples);
    AllPassRun(kEvenCoef[s], st[1][s], b, kHbSamples);
  }
  for (int i = 0; i < kHbSamples; ++i) {
    low[i] = Sat16((int64_t(a[i]) + b[i] + 1024) >> 11);
    high[i] = Sat16((int64_t(a[i]) - b[i] + 1024) >> 11);
  }
}

// Inverse of the analysis: the sum of the bands restores the odd-sample branch and the difference
// the even one. No halving is needed here, since the analysis already did it.
void WbpcmSynthesis(AllPassState (&st)[2][3], const int16_t* low, const int16_t* high, int16_t* out) {
  int32_t s[kHbSamples];
  int32_t d[kHbSamples];
  for (int i = 0; i < kHbSamples; ++i) {
    s[i] = (int32_t(low[i]) + high[i]) * 1024;
    d[i] = (int32_t(low[i]) - high[i]) * 1024;
  }
  for (int k = 0; k < 3; ++k) {
    AllPassRun(kEvenCoef[k], st[0][k], s, kHbSamples);
    AllPassRun(kOddCoef[k], st[1][k], d, kHbSamples);
  }
  for (int i = 0; i < kHbSamples; ++i) {
    out[2 * i] = Sat16((int64_t(d[i]) + 512) >> 10);
    out[2 * i + 1] = Sat16((int64_t(s[i]) + 512) >> 10);
  }
}

}  // namespace codec

// An unsupported size still leaves a working encoder with 160-sample packets, but the error is
// recorded and returned. The low band runs at half the rate, hence packetSize / 2.
int16_t WBPCM_EncoderInit(WBPCM_Inst* inst, int16_t packetSize) {
  int16_t err = 0;
  if (packetSize != 160 && packetSize != 320 && packetSize != 480 && packetSize != 640) {
    err = kErrPacketSize;
    packetSize = 160;
  }
  WbpcmEncState& e = inst->enc;
  std::memset(&e, 0, sizeof(e));
  e.nFrames = static_cast<int16_t>(packetSize / kWbpcmBlockSamples);
  e.nCur = 0;
  // nCur starts at 0, so the first packet sends buffer 1 as the part B of a packet that never
  // existed. It is preset with valid default frames so the receiver can parse it.
  e.nPartBLen[1] = static_cast<int16_t>(e.nFrames * kHbRawFrameBytes);
  for (int f = 0; f < e.nFrames; ++f) PresetDefaultPartB(e.byPartB[1] + f * kHbRawFrameBytes);
  for (int i = 0; i < 4; ++i) e.nBLen[1][i] = kHbRawFrameBytes;
  RG711_EncoderInit(&inst->low, kLawULaw, 0, 80, static_cast<int16_t>(packetSize / 2));
  return err != 0 ? CoreFail(inst, err) : int16_t(0);
}

// Takes one 160-sample block per call and yields a payload only on the packet's last block; before
// that *length is 0. The same payload buffer must be passed for the whole packet, because the
// RG711 coder is given it at every block.
int16_t WBPCM_Encode(WBPCM_Inst* inst, const int16_t* speech, uint8_t* payload, int16_t* length,
                     int16_t* blocksLeft) {
  WbpcmEncState& e = inst->enc;
  int16_t low[kHbSamples];
  int16_t high[kHbSamples];
  WbpcmAnalysis(e.qmf, speech, low, high);
  int16_t rgLen = 0;
  int16_t rgLeft = 0;
  RG711_Encode(&inst->low, low, payload, &rgLen, &rgLeft);

  // High-band LPC on the windowed block.
  int16_t xw[kHbSamples];
  for (int n = 0; n < kHbSamples; ++n) {
    const int32_t w = kWindow[n < 40 ? n : kHbSamples - 1 - n];
    xw[n] = static_cast<int16_t>((int32_t(high[n]) * w) >> 15);
  }
  int32_t r[6];
  AutoCorrelation(xw, kHbSamples, 5, r);
  for (int i = 0; i < 6; ++i) {
    // Scales the magnitude and restores the sign, so positive and negative lags are cut toward
    // zero alike.
    const int64_t ar = r[i] < 0 ? -int64_t(r[i]) : int64_t(r[i]);
    const int64_t v = (ar * kLagWindow[i]) / 32768;
    r[i] = static_cast<int32_t>(r[i] < 0 ? -v : v);
  }
  int16_t k[5];
  SchurRecursion(r, 5, k);
  HbFrame fa;
  QuantiseLogAreas(k, kHbLar, fa.nLpc);
  int16_t az[6];
  // Uses the quantised indices, not the exact reflection coefficients, so the residual matches the
  // filter the decoder will build.
  HbAz(fa.nLpc, az);

  // Residual through A(z) with the last inputs of the previous block.
  int16_t xb[5 + kHbSamples];
  for (int j = 0; j < 5; ++j) xb[4 - j] = e.nHist[j];
  std::memcpy(xb + 5, high, sizeof(high));
  int16_t res[kHbSamples];
  for (int n = 0; n < kHbSamples; ++n) {
    int64_t s = 0;
    for (int j = 0; j <= 5; ++j) s += int64_t(az[j]) * xb[5 + n - j];
    res[n] = RoundQ12(s);
  }
  // The filter history comes from the unwindowed high band; the window serves the LPC analysis
  // only.
  for (int j = 0; j < 5; ++j) e.nHist[j] = high[kHbSamples - 1 - j];

  const int gain = HbGainIndex(res);
  int16_t v[kHbSamples];
  HbNormalise(res, gain, v);
  fa.nGain = static_cast<uint8_t>(gain);
  fa.nMode = static_cast<uint8_t>(HbChooseMode(v));
  // Gain, mode and LPC go into both parts, so either one can be decoded alone. Only the values
  // differ: even positions in fa, odd ones in fb.
  HbFrame fb = fa;
  for (int i = 0; i < kHbPartValues; ++i) {
    fa.nValue[i] = static_cast<int8_t>(v[2 * i]);
    fb.nValue[i] = static_cast<int8_t>(v[2 * i + 1]);
  }
  uint8_t frame[kHbRawFrameBytes];
  int len = HbEncodeFrame(fa, frame);
  // A result of 0 means the frame was not added. The stored length then keeps its old value, and
  // the call reports failure.
  int pos = CodecAppend(e.byPartA, e.nPartALen, frame, len, kHbBufferBytes);
  bool ok = pos != 0;
  if (pos) e.nPartALen = static_cast<int16_t>(pos);
  len = HbEncodeFrame(fb, frame);
  const int cur = e.nCur;
  // Part B goes to the current buffer, which is sent with the next packet; its length is kept for
  // that packet's header.
  pos = CodecAppend(e.byPartB[cur], e.nPartBLen[cur], frame, len, kHbBufferBytes);
  ok = ok && pos != 0;
  if (pos) e.nPartBLen[cur] = static_cast<int16_t>(pos);
  e.nBLen[cur][e.nBlocksDone & 3] = static_cast<int16_t>(len);
  if (const WbpcmTrace* t = g_pTrace.load(std::memory_order_acquire); t && t->OnEncodeBlock)
    t->OnEncodeBlock(t->pUser, gain, fa.nLpc, v, low, high);

  e.nBlocksDone = static_cast<int16_t>(e.nBlocksDone + 1);
  if (blocksLeft) *blocksLeft = static_cast<int16_t>(e.nFrames - e.nBlocksDone);
  if (e.nBlocksDone < e.nFrames) {
    *length = 0;
    return ok ? 0 : -1;
  }

  const int prev = cur ^ 1;
  const int frames = e.nFrames;
  int total = rgLen;
  if (total <= 0) ok = false;
  uint8_t head[3];
  BitWriter w(head);
  // The header lists the lengths of the part B being sent now, which were recorded during the
  // previous packet. The loop after it pads with zero bits to a whole byte.
  for (int i = 0; i < frames; ++i) w.Put(uint32_t(e.nBLen[prev][i]), 5);
  const int hdr = HbHeaderBytes(frames);
  while (w.Bits() < 8 * hdr) w.Put(0, 1);
  if (ok) total = CodecAppend(payload, total, head, hdr, kCodecAppendLimit);
  if (total) total = CodecAppend(payload, total, e.byPartB[prev], e.nPartBLen[prev], kCodecAppendLimit);
  if (total) total = CodecAppend(payload, total, e.byPartA, e.nPartALen, kCodecAppendLimit);
  if (total == 0) ok = false;

  // The buffers swap roles even after a failure: the one just filled waits for the next packet,
  // and the one just sent is emptied for new frames.
  e.nCur = static_cast<int16_t>(prev);
  e.nPartBLen[prev] = 0;
  e.nPartALen = 0;
  e.nBlocksDone = 0;
  *length = static_cast<int16_t>(ok ? total : 0);
  return ok ? 0 : -1;
}

int16_t WBPCM_DecoderInit(WBPCM_Inst* inst) {
  std::memset(&inst->dec, 0, sizeof(inst->dec));
  inst->dec.nDecodeType = -1;
  return RG711_DecoderInit(&inst->low, kLawULaw, 80);
}

namespace {

int16_t FailWideFrame(WBPCM_Inst* inst, int16_t* out, int16_t code) {
  std::memset(out, 0, sizeof(int16_t) * kWbpcmBlockSamples);
  inst->dec.nDecodeType = -1;
  return CoreFail(inst, code);
}

// Both bands drop their packets together, so that neither goes on playing a packet the other has
// lost.
void ResetBoth(WBPCM_Inst* inst) {
  Rg711ResetDecoderPackets(inst->low.dec);
  ResetHighBandPackets(inst->dec);
}

// nPending allows both concealment and pairing with the next packet, so zeroing it stops both.
void ClearPending(WBPCM_Inst* inst) {
  inst->low.dec.nPending = 0;
  inst->dec.nPending = 0;
}

// RG711 part and high-band part of a payload, both checked before either band changes state.
enum class PayloadCheck { kMalformed, kNarrowband, kWideband };

// hb is filled only for kWideband. An oversized tail is malformed even for an instance already in
// narrowband, while a tail within the limit is then ignored without being parsed.
PayloadCheck CheckPayload(const WBPCM_Inst* inst, const uint8_t* payload, int length, Rg711PacketInfo& info,
                          HbPartInfo& hb) {
  if (!Rg711ParsePacket(payload, length, info)) return PayloadCheck::kMalformed;
  const int partLen = length - info.nExpected;
  if (partLen > HbPartLimit(info.nFrames)) return PayloadCheck::kMalformed;
  if (partLen == 0) return PayloadCheck::kNarrowband;
  if (inst->dec.nNarrowband) return PayloadCheck::kNarrowband;
  if (!HbParsePart(payload + info.nExpected, partLen, info.nFrames, hb)) return PayloadCheck::kMalformed;
  return PayloadCheck::kWideband;
}

}  // namespace

// One call plays one 10-ms frame: the next one of a running packet, the first of a new packet, or
// a concealed one when length is 0. While a packet is running, the payload passed in is not read,
// so the caller should hold a new one until no frames are left.
int16_t WBPCM_DecodeFrame(WBPCM_Inst* inst, const uint8_t* payload, int16_t length, int16_t* out,
                          int16_t* framesLeft) {
  WbpcmDecState& d = inst->dec;
  RG711DecState& rg = inst->low.dec;
  int16_t low[kHbSamples];
  int16_t high[kHbSamples] = {};
  int16_t x[kHbSamples] = {};
  int16_t lowRes = 0;
  int hiRes = 0;
  bool sequence = true;
  bool wide = !d.nNarrowband;

  // A negative length fails without touching the packet counters, so a running packet can continue
  // on the next call.
  if (length < 0) {
    if (framesLeft) *framesLeft = Rg711ReportedFramesLeft(rg, false);
    return FailWideFrame(inst, out, kErrMalformed);
  }
  if (rg.nFramesLeft > 0) {
    lowRes = Rg711SequenceFrame(&inst->low, low);
    if (wide) hiRes = HighBandSequenceFrame(d, x, high);  // advances even when the low band failed
  } else if (length > 0) {
    Rg711PacketInfo info;
    HbPartInfo hb;
    const PayloadCheck pc = CheckPayload(inst, payload, length, info, hb);
    if (pc == PayloadCheck::kMalformed) {
      ResetBoth(inst);
      if (framesLeft) *framesLeft = 0;
      return FailWideFrame(inst, out, kErrMalformed);
    }
    if (pc == PayloadCheck::kNarrowband) {
      // The flag stays set until WBPCM_DecoderInit clears it, so later packets are also decoded as
      // narrowband even if they carry a high-band part.
      d.nNarrowband = 1;
      wide = false;
    }
    Rg711BeginPacket(rg, payload, info);
    lowRes = Rg711SequenceFrame(&inst->low, low);
    if (wide) {
      BeginHighBandPacket(d, payload + info.nExpected, hb, info.nFrames);
      hiRes = HighBandSequenceFrame(d, x, high);
    }
  } else {
    sequence = false;
    lowRes = Rg711ConcealFrame(&inst->low, low);
    // The low band has nothing left to conceal, so the high band's stored frames are dropped too,
    // and the caller gets silence and 0.
    if (lowRes == 0) {
      d.nPending = 0;
      d.nDecodeType = -1;
      std::memset(out, 0, sizeof(int16_t) * kWbpcmBlockSamples);
      if (framesLeft) *framesLeft = 0;
      return 0;
    }
    if (wide) hiRes = HighBandConcealFrame(d, x, high);
    // If either band fails, neither may conceal further, or they would drift apart.
    if (lowRes < 0 || hiRes < 0) ClearPending(inst);
  }
  if (framesLeft) *framesLeft = Rg711ReportedFramesLeft(rg, sequence);
  // A low-band failure takes precedence and passes on the code that RG711 recorded in its own
  // instance.
  if (lowRes < 0) return FailWideFrame(inst, out, inst->low.nCoreError.load(std::memory_order_relaxed));
  if (hiRes < 0) return FailWideFrame(inst, out, kErrMalformed);

  if (const WbpcmTrace* t = g_pTrace.load(std::memory_order_acquire); t && t->OnDecodeFrame)
    t->OnDecodeFrame(t->pUser, wide ? d.nDecodeType : rg.nDecodeType, x, high, low);
  // In narrowband, high is still all zeros from its initialiser, so the filter bank only raises
  // the low band to the full rate, and the FIR then smooths the result.
  WbpcmSynthesis(d.qmf, low, high, out);
  if (!wide) NarrowbandFilter(d, out);
  return kWbpcmBlockSamples;
}

// Accepts a packet after concealment has begun and readies the frames not yet played; it writes no
// samples itself. It is refused while the high band is still inside a packet, unless the instance
// is narrowband.
int16_t WBPCM_AddLatePacket(WBPCM_Inst* inst, const uint8_t* payload, int16_t length) {
  WbpcmDecState& d = inst->dec;
  RG711DecState& rg = inst->low.dec;
  if (!Rg711LateAllowed(rg) || (!d.nNarrowband && d.nFramesLeft > 0)) return CoreFail(inst, kErrLatePacket);
  Rg711PacketInfo info;
  if (!Rg711ParsePacket(payload, length, info)) {
    rg.nPending = rg.nCombine = rg.nFramesLeft = 0;
    d.nPending = 0;
    return CoreFail(inst, kErrLatePacket);
  }
  HbPartInfo hb;
  // Parses the RG711 part again and now checks the high-band part with it, still before either
  // band changes, so a bad tail cannot leave only one band started.
  const PayloadCheck pc = CheckPayload(inst, payload, length, info, hb);
  if (pc == PayloadCheck::kMalformed) {
    ClearPending(inst);
    return CoreFail(inst, kErrMalformed);
  }
  if (pc == PayloadCheck::kNarrowband) d.nNarrowband = 1;
  Rg711BeginLatePacket(rg, payload, info);
  if (!d.nNarrowband) BeginHighBandLatePacket(d, payload + info.nExpected, hb, info.nFrames);
  return 0;
}
