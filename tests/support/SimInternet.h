// A simulated internet for NAT traversal tests, on the fake clock: hosts with IPv4 addresses, some
// on the public segment and some behind NAT boxes, each box with a mapping rule, a filtering rule
// and a mapping lifetime, and no hairpinning. Datagrams between hosts of one LAN stay in the LAN;
// everything else crosses the public segment, where loss can be set.
//
// Time moves only inside RunFor/RunUntil, which advance the fake clock to each event in turn.
// Everything (receivers, timers, the after-event hook) runs on the calling thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pelk/base/PelkAddress.h"
#include "platform/Clock.h"

namespace testsupport {

enum class NatMapping {
  kEndpointIndependent,  // one public port per inside socket, its own port when free
  kNextPort,             // a new public port per destination, one above the last
  kRandom,               // a new random public port per destination
};
enum class NatFiltering {
  kEndpointIndependent,   // anyone may send to a mapping (full cone)
  kAddressDependent,      // only addresses the inside socket sent to
  kAddressAndPortDependent,  // only addresses and ports it sent to
};
struct NatRule {
  NatMapping mapping = NatMapping::kEndpointIndependent;
  NatFiltering filtering = NatFiltering::kAddressAndPortDependent;
  uint32_t nLifetimeMs = 30000;
};

struct SimInternetCounters {
  uint64_t nSent = 0, nDelivered = 0, nLost = 0, nFiltered = 0, nUnroutable = 0, nHairpinDropped = 0;
};

class SimInternet {
 public:
  using Receiver = std::function<void(const PelkSockAddr& from, const uint8_t* pData, int32_t nLength)>;
  using Callback = std::function<void()>;

  explicit SimInternet(platform::FakeClock& clock, uint64_t nSeed = 1);

  // A NAT box with its public address; returns its number.
  int AddNat(uint32_t nPublicHostIp, const NatRule& rule);
  // A host: public (nNat -1) or inside the NAT's LAN.
  void AddHost(uint32_t nHostIp, int nNat = -1);
  // Datagrams to the host's address and port go to the receiver.
  void Bind(const PelkSockAddr& local, Receiver receiver);
  void Send(const PelkSockAddr& from, const PelkSockAddr& to, const void* pData, int32_t nLength);

  void SetPublicLoss(double dRate) { m_dLoss = dRate; }
  void AddTimer(uint32_t nPeriodMs, Callback callback);
  void SetAfterEvent(Callback callback) { m_afterEvent = std::move(callback); }
  void RunFor(uint32_t nMs);
  bool RunUntil(const std::function<bool()>& done, uint32_t nMaxMs);
  const SimInternetCounters& GetCounters() const { return m_counters; }
  // The public port a NAT gave the inside socket toward the destination (0: none).
  uint16_t MappedPort(int nNat, const PelkSockAddr& inside, const PelkSockAddr& to) const;

 private:
  struct Mapping {
    uint32_t nInsideIp;
    uint16_t nInsidePort;
    uint16_t nPublicPort;
    uint64_t nDestKey;  // destination-dependent mappings only
    uint32_t dwLastUsed;
    std::set<uint32_t> sentIps;
    std::set<uint64_t> sentEndpoints;
  };
  struct Nat {
    uint32_t nPublicIp;
    NatRule rule;
    std::vector<Mapping> mappings;
    uint16_t nNextPort = 0;
  };
  struct Datagram {
    uint64_t nDue;
    uint64_t nOrder;
    PelkSockAddr from, to;  // to: the final (inside) address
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

  static uint64_t Key(uint32_t ip, uint16_t port) { return (uint64_t{ip} << 16) | port; }
  Mapping* Outbound(Nat& nat, const PelkSockAddr& inside, const PelkSockAddr& to);
  // The inside address a datagram to the public address reaches, or false.
  bool Inbound(Nat& nat, const PelkSockAddr& from, const PelkSockAddr& to, PelkSockAddr* pInside);
  void Expire(Nat& nat);
  void Queue(const PelkSockAddr& from, const PelkSockAddr& to, const void* pData, int32_t nLength, uint32_t nDelay);
  bool Step(uint64_t nEnd);
  void MoveTo(uint64_t nTime);

  platform::FakeClock& m_clock;
  std::mt19937_64 m_rng;
  std::vector<Nat> m_nats;
  std::map<uint32_t, int> m_hostNat;  // host IP -> NAT (-1 public)
  std::map<uint64_t, Receiver> m_bound;
  std::priority_queue<Datagram, std::vector<Datagram>, Later> m_inTransit;
  std::vector<Timer> m_timers;
  Callback m_afterEvent;
  uint64_t m_nNow = 0;
  uint64_t m_nOrder = 0;
  double m_dLoss = 0;
  SimInternetCounters m_counters;
};

}  // namespace testsupport
