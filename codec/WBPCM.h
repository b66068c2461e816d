// WBPCM: 16000-Hz speech in 10-ms blocks. An all-pass QMF splits each block into a low band, coded
// by RG711 u-law, and a high band coded here: order-5 LPC, a gain, and the normalised residual sent
// as two descriptions (part A: even positions, in the block's own packet; part B: odd positions, in
// the next packet). The payload is the RG711 packet followed by the high-band part.
#pragma once
#include <atomic>
#include <cstdint>

#include "codec/FixedPoint.h"
#include "codec/RG711.h"

namespace codec {

constexpr int kWbpcmBlockSamples = 160;
constexpr int kHbSamples = 80;
constexpr int kHbPartValues = 40;
constexpr int kHbRawFrameBytes = 29;
constexpr int kHbBufferBytes = 120;

struct WbpcmEncState {
  AllPassState qmf[2][3];  // [0] odd input samples, [1] even input samples
  int16_t nHist[5];        // last high-band inputs, newest first
  int16_t nFrames;
  int16_t nBlocksDone;
  int16_t nCur;            // part-B buffer and length table of the packet under way
  int16_t nPartALen;
  int16_t nPartBLen[2];
  int16_t nBLen[2][4];
  uint8_t byPartA[kHbBufferBytes];
  uint8_t byPartB[2][kHbBufferBytes];
};

struct WbpcmDecState {
  AllPassState qmf[2][3];  // [0] sum branch, [1] difference branch
  int16_t nSynY[5];        // 1/A(z) history, newest first
  int16_t nSynL[5];        // and the low parts of those outputs
  int16_t nNarrowband;
  int16_t nNbHist[15];     // samples before the narrowband filter, newest first
  int16_t nFrames;
  int16_t nPending;
  int16_t nCombine;
  int16_t nFramesLeft;
  int16_t nDecodeType;
  int16_t nNewest;
  int16_t nPartALen[2];
  int16_t nPartAPos[2];
  int16_t nPartBLen;
  int16_t nPartBPos;
  int16_t nBLen[4];
  uint8_t byPartA[2][kHbBufferBytes];
  uint8_t byPartB[kHbBufferBytes];
};

// One description of one block's high band.
struct HbFrame {
  uint8_t nGain;
  uint8_t nMode;
  uint8_t nLpc[5];
  int8_t nValue[kHbPartValues];
};

// Header and parts of a payload's high-band part, validated before any state changes.
struct HbPartInfo {
  int nHeaderBytes;
  int nBLen[4];
  int nBTotal;
  int nALen;
};

int HbHeaderBytes(int frames);
int HbPartLimit(int frames);  // header plus F raw frames in each part: 59, 118, 176, 235
bool HbParsePart(const uint8_t* part, int partLen, int frames, HbPartInfo& info);

// High-band frame: coded (4 + E bytes) or raw (29); returns the length.
int HbEncodeFrame(const HbFrame& f, uint8_t* out);
// Returns the length or -1; reads at most `budget` bytes.
int HbDecodeFrame(const uint8_t* p, int budget, HbFrame& f);

// Gain index of a residual block: the table search, or 124 and up once the energy passes 1.44e9.
int HbGainIndex(const int16_t* residual);
// v = r / g rounded, halves away from zero, limited to -15..15.
void HbNormalise(const int16_t* residual, int gainIndex, int16_t* v);
// Mode 0..3 of a block of normalised values.
int HbChooseMode(const int16_t* v);
int16_t HbGain(int index);

// Q12 A(z) of a frame's LPC indices.
void HbAz(const uint8_t* lpc, int16_t* az);
// 1/A(z) with low-part history; y saturates instead of wrapping.
void HbSynthesise(int16_t* yHist, int16_t* lHist, const int16_t* az, const int16_t* x, int16_t* y);
// Excitation of one frame: both parts, or a lone part at the positions opposite to its own.
void HbExcitation(const HbFrame* partA, const HbFrame* partB, int16_t* x);

// Two-band all-pass filter bank.
void WbpcmAnalysis(AllPassState (&st)[2][3], const int16_t* in, int16_t* low, int16_t* high);
void WbpcmSynthesis(AllPassState (&st)[2][3], const int16_t* low, const int16_t* high, int16_t* out);

// Test hook: what the encoder quantised and what the decoder rebuilt, block by block.
struct WbpcmTrace {
  void* pUser;
  void (*OnEncodeBlock)(void* pUser, int nGain, const uint8_t* lpc, const int16_t* values,
                        const int16_t* low, const int16_t* high);
  void (*OnDecodeFrame)(void* pUser, int nDecodeType, const int16_t* excitation, const int16_t* high,
                        const int16_t* low);
};
void WbpcmSetTrace(const WbpcmTrace* trace);

}  // namespace codec

// One instance serves the encoder (sending thread) and the decoder (playout thread); the halves
// touch disjoint state, and the error codes written by both are atomic.
struct WBPCM_Inst {
  codec::WbpcmEncState enc;
  codec::WbpcmDecState dec;
  std::atomic<int16_t> nCoreError;
  RG711_Inst low;  // the low band, always u-law
  std::atomic<int16_t> nError;
  uint8_t bAssigned;
};

int16_t WBPCM_EncoderInit(WBPCM_Inst* inst, int16_t packetSize);
int16_t WBPCM_Encode(WBPCM_Inst* inst, const int16_t* speech, uint8_t* payload, int16_t* length,
                     int16_t* blocksLeft);
int16_t WBPCM_DecoderInit(WBPCM_Inst* inst);
// Returns 160, 0 (nothing to play) or -1; always writes 160 samples; frames left from the low band.
int16_t WBPCM_DecodeFrame(WBPCM_Inst* inst, const uint8_t* payload, int16_t length, int16_t* out,
                          int16_t* framesLeft);
int16_t WBPCM_AddLatePacket(WBPCM_Inst* inst, const uint8_t* payload, int16_t length);
