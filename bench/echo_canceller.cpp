// Echo canceller cost and quality on synthetic 8-kHz echo paths (white noise and speech, delay 600
// samples, gain 0.5, white noise 40 dB below the echo), 60 s of audio per path, side by side with
// speexdsp's canceller (60-sample frames, 1200-sample tail) in the same run.
// Counters: CPU milliseconds per second of audio, ERLE after convergence (from 10 s on), seconds to
// reach 15 dB ERLE (over 0.5-s windows), heap allocations per 60-sample frame inside the processing.
// Our canceller's output stays pre-emphasised, so its ERLE is taken against the pre-emphasised near
// end; speexdsp's against the near end as it is.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>

#include "CountingNew.h"
#include "echo/EchoPaths.h"

#ifdef KESTRO_HAVE_SPEEXDSP
#include <speex/speex_echo.h>
#endif

namespace {

using bench::g_nAllocations;
using namespace echotest;

constexpr int kRate = 8000;
constexpr int F = CEchoCanceller::kFrame;
constexpr size_t kSeconds = 60;

const EchoPath& Path(int signal) {
  static const EchoPath noise = [] {
    auto p = MakePath(WhiteNoise(kSeconds * kRate, 3000, 1), 600, 0.5, 2);
    for (auto& v : p.near) v = std::nearbyint(std::clamp(v, -32768.0, 32767.0));  // 16-bit input for both
    for (auto& v : p.far) v = std::nearbyint(v);
    return p;
  }();
  static const EchoPath speech = [] {
    auto p = MakePath(Loop(Speech8k(), kSeconds * kRate), 600, 0.5, 3);
    for (auto& v : p.near) v = std::nearbyint(std::clamp(v, -32768.0, 32767.0));
    for (auto& v : p.far) v = std::nearbyint(v);
    return p;
  }();
  return signal == 0 ? noise : speech;
}

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Seconds until a 0.5-s window first reaches 15 dB.
double TimeTo15dB(const std::vector<double>& reference, const std::vector<double>& out) {
  const size_t window = kRate / 2;
  for (size_t start = 0; start + window <= out.size(); start += window) {
    double en = 0, eo = 0;
    for (size_t i = start; i < start + window; ++i) {
      en += reference[i] * reference[i];
      eo += out[i] * out[i];
    }
    if (10 * std::log10((en + 1e-9) / (eo + 1e-9)) >= 15) return static_cast<double>(start + window) / kRate;
  }
  return -1;
}

double ErleFrom(const std::vector<double>& reference, const std::vector<double>& out, size_t fromSample) {
  double en = 0, eo = 0;
  for (size_t i = fromSample; i < out.size(); ++i) {
    en += reference[i] * reference[i];
    eo += out[i] * out[i];
  }
  return 10 * std::log10((en + 1e-9) / (eo + 1e-9));
}

void Report(benchmark::State& state, double cpu, const std::vector<double>& reference, const std::vector<double>& out,
            long allocations) {
  state.counters["cpu_ms_per_s"] = cpu * 1000.0 / kSeconds;
  state.counters["erle_db"] = ErleFrom(reference, out, 10 * kRate);
  state.counters["t15db_s"] = TimeTo15dB(reference, out);
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / (out.size() / F);
}

void BM_Kestro(benchmark::State& state) {
  const EchoPath& p = Path(static_cast<int>(state.range(0)));
  const size_t frames = p.far.size() / F;
  std::vector<double> out(frames * F);
  double cpu = 0;
  long allocations = 0;
  for (auto _ : state) {
    CEchoCanceller ec;
    ec.Init();
    std::copy(p.near.begin(), p.near.begin() + out.size(), out.begin());
    const long a0 = g_nAllocations.load();
    const double c0 = CpuSeconds();
    for (size_t f = 0; f < frames; ++f) {
      ec.ProcessFarEnd(p.far.data() + f * F);
      ec.ProcessNearEnd(out.data() + f * F);
    }
    cpu = CpuSeconds() - c0;
    allocations = g_nAllocations.load() - a0;
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, cpu, PreEmphasised(p.near), out, allocations);
  state.SetLabel(state.range(0) == 0 ? "noise" : "speech");
}
BENCHMARK(BM_Kestro)->Arg(0)->Arg(1)->ArgName("path")->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KESTRO_HAVE_SPEEXDSP
void BM_Speexdsp(benchmark::State& state) {
  const EchoPath& p = Path(static_cast<int>(state.range(0)));
  const size_t frames = p.far.size() / F;
  std::vector<int16_t> far(p.far.size()), near(p.near.size()), o(frames * F);
  for (size_t i = 0; i < far.size(); ++i) far[i] = static_cast<int16_t>(p.far[i]);
  for (size_t i = 0; i < near.size(); ++i) near[i] = static_cast<int16_t>(p.near[i]);
  double cpu = 0;
  long allocations = 0;
  for (auto _ : state) {
    SpeexEchoState* st = speex_echo_state_init(F, 1200);
    int rate = kRate;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    const long a0 = g_nAllocations.load();
    const double c0 = CpuSeconds();
    for (size_t f = 0; f < frames; ++f) speex_echo_cancellation(st, &near[f * F], &far[f * F], &o[f * F]);
    cpu = CpuSeconds() - c0;
    allocations = g_nAllocations.load() - a0;  // C allocations are not seen; speexdsp allocates at init
    speex_echo_state_destroy(st);
    benchmark::DoNotOptimize(o.data());
  }
  std::vector<double> out(o.begin(), o.end());
  Report(state, cpu, p.near, out, allocations);
  state.SetLabel(state.range(0) == 0 ? "noise" : "speech");
}
BENCHMARK(BM_Speexdsp)->Arg(0)->Arg(1)->ArgName("path")->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
