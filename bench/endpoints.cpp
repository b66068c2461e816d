// Bulk transfer between two endpoints over loopback UDP, beside kernel TCP over loopback as the
// reference: throughput, and CPU seconds per GiB for both ends together (they share the process).
// KESTRO_BENCH_ENDPOINT_MIB sets the size (256 by default).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "pelk/endpoint/PelkPeer.h"
#include "pelk/endpoint/PelkServer.h"
#include "platform/Socket.h"

namespace {

// Times a one-way bulk transfer through a pair of CPelkServer endpoints, a pair of CPelkPeer
// endpoints and a kernel TCP connection. For the first two, PourBetween owns the endpoints and
// sinks, the lambda passed in opens and connects them, and Pour sends on the returned link until
// the receiving sink has counted every byte. The sinks keep atomic counters, so Pour can poll them
// while data arrives on another thread. Report turns bytes and CPU time into the shown figures.
int64_t TransferBytes() { return bench::SizeFromEnv("KESTRO_BENCH_ENDPOINT_MIB", 256); }

template <class Endpoint>
uint16_t PortOf(Endpoint& e) {
  PelkSockAddr a;
  e.GetLocalAddress(&a);
  return a.HostPort();
}

class CountingServerSink : public CPelkServerSink {
 public:
  void OnReceive(CPelkLink*, const uint8_t*, int32_t n) override { received += n; }
  std::atomic<int64_t> received{0};
};

class CountingLinkSink : public CPelkLinkSink {
 public:
  void OnReceive(const uint8_t*, int32_t n) override { received += n; }
  std::atomic<int64_t> received{0};
};

// Feeds the link while it is not busy, then waits for the far end to have everything.
template <class Link, class Received>
bool Pour(Link& link, int64_t total, Received received) {
  static const std::vector<uint8_t> chunk(64 * 1024, 0x5A);
  int64_t queued = 0;
  // Bounds the whole transfer, so a link that stops delivering ends in false instead of an endless
  // loop.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (received() < total) {
    if (std::chrono::steady_clock::now() > guard) return false;
    // Holds the backlog near 4 MiB; the check comes before the send, so one more chunk of up to 64
    // KiB may go over it.
    if (queued < total && link.GetQueuedBytes() < 4 * 1024 * 1024) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), total - queued));
      // A refused Send leaves queued as it was and the next pass tries again. No offset into the
      // chunk is needed because its bytes are all equal.
      if (link.Send(chunk.data(), n)) queued += n;
    } else {
      // Also reached once everything is queued, when only the far end's count is still awaited.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return true;
}

void Report(benchmark::State& state, int64_t bytes, double cpu) {
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  // CPU per GiB, averaged over iterations: with 256 MiB (0.25 GiB), 0.5 CPU seconds in one
  // iteration show as 2.
  state.counters["cpu_s_per_GiB"] =
      benchmark::Counter(cpu / (static_cast<double>(bytes) / (1 << 30)) / static_cast<double>(state.iterations()));
}

// One transfer from a to b per iteration over the link connect(a, b, sinkA, sinkB) hands back;
// a null link ends the run.
template <class Endpoint, class Sink, class Connect>
void PourBetween(benchmark::State& state, Connect connect) {
  platform::ScopedLocalIp localIp;
  const int64_t total = TransferBytes();
  double cpu = 0;
  for (auto _ : state) {
    Endpoint a, b;
    Sink sinkA, sinkB;
    auto* link = connect(a, b, sinkA, sinkB);
    if (link == nullptr) {
      state.SkipWithError("no connection");
      break;
    }
    // Taken after connect returns, so the CPU figure leaves out the handshake, while the wall time
    // of the iteration includes it.
    const double c0 = bench::ProcessCpuSeconds();
    if (!Pour(*link, total, [&] { return sinkB.received.load(); })) state.SkipWithError("transfer stalled");
    cpu += bench::ProcessCpuSeconds() - c0;
    a.Close();
    b.Close();
  }
  Report(state, total, cpu);
}

void BM_ServerEndpoints(benchmark::State& state) {
  PourBetween<CPelkServer, CountingServerSink>(
      state, [](CPelkServer& a, CPelkServer& b, CountingServerSink& sinkA, CountingServerSink& sinkB) {
        // Port 0 lets the system choose; PortOf then reads b's actual port for the Connect below.
        a.Open("127.0.0.1", 0);
        b.Open("127.0.0.1", 0);
        a.SetSink(&sinkA);
        b.SetSink(&sinkB);
        CPelkConnection* link = a.Connect("127.0.0.1", PortOf(b), 0, nullptr, 0, nullptr, 1);
        while (!link->IsConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return link;
      });
}

void BM_PeerEndpoints(benchmark::State& state) {
  PourBetween<CPelkPeer, CountingLinkSink>(
      state, [](CPelkPeer& a, CPelkPeer& b, CountingLinkSink& sinkA, CountingLinkSink& sinkB) {
        a.SetSink(&sinkA);
        b.SetSink(&sinkB);
        a.Open("127.0.0.1", 0);
        b.Open("127.0.0.1", 0);
        // A peer is its own link: Connect only reports success, so the sending endpoint itself is
        // handed back, or null to end the run.
        return a.Connect("127.0.0.1", PortOf(b), 1) ? &a : nullptr;
      });
}

void BM_KernelTcp(benchmark::State& state) {
  const int64_t total = TransferBytes();
  double cpu = 0;
  for (auto _ : state) {
    sockaddr_in sin;
    const int listener = bench::BindLoopback(SOCK_STREAM, &sin);
    listen(listener, 1);
    const double c0 = bench::ProcessCpuSeconds();
    std::thread reader([&] {
      const int s = accept(listener, nullptr, nullptr);
      std::vector<char> buf(64 * 1024);
      int64_t got = 0;
      while (got < total) {
        const ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += n;
      }
      close(s);
    });
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    // Succeeds even if the reader has not reached accept yet, since the listening socket's backlog
    // completes the connection.
    connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    std::vector<char> chunk(64 * 1024, 0x5A);
    int64_t sent = 0;
    while (sent < total) {
      // send may take fewer bytes than offered, so progress follows its result; the last piece is
      // cut to what remains.
      const ssize_t n = send(c, chunk.data(), static_cast<size_t>(std::min<int64_t>(64 * 1024, total - sent)), 0);
      if (n <= 0) break;
      sent += n;
    }
    close(c);
    // Waiting for the reader makes the measurement cover delivery, not just handing the bytes to
    // the kernel.
    reader.join();
    cpu += bench::ProcessCpuSeconds() - c0;
    close(listener);
  }
  Report(state, total, cpu);
}

}  // namespace

// UseRealTime bases throughput on the wall clock; the benchmark thread's own CPU time would miss
// work done, and time spent waiting, on other threads.
BENCHMARK(BM_ServerEndpoints)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerEndpoints)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelTcp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
