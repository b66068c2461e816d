// A simulated network for transport tests: two endpoints (0 and 1) joined in memory and driven by
// the fake process clock. Each direction has its own programmable path: one-way delay, jitter,
// random loss, duplication, reordering, and a bottleneck rate with a drop-tail queue.
//
// Time moves only inside RunFor/RunUntil: the network advances the fake clock to each event in
// turn (a datagram arriving or a periodic timer firing), so every reader of the process clock sees
// the simulated time. Receivers, timers and the after-event hook run on the thread that calls
// RunFor/RunUntil; Send may be called from any thread.
//
// Typical use:
//   platform::ScopedFakeClock clock(1000);
//   testsupport::SimNetwork net(*clock, /*seed=*/7);
//   net.SetPath(0, {.nDelayMs = 20, .dLossRate = 0.05});
//   net.SetReceiver(1, [&](const uint8_t* p, int32_t n) { ... });
//   net.AddTimer(25, [&] { ...tick... });
//   net.RunFor(5000);
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <vector>

#include "platform/Clock.h"

namespace testsupport {

struct SimPathProfile {
  uint32_t nDelayMs = 0;         // one-way propagation delay
  uint32_t nJitterMs = 0;        // extra delay, uniform in [0, nJitterMs] per datagram
  double dLossRate = 0;          // share of datagrams lost on the wire
  double dDuplicateRate = 0;     // share delivered twice (the copy gets its own jitter)
  double dReorderRate = 0;       // share held back by nReorderDelayMs, so later ones overtake
  uint32_t nReorderDelayMs = 0;
  uint32_t nRateBytesPerSec = 0;  // bottleneck rate; 0: unlimited
  uint32_t nQueueBytes = 0;       // drop-tail queue in front of the bottleneck; 0: unlimited
};

struct SimPathCounters {
  uint64_t nSent = 0;        // datagrams handed to Send
  uint64_t nLost = 0;        // random loss
  uint64_t nQueueDrops = 0;  // dropped by the full bottleneck queue
  uint64_t nDuplicated = 0;
  uint64_t nReordered = 0;
  uint64_t nDelivered = 0;   // copies handed to the receiver
  uint64_t nBytesDelivered = 0;
};

class SimNetwork {
 public:
  using Receiver = std::function<void(const uint8_t* pData, int32_t nLength)>;
  using Callback = std::function<void()>;

  // Simulated time starts at the clock's current value.
  explicit SimNetwork(platform::FakeClock& clock, uint64_t nSeed = 1);
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  // nFrom 0: the path from endpoint 0 to endpoint 1; 1: the way back.
  void SetPath(int nFrom, const SimPathProfile& profile);
  SimPathProfile GetPath(int nFrom) const;
  void SetReceiver(int nEndpoint, Receiver receiver);
  // Puts a datagram on the path from nFrom to the other endpoint.
  void Send(int nFrom, const void* pData, int32_t nLength);

  // A callback every nPeriodMs of simulated time, the first at now + nPeriodMs.
  void AddTimer(uint32_t nPeriodMs, Callback callback);
  // Runs after every delivered datagram and every timer, e.g. an endpoint's send pump.
  void SetAfterEvent(Callback callback);

  // Advances time by nMs, handling events in time order (datagrams before timers at equal times).
  void RunFor(uint32_t nMs);
  // Runs until done() holds (checked after each event) or nMaxMs passed; returns done().
  bool RunUntil(const std::function<bool()>& done, uint32_t nMaxMs);

  // Milliseconds of simulated time since construction.
  uint64_t Elapsed() const { return m_nNow; }
  // Datagrams on the paths, not yet delivered.
  size_t InTransit() const;
  SimPathCounters GetCounters(int nFrom) const;

 private:
  struct Datagram {
    uint64_t nDue;
    uint64_t nOrder;
    int nTo;
    std::vector<uint8_t> bytes;
  };
  struct Later {
    bool operator()(const Datagram& a, const Datagram& b) const {
      return a.nDue != b.nDue ? a.nDue > b.nDue : a.nOrder > b.nOrder;
    }
  };
  struct Timer {
    uint64_t nNext;
    uint32_t nPeriod;
    Callback callback;
  };
  struct Path {
    SimPathProfile profile;
    SimPathCounters counters;
    double dBusyUntil = 0;  // when the bottleneck finishes the datagrams already queued
  };

  double Uniform();
  void MoveTo(uint64_t nTime);
  // One event due at or before nEnd; false when none.
  bool Step(uint64_t nEnd);

  platform::FakeClock& m_clock;
  mutable std::mutex m_mutex;
  std::mt19937_64 m_rng;
  Path m_paths[2];
  Receiver m_receivers[2];
  std::priority_queue<Datagram, std::vector<Datagram>, Later> m_inTransit;
  std::vector<Timer> m_timers;
  Callback m_afterEvent;
  uint64_t m_nNow = 0;
  uint64_t m_nOrder = 0;
};

}  // namespace testsupport
