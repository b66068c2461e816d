// The relay and rendezvous servers' hot paths in process, without sockets: a relayed datagram
// forwarded through a paired relay (with one pair and with 50000), a maintenance pass over 100000
// registrations, and rendezvous pairing of 10000 waiting users. Heap allocations per forwarded
// datagram and the memory of 10000 registrations come from a counting operator new.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pelk/punch/PunchServer.h"
#include "pelk/punch/PunchWire.h"
#include "pelk/relay/RelayServer.h"
#include "pelk/relay/RelayWire.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/SmartBuff.h"

namespace {
std::atomic<uint64_t> g_nAllocs{0};
// Bytes the heap holds in use now.
int64_t HeapInUse() { return static_cast<int64_t>(mallinfo2().uordblks); }
}  // namespace

// Counts every allocation of the process, so the forwarding loop can show it makes none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_nAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

class CountingRelay : public CRelayServer {
 public:
  int32_t Send(CUdpSocket*, const PelkSockAddr&, const void*, int32_t n) override {
    ++nSent;
    nBytes += static_cast<uint64_t>(n);
    return n;
  }
  uint64_t nSent = 0, nBytes = 0;
};

CPelkPacket* Packet(const uint8_t* p, int32_t n, const PelkSockAddr& from) {
  CPelkPacket* pk = AllocPacket();
  std::memcpy(pk->Resize(n), p, static_cast<size_t>(n));
  pk->m_Address = from;
  return pk;
}

void Join(CRelayServer& server, uint16_t own, uint16_t remote, const PelkSockAddr& from) {
  uint8_t j[relaywire::kJoinSize];
  relaywire::BuildJoin(j, 0, relaywire::PairKey(own, remote), own, remote, nullptr, nullptr, 0);
  CPelkPacket* pk = Packet(j, relaywire::kJoinSize, from);
  server.OnPacket(pk);
  pk->Release();
}

// Room for every pair and registration a 50000-pair run makes.
void AllowManyPairs(CRelayServer& server) {
  CRelayServer::Limits limits;
  limits.nMaxRegistrations = 200000;
  limits.nMaxPairs = 100000;
  server.SetLimits(limits);
}

void BM_RelayForward(benchmark::State& state) {
  const int nPairs = static_cast<int>(state.range(0));
  CountingRelay server;
  AllowManyPairs(server);
  const PelkSockAddr a = PelkSockAddr::FromHost(0x7F000001, 4000), b = PelkSockAddr::FromHost(0x7F000001, 5000);
  for (int i = 1; i < nPairs; ++i) {
    const uint16_t own = static_cast<uint16_t>(i), remote = 0xFFFF;
    Join(server, own, remote, PelkSockAddr::FromHost(0x0A000000 + i, 6000));
    Join(server, remote, own, PelkSockAddr::FromHost(0x0B000000 + i, 6000));
  }
  Join(server, 0x1111, 0x2222, a);
  Join(server, 0x2222, 0x1111, b);
  // A full relayed datagram: header, relay header to b with the pair key, 1014 payload bytes.
  std::vector<uint8_t> d(1034, 0x5A);
  std::memset(d.data(), 0, 20);
  d[0] = kPelkFlagRelayHeader;
  d[9] = static_cast<uint8_t>(kPelkTypeStream << 2);
  const uint32_t host = b.HostAddr();
  for (int i = 0; i < 4; ++i) d[10 + i] = static_cast<uint8_t>(host >> (24 - 8 * i));
  d[14] = static_cast<uint8_t>(b.HostPort() >> 8);
  d[15] = static_cast<uint8_t>(b.HostPort());
  relaywire::Put32(d.data() + 16, 0x11112222);
  relaywire::Seal(d.data());
  CPelkPacket* pk = Packet(d.data(), static_cast<int32_t>(d.size()), a);
  server.nSent = 0;
  server.nBytes = 0;
  const uint64_t nAllocs0 = g_nAllocs.load();
  for (auto _ : state) server.OnPacket(pk);
  const uint64_t nAllocs = g_nAllocs.load() - nAllocs0;
  pk->Release();
  if (server.nSent != static_cast<uint64_t>(state.iterations())) state.SkipWithError("not every datagram was forwarded");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(server.nBytes));
  state.counters["allocs_per_forward"] = static_cast<double>(nAllocs) / static_cast<double>(state.iterations());
  state.counters["pairs"] = static_cast<double>(server.GetPairCount());
}
// On a shared machine the other load only ever adds time: with repetitions the minimum is the figure.
double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
BENCHMARK(BM_RelayForward)->Arg(1)->Arg(50000)->ArgName("pairs")->ComputeStatistics("min", Min);

// Every datagram through another of 50000 pairs, in a shuffled order: each lookup meets a pair
// entry that is not in the cache, as on a relay many users talk through.
void BM_RelayForwardSpread(benchmark::State& state) {
  constexpr int kPairs = 50000;
  CountingRelay server;
  AllowManyPairs(server);
  struct Route {
    uint32_t nRelayId;
    PelkSockAddr from, to;
  };
  std::vector<Route> routes;
  for (int i = 1; i <= kPairs; ++i) {
    const uint16_t own = static_cast<uint16_t>(i), remote = 0xFFFF;
    const PelkSockAddr from = PelkSockAddr::FromHost(0x0A000000 + i, 6000), to = PelkSockAddr::FromHost(0x0B000000 + i, 6000);
    Join(server, own, remote, from);
    Join(server, remote, own, to);
    routes.push_back({relaywire::PairKey(own, remote), from, to});
  }
  uint32_t x = 12345;
  for (size_t i = routes.size() - 1; i > 0; --i) {
    x = x * 1664525u + 1013904223u;
    std::swap(routes[i], routes[x % (i + 1)]);
  }
  std::vector<uint8_t> d(1034, 0x5A);
  std::memset(d.data(), 0, 20);
  d[0] = kPelkFlagRelayHeader;
  d[9] = static_cast<uint8_t>(kPelkTypeStream << 2);
  CPelkPacket* pk = Packet(d.data(), static_cast<int32_t>(d.size()), routes[0].from);
  uint8_t* p = pk->GetData();
  server.nSent = 0;
  size_t k = 0;
  const uint64_t nAllocs0 = g_nAllocs.load();
  for (auto _ : state) {
    // The relay header of this pair's datagram (the check is verified before the server sees it).
    const Route& r = routes[k];
    k = k + 1 == routes.size() ? 0 : k + 1;
    const uint32_t host = r.to.HostAddr();
    for (int i = 0; i < 4; ++i) p[10 + i] = static_cast<uint8_t>(host >> (24 - 8 * i));
    p[14] = static_cast<uint8_t>(r.to.HostPort() >> 8);
    p[15] = static_cast<uint8_t>(r.to.HostPort());
    relaywire::Put32(p + 16, r.nRelayId);
    pk->m_Address = r.from;
    server.OnPacket(pk);
  }
  const uint64_t nAllocs = g_nAllocs.load() - nAllocs0;
  pk->Release();
  if (server.nSent != static_cast<uint64_t>(state.iterations())) state.SkipWithError("not every datagram was forwarded");
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_forward"] = static_cast<double>(nAllocs) / static_cast<double>(state.iterations());
  state.counters["pairs"] = static_cast<double>(server.GetPairCount());
}
BENCHMARK(BM_RelayForwardSpread)->ComputeStatistics("min", Min);

void BM_RelayMaintain100k(benchmark::State& state) {
  CountingRelay server;
  CRelayServer::Limits limits;
  limits.nMaxRegistrations = 200000;
  server.SetLimits(limits);
  for (int i = 0; i < 100000; ++i) {
    Join(server, static_cast<uint16_t>(i), static_cast<uint16_t>(0xFFFF - (i >> 16)), PelkSockAddr::FromHost(0x0A000000 + i, 6000));
  }
  for (auto _ : state) server.Maintain();
  state.counters["registrations"] = static_cast<double>(server.GetRegistrationCount());
}
BENCHMARK(BM_RelayMaintain100k)->Unit(benchmark::kMillisecond);

// A maintenance pass that ages 50000 pair entries (beside their 100000 registrations): it runs on
// the worker that forwards, every 200 ms.
void BM_RelayMaintain50kPairs(benchmark::State& state) {
  constexpr int kPairs = 50000;
  CountingRelay server;
  AllowManyPairs(server);
  for (int i = 1; i <= kPairs; ++i) {
    Join(server, static_cast<uint16_t>(i), 0xFFFF, PelkSockAddr::FromHost(0x0A000000 + i, 6000));
    Join(server, 0xFFFF, static_cast<uint16_t>(i), PelkSockAddr::FromHost(0x0B000000 + i, 6000));
  }
  while (server.GetTickCounter() <= 10) server.Maintain();
  for (auto _ : state) {
    state.PauseTiming();
    // The tick counter past 10 (it wraps) and every entry young again, as traffic keeps them.
    while (server.GetTickCounter() <= 10) server.Maintain();
    for (int i = 1; i <= kPairs; ++i) server.FindPair(relaywire::PairKey(static_cast<uint16_t>(i), 0xFFFF));
    state.ResumeTiming();
    server.Maintain();
  }
  if (server.GetPairCount() != static_cast<size_t>(kPairs)) state.SkipWithError("pairs were lost");
  state.counters["pairs"] = static_cast<double>(server.GetPairCount());
}
BENCHMARK(BM_RelayMaintain50kPairs)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

class CountingRendezvous : public CPunchServer {
 public:
  uint64_t nAnswers = 0;

 protected:
  void SendTo(CUdpSocket*, const PelkSockAddr&, const uint8_t*, int32_t) override { ++nAnswers; }
};

void Register(CPunchServer& server, uint16_t own, uint16_t remote, const PelkSockAddr& from) {
  uint8_t r[punchwire::kRegisterSize];
  punchwire::BuildRegister(r, relaywire::PairKey(own, remote), own, from, remote);
  CPelkPacket* pk = Packet(r, punchwire::kRegisterSize, from);
  server.OnPacket(pk);
  pk->Release();
}

// 10000 users wait; their partners register: a pair is done when both answers went out.
void BM_RendezvousPairing(benchmark::State& state) {
  constexpr int kUsers = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    auto* server = new CountingRendezvous();
    const int64_t nBytes0 = HeapInUse();
    for (int i = 0; i < kUsers; ++i) Register(*server, static_cast<uint16_t>(i), static_cast<uint16_t>(i + 20000), PelkSockAddr::FromHost(0x0A000000 + i, 6000));
    state.counters["heap_bytes_10000_waiting"] = static_cast<double>(HeapInUse() - nBytes0);
    state.ResumeTiming();
    for (int i = 0; i < kUsers; ++i) Register(*server, static_cast<uint16_t>(i + 20000), static_cast<uint16_t>(i), PelkSockAddr::FromHost(0x0B000000 + i, 6000));
    state.PauseTiming();
    if (server->nAnswers != 2u * kUsers) state.SkipWithError("a pair was not answered");
    delete server;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUsers);  // pairs
}
BENCHMARK(BM_RendezvousPairing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
