// A video call between two processes on 127.0.0.1, each end through the exports with the synthetic
// camera at 320x240 and 15 fps (the demo host's checked loopback), beside a reference pair of
// processes that moves the same pattern through libopenh264 used directly over a plain TCP socket
// (encode, length prefix, send; receive, decode, convert). For each: CPU per process, pictures shown
// per second, glass-to-glass latency (camera to the other end's renderer, same counter: median and
// p95); bytes per second for the reference. Ours once more through a forwarder losing 5% of the
// datagrams each way. KESTRO_BENCH_VIDEO_SECONDS sets the call's length (60 by default).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "DirectH264.h"
#include "platform/Process.h"
#include "platform/filtergraph/TestPattern.h"
#include "platform/h264/ColorConvert.h"

namespace {

constexpr int kW = 320, kH = 240, kFps = 15;

// Text that atoi reads as zero or less, such as a word, falls back to 60, so the length is always
// positive.
int Seconds() {
  const char* e = std::getenv("KESTRO_BENCH_VIDEO_SECONDS");
  const int n = e ? std::atoi(e) : 60;
  return n > 0 ? n : 60;
}

// On Linux the steady clock has one origin for the whole machine, so a time stamped in one process
// can be subtracted from a time read in another.
long long NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes a copy, since sorting must not reorder the caller's samples. The index is the nearest
// rank: 5 values at p 0.95 give 0.95 * 4 + 0.5 = 4.3, cut to 4, the largest. No samples gives -1.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// ---- ours: the demo host's loopback, two processes through the exports ----------------------------

void RunOurs(benchmark::State& state, int loss) {
  const int secs = Seconds();
  for (auto _ : state) {
    std::vector<std::string> argv{KESTRO_DEMO, "call", "loopback", "--video-only", "--seconds", std::to_string(secs)};
    if (loss > 0) argv.insert(argv.end(), {"--loss", std::to_string(loss)});
    std::string out;
    // The limit is in milliseconds and leaves 60 seconds beyond the call: a 60 second call gives
    // 120000.
    const int rc = platform::RunProcess(argv, {}, &out, static_cast<uint32_t>(secs + 60) * 1000);
    if (rc != 0) state.SkipWithError("the video loopback failed its checks");
    static const std::regex cpuRe(R"(cpu ([0-9.]+)% of one core)");
    // Groups 4, 5 and 6 are the rate, median and p95 read below. The dot stops at a line end, so a
    // match cannot join the rate on one line to the latency on another. Both patterns depend on
    // the host's exact wording.
    static const std::regex dirRe(R"((\w+) -> (\w+): (\d+) shown \(([0-9.]+) a second\).*median ([0-9.]+) ms, p95 ([0-9.]+) ms)");
    // The worst match is kept: highest CPU and latency, lowest rate. 1e9 means that no rate was
    // seen, and is reported as 0.
    double cpuMax = 0, fpsMin = 1e9, medMax = 0, p95Max = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), cpuRe); it != std::sregex_iterator(); ++it)
      cpuMax = std::max(cpuMax, std::stod((*it)[1]));
    for (auto it = std::sregex_iterator(out.begin(), out.end(), dirRe); it != std::sregex_iterator(); ++it) {
      fpsMin = std::min(fpsMin, std::stod((*it)[4]));
      medMax = std::max(medMax, std::stod((*it)[5]));
      p95Max = std::max(p95Max, std::stod((*it)[6]));
    }
    state.counters["cpu_pct_per_process_max"] = cpuMax;
    state.counters["fps_shown_min"] = fpsMin < 1e9 ? fpsMin : 0;
    state.counters["latency_median_ms"] = medMax;
    state.counters["latency_p95_ms"] = p95Max;
  }
}

void BM_VideoCallExports(benchmark::State& state) { RunOurs(state, 0); }
void BM_VideoCallExportsLoss5(benchmark::State& state) { RunOurs(state, 5); }

// ---- the reference: libopenh264 directly over TCP ------------------------------------------------

struct EndResult {
  // A child sends this struct to its parent as raw bytes through a pipe, so it must hold plain
  // values, no pointers or strings.
  double cpuPct = 0, fps = 0, medianMs = 0, p95Ms = 0, bytesPerSecond = 0;
  int shown = 0, misread = 0;
};

// send may take part of the buffer, so the loop goes on until all n bytes are gone. With
// MSG_NOSIGNAL a closed peer makes the call fail, where SIGPIPE would end the process.
bool SendAllBytes(int s, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t k = send(s, b, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A recv result of 0 is the peer's orderly close and ends the read as an error does, even halfway
// through an item.
bool RecvAllBytes(int s, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t k = recv(s, b, n, 0);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Sends on a second thread while the calling thread receives, both on one socket. The first end to
// show a picture after secs sets stop and its sender half-closes; the peer's receive loop then
// ends and stops its own sender, whose half-close ends the loop here.
EndResult RunReferenceEnd(int s, int secs) {
  EndResult r;
  const double cpu0 = bench::ProcessCpuSeconds();
  const long long t0 = NowUs();
  std::atomic<bool> stop{false};
  std::atomic<long long> sentBytes{0};
  std::thread sender([&] {
    ISVCEncoder* enc = OpenDirectEncoder(kW, kH, 300000, kFps, kFps);
    std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 3), yuv(static_cast<size_t>(kW) * kH * 3 / 2), bits;
    auto next = std::chrono::steady_clock::now();
    for (uint32_t i = 0; !stop.load(); ++i) {
      // The deadlines are absolute, so encoding time does not add to the 66666 microsecond
      // interval, and a late picture is followed by a shorter wait.
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(1000000 / kFps);
      platform::fg::MakeTestPattern(kW, kH, i, frame.data());
      // Stamped after drawing and before conversion, so the latency leaves out the first and
      // includes the second.
      const long long captured = NowUs();
      h264::BgrBottomUpToI420(frame.data(), kW * 3, kW, kH, yuv.data(), yuv.data() + kW * kH, yuv.data() + kW * kH * 5 / 4);
      SSourcePicture pic = I420Picture(yuv.data(), kW, kH, static_cast<long long>(i) * 1000 / kFps);
      SFrameBSInfo info;
      std::memset(&info, 0, sizeof(info));
      enc->EncodeFrame(&pic, &info);
      // Keeps 12 bytes free in front for the length and capture time, filled in once the length is
      // known.
      bits.assign(12, 0);
      for (int l = 0; l < info.iLayerNum; ++l) {
        int lb = 0;
        for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) lb += info.sLayerInfo[l].pNalLengthInByte[n];
        bits.insert(bits.end(), info.sLayerInfo[l].pBsBuf, info.sLayerInfo[l].pBsBuf + lb);
      }
      const uint32_t len = static_cast<uint32_t>(bits.size() - 12);
      std::memcpy(bits.data(), &len, 4);
      std::memcpy(bits.data() + 4, &captured, 8);
      // Without encoded bytes nothing is sent, but i still advances, so pattern and timestamp keep
      // pace with the clock.
      if (len == 0) continue;
      if (!SendAllBytes(s, bits.data(), bits.size())) break;
      sentBytes += static_cast<long long>(bits.size());
    }
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
    // Closes the sending direction only: the peer sees the end of the stream while its own
    // pictures can still arrive here.
    shutdown(s, SHUT_WR);
  });
  std::vector<double> latency;
  long long firstShown = 0, lastShown = 0;
  {
    ISVCDecoder* dec = OpenDirectDecoder();
    std::vector<uint8_t> bits, rgb(static_cast<size_t>(kW) * kH * 3);
    uint8_t head[12];
    while (RecvAllBytes(s, head, sizeof(head))) {
      uint32_t len = 0;
      long long captured = 0;
      std::memcpy(&len, head, 4);
      std::memcpy(&captured, head + 4, 8);
      bits.resize(len);
      if (!RecvAllBytes(s, bits.data(), len)) break;
      unsigned char* planes[3] = {};
      SBufferInfo bi;
      std::memset(&bi, 0, sizeof(bi));
      dec->DecodeFrameNoDelay(bits.data(), static_cast<int>(len), planes, &bi);
      // No picture is ready after this packet, so it is not counted and the time check below is
      // passed over.
      if (bi.iBufferStatus != 1) continue;
      h264::I420ToBgrBottomUp(planes[0], bi.UsrData.sSystemBuffer.iStride[0], planes[1], planes[2],
                              bi.UsrData.sSystemBuffer.iStride[1], kW, kH, rgb.data(), kW * 3);
      const long long now = NowUs();
      ++r.shown;
      if (platform::fg::ReadTestPattern(rgb.data(), kW, kH).counter < 0) ++r.misread;
      latency.push_back(static_cast<double>(now - captured) / 1000.0);
      if (firstShown == 0) firstShown = now;
      lastShown = now;
      if (now - t0 > static_cast<long long>(secs) * 1000000) stop = true;
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
  }
  // Needed when the loop ended because the peer closed: stop may still be false, and join would
  // wait for a sender that carries on.
  stop = true;
  sender.join();
  const double wall = static_cast<double>(NowUs() - t0) / 1e6;
  r.cpuPct = 100.0 * (bench::ProcessCpuSeconds() - cpu0) / wall;
  // Pictures are one more than the intervals between them: 901 pictures over 60 s give 15 a
  // second.
  r.fps = lastShown > firstShown ? (r.shown - 1) / (static_cast<double>(lastShown - firstShown) / 1e6) : 0;
  r.medianMs = Percentile(latency, 0.5);
  r.p95Ms = Percentile(latency, 0.95);
  r.bytesPerSecond = static_cast<double>(sentBytes.load()) / wall;
  return r;
}

void BM_VideoCallReferenceTcp(benchmark::State& state) {
  const int secs = Seconds();
  for (auto _ : state) {
    sockaddr_in addr{};
    const int ls = bench::BindLoopback(SOCK_STREAM, &addr);
    // Listening before the forks lets the second child connect before the first has called accept.
    listen(ls, 1);
    int pipes[2][2];
    pid_t pids[2];
    for (int e = 0; e < 2; ++e) {
      if (pipe(pipes[e]) != 0) return;
      pids[e] = fork();
      if (pids[e] == 0) {
        int s = -1;
        if (e == 0) {
          s = accept(ls, nullptr, nullptr);
        } else {
          s = socket(AF_INET, SOCK_STREAM, 0);
          connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        }
        const int one = 1;
        // Otherwise a small picture could be held until earlier data is acknowledged, and the wait
        // would count as latency.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const EndResult r = RunReferenceEnd(s, secs);
        if (write(pipes[e][1], &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) _exit(1);
        _exit(0);
      }
      // Closed before the next fork, so that only this child holds the write end and read sees end
      // of file if the child dies without a result.
      close(pipes[e][1]);
    }
    close(ls);
    EndResult res[2];
    for (int e = 0; e < 2; ++e) {
      if (read(pipes[e][0], &res[e], sizeof(res[e])) != static_cast<ssize_t>(sizeof(res[e]))) state.SkipWithError("an end failed");
      close(pipes[e][0]);
      int status = 0;
      waitpid(pids[e], &status, 0);
    }
    state.counters["cpu_pct_per_process_max"] = std::max(res[0].cpuPct, res[1].cpuPct);
    state.counters["fps_shown_min"] = std::min(res[0].fps, res[1].fps);
    state.counters["latency_median_ms"] = std::max(res[0].medianMs, res[1].medianMs);
    state.counters["latency_p95_ms"] = std::max(res[0].p95Ms, res[1].p95Ms);
    state.counters["bytes_per_second"] = (res[0].bytesPerSecond + res[1].bytesPerSecond) / 2;
    state.counters["misread"] = res[0].misread + res[1].misread;
  }
}

}  // namespace

// One iteration, as each lasts a whole call, and real time, as the work is done in other
// processes.
BENCHMARK(BM_VideoCallExports)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_VideoCallReferenceTcp)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_VideoCallExportsLoss5)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
