// Speech codec cost per 10-ms block: WBPCM and RG711 (A-law, u-law) encode and decode on speech, on
// full-scale noise and on concealment, side by side with libopus at 16 kHz (complexity 0, 5, 10;
// 20-ms frames, normalised to 10 ms) and G.722 at 64 kbit/s from spandsp, in one run.
// Counters: median, 99th percentile and largest microseconds per 10 ms, real-time factor, mean and
// largest payload bytes per 30 ms, heap allocations per block inside the codec calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "CountingNew.h"
#include "codec/SpeechCodec.h"

#ifdef KESTRO_HAVE_OPUS
#include <opus.h>
#endif
#ifdef KESTRO_HAVE_SPANDSP
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
#endif

namespace {

using bench::g_nAllocations;
using Clock = std::chrono::steady_clock;

// Finds the recording relative to the path this source was compiled from, so the source tree must
// still be where it was at build time. A file that won't open, or that holds no data chunk, gives
// an empty vector, which main turns into an error exit.
std::vector<int16_t> LoadSpeech() {
  std::string path = __FILE__;
  path = path.substr(0, path.find_last_of('/')) + "/../tests/codec/data/speech16k.wav";
  std::vector<int16_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::vector<uint8_t> b;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  // Walks the RIFF chunks: 12 bytes of file header, then a 4-byte id and a 4-byte little-endian
  // length before each body. The format chunk is stepped over unread, so the recording must
  // already hold 16-bit samples at the rate the benchmarks assume.
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t len = uint32_t(b[pos + 4]) | uint32_t(b[pos + 5]) << 8 | uint32_t(b[pos + 6]) << 16 | uint32_t(b[pos + 7]) << 24;
    if (std::memcmp(&b[pos], "data", 4) == 0) {
      // The bound is the smaller of the file's end and the chunk's end, so a truncated file yields
      // the samples it has; testing i + 1 drops an odd last byte.
      for (size_t i = pos + 8; i + 1 < std::min(b.size(), pos + 8 + len); i += 2)
        out.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
      break;
    }
    // Chunk bodies are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
    pos += 8 + len + (len & 1);
  }
  return out;
}

enum class Signal { kSpeech, kNoise };

// Both signals are built on the first call and then shared by reference. Since main calls this
// before running anything, neither loading nor noise generation falls inside a measurement.
const std::vector<int16_t>& Wide(Signal s) {
  static const std::vector<int16_t> speech = LoadSpeech();
  static const std::vector<int16_t> noise = [] {
    // The fixed seed gives every run the same noise. The remainder 0..65535 shifted down by 32768
    // covers the full 16-bit range, and 160000 samples last 10 s at 16 kHz.
    std::mt19937 rng(1);
    std::vector<int16_t> v(16000 * 10);
    for (auto& x : v) x = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
    return v;
  }();
  return s == Signal::kSpeech ? speech : noise;
}

const std::vector<int16_t>& Narrow(Signal s) {
  static const std::vector<int16_t> sp = [] {
    const std::vector<int16_t>& w = Wide(Signal::kSpeech);
    std::vector<int16_t> v(w.size() / 2);
    // Halves the rate by averaging neighbours: 100 and 103 give 203 / 2 = 101. The sum is formed
    // in int, so two full-scale samples can't overflow.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>((w[2 * i] + w[2 * i + 1]) / 2);
    return v;
  }();
  // Noise is cut rather than averaged, because averaging independent samples would lower its
  // level. The first 80000 samples make 10 s at 8 kHz.
  static const std::vector<int16_t> no(Wide(Signal::kNoise).begin(), Wide(Signal::kNoise).begin() + 16000 * 5);
  return s == Signal::kSpeech ? sp : no;
}

// Per-call times (normalised to 10 ms) and payload sizes (per 30 ms) of one benchmark.
struct Stats {
  std::vector<double> us;
  double bytes = 0;
  double maxBytes = 0;
  long packets = 0;
  long allocations = 0;
  long blocks = 0;
  // The length must already be scaled to 30 ms by the caller; nothing is converted here.
  void AddPacket(double len) {
    bytes += len;
    maxBytes = std::max(maxBytes, len);
    ++packets;
  }
  // Sorts the times in place, so their order of arrival is lost. With 1000 entries the median is
  // entry 500 and the 99th percentile entry 990.
  void Report(benchmark::State& state) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double x : us) sum += x;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
    // A 10-ms block is 10000 microseconds, so a mean of 50 gives a real-time factor of 0.005.
    state.counters["rtf"] = sum / double(us.size()) / 10000.0;
    // A run of one or two blocks can end before the first packet is complete; the test avoids
    // dividing by zero.
    if (packets) {
      state.counters["bytes30_mean"] = bytes / double(packets);
      state.counters["bytes30_max"] = maxBytes;
    }
    state.counters["allocs_per_block"] = blocks ? double(allocations) / double(blocks) : 0.0;
  }
};

double Us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// mode: 0 encode + decode, 1 encode only, 2 decode only, 3 concealment (decode with length 0).
// e and d are initialised instances of the codec whose entry points are given.
template <auto Encoder, auto Decoder, auto DecodePLC, int DecodedSamples, class Inst>
void RunSpeech(benchmark::State& state, const std::vector<int16_t>& in, size_t block, int mode, Inst* e, Inst* d) {
  // Encoder and decoder run in all modes; the mode just selects which time is recorded. The
  // percentile counters therefore differ by mode, while the library's own time column, the payload
  // sizes and the allocation counts cover the whole round trip.
  int16_t buf[SPEECH_CODEC_PAYLOAD_BYTES / 2];
  int16_t out[DecodedSamples];
  Stats st;
  size_t at = 0;
  // Keeps the last packet's decoding share across iterations, so blocks that complete no packet
  // are still charged for it. Until the first packet it is 0.
  double pendingDec = 0;
  for (auto _ : state) {
    // Starts over when less than a whole block is left, without resetting the codec. The input
    // must hold at least one block, or the access below runs past its end.
    if (at + block > in.size()) at = 0;
    int16_t len = 0;
    const long a0 = g_nAllocations.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    Encoder(e, &in[at], buf, &len);
    const auto t1 = Clock::now();
    if (len > 0) {
      // The decoder's share of one packet is spread over its three blocks.
      Decoder(d, reinterpret_cast<uint16_t*>(buf), len, out, nullptr);
      const auto t2 = Clock::now();
      pendingDec = Us(t1, t2) / 3;
      // The real packet is decoded first, so concealment follows normal speech each time. The
      // share is then overwritten with the time since t2, which leaves the ordinary decode out.
      if (mode == 3) {
        DecodePLC(d, out);
        pendingDec = Us(t2, Clock::now()) / 3;
      }
      st.AddPacket(len);
      benchmark::DoNotOptimize(out[0]);
    }
    // Read before the push_back below, so growth of the times vector isn't counted as codec
    // allocation.
    st.allocations += g_nAllocations.load(std::memory_order_relaxed) - a0;
    ++st.blocks;
    const double enc = Us(t0, t1);
    // With 20 us of encoding and a 30 us packet decode, mode 0 records 20 + 10 = 30, mode 1
    // records 20 and mode 2 records 10.
    st.us.push_back(mode == 1 ? enc : mode >= 2 ? pendingDec : enc + pendingDec);
    at += block;
  }
  st.Report(state);
}

void BM_Wbpcm(benchmark::State& state, Signal sig, int mode) {
  WBPCM_Inst* e = nullptr;
  WBPCM_Inst* d = nullptr;
  WBPCM_10MS16B_create(&e);
  WBPCM_10MS16B_create(&d);
  // 480 samples per packet against blocks of 160 means a packet every third block, which the
  // division by 3 in RunSpeech depends on. Change one and the other must follow.
  WBPCM_10MS16B_EncoderInit(e, 480);
  WBPCM_10MS16B_DecoderInit(d);
  RunSpeech<WBPCM_10MS16B_Encoder, WBPCM_10MS16B_Decoder, WBPCM_10MS16B_DecodePLC, WBPCM_DECODED_SAMPLES>(
      state, Wide(sig), 160, mode, e, d);
  WBPCM_10MS16B_free(e);
  WBPCM_10MS16B_free(d);
}

// The two laws differ here in their init calls alone; creating, coding and freeing go through the
// same entry points for both. Packets of 240 samples in blocks of 80 again give three blocks per
// packet.
void BM_Rg711(benchmark::State& state, bool alaw, Signal sig, int mode) {
  RG711_Inst* e = nullptr;
  RG711_Inst* d = nullptr;
  RG711U_10MS16B_create(&e);
  RG711U_10MS16B_create(&d);
  if (alaw) {
    RG711A_10MS16B_EncoderInit(e, 0, 240);
    RG711A_10MS16B_DecoderInit(d);
  } else {
    RG711U_10MS16B_EncoderInit(e, 0, 240);
    RG711U_10MS16B_DecoderInit(d);
  }
  RunSpeech<RG711U_10MS16B_Encoder, RG711U_10MS16B_Decoder, RG711U_10MS16B_DecodePLC, RG711_DECODED_SAMPLES>(
      state, Narrow(sig), 80, mode, e, d);
  RG711U_10MS16B_free(e);
  RG711U_10MS16B_free(d);
}

#ifdef KESTRO_HAVE_OPUS
// Each iteration codes and decodes one 20-ms frame, so it adds one halved time but two blocks.
// Complexity is the one encoder setting changed; the bitrate stays at the library's default.
void BM_Opus(benchmark::State& state, int complexity, Signal sig) {
  const std::vector<int16_t>& in = Wide(sig);
  int err = 0;
  OpusEncoder* e = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  OpusDecoder* d = opus_decoder_create(16000, 1, &err);
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(complexity));
  unsigned char pkt[4000];
  int16_t out[320];
  Stats st;
  size_t at = 0;
  for (auto _ : state) {
    if (at + 320 > in.size()) at = 0;
    const long a0 = g_nAllocations.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    const int n = opus_encode(e, &in[at], 320, pkt, sizeof(pkt));
    const int decoded = opus_decode(d, pkt, n, out, 320, 0);
    const double us = Us(t0, Clock::now()) / 2;  // one 20-ms frame is two 10-ms blocks
    st.allocations += g_nAllocations.load(std::memory_order_relaxed) - a0;
    st.us.push_back(us);
    benchmark::DoNotOptimize(decoded);
    st.blocks += 2;
    // Scales 20 ms to 30 ms: a 60-byte packet counts as 90.
    st.AddPacket(1.5 * n);
    benchmark::DoNotOptimize(out[0]);
    at += 320;
  }
  st.Report(state);
  opus_encoder_destroy(e);
  opus_decoder_destroy(d);
}
#endif

#ifdef KESTRO_HAVE_SPANDSP
void BM_G722(benchmark::State& state, Signal sig) {
  const std::vector<int16_t>& in = Wide(sig);
  g722_encode_state_t* e = g722_encode_init(nullptr, 64000, 0);
  g722_decode_state_t* d = g722_decode_init(nullptr, 64000, 0);
  // 64 kbit/s for 10 ms is 640 bits, exactly 80 bytes, so a longer block would need a larger
  // buffer. Times three, that is 240 bytes per 30 ms.
  uint8_t pkt[80];
  int16_t out[160];
  Stats st;
  size_t at = 0;
  for (auto _ : state) {
    if (at + 160 > in.size()) at = 0;
    const long a0 = g_nAllocations.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    const int n = g722_encode(e, pkt, &in[at], 160);
    g722_decode(d, out, pkt, n);
    const double us = Us(t0, Clock::now());
    st.allocations += g_nAllocations.load(std::memory_order_relaxed) - a0;
    st.us.push_back(us);
    ++st.blocks;
    st.AddPacket(3.0 * n);
    benchmark::DoNotOptimize(out[0]);
    at += 160;
  }
  st.Report(state);
  g722_encode_free(e);
  g722_decode_free(d);
}
#endif

void RegisterAll() {
  const struct {
    const char* name;
    Signal sig;
  } sigs[] = {{"speech", Signal::kSpeech}, {"noise", Signal::kNoise}};
  for (const auto& s : sigs) {
    // Copied so the lambdas can capture it by value: they run after this function has returned and
    // its table is gone.
    const Signal sig = s.sig;
    const std::string n = s.name;
    benchmark::RegisterBenchmark(("WBPCM/encode+decode/" + n).c_str(), [sig](benchmark::State& st) { BM_Wbpcm(st, sig, 0); });
    benchmark::RegisterBenchmark(("WBPCM/encode/" + n).c_str(), [sig](benchmark::State& st) { BM_Wbpcm(st, sig, 1); });
    benchmark::RegisterBenchmark(("WBPCM/decode/" + n).c_str(), [sig](benchmark::State& st) { BM_Wbpcm(st, sig, 2); });
    for (bool alaw : {true, false}) {
      const std::string c = alaw ? "RG711A" : "RG711U";
      benchmark::RegisterBenchmark((c + "/encode+decode/" + n).c_str(), [alaw, sig](benchmark::State& st) { BM_Rg711(st, alaw, sig, 0); });
      benchmark::RegisterBenchmark((c + "/encode/" + n).c_str(), [alaw, sig](benchmark::State& st) { BM_Rg711(st, alaw, sig, 1); });
      benchmark::RegisterBenchmark((c + "/decode/" + n).c_str(), [alaw, sig](benchmark::State& st) { BM_Rg711(st, alaw, sig, 2); });
    }
#ifdef KESTRO_HAVE_OPUS
    for (int cx : {0, 5, 10})
      benchmark::RegisterBenchmark(("opus16k/c" + std::to_string(cx) + "/encode+decode/" + n).c_str(),
                                   [cx, sig](benchmark::State& st) { BM_Opus(st, cx, sig); });
#endif
#ifdef KESTRO_HAVE_SPANDSP
    benchmark::RegisterBenchmark(("G722-64k/encode+decode/" + n).c_str(), [sig](benchmark::State& st) { BM_G722(st, sig); });
#endif
  }
  // Mode 3 is registered for speech alone, outside the loop over signals.
  benchmark::RegisterBenchmark("WBPCM/conceal/speech", [](benchmark::State& st) { BM_Wbpcm(st, Signal::kSpeech, 3); });
  benchmark::RegisterBenchmark("RG711A/conceal/speech", [](benchmark::State& st) { BM_Rg711(st, true, Signal::kSpeech, 3); });
  benchmark::RegisterBenchmark("RG711U/conceal/speech", [](benchmark::State& st) { BM_Rg711(st, false, Signal::kSpeech, 3); });
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before any benchmark runs, since the speech cases index into this vector without
  // checking that it is empty.
  if (Wide(Signal::kSpeech).empty()) {
    std::fprintf(stderr, "bench_codec: test speech not found\n");
    return 1;
  }
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
