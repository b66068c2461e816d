// Signals, references and small harnesses shared by the codec tests.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/SpeechCodec.h"

namespace codectest {

constexpr double kPi = 3.14159265358979323846;

// The committed espeak-ng speech, 16 kHz mono.
const std::vector<int16_t>& Speech16k();
// The same speech at 8 kHz (pairs averaged), for the narrowband codecs.
const std::vector<int16_t>& Speech8k();

std::vector<int16_t> Sine(int n, double freq, double rate, double amp);
std::vector<int16_t> Sweep(int n, double f0, double f1, double rate, double amp);
std::vector<int16_t> WhiteNoise(int n, double amp, uint32_t seed);
std::vector<int16_t> PinkNoise(int n, double amp, uint32_t seed);
std::vector<int16_t> Square(int n, int period, int16_t amp);
std::vector<int16_t> Impulses(int n, int spacing, int16_t amp);
// Speech, sweeps, noises, square wave, impulses and silence, concatenated to at least n samples.
std::vector<int16_t> MixedSignal(int n, double rate);

// G.711 built independently from the standard's segment tables (decision values by explicit
// enumeration, the level as the midpoint of its interval).
uint8_t RefALawIndex(int16_t s);
uint8_t RefULawIndex(int16_t s);
int16_t RefALawLinear(uint8_t b);
int16_t RefULawLinear(uint8_t b);

// Heap allocations counted by the test binary's operator new.
long AllocationCount();

double SnrDb(const int16_t* ref, const int16_t* x, size_t n);

// Packets of an RG711 encoder over a whole signal (input type 0).
std::vector<std::vector<uint8_t>> EncodeRg711(const std::vector<int16_t>& in, int law, int frames);
// Packets of a WBPCM encoder over a whole signal.
std::vector<std::vector<uint8_t>> EncodeWbpcm(const std::vector<int16_t>& in, int frames);

// Makes the second floor frame of an RG711 packet (or of a WBPCM payload's low band) undecodable; the
// packet must carry a coded one. Call under ASSERT_NO_FATAL_FAILURE.
void CorruptSecondFloorFrame(std::vector<uint8_t>& packet);

// The filter bank alone, analysis then synthesis, over a whole signal.
std::vector<int16_t> FilterBankOnly(const std::vector<int16_t>& in);

}  // namespace codectest
