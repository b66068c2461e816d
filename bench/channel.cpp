// The reliable channel's send-acknowledge cycle through the simulated network: batches of full
// datagrams from one endpoint to the other until every one is delivered and acknowledged, on a
// clean path and on one losing 5% of the datagrams each way. Simulated time is free; the figures
// are the CPU cost of the transport's own work (and the simulator's).
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/Clock.h"
#include "pelk/wire/PacketPool.h"
#include "support/SimChannelLink.h"

namespace {

void BM_ChannelSendAck(benchmark::State& state) {
  const double dLoss = static_cast<double>(state.range(0)) / 100.0;
  constexpr uint32_t kBatch = 2000;
  platform::ScopedFakeClock clock(1000);
  testsupport::SimChannelPair link(*clock, 17);
  const testsupport::SimPathProfile path{.nDelayMs = 10, .dLossRate = dLoss};
  link.Net().SetPath(0, path);
  link.Net().SetPath(1, path);
  testsupport::SimChannelEndpoint& a = link.A();
  uint64_t nPackets = 0, nBytes = 0, nAcked = 0;
  link.B().onReceived = [&](int, CPelkPacket* p) {
    ++nPackets;
    nBytes += static_cast<uint64_t>(p->GetPayloadLength());
  };
  a.onAcked = [&](int, CPelkPacket*) { ++nAcked; };
  const std::vector<uint8_t> payload(static_cast<size_t>(GetMaxPayload()), 0x5A);
  uint32_t nQueued = 0;
  link.Net().AddTimer(5, [&] {
    while (nQueued < kBatch && a.QueuedPackets(0) < 64) {
      a.Queue(0, payload.data(), static_cast<int32_t>(payload.size()));
      ++nQueued;
    }
  });
  for (auto _ : state) {
    nQueued = 0;
    const uint64_t nTarget = nAcked + kBatch;
    if (!link.Net().RunUntil([&] { return nAcked == nTarget && a.SendChannel(0).IsIdle(); }, 3600u * 1000u)) {
      state.SkipWithError("the batch did not complete");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(nPackets));
  state.SetBytesProcessed(static_cast<int64_t>(nBytes));
  // CPU time per delivered payload byte (printed with its unit, e.g. 2.5ns).
  state.counters["cpu_per_byte"] =
      benchmark::Counter(static_cast<double>(nBytes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["fast_rtx"] = static_cast<double>(a.Stats().m_nFastRetransmits);
  state.counters["timeout_rtx"] = static_cast<double>(a.Stats().m_nTimeoutRetransmits);
}
BENCHMARK(BM_ChannelSendAck)->Arg(0)->Arg(5)->ArgName("loss_pct")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
