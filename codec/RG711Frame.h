// RG711 frame coder: one description (80 seven-bit codes) of one 10-ms block, losslessly.
// Coded frame: 14 + E bytes (header, LPC indices, lowest bits, range-coder bytes); raw frame: 71.
#pragma once
#include <cstdint>

namespace codec {

constexpr int kRg711BlockSamples = 80;
constexpr int kRg711RawFrameBytes = 71;
constexpr int kRg711MaxFrameBytes = 72;  // decode budget of a floor frame

// LPC of one block: the six indices, the dequantised k' and the predictor of each order (Q10).
struct Rg711Lpc {
  uint8_t idx[6];
  int16_t kq[6];
  int32_t coef[7][6];
};

// Level tables in 14-bit units: A[0..128] and B[-1..127] (B(-1) is the first entry).
int16_t Rg711LevelA(int k);
int16_t Rg711LevelB(int k);

// LPC analysis of the floor reconstruction (80 values, 14-bit units).
void Rg711AnalyseLpc(const int16_t* recon, Rg711Lpc& lpc);
// k' and the predictors from lpc.idx.
void Rg711PredictorFromIndices(Rg711Lpc& lpc);

// Codes one description; returns the frame length (14 + E, or 71 for a raw frame).
// `out` holds at least 71 bytes.
int Rg711EncodeFrame(const uint8_t* codes, bool bCeil, const Rg711Lpc& lpc, uint8_t* out);

// Decodes one description from `frame`, reading at most `budget` bytes of it; returns the frame
// length, or -1 when the frame cannot be decoded. `codes` receives 80 codes (0..127).
int Rg711DecodeFrame(const uint8_t* frame, int budget, bool bCeil, uint8_t* codes);

// The lowest bits of a frame's codes (bytes 4..13 of a coded frame, 1..10 of a raw one); the
// frame holds at least 14 bytes.
const uint8_t* Rg711FrameLsbs(const uint8_t* frame);

// Table selector of a coded frame (bits 5..2 of byte 0), for tests and statistics.
inline int Rg711FrameSelector(const uint8_t* frame) { return (frame[0] >> 2) & 0x0F; }
inline bool Rg711FrameIsCoded(const uint8_t* frame) { return (frame[0] & 0x40) != 0; }

}  // namespace codec
