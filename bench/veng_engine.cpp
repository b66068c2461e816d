// CPU of the voice engine per call-second, one end, both directions: capture processing, encoding,
// RTP, the peer's receive path, jitter buffer, decoding, mixing and playout, on the manual device
// pair (no pacing, no threads). Two engines feed each other; a pass is one second of a call (100
// blocks at each end), so one end costs half the time of a pass. G.722 at 64 kbit/s (spandsp) encoding
// and decoding the same second gives the scale.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "platform/sound/SoundDevice.h"
#include "platform/veng/VengEngine.h"

#ifdef KESTRO_HAVE_SPANDSP
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
#endif

namespace {

constexpr int kSecond = 16000;

std::vector<int16_t> Signal(int seconds, double f1, double f2) {
  std::vector<int16_t> v(static_cast<size_t>(seconds) * kSecond);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(5000 * std::sin(2 * 3.14159265358979 * f1 * double(i) / kSecond) +
                                3000 * std::sin(2 * 3.14159265358979 * f2 * double(i) / kSecond) +
                                double((i * 7919u) % 601) - 300);
  return v;
}

class LoopCapture : public platform::sound::IAudioCapture {
 public:
  explicit LoopCapture(std::vector<int16_t> s) : m_s(std::move(s)) {}
  bool Open(int, int, int) override { return true; }
  bool Read(int16_t* b, int n) override {
    for (int i = 0; i < n; ++i) b[i] = m_s[m_pos++ % m_s.size()];
    return true;
  }
  void Close() override {}

 private:
  std::vector<int16_t> m_s;
  size_t m_pos = 0;
};

class SinkPlayout : public platform::sound::IAudioPlayout {
 public:
  bool Open(int, int, int) override { return true; }
  bool Write(const int16_t* b, int n) override {
    benchmark::DoNotOptimize(b[n - 1]);
    return true;
  }
  void Close() override {}
};

class Factory : public platform::sound::ISoundDeviceFactory {
 public:
  Factory(std::vector<int16_t> s, bool acoustic) : m_s(std::move(s)), m_bAcoustic(acoustic) {}
  std::unique_ptr<platform::sound::IAudioCapture> CreateCapture() override { return std::make_unique<LoopCapture>(m_s); }
  std::unique_ptr<platform::sound::IAudioPlayout> CreatePlayout() override { return std::make_unique<SinkPlayout>(); }
  bool HasAcousticPath() const override { return m_bAcoustic; }
  bool IsManual() const override { return true; }

 private:
  std::vector<int16_t> m_s;
  bool m_bAcoustic;
};

class Wire : public IVoiceTransport {
 public:
  IVengKit* peer = nullptr;
  int SendPacket(int, const void* p, int n) override { return Deliver(p, n); }
  int SendRTCPPacket(int, const void* p, int n) override { return Deliver(p, n); }

 private:
  int Deliver(const void* p, int n) {
    // As the wrapper delivers: both entry points, each ignoring the other kind.
    peer->VENG_ReceivedRTPPacket(0, p, n);
    peer->VENG_ReceivedRTCPPacket(0, p, n);
    return 0;
  }
};

enum class Processing { Off, AsTheWrapperSetsIt, CancellerForcedOn };

void BM_EngineCallSecond(benchmark::State& state, Processing mode) {
  platform::ScopedFakeClock clock(0);  // call time moves 10 ms per block, however fast the pass runs
  veng::CVengKit a, b;
  Wire wa, wb;
  wa.peer = &b;
  wb.peer = &a;
  const bool acoustic = mode == Processing::CancellerForcedOn;
  a.SetDeviceFactory(std::make_shared<Factory>(Signal(4, 440, 5200), acoustic));
  b.SetDeviceFactory(std::make_shared<Factory>(Signal(4, 700, 3100), acoustic));
  for (veng::CVengKit* e : {&a, &b}) {
    e->VENG_Init(0, 0, 0, 0, 0, 1);
    if (mode != Processing::Off) {
      e->VENG_SetAGCStatus(1);
      e->VENG_SetECStatus(1);
      e->VENG_SetNRStatus(1);
      e->VENG_SetNRpolicy(1);
    }
    const int ch = e->VENG_CreateChannel();
    e->VENG_EnableRTCP(ch, 1);
    e->VENG_SetSendTransport(ch, e == &a ? &wa : &wb);
    VOICE_CODEC_RECORD r;
    e->VENG_GetCodec(0, &r);
    r.nPacketSize = 480;
    e->VENG_SetSendCodec(ch, &r);
    e->VENG_StartPlayout(ch);
    e->VENG_StartSend(ch);
  }
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      // Playout before capture, as a sound card's duplex cycle runs: the canceller sees its far end first.
      a.ProcessPlayoutBlock();
      b.ProcessPlayoutBlock();
      a.ProcessCaptureBlock();
      b.ProcessCaptureBlock();
      clock->Advance(10);
    }
  }
}

#ifdef KESTRO_HAVE_SPANDSP
void BM_G722Second(benchmark::State& state) {
  const std::vector<int16_t> in = Signal(1, 440, 5200);
  g722_encode_state_t* e = g722_encode_init(nullptr, 64000, 0);
  g722_decode_state_t* d = g722_decode_init(nullptr, 64000, 0);
  uint8_t pkt[160];
  int16_t out[320];
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      const int n = g722_encode(e, pkt, &in[static_cast<size_t>(i) * 160], 160);
      benchmark::DoNotOptimize(g722_decode(d, out, pkt, n));
    }
  }
  g722_encode_free(e);
  g722_decode_free(d);
}
BENCHMARK(BM_G722Second)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_CAPTURE(BM_EngineCallSecond, processing_off, Processing::Off)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineCallSecond, as_the_wrapper_sets_it, Processing::AsTheWrapperSetsIt)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineCallSecond, canceller_forced_on, Processing::CancellerForcedOn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
