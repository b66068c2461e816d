// An audio call over 127.0.0.1 through the whole engine path, in one process: two audio managers, each
// with a voice engine of its own (capture, processing as the wrapper sets it, WBPCM encoding, RTP,
// scrambling, the session stream over the reliable-UDP transport, reassembly, jitter buffer,
// decoding, mixing, playout) on WAV devices paced in real time. Beside it, in the same run, the peer:
// a plain RTP-over-UDP loop of the same codec (30-ms packets through the codec's C entry points,
// DatagramSocket on loopback, each packet decoded on arrival and queued for the next playout block;
// no jitter buffer, no processing) on the same devices. G.722 at 64 kbit/s (spandsp) encoding and
// decoding one second of audio gives the CPU scale.
//
// Mouth-to-ear: each microphone file carries short chirps at known positions over quiet speech; each
// chirp is found in the far end's recording by normalised cross-correlation, and the delay is the
// playout time of that sample minus its capture time, both from the devices' ".t0" time lines.
// CPU is of one end per call-second (the process's CPU over the measured part, halved), split by the
// engines' profile (each engine thread's CPU, and inside it the codec, speexdsp and the hand-over to
// the transport: scrambling, framing and the session socket's send) and the rest of the process's
// threads (transport timers and delivery; with loss, the forwarder too).
// KESTRO_BENCH_AUDIO_SECONDS sets the measured part of each call (60 by default). The run reports its
// figures against the targets and fails only when a call cannot be measured at all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/SpeechCodec.h"
#include "core/AVSession.h"
#include "core/Managers.h"
#include "platform/CpuTime.h"
#include "platform/Socket.h"
#include "platform/sound/RiffFile.h"
#include "platform/sound/SoundDevice.h"
#include "platform/sound/SoundPlatform.h"
#include "platform/veng/VengEngine.h"
#include "platform/veng/VengRtp.h"
#include "support/FakeAvRelay.h"

#ifdef KESTRO_HAVE_SPANDSP
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
#endif

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 160;
constexpr double kPi = 3.14159265358979323846;
constexpr size_t kChirp = kRate * 30 / 1000;   // 30 ms
constexpr size_t kChirpEvery = kRate / 2;      // up and down chirps in turn: one kind per second
constexpr double kSearchBeforeMs = 50, kSearchAfterMs = 900;

using Steady = std::chrono::steady_clock;

int Seconds() {
  const char* e = std::getenv("KESTRO_BENCH_AUDIO_SECONDS");
  const int n = e ? std::atoi(e) : 60;
  return n > 0 ? n : 60;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// ---- the microphone signal and the chirp search ----------------------------------------------------

std::vector<float> Chirp(bool up) {
  std::vector<float> c(kChirp);
  const double f0 = up ? 400 : 7000, f1 = up ? 7000 : 400, T = static_cast<double>(kChirp) / kRate;
  for (size_t i = 0; i < kChirp; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double phase = 2 * kPi * (f0 * t + (f1 - f0) * t * t / (2 * T));
    const double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(kChirp - 1));
    c[i] = static_cast<float>(w * std::sin(phase));
  }
  return c;
}

struct Source {
  std::string mic;  // the WAV file the capture device reads
  std::vector<size_t> chirpAt;
};

// Speech (looped, 10 dB down) with a chirp every 500 ms; variant 1 starts the speech elsewhere and
// shifts the chirps by 250 ms so the two directions differ.
bool WriteSource(const std::string& path, double seconds, int variant, Source* out) {
  platform::sound::WavAudio speech;
  std::vector<int16_t> voice;
  if (platform::sound::ReadWavFile(KESTRO_SPEECH_FILE, speech) && speech.nSampleRate == kRate)
    voice = platform::sound::MixToMono(speech);
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<float> s(n, 0.0f);
  for (size_t i = 0; i < n && !voice.empty(); ++i) s[i] = 0.3f * voice[(i + variant * 3 * kRate) % voice.size()];
  const std::vector<float> up = Chirp(true), down = Chirp(false);
  out->mic = path;
  out->chirpAt.clear();
  int k = 0;
  for (size_t at = kRate / 4 + variant * kChirpEvery / 2; at + kChirp <= n; at += kChirpEvery, ++k) {
    const std::vector<float>& c = k % 2 == 0 ? up : down;
    for (size_t i = 0; i < kChirp; ++i) s[at + i] += 14000.0f * c[i];
    out->chirpAt.push_back(at);
  }
  std::vector<int16_t> pcm(n);
  for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(std::clamp(s[i], -32768.0f, 32767.0f));
  platform::sound::CRiffWavWriter w;
  if (!w.Open(path, kRate, 1) || !w.Write(pcm.data(), pcm.size())) return false;
  w.Close();
  return true;
}

struct Delays {
  std::vector<double> ms;
  int missed = 0;  // chirps whose search window was in the recording but matched nothing
};

// Chirps captured between fromNs and toNs (the microphone's time line) found in the recording.
Delays MouthToEar(const Source& src, const std::string& recording, int64_t fromNs, int64_t toNs) {
  Delays d;
  const int64_t t0Cap = platform::sound::ReadTimeLine(src.mic), t0Play = platform::sound::ReadTimeLine(recording);
  platform::sound::WavAudio audio;
  if (t0Cap < 0 || t0Play < 0 || !platform::sound::ReadWavFile(recording, audio) || audio.nSampleRate != kRate) return d;
  const std::vector<int16_t> pcm = platform::sound::MixToMono(audio);
  const std::vector<float> rec(pcm.begin(), pcm.end());
  const std::vector<float> up = Chirp(true), down = Chirp(false);
  double norm = 0;
  for (float v : up) norm += static_cast<double>(v) * v;
  norm = std::sqrt(norm);
  const double lineSamples = static_cast<double>(t0Cap - t0Play) * kRate / 1e9;  // mic sample 0 on the recording
  for (size_t k = 0; k < src.chirpAt.size(); ++k) {
    const size_t at = src.chirpAt[k];
    const int64_t capNs = t0Cap + static_cast<int64_t>(static_cast<double>(at) * 1e9 / kRate);
    if (capNs < fromNs || capNs > toNs) continue;
    const std::vector<float>& c = k % 2 == 0 ? up : down;
    const long base = static_cast<long>(std::lround(static_cast<double>(at) + lineSamples));
    const long lo = base - static_cast<long>(kSearchBeforeMs * kRate / 1000);
    const long hi = base + static_cast<long>(kSearchAfterMs * kRate / 1000);
    if (lo < 0 || hi + static_cast<long>(kChirp) >= static_cast<long>(rec.size())) continue;
    // Normalised correlation at each lag, with the recording's energy kept running.
    double energy = 0;
    for (size_t i = 0; i < kChirp; ++i) energy += static_cast<double>(rec[lo + i]) * rec[lo + i];
    double best = 0;
    long bestAt = -1;
    for (long j = lo; j <= hi; ++j) {
      const float* r = &rec[static_cast<size_t>(j)];
      float dot = 0;
      for (size_t i = 0; i < kChirp; ++i) dot += c[i] * r[i];
      const double rho = energy > 1 ? dot / (norm * std::sqrt(energy)) : 0;
      if (rho > best) {
        best = rho;
        bestAt = j;
      }
      const double out = r[0], in = r[kChirp];
      energy += in * in - out * out;
    }
    if (best < 0.5) {
      d.missed++;
      continue;
    }
    d.ms.push_back((static_cast<double>(bestAt) - static_cast<double>(at) - lineSamples) * 1000.0 / kRate);
  }
  return d;
}

// ---- results and the table ---------------------------------------------------------------------

struct Figures {
  bool measured = false;
  std::string error;
  std::vector<double> delays;
  double dirMedian[2] = {-1, -1};  // a to b, b to a
  int missed = 0;
  double concealedPct = -1;
  double cpuMs = 0;  // one end, per call-second
  double codecMs = 0, dspMs = 0, handOverMs = 0, engineMs = 0, transportMs = 0;
};

// Both directions' chirp delays (a's microphone in b's recording, then the reverse) into the figures.
void AddMouthToEar(Figures* f, const Source& srcA, const std::string& recB, const Source& srcB,
                   const std::string& recA, int64_t fromNs, int64_t toNs) {
  int direction = 0;
  for (const auto& [src, rec] : {std::pair{&srcA, recB}, std::pair{&srcB, recA}}) {
    const Delays d = MouthToEar(*src, rec, fromNs, toNs);
    f->delays.insert(f->delays.end(), d.ms.begin(), d.ms.end());
    f->dirMedian[direction++] = Percentile(d.ms, 0.5);
    f->missed += d.missed;
  }
  f->measured = true;
}

std::map<std::string, Figures>& Results() {
  static std::map<std::string, Figures> r;
  return r;
}
double g_g722Ms = -1;

void Report(benchmark::State& state, const std::string& name, Figures f) {
  if (f.measured && f.delays.empty()) {
    f.measured = false;
    f.error = "no chirp was found in either recording";
  }
  if (!f.measured) {
    state.SkipWithError(f.error.c_str());
  } else {
    state.counters["m2e_median_ms"] = Percentile(f.delays, 0.5);
    state.counters["m2e_p95_ms"] = Percentile(f.delays, 0.95);
    state.counters["chirps"] = static_cast<double>(f.delays.size());
    state.counters["chirps_missed"] = f.missed;
    if (f.concealedPct >= 0) state.counters["concealed_pct"] = f.concealedPct;
    state.counters["cpu_ms_per_call_s"] = f.cpuMs;
  }
  Results()[name] = std::move(f);
}

std::filesystem::path CaseDir(const std::string& name) {
  std::error_code ec;
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path(ec) / ("kestro-bench-audio-" + name + "-" + std::to_string(rd() % 1000000));
  std::filesystem::create_directories(dir, ec);
  return dir;
}

void SleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// ---- G.722 for the scale -----------------------------------------------------------------------

void BM_G722Second(benchmark::State& state) {
#ifdef KESTRO_HAVE_SPANDSP
  const auto dir = CaseDir("g722");
  Source src;
  WriteSource((dir / "mic.wav").string(), 1.0, 0, &src);
  platform::sound::WavAudio audio;
  platform::sound::ReadWavFile(src.mic, audio);
  const std::vector<int16_t> in = platform::sound::MixToMono(audio);
  g722_encode_state_t* e = g722_encode_init(nullptr, 64000, 0);
  g722_decode_state_t* dec = g722_decode_init(nullptr, 64000, 0);
  uint8_t pkt[kBlock];
  int16_t out[2 * kBlock];
  std::vector<double> perSecond;
  for (auto _ : state) {
    for (int batch = 0; batch < 7; ++batch) {
      const int64_t c0 = platform::ThreadCpuNs();
      for (int rep = 0; rep < 20; ++rep) {
        for (int i = 0; i < 100; ++i) {
          const int n = g722_encode(e, pkt, &in[static_cast<size_t>(i) * kBlock], kBlock);
          benchmark::DoNotOptimize(g722_decode(dec, out, pkt, n));
        }
      }
      perSecond.push_back(static_cast<double>(platform::ThreadCpuNs() - c0) / 20 / 1e6);
    }
  }
  g722_encode_free(e);
  g722_decode_free(dec);
  g_g722Ms = Percentile(perSecond, 0.5);
  state.counters["g722_ms_per_audio_s"] = g_g722Ms;
  std::filesystem::remove_all(dir);
#else
  state.SkipWithError("spandsp (libspandsp-dev) is not installed: no G.722 scale");
#endif
}

// ---- the peer: RTP over UDP with the codec alone -----------------------------------------------

class PeerEnd {
 public:
  PeerEnd(std::string mic, std::string rec) : m_mic(std::move(mic)), m_rec(std::move(rec)) {}
  ~PeerEnd() { Stop(); }

  bool Open() {
    m_capture = platform::sound::CreateWavCapture(m_mic, true);
    m_playout = platform::sound::CreateWavPlayout(m_rec, true);
    if (!m_capture->Open(kRate, 1, kBlock) || !m_playout->Open(kRate, 1, kBlock)) return false;
    if (WBPCM_10MS16B_create(&m_enc) != 0 || WBPCM_10MS16B_create(&m_dec) != 0) return false;
    WBPCM_10MS16B_EncoderInit(m_enc, 480);
    WBPCM_10MS16B_DecoderInit(m_dec);
    return m_socket.Open(platform::MakeSockAddr("127.0.0.1", 0)) && m_socket.GetLocalAddress(&m_local);
  }
  platform::SockAddrIn Local() const { return m_local; }

  void Start(const platform::SockAddrIn& peer) {
    m_peer = peer;
    m_threads.emplace_back([this] { SendLoop(); });
    m_threads.emplace_back([this] { ReceiveLoop(); });
    m_threads.emplace_back([this] { PlayLoop(); });
  }
  void Stop() {
    m_stop = true;
    m_socket.Wake();
    for (auto& t : m_threads) t.join();
    m_threads.clear();
    if (m_capture) m_capture->Close();
    if (m_playout) m_playout->Close();
    m_socket.Close();
    if (m_enc) WBPCM_10MS16B_free(m_enc);
    if (m_dec) WBPCM_10MS16B_free(m_dec);
    m_enc = m_dec = nullptr;
  }
  int64_t CodecNs() const { return m_codecNs.load(); }

 private:
  void SendLoop() {
    uint16_t seq = 1;
    uint32_t ts = 0;
    int16_t block[kBlock];
    int16_t encoded[404];
    uint8_t packet[veng::kRtpHeaderBytes + 808];
    while (!m_stop.load()) {
      if (!m_capture->Read(block, kBlock)) break;
      int16_t len = 0;
      const int64_t t0 = platform::ThreadCpuNs();
      const int r = WBPCM_10MS16B_Encoder(m_enc, block, encoded, &len);
      m_codecNs += platform::ThreadCpuNs() - t0;
      if (r < 0 || len <= 0) continue;
      veng::WriteRtpHeader(packet, seq == 1, 97, seq, ts, 0x5EE7u);
      std::memcpy(packet + veng::kRtpHeaderBytes, encoded, static_cast<size_t>(len));
      m_socket.SendTo(packet, veng::kRtpHeaderBytes + len, m_peer);
      ++seq;
      ts += 480;
    }
  }
  void ReceiveLoop() {
    uint8_t buf[2048];
    std::vector<uint16_t> payload;
    int16_t decoded[WBPCM_DECODED_SAMPLES];
    while (!m_stop.load()) {
      platform::SockAddrIn from;
      const int n = m_socket.ReceiveFrom(buf, sizeof(buf), &from);
      if (n == platform::DatagramSocket::kWoken || n < 0) break;
      veng::RtpPacketView v;
      if (!veng::ParseRtp(buf, n, v) || v.nPayloadBytes <= 0) continue;
      payload.assign((static_cast<size_t>(v.nPayloadBytes) + 1) / 2, 0);  // aligned, padded copy
      std::memcpy(payload.data(), v.pPayload, static_cast<size_t>(v.nPayloadBytes));
      int16_t type = 0;
      const int64_t t0 = platform::ThreadCpuNs();
      const int16_t got =
          WBPCM_10MS16B_Decoder(m_dec, payload.data(), static_cast<int16_t>(v.nPayloadBytes), decoded, &type);
      m_codecNs += platform::ThreadCpuNs() - t0;
      if (got <= 0) continue;
      std::lock_guard<std::mutex> g(m_fifoLock);
      m_fifo.insert(m_fifo.end(), decoded, decoded + got);
    }
  }
  void PlayLoop() {
    int16_t block[kBlock];
    while (!m_stop.load()) {
      {
        std::lock_guard<std::mutex> g(m_fifoLock);
        const size_t n = std::min<size_t>(kBlock, m_fifo.size());
        std::copy(m_fifo.begin(), m_fifo.begin() + static_cast<long>(n), block);
        std::fill(block + n, block + kBlock, int16_t{0});
        m_fifo.erase(m_fifo.begin(), m_fifo.begin() + static_cast<long>(n));
      }
      if (!m_playout->Write(block, kBlock)) break;  // waits for this block's 10-ms tick
    }
  }

  std::string m_mic, m_rec;
  std::unique_ptr<platform::sound::IAudioCapture> m_capture;
  std::unique_ptr<platform::sound::IAudioPlayout> m_playout;
  WBPCM_Inst* m_enc = nullptr;
  WBPCM_Inst* m_dec = nullptr;
  platform::DatagramSocket m_socket;
  platform::SockAddrIn m_local{}, m_peer{};
  std::vector<std::thread> m_threads;
  std::atomic<bool> m_stop{false};
  std::mutex m_fifoLock;
  std::deque<int16_t> m_fifo;
  std::atomic<int64_t> m_codecNs{0};
};

void BM_PeerRtpOverUdp(benchmark::State& state) {
  const int secs = Seconds();
  Figures f;
  for (auto _ : state) {
    const auto dir = CaseDir("peer");
    Source srcA, srcB;
    if (!WriteSource((dir / "a-mic.wav").string(), secs + 4.0, 0, &srcA) ||
        !WriteSource((dir / "b-mic.wav").string(), secs + 4.0, 1, &srcB)) {
      f.error = "cannot write the microphone files";
      break;
    }
    const std::string recA = (dir / "a-hears.wav").string(), recB = (dir / "b-hears.wav").string();
    PeerEnd a(srcA.mic, recA), b(srcB.mic, recB);
    if (!a.Open() || !b.Open()) {
      f.error = "cannot open the peer's devices or sockets";
      break;
    }
    a.Start(b.Local());
    b.Start(a.Local());
    SleepFor(1.0);
    const int64_t m0 = platform::sound::MonotonicNs(), cpu0 = platform::ProcessCpuNs(), codec0 = a.CodecNs() + b.CodecNs();
    SleepFor(secs);
    const int64_t m1 = platform::sound::MonotonicNs(), cpu1 = platform::ProcessCpuNs(), codec1 = a.CodecNs() + b.CodecNs();
    SleepFor(1.0);  // the last chirps play out
    a.Stop();
    b.Stop();
    const double callS = static_cast<double>(m1 - m0) / 1e9;
    f.cpuMs = static_cast<double>(cpu1 - cpu0) / 1e6 / callS / 2;
    f.codecMs = static_cast<double>(codec1 - codec0) / 1e6 / callS / 2;
    f.transportMs = f.cpuMs - f.codecMs;  // sockets, threads and devices
    AddMouthToEar(&f, srcA, recB, srcB, recA, m0, m1);
    std::filesystem::remove_all(dir);
  }
  Report(state, "peer", std::move(f));
}

// ---- ours: two audio managers over the session stream -------------------------------------------

// A WAV microphone and a WAV recording, paced in real time, declaring an acoustic path or not (the
// engine runs its canceller only for a pair that has one).
class WavPair : public platform::sound::ISoundDeviceFactory {
 public:
  WavPair(std::string mic, std::string rec, bool acoustic) : m_mic(std::move(mic)), m_rec(std::move(rec)), m_bAcoustic(acoustic) {}
  std::unique_ptr<platform::sound::IAudioCapture> CreateCapture() override { return platform::sound::CreateWavCapture(m_mic, true); }
  std::unique_ptr<platform::sound::IAudioPlayout> CreatePlayout() override { return platform::sound::CreateWavPlayout(m_rec, true); }
  bool HasAcousticPath() const override { return m_bAcoustic; }

 private:
  std::string m_mic, m_rec;
  bool m_bAcoustic;
};

int NextPort() {
  static std::atomic<int> s_port{[] {
    std::random_device rd;
    return 36000 + static_cast<int>(rd() % 9000) * 2;
  }()};
  return s_port.fetch_add(4);
}

bool WaitUntil(const std::function<bool()>& done, double seconds) {
  const auto end = Steady::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct EngineSnapshot {
  veng::VengProfile profile;
  veng::VengChannelStats stats;
};

EngineSnapshot Snap(veng::CVengKit& e) {
  EngineSnapshot s;
  s.profile = e.GetProfile();
  e.GetChannelStats(0, s.stats);
  return s;
}

void RunOurs(benchmark::State& state, const std::string& name, bool acoustic, int lossPercent) {
  const int secs = Seconds();
  Figures f;
  for (auto _ : state) {
    const auto dir = CaseDir(name);
    Source srcA, srcB;
    if (!WriteSource((dir / "a-mic.wav").string(), secs + 8.0, 0, &srcA) ||
        !WriteSource((dir / "b-mic.wav").string(), secs + 8.0, 1, &srcB)) {
      f.error = "cannot write the microphone files";
      break;
    }
    const std::string recA = (dir / "a-hears.wav").string(), recB = (dir / "b-hears.wav").string();
    veng::CVengKit engineA, engineB;
    engineA.SetDeviceFactory(std::make_shared<WavPair>(srcA.mic, recA, acoustic));
    engineB.SetDeviceFactory(std::make_shared<WavPair>(srcB.mic, recB, acoustic));
    testsupport::FakeAvRelay relay;
    if (lossPercent > 0) {
      if (!relay.Start()) {
        f.error = "cannot start the forwarder";
        break;
      }
      testsupport::FaultKnobs knobs;
      knobs.dropPercent = lossPercent;
      knobs.seed = 5;
      relay.SetFaults(knobs);
    }
    // Each manager's wrapper takes the engine installed when it is made.
    SetVengKit(&engineA);
    auto alice = std::make_unique<CAudioManager>();
    SetVengKit(&engineB);
    auto bob = std::make_unique<CAudioManager>();
    SetVengKit(nullptr);
    const int flags = lossPercent > 0 ? kAVConnectRelay : 0;
    if (lossPercent > 0) {
      alice->GetSession().SetAvServer("127.0.0.1", relay.GetPort());
      bob->GetSession().SetAvServer("127.0.0.1", relay.GetPort());
    }
    const int portB = NextPort(), portA = portB + 1;
    auto toBob = alice->GetSession().AddActor("bob", "127.0.0.1", portB, 0);
    auto toAlice = bob->GetSession().AddActor("alice", "127.0.0.1", portA, 0);
    bob->GetSession().CreateSocket(portB, kAVConnectListen | flags);
    bob->GetSession().Start();
    alice->GetSession().CreateSocket(portA, flags);
    alice->GetSession().Start();
    const bool up = WaitUntil(
        [&] {
          return toBob->GetState() == kActorConnected && toAlice->GetState() == kActorConnected &&
                 engineA.ThreadsRunning() && engineB.ThreadsRunning();
        },
        30);
    if (!up) {
      f.error = "the call did not connect with both engines running";
      alice.reset();
      bob.reset();
      break;
    }
    SleepFor(1.5);  // the jitter buffers settle
    engineA.SetProfiling(true);
    engineB.SetProfiling(true);
    SleepFor(0.1);  // each thread has reported its time once
    const EngineSnapshot a0 = Snap(engineA), b0 = Snap(engineB);
    const int64_t m0 = platform::sound::MonotonicNs(), cpu0 = platform::ProcessCpuNs();
    SleepFor(secs);
    const EngineSnapshot a1 = Snap(engineA), b1 = Snap(engineB);
    const int64_t m1 = platform::sound::MonotonicNs(), cpu1 = platform::ProcessCpuNs();
    SleepFor(1.0);  // the last chirps play out
    alice->Stop();
    bob->Stop();
    alice.reset();  // ends its engine's threads and closes the recordings
    bob.reset();
    relay.Stop();

    const double callS = static_cast<double>(m1 - m0) / 1e9;
    const auto threads = [](const EngineSnapshot& s) { return s.profile.nSendThreadCpuNs + s.profile.nPlayoutThreadCpuNs; };
    const double engineNs = static_cast<double>(threads(a1) - threads(a0) + threads(b1) - threads(b0));
    const double codecNs = static_cast<double>(a1.profile.nCodecNs - a0.profile.nCodecNs + b1.profile.nCodecNs - b0.profile.nCodecNs);
    const double dspNs = static_cast<double>(a1.profile.nDspNs - a0.profile.nDspNs + b1.profile.nDspNs - b0.profile.nDspNs);
    const double handOverNs = static_cast<double>(a1.profile.nHandOverNs - a0.profile.nHandOverNs +
                                                  b1.profile.nHandOverNs - b0.profile.nHandOverNs);
    const auto perEnd = [&](double ns) { return ns / 1e6 / callS / 2; };
    f.cpuMs = perEnd(static_cast<double>(cpu1 - cpu0));
    f.codecMs = perEnd(codecNs);
    f.dspMs = perEnd(dspNs);
    f.handOverMs = perEnd(handOverNs);
    f.engineMs = perEnd(engineNs - codecNs - dspNs - handOverNs);
    f.transportMs = f.cpuMs - perEnd(engineNs);
    const double concealed = static_cast<double>(a1.stats.jitter.nConcealed - a0.stats.jitter.nConcealed +
                                                 b1.stats.jitter.nConcealed - b0.stats.jitter.nConcealed);
    const double decoded = static_cast<double>(a1.stats.jitter.nDecoded - a0.stats.jitter.nDecoded +
                                               b1.stats.jitter.nDecoded - b0.stats.jitter.nDecoded);
    f.concealedPct = concealed + decoded > 0 ? 100.0 * concealed / (concealed + decoded) : 0;
    AddMouthToEar(&f, srcA, recB, srcB, recA, m0, m1);
    if (lossPercent > 0) {
      const testsupport::FaultCounts c = relay.GetFaultCounts();
      state.counters["forwarder_dropped"] = c.dropped;
      state.counters["forwarder_sent"] = c.sent;
    }
    std::filesystem::remove_all(dir);
  }
  Report(state, name, std::move(f));
}

void BM_CallLoss0(benchmark::State& state) { RunOurs(state, "ours, 0% loss", false, 0); }
void BM_CallCancellerOn(benchmark::State& state) { RunOurs(state, "ours, canceller on", true, 0); }
void BM_CallLoss5(benchmark::State& state) { RunOurs(state, "ours, 5% loss", false, 5); }

BENCHMARK(BM_G722Second)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerRtpOverUdp)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CallLoss0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CallCancellerOn)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CallLoss5)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

std::string Met(bool b) { return b ? "met" : "MISSED"; }

// The table and the targets; false when a call that ran could not be measured.
bool PrintTable() {
  auto& r = Results();
  std::printf("\naudio call, in one process: two audio managers with an engine each over 127.0.0.1; %d s per call\n",
              Seconds());
  std::printf("%-20s %7s %7s %6s %10s %8s %8s   split: codec / speexdsp / hand-over / engine rest / other threads\n",
              "case", "median", "p95", "conc%", "CPU ms/s", "xG.722", "xpeer");
  std::printf("%-20s %s\n", "", "(ms; CPU of one end per call-second, both directions)");
  const Figures* peer = r.count("peer") && r["peer"].measured ? &r["peer"] : nullptr;
  bool ok = true;
  for (const char* name : {"peer", "ours, 0% loss", "ours, canceller on", "ours, 5% loss"}) {
    if (!r.count(name)) continue;
    const Figures& f = r[name];
    if (!f.measured) {
      std::printf("%-20s not measured: %s\n", name, f.error.c_str());
      ok = false;
      continue;
    }
    char conc[16] = "-", g722[16] = "-", vsPeer[16] = "-";
    if (f.concealedPct >= 0) std::snprintf(conc, sizeof(conc), "%.2f", f.concealedPct);
    if (g_g722Ms > 0) std::snprintf(g722, sizeof(g722), "%.2f", f.cpuMs / g_g722Ms);
    if (peer && peer->cpuMs > 0) std::snprintf(vsPeer, sizeof(vsPeer), "%.2f", f.cpuMs / peer->cpuMs);
    std::printf("%-20s %7.1f %7.1f %6s %10.2f %8s %8s   %.2f / %.2f / %.2f / %.2f / %.2f (%zu chirps, %d missed; "
                "medians a>b %.1f, b>a %.1f)\n",
                name, Percentile(f.delays, 0.5), Percentile(f.delays, 0.95), conc, f.cpuMs, g722, vsPeer, f.codecMs,
                f.dspMs, f.handOverMs, f.engineMs, f.transportMs, f.delays.size(), f.missed, f.dirMedian[0],
                f.dirMedian[1]);
  }
  if (g_g722Ms > 0) std::printf("G.722 64k encode+decode: %.3f ms per second of audio\n", g_g722Ms);
  auto has = [&](const char* n) { return r.count(n) && r[n].measured; };
  if (has("ours, 0% loss")) {
    const Figures& f = r["ours, 0% loss"];
    const double med = Percentile(f.delays, 0.5), p95 = Percentile(f.delays, 0.95);
    std::printf("target 0%%: median %.1f <= 90 %s; p95 %.1f <= 120 %s", med, Met(med <= 90).c_str(), p95,
                Met(p95 <= 120).c_str());
    if (peer) {
      const double over = med - Percentile(peer->delays, 0.5);
      std::printf("; %.1f ms above the peer <= 25 %s", over, Met(over <= 25).c_str());
    }
    if (g_g722Ms > 0) std::printf("; CPU %.2fx G.722 <= 3 %s", f.cpuMs / g_g722Ms, Met(f.cpuMs <= 3 * g_g722Ms).c_str());
    std::printf("\n");
  }
  if (has("ours, canceller on") && g_g722Ms > 0) {
    const Figures& f = r["ours, canceller on"];
    std::printf("target canceller on: CPU %.2fx G.722 <= 6 %s\n", f.cpuMs / g_g722Ms, Met(f.cpuMs <= 6 * g_g722Ms).c_str());
  }
  if (has("ours, 5% loss")) {
    const Figures& f = r["ours, 5% loss"];
    const double med = Percentile(f.delays, 0.5);
    std::printf("target 5%%: median %.1f <= 200 %s; concealed %.2f%% <= 3 %s\n", med, Met(med <= 200).c_str(),
                f.concealedPct, Met(f.concealedPct <= 3).c_str());
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return PrintTable() ? 0 : 1;
}
