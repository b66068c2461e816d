// 64 MiB from one connection core to another in memory, on the real clock: the whole send path
// (splitting, schedule, channels, congestion window, sealing) and the whole receive path
// (dispatch, acknowledgements, in-order delivery), without loss and with 2% loss each way, with no
// added latency and with 10 ms each way. One thread plays both endpoints' workers and delivery
// threads in turn.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "pelk/endpoint/PelkLink.h"
#include "pelk/link/PelkSocket.h"
#include "pelk/net/UdpHost.h"
#include "platform/Clock.h"
#include "support/PelkCoreKit.h"

namespace {

// Used as a byte count. It must be a multiple of kChunk, because sending goes in whole chunks and
// the final check wants exactly this many bytes received; 64 MiB is 1024 chunks.
const size_t kTotal = static_cast<size_t>(bench::SizeFromEnv("KESTRO_BENCH_CONNECTION_MIB", 64));
constexpr int32_t kChunk = 64 * 1024;

// Counts bytes without comparing their content. The sent count ends the timed loop and the
// received count is checked after it.
class CountingSink : public CPelkLinkSink {
 public:
  void OnReceive(const uint8_t*, int32_t n) override { m_nReceived += static_cast<size_t>(n); }
  void OnSent(const uint8_t*, int32_t n) override { m_nSent += static_cast<size_t>(n); }
  size_t m_nReceived = 0;
  size_t m_nSent = 0;
};

// One endpoint, acting as its own core's network: what the core sends lands in the peer's inbox,
// and the peer's Turn feeds it in. SetPeer must be called on both ends before the first Turn.
class End : public CPelkSender {
 public:
  End(const PelkSockAddr& local, const PelkSockAddr& remote, int nLossPercent, uint32_t nDelayMs, uint32_t nSeed)
      : m_Remote(remote), m_nLoss(nLossPercent), m_nDelayMs(nDelayMs), m_rng(nSeed) {
    m_Link.m_Local = local;
    testsupport::WireCore(core, m_Link, *this, m_queue, sink);
    m_dwLastTick = platform::NowMs();
  }
  void SetPeer(End* p) { m_pPeer = p; }

  int32_t SendTo(CUdpSocket*, const PelkSockAddr&, const void* pData, int32_t nLength) override {
    // A dropped datagram is reported as fully sent, so the sender can't tell. At 2 percent the
    // draws 0 and 1 out of 0..99 are lost.
    if (m_nLoss > 0 && static_cast<int>(m_rng() % 100) < m_nLoss) return nLength;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    // The delay is the same for every datagram, so the inbox stays in order of due time and Turn
    // need look at the front alone.
    m_pPeer->m_inbox.push_back(Datagram{platform::NowMs() + m_nDelayMs, std::vector<uint8_t>(p, p + nLength)});
    return nLength;
  }
  // Empty because the benchmark loop polls both ends; no thread waits for a signal.
  void Wake(int32_t, int32_t) override {}

  // One turn of the worker (one datagram, the tick, one pump), then the delivery thread's turn.
  bool Turn() {
    bool bWork = false;
    // The signed difference stays right when the 32-bit clock wraps: due at 5 with the clock at
    // 0xFFFFFFFE gives -7, not yet due.
    if (!m_inbox.empty() && static_cast<int32_t>(platform::NowMs() - m_inbox.front().dwDue) >= 0) {
      const std::vector<uint8_t>& d = m_inbox.front().bytes;
      testsupport::FeedDatagram(core, d.data(), static_cast<int32_t>(d.size()), m_Remote);
      // Removed only after feeding, as d refers to the bytes inside this entry.
      m_inbox.pop_front();
      bWork = true;
    }
    const uint32_t dwNow = platform::NowMs();
    if (dwNow - m_dwLastTick > 25) {
      m_dwLastTick = dwNow;
      core.OnTick();
    }
    if (core.Pump()) bWork = true;
    // Queue 1 is emptied before queue 0. Packets popped here belong to this loop, which releases
    // them after delivery.
    while (CPelkPacket* r = m_queue.Pop(1)) {
      core.Deliver(r, 1);
      r->Release();
    }
    while (CPelkPacket* a = m_queue.Pop(0)) {
      core.Deliver(a, 0);
      a->Release();
    }
    return bWork;
  }

  CountingSink sink;
  CPelkSocket core;

 private:
  testsupport::CoreLink m_Link;
  CDualPacketQueue m_queue;
  PelkSockAddr m_Remote;
  End* m_pPeer = nullptr;
  struct Datagram {
    uint32_t dwDue;
    std::vector<uint8_t> bytes;
  };
  std::deque<Datagram> m_inbox;
  int m_nLoss;
  uint32_t m_nDelayMs;
  std::mt19937 m_rng;
  uint32_t m_dwLastTick;
};

void BM_ConnectionTransfer64MiB(benchmark::State& state) {
  const int nLoss = static_cast<int>(state.range(0));
  const uint32_t nDelayMs = static_cast<uint32_t>(state.range(1));
  const std::string chunk(kChunk, 'x');
  double dCpuSeconds = 0, dWallSeconds = 0;
  for (auto _ : state) {
    End a(PelkSockAddr::FromHost(0x0A000001, 4000), PelkSockAddr::FromHost(0x0A000002, 5000), nLoss, nDelayMs, 1);
    End b(PelkSockAddr::FromHost(0x0A000002, 5000), PelkSockAddr::FromHost(0x0A000001, 4000), nLoss, nDelayMs, 2);
    a.SetPeer(&b);
    b.SetPeer(&a);
    // The handshake, driven by the same loop as a server endpoint's poll would.
    const PelkSockAddr target = PelkSockAddr::FromHost(0x0A000002, 5000);
    // Set back 1000 ms so the first request goes out at once; later ones wait 200 ms and go out
    // only while the core is idle, which covers requests lost on the way.
    uint32_t dwPoll = platform::NowMs() - 1000;
    while (!a.core.IsConnected() || !b.core.IsConnected()) {
      if (a.core.GetState() == CPelkSocket::kIdle && platform::NowMs() - dwPoll >= 200) {
        dwPoll = platform::NowMs();
        a.core.SendHandshakeRequest(target);
      }
      a.Turn();
      b.Turn();
    }
    // Both clocks start after the handshake, so the two counters leave it out, though the
    // library's own time column includes it. CPU time covers both ends, as they share the thread.
    const std::clock_t c0 = std::clock();
    const auto t0 = std::chrono::steady_clock::now();
    size_t nQueued = 0;
    while (a.sink.m_nSent < kTotal) {
      // Tops up while under 256 KiB is queued, so the transfer never sits in memory whole. The
      // test precedes the send, so the queue can pass that mark by part of a chunk.
      while (nQueued < kTotal && a.core.GetQueuedBytes() < 4 * kChunk) {
        a.core.Send(0, chunk.data(), kChunk, kPelkTypeStream);
        nQueued += kChunk;
      }
      // Both results are stored first, so that work at one end can't short-circuit the other's
      // turn.
      const bool bA = a.Turn();
      const bool bB = b.Turn();
      if (!bA && !bB) platform::SleepMs(1);  // nothing to do: wait, as the worker would
    }
    dWallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    dCpuSeconds += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    if (b.sink.m_nReceived != kTotal) state.SkipWithError("receiver is short");
  }
  // Totals over all iterations, to match the seconds summed in the loop.
  const double dMiB = static_cast<double>(kTotal) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["MiB/s"] = dMiB / dWallSeconds;
  state.counters["cpu_ms/MiB"] = 1000.0 * dCpuSeconds / dMiB;
  state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
}

}  // namespace

// One transfer per setting. Real time is used because the delayed cases spend time asleep, which
// CPU time would miss.
BENCHMARK(BM_ConnectionTransfer64MiB)
    ->ArgNames({"loss_percent", "delay_ms"})
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({0, 10})
    ->Args({2, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
