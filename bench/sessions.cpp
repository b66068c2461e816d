// Sessions on loopback, side by side with a bare transport-socket pair: connect (Start to 2025 at both
// windows with the actors at 3), close of a connected pair, and a stream through SendOnActiveSocket.
// KESTRO_BENCH_SESSION_ROUNDS (50) and KESTRO_BENCH_SESSION_MIB (256) set the sizes.
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "core/AVSession.h"
#include "core/NotifyMessage.h"
#include "platform/HostWindow.h"

namespace {

using Steady = std::chrono::steady_clock;

// Unset, zero, negative or non-numeric text all give 50, since atoi returns 0 for text that is not
// a number.
int Rounds() {
  const char* env = std::getenv("KESTRO_BENCH_SESSION_ROUNDS");
  const int n = env ? std::atoi(env) : 50;
  return n > 0 ? n : 50;
}

// The first port is even, from 24000 to 43998, and random, so successive runs of the program
// seldom start on the same ports. Each call then moves on by 4, which lets a caller also use the
// port after its own: one call gives 24000 with 24001 for the peer, the next gives 24004 with
// 24005.
int NextPort() {
  static std::atomic<int> s_port{[] {
    std::random_device rd;
    return 24000 + static_cast<int>(rd() % 10000) * 2;
  }()};
  return s_port.fetch_add(4);
}

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The samples come by value because they are sorted here. With 50 samples p50 is v[25], and p99 is
// index 50 * 99 / 100 = 49, the largest one; only above 100 samples does p99 fall below the
// maximum. An empty vector sets no counter.
void Percentiles(benchmark::State& state, std::vector<double> v, const char* name) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters[std::string(name) + "_p50_ms"] = v[v.size() / 2];
  state.counters[std::string(name) + "_p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// A host window on a thread of its own that counts the connection messages.
class WindowThread {
 public:
  WindowThread() {
    // The thread starts in the constructor body, not in an initializer: m_hwnd and m_stop are
    // declared after m_thread and must be initialized before the lambda touches them. The same
    // thread creates, pumps and destroys the window, and the constructor returns only once the
    // handle is published, so Get never gives null.
    m_thread = std::thread([this] {
      m_hwnd = platform::CreateHostWindow([this](HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM) {
        if (msg == WM_AV_CONNECTED) ++connected;
        return platform::LRESULT{0};
      });
      platform::PumpUntil([this] { return m_stop.load(); }, 0x7FFFFFFF);
      platform::DestroyHostWindow(m_hwnd.load());
    });
    while (m_hwnd.load() == nullptr) std::this_thread::yield();
  }
  ~WindowThread() {
    // The flag has to be set before the join, because it is what ends PumpUntil. When the join
    // returns the window is destroyed, so sessions that were given its handle must be gone by
    // then.
    m_stop = true;
    m_thread.join();
  }
  HWND Get() const { return m_hwnd.load(); }
  std::atomic<int> connected{0};

 private:
  std::thread m_thread;
  std::atomic<HWND> m_hwnd{nullptr};
  std::atomic<bool> m_stop{false};
};

class CountingSink : public CAVSessionSink {
 public:
  // Only positive counts are added, so the total never shrinks while StreamBlocks waits for it to
  // reach its target.
  void OnStreamData(const uint8_t*, int n) override {
    if (n > 0) bytes += n;
  }
  std::atomic<int64_t> bytes{0};
};

// Yields instead of sleeping, so that no sleep interval is added to the latencies measured around
// it. There is no time limit: the caller must pass a condition that is bound to become true.
void WaitFor(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

// Two sessions on fresh loopback ports, a calling b, back once both actors are connected.
void ConnectPair(CAVSession& a, CAVSession& b) {
  const int portB = NextPort(), portA = portB + 1;
  auto bob = a.AddActor("bob", "127.0.0.1", portB, 0);
  auto alice = b.AddActor("alice", "127.0.0.1", portA, 0);
  // The listening side (flag 0x40) is created and started before the calling side, so b is already
  // up when a starts. Each actor was given the port the other session binds.
  b.CreateSocket(portB, 0x40);
  b.Start();
  a.CreateSocket(portA, 0);
  a.Start();
  WaitFor([&] { return bob->GetState() == 3 && alice->GetState() == 3; });
}

// Sends `total` bytes in 1-KiB blocks and waits until the receiver counted them: throughput and
// process CPU per GiB.
template <typename Send>
void StreamBlocks(benchmark::State& state, int64_t total, Send send, const std::atomic<int64_t>& received) {
  std::vector<uint8_t> block(1024, 0x5A);
  const double cpu0 = bench::ProcessCpuSeconds();
  const auto t0 = Steady::now();
  for (int64_t sent = 0; sent < total;) {
    // The send callback returns the bytes it took, 0 when it can take none now, or a negative
    // value when the link is gone. Only the bytes taken count as sent, so a partly accepted block
    // still adds up correctly.
    const int n = send(block.data(), static_cast<int>(block.size()));
    if (n > 0) {
      sent += n;
    } else if (n < 0) {
      state.SkipWithError("link lost");
      break;
    } else {
      std::this_thread::yield();
    }
  }
  // The clock stops when the receiver has counted the bytes, not when the last send returns, so
  // data still buffered on the way is part of the measured time.
  WaitFor([&] { return received.load() >= total; });
  const double s = std::chrono::duration<double>(Steady::now() - t0).count();
  state.counters["MiB_per_s"] = static_cast<double>(total) / (1 << 20) / s;
  // Both ends run in this process, so the CPU figure covers sender and receiver together. With 256
  // MiB, a quarter of a GiB, 0.5 CPU seconds are reported as 2.
  state.counters["cpu_s_per_GiB"] = (bench::ProcessCpuSeconds() - cpu0) / (static_cast<double>(total) / (1 << 30));
}

void BM_SessionConnectAndStop(benchmark::State& state) {
  for (auto _ : state) {
    // The windows are declared outside the rounds, so they outlive every session that posts to
    // them.
    WindowThread wa, wb;
    std::vector<double> connect, stop;
    for (int r = 0; r < Rounds(); ++r) {
      const int portB = NextPort(), portA = portB + 1;
      auto a = std::make_unique<CAVSession>();
      auto b = std::make_unique<CAVSession>();
      a->SetHostWindow(wa.Get());
      b->SetHostWindow(wb.Get());
      auto bob = a->AddActor("bob", "127.0.0.1", portB, 0);
      auto alice = b->AddActor("alice", "127.0.0.1", portA, 0);
      b->CreateSocket(portB, 0x40);
      a->CreateSocket(portA, 0);
      // The windows keep counting over all rounds, so the counts are taken before Start and the
      // wait looks for an increase: with ca at 3 it needs at least 4. Taken after Start, they
      // could already include this round's message and the wait would not end.
      const int ca = wa.connected.load(), cb = wb.connected.load();
      const auto t0 = Steady::now();
      b->Start();
      a->Start();
      WaitFor([&] {
        return wa.connected.load() > ca && wb.connected.load() > cb && bob->GetState() == 3 && alice->GetState() == 3;
      });
      connect.push_back(Ms(Steady::now() - t0));
      const auto t1 = Steady::now();
      a->Stop();
      b->Stop();
      // One sample covers both stops. The sessions are destroyed at the end of the round, outside
      // the timing.
      stop.push_back(Ms(Steady::now() - t1));
    }
    Percentiles(state, connect, "connect");
    Percentiles(state, stop, "stop");
  }
}

// The bare pair: a listening transport socket that accepts into a second one, and a connecting one.
class AcceptingSocket : public CTransportSocket {
 public:
  void OnAccept(int) override {
    // The flag is set after Accept has succeeded, so a thread that sees it set can use target.
    if (Accept(&target)) accepted = 1;
  }
  CTransportSocket target;
  std::atomic<int> accepted{0};
};

class ReadingSocket : public CTransportSocket {
 public:
  void OnReceive(int) override {
    uint8_t buf[5000];
    const int n = Receive(buf, sizeof(buf));
    if (n > 0) bytes += n;
  }
  std::atomic<int64_t> bytes{0};
};

// The listener b on portB and the unconnected a bound to portA.
void OpenBarePair(CTransportSocket& b, CTransportSocket& a, int portB, int portA) {
  b.Socket(3, 1);
  b.Bind(portB, nullptr);
  b.Listen(5);
  a.Socket(3, 0);
  a.Bind(portA, nullptr);
}

void BM_BarePairConnectAndClose(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> connect, close;
    for (int r = 0; r < Rounds(); ++r) {
      const int portB = NextPort(), portA = portB + 1;
      AcceptingSocket b;
      CTransportSocket a;
      OpenBarePair(b, a, portB, portA);
      const auto t0 = Steady::now();
      const int ok = a.Connect("127.0.0.1", portB);
      // A failed Connect ends the wait at once, since no accept would follow it.
      WaitFor([&] { return !ok || b.accepted.load() != 0; });
      connect.push_back(Ms(Steady::now() - t0));
      const auto t1 = Steady::now();
      a.Close();
      b.target.Close();
      b.Close();
      close.push_back(Ms(Steady::now() - t1));
    }
    Percentiles(state, connect, "connect");
    Percentiles(state, close, "close");
  }
}

void BM_SessionStream(benchmark::State& state) {
  const int64_t total = bench::SizeFromEnv("KESTRO_BENCH_SESSION_MIB", 256);
  for (auto _ : state) {
    // Declared before the sessions so that it is destroyed after b, which holds its address.
    CountingSink sinkB;
    CAVSession a, b(&sinkB, false);
    ConnectPair(a, b);
    StreamBlocks(state, total, [&](const uint8_t* p, int n) { return a.SendOnActiveSocket(p, n); }, sinkB.bytes);
    a.Stop();
    b.Stop();
  }
}

void BM_BarePairStream(benchmark::State& state) {
  const int64_t total = bench::SizeFromEnv("KESTRO_BENCH_SESSION_MIB", 256);
  for (auto _ : state) {
    const int portB = NextPort(), portA = portB + 1;
    // The accepted link's reader: the listener hands each accepted link to it.
    class Listener : public CTransportSocket {
     public:
      void OnAccept(int) override { Accept(&reader); }
      // As a member of the listener it lives as long as b, and its byte count is what StreamBlocks
      // waits on.
      ReadingSocket reader;
    } b;
    CTransportSocket a;
    OpenBarePair(b, a, portB, portA);
    if (!a.Connect("127.0.0.1", portB)) {
      state.SkipWithError("connect failed");
      break;
    }
    StreamBlocks(state, total, [&](const uint8_t* p, int n) { return a.Send(p, n); }, b.reader.bytes);
    a.Close();
    b.reader.Close();
    b.Close();
  }
}

// ENet's connect to the connect event on both sides, and its disconnect.
void BM_EnetConnect(benchmark::State& state) {
  enet_initialize();
  for (auto _ : state) {
    std::vector<double> connect, close;
    for (int r = 0; r < Rounds(); ++r) {
      ENetAddress addr{};
      enet_address_set_host(&addr, "127.0.0.1");
      addr.port = static_cast<enet_uint16>(NextPort());
      ENetHost* server = enet_host_create(&addr, 4, 1, 0, 0);
      ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
      if (server == nullptr || client == nullptr) {
        state.SkipWithError("enet host");
        return;
      }
      const auto t0 = Steady::now();
      ENetPeer* peer = enet_host_connect(client, &addr, 1, 0);
      bool c = false, s = false;
      ENetEvent ev;
      while (!(c && s)) {
        // One thread drives both hosts in turn, as ENet makes progress only while a host is
        // serviced. Each call may wait up to 1 ms for an event, so the latency can include idle
        // waits on the side that has nothing to do.
        if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) c = true;
        if (enet_host_service(server, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) s = true;
      }
      connect.push_back(Ms(Steady::now() - t0));
      const auto t1 = Steady::now();
      enet_peer_disconnect(peer, 0);
      bool d = false;
      while (!d) {
        if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) d = true;
        // The server's event is not looked at, but the server must still be serviced: the client
        // reports the disconnect after the server has acknowledged it.
        enet_host_service(server, &ev, 1);
      }
      close.push_back(Ms(Steady::now() - t1));
      enet_host_destroy(client);
      enet_host_destroy(server);
    }
    Percentiles(state, connect, "connect");
    Percentiles(state, close, "close");
  }
  enet_deinitialize();
}

// Kernel TCP on loopback: connect and accept.
void BM_KernelTcpConnect(benchmark::State& state) {
  for (auto _ : state) {
    sockaddr_in addr{};
    const int ls = bench::BindLoopback(SOCK_STREAM, &addr);
    // The kernel completes the handshake into the listen backlog, so one thread can connect and
    // then accept without blocking itself.
    listen(ls, 16);
    std::vector<double> connect;
    for (int r = 0; r < Rounds(); ++r) {
      const int c = socket(AF_INET, SOCK_STREAM, 0);
      const auto t0 = Steady::now();
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      const int a = accept(ls, nullptr, nullptr);
      connect.push_back(Ms(Steady::now() - t0));
      ::close(a);
      ::close(c);
    }
    ::close(ls);
    Percentiles(state, connect, "connect");
  }
}

double RssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // With position 0, rfind tests only the start of the line. The value is in kB: "VmRSS: 20480
    // kB" gives 20 MiB. Without such a line the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream ss(line.substr(6));
      double kb = 0;
      ss >> kb;
      return kb / 1024.0;
    }
  }
  return 0;
}

// Resident memory of sessions: idle connecting and listening ones, a connected pair, and the growth
// over connect/close cycles.
void BM_SessionMemory(benchmark::State& state) {
  for (auto _ : state) {
    // Kept alive together: freed rings would be reused by the next session and hide its cost.
    {
      const double base = RssMiB();
      CAVSession idle;
      idle.CreateSocket(NextPort(), 0);
      const double r1 = RssMiB();
      state.counters["connecting_idle_MiB"] = r1 - base;
      CAVSession listening;
      listening.CreateSocket(NextPort(), 0x40);
      const double r2 = RssMiB();
      state.counters["listening_idle_MiB"] = r2 - r1;
      CAVSession a, b;
      ConnectPair(a, b);
      state.counters["connected_pair_MiB"] = RssMiB() - r2;  // three rings: one connecting, two listening
      a.Stop();
      b.Stop();
    }
    // Read after the sessions above are destroyed, so memory the process still keeps from them
    // belongs to the baseline and only further growth is reported.
    const double before = RssMiB();
    for (int r = 0; r < Rounds(); ++r) {
      // No Stop here: the destructors end the sessions, b before a.
      CAVSession a, b;
      ConnectPair(a, b);
    }
    state.counters["cycles"] = Rounds();
    state.counters["growth_over_cycles_MiB"] = RssMiB() - before;
  }
}

}  // namespace

// A single iteration is enough because the connect benchmarks loop over their own rounds. The
// results are the counters; the reported time also includes setup. Real time is used since much of
// the work happens off the main thread.
BENCHMARK(BM_EnetConnect)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelTcpConnect)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// Registered ahead of the session benchmarks: by default they run in this order, so no earlier
// session has left freed memory that would hide the cost measured here.
BENCHMARK(BM_SessionMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionConnectAndStop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePairConnectAndClose)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePairStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
