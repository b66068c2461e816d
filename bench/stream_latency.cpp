// One 200-byte message at a time through the stream socket to the far side's OnReceive over loopback,
// at audio's rate (50 per second): median and 99th percentile of the one-way time in microseconds.
// KESTRO_BENCH_LATENCY_COUNT sets the number of messages (10,000 by default; CI runs a short pass).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "pelk/stream/TransportSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessageBytes = 200;

int MessageCount() {
  const char* p = std::getenv("KESTRO_BENCH_LATENCY_COUNT");
  const int n = p ? std::atoi(p) : 10000;
  return n > 0 ? n : 10000;
}

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The accepted end: reads whole messages and records how long each took since it was sent.
class Receiver : public CTransportSocket {
 public:
  void OnReceive(int) override {
    uint8_t buf[4096];
    int n;
    while ((n = Receive(buf, sizeof buf)) > 0) {
      for (int i = 0; i < n; ++i) {
        m_msg[m_nFill++] = buf[i];
        if (m_nFill == kMessageBytes) {
          int64_t sent = 0;
          std::memcpy(&sent, m_msg, sizeof sent);
          std::lock_guard<std::mutex> g(m_lock);
          m_latencyUs.push_back(static_cast<double>(NowNs() - sent) / 1000.0);
          m_nFill = 0;
        }
      }
    }
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_latencyUs.size();
  }
  std::vector<double> Take() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_latencyUs;
  }

 private:
  uint8_t m_msg[kMessageBytes] = {};
  int m_nFill = 0;
  std::mutex m_lock;
  std::vector<double> m_latencyUs;
};

class Listener : public CTransportSocket {
 public:
  void OnAccept(int) override {
    if (!m_bAccepted.exchange(true)) Accept(m_pTarget);
  }
  CTransportSocket* m_pTarget = nullptr;
  std::atomic<bool> m_bAccepted{false};
};

void BM_StreamMessageLatency(benchmark::State& state) {
  std::mt19937 rng(std::random_device{}());
  const int nBase = 40000 + static_cast<int>(rng() % 10000) * 2;
  std::vector<double> lat;
  for (auto _ : state) {
    Listener server;
    Receiver target;
    CTransportSocket client;
    server.m_pTarget = &target;
    target.Socket(3, 0);
    if (!server.Socket(3, 0) || !server.Bind(nBase, "127.0.0.1") || !server.Listen(5) || !client.Socket(3, 0) ||
        !client.Bind(nBase + 1, "127.0.0.1") || !client.Connect("127.0.0.1", nBase)) {
      state.SkipWithError("no connection over loopback");
      return;
    }
    const int nCount = MessageCount();
    uint8_t msg[kMessageBytes];
    std::memset(msg, 0x5a, sizeof msg);
    auto next = Clock::now();
    for (int i = 0; i < nCount; ++i) {
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);  // the sender's pace, as an audio frame clock
      const int64_t t = NowNs();
      std::memcpy(msg, &t, sizeof t);
      client.Send(msg, kMessageBytes);
    }
    const auto tEnd = Clock::now() + std::chrono::seconds(10);
    while (target.Count() < static_cast<size_t>(nCount) && Clock::now() < tEnd)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lat = target.Take();
    client.Close();
    target.Close();
    server.Close();
  }
  if (lat.empty()) {
    state.SkipWithError("no message arrived");
    return;
  }
  std::sort(lat.begin(), lat.end());
  state.counters["messages"] = static_cast<double>(lat.size());
  state.counters["median_us"] = lat[lat.size() / 2];
  state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}
BENCHMARK(BM_StreamMessageLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
