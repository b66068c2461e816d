/*
 * Routes datagrams between hosts through simulated NAT boxes. Send settles the whole route at
 * once: translation at the source's NAT, loss, filtering at the destination's NAT, then a place in
 * the transit queue with a fixed delay. Step later takes the earliest datagram or timer, moves
 * m_nNow and the fake clock to it together and runs its handler; RunFor and RunUntil repeat Step.
 * A host must be added before it sends, and its address bound before a datagram falls due, or the
 * datagram counts as unroutable.
 */
#include "SimInternet.h"

#include <algorithm>

namespace testsupport {

namespace {
constexpr uint32_t kLanDelayMs = 2;
// The address is taken as PelkSockAddr stores it, but the port in host order, which is how
// mappings keep the two.
PelkSockAddr At(uint32_t nNetIp, uint16_t nHostPort) {
  PelkSockAddr a;
  a.nFamily = PelkSockAddr::kFamilyInet;
  a.nAddr = nNetIp;
  a.nPort = PelkSockAddr::FromHost(0, nHostPort).nPort;
  return a;
}
constexpr uint32_t kPublicDelayMs = 20;
}  // namespace

SimInternet::SimInternet(platform::FakeClock& clock, uint64_t nSeed) : m_clock(clock), m_rng(nSeed) {}

int SimInternet::AddNat(uint32_t nPublicHostIp, const NatRule& rule) {
  Nat nat;
  nat.nPublicIp = PelkSockAddr::FromHost(nPublicHostIp, 0).nAddr;
  nat.rule = rule;
  nat.nNextPort = static_cast<uint16_t>(20000 + m_rng() % 20000);
  m_nats.push_back(nat);
  return static_cast<int>(m_nats.size()) - 1;
}

void SimInternet::AddHost(uint32_t nHostIp, int nNat) { m_hostNat[PelkSockAddr::FromHost(nHostIp, 0).nAddr] = nNat; }

void SimInternet::Bind(const PelkSockAddr& local, Receiver receiver) {
  m_bound[Key(local.nAddr, local.HostPort())] = std::move(receiver);
}

// Called at each translation instead of by a timer. A mapping idle for exactly the lifetime
// survives: with 30000 ms, one last used at 1000 goes once the clock reads 31001. Only outbound
// datagrams renew dwLastUsed.
void SimInternet::Expire(Nat& nat) {
  const uint32_t dwNow = m_clock.NowMs();
  nat.mappings.erase(std::remove_if(nat.mappings.begin(), nat.mappings.end(),
                                    [&](const Mapping& m) { return dwNow - m.dwLastUsed > nat.rule.nLifetimeMs; }),
                     nat.mappings.end());
}

// Finds or creates the mapping for an inside socket. With endpoint-independent mapping the
// destination key is 0, so all destinations share one entry. The pointer returned leads into the
// mappings vector and holds only until that vector next changes.
SimInternet::Mapping* SimInternet::Outbound(Nat& nat, const PelkSockAddr& inside, const PelkSockAddr& to) {
  Expire(nat);
  const bool bPerDestination = nat.rule.mapping != NatMapping::kEndpointIndependent;
  const uint64_t nDest = bPerDestination ? Key(to.nAddr, to.HostPort()) : 0;
  for (Mapping& m : nat.mappings) {
    if (m.nInsideIp == inside.nAddr && m.nInsidePort == inside.HostPort() && m.nDestKey == nDest) return &m;
  }
  // Port 0 counts as taken, so a search that wraps from 65535 to 0 carries on at 1.
  auto taken = [&](uint16_t p) {
    return p == 0 || std::any_of(nat.mappings.begin(), nat.mappings.end(), [&](const Mapping& m) { return m.nPublicPort == p; });
  };
  uint16_t nPort = 0;
  switch (nat.rule.mapping) {
    case NatMapping::kEndpointIndependent:
      nPort = inside.HostPort();  // kept when free
      while (taken(nPort)) ++nPort;
      break;
    case NatMapping::kNextPort: {
      // The first destination keeps the port when it is free; each later one takes the next.
      const Mapping* pLast = nullptr;
      // Mappings are appended and Expire keeps their order, so the last match is the newest. An
      // inside port 5000 gets 5000, 5001 and 5002 for three destinations when those are free.
      for (const Mapping& m : nat.mappings) {
        if (m.nInsideIp == inside.nAddr && m.nInsidePort == inside.HostPort()) pLast = &m;
      }
      nPort = pLast != nullptr ? static_cast<uint16_t>(pLast->nPublicPort + 1) : inside.HostPort();
      while (taken(nPort)) ++nPort;
      break;
    }
    case NatMapping::kRandom:
      do {
        // Draws from 1024 to 65023, which fits in 16 bits.
        nPort = static_cast<uint16_t>(1024 + m_rng() % 64000);
      } while (taken(nPort));
      break;
  }
  nat.mappings.push_back(Mapping{inside.nAddr, inside.HostPort(), nPort, nDest, m_clock.NowMs(), {}, {}});
  return &nat.mappings.back();
}

// Public ports are unique within a NAT, so the first entry with the port decides, even when its
// filter refuses. A missing mapping and a refusal both count as filtered.
bool SimInternet::Inbound(Nat& nat, const PelkSockAddr& from, const PelkSockAddr& to, PelkSockAddr* pInside) {
  Expire(nat);
  for (Mapping& m : nat.mappings) {
    if (m.nPublicPort != to.HostPort()) continue;
    bool bAllowed = true;
    switch (nat.rule.filtering) {
      case NatFiltering::kEndpointIndependent:
        break;
      case NatFiltering::kAddressDependent:
        bAllowed = m.sentIps.count(from.nAddr) != 0;
        break;
      case NatFiltering::kAddressAndPortDependent:
        bAllowed = m.sentEndpoints.count(Key(from.nAddr, from.HostPort())) != 0;
        break;
    }
    if (!bAllowed) {
      ++m_counters.nFiltered;
      return false;
    }
    *pInside = At(m.nInsideIp, m.nInsidePort);
    return true;
  }
  ++m_counters.nFiltered;
  return false;
}

// Only looks: it neither creates nor expires mappings, so it shows them as the last translation
// left them.
uint16_t SimInternet::MappedPort(int nNat, const PelkSockAddr& inside, const PelkSockAddr& to) const {
  const Nat& nat = m_nats[static_cast<size_t>(nNat)];
  const bool bPerDestination = nat.rule.mapping != NatMapping::kEndpointIndependent;
  const uint64_t nDest = bPerDestination ? Key(to.nAddr, to.HostPort()) : 0;
  for (const Mapping& m : nat.mappings) {
    if (m.nInsideIp == inside.nAddr && m.nInsidePort == inside.HostPort() && m.nDestKey == nDest) return m.nPublicPort;
  }
  return 0;
}

void SimInternet::Queue(const PelkSockAddr& from, const PelkSockAddr& to, const void* pData, int32_t nLength,
                        uint32_t nDelay) {
  // The order number breaks ties, so datagrams due at the same time are delivered in the order
  // they were sent.
  Datagram d{m_nNow + nDelay, m_nOrder++, from, to, {}};
  d.bytes.assign(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + nLength);
  m_inTransit.push(std::move(d));
}

void SimInternet::Send(const PelkSockAddr& from, const PelkSockAddr& to, const void* pData, int32_t nLength) {
  ++m_counters.nSent;
  auto srcIt = m_hostNat.find(from.nAddr);
  if (srcIt == m_hostNat.end()) {
    ++m_counters.nUnroutable;
    return;
  }
  const int nSrcNat = srcIt->second;
  // Inside one LAN: delivered there, untranslated.
  auto dstIt = m_hostNat.find(to.nAddr);
  // Public hosts all carry -1; without the test for nSrcNat >= 0 two of them would pass for one
  // LAN. This path skips loss as well as translation.
  if (nSrcNat >= 0 && dstIt != m_hostNat.end() && dstIt->second == nSrcNat) {
    Queue(from, to, pData, nLength, kLanDelayMs);
    return;
  }
  PelkSockAddr publicFrom = from;
  if (nSrcNat >= 0) {
    Nat& nat = m_nats[static_cast<size_t>(nSrcNat)];
    if (to.nAddr == nat.nPublicIp) {
      ++m_counters.nHairpinDropped;  // no hairpinning
      return;
    }
    // The address and port are recorded after the lookup, for a reused mapping too, because the
    // filter in Inbound admits replies by these sets.
    Mapping* m = Outbound(nat, from, to);
    m->dwLastUsed = m_clock.NowMs();
    m->sentIps.insert(to.nAddr);
    m->sentEndpoints.insert(Key(to.nAddr, to.HostPort()));
    publicFrom = At(nat.nPublicIp, m->nPublicPort);
  }
  // Drawn after the source NAT, so a lost datagram has still opened or renewed its mapping. LAN
  // traffic never gets here.
  if (m_dLoss > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < m_dLoss) {
    ++m_counters.nLost;
    return;
  }
  // Toward a NAT's public address: through its mapping; toward a public host: straight there.
  PelkSockAddr finalTo = to;
  // The filter sees the translated source and decides at sending time. If the far side opens its
  // mapping 5 ms later, this datagram is still refused, although it would have taken 20 ms to
  // arrive.
  for (Nat& nat : m_nats) {
    if (nat.nPublicIp != to.nAddr) continue;
    if (!Inbound(nat, publicFrom, to, &finalTo)) return;
    break;
  }
  Queue(publicFrom, finalTo, pData, nLength, kPublicDelayMs);
}

void SimInternet::AddTimer(uint32_t nPeriodMs, Callback callback) {
  m_timers.push_back(Timer{m_nNow + nPeriodMs, nPeriodMs, std::move(callback)});
}

void SimInternet::MoveTo(uint64_t nTime) {
  if (nTime > m_nNow) {
    m_clock.Advance(static_cast<uint32_t>(nTime - m_nNow));
    m_nNow = nTime;
  }
}

// Runs one event due by nEnd, or returns false with time unmoved. At equal times a datagram goes
// before a timer, and of two timers the one added first.
bool SimInternet::Step(uint64_t nEnd) {
  uint64_t nTimer = UINT64_MAX;
  size_t iTimer = 0;
  for (size_t i = 0; i < m_timers.size(); ++i) {
    if (m_timers[i].nNext < nTimer) {
      nTimer = m_timers[i].nNext;
      iTimer = i;
    }
  }
  const uint64_t nDatagram = m_inTransit.empty() ? UINT64_MAX : m_inTransit.top().nDue;
  if (std::min(nTimer, nDatagram) > nEnd) return false;
  if (nDatagram <= nTimer) {
    // Copied out and popped before the receiver runs, since a receiver may send and so change the
    // queue.
    Datagram d = m_inTransit.top();
    m_inTransit.pop();
    MoveTo(d.nDue);
    auto it = m_bound.find(Key(d.to.nAddr, d.to.HostPort()));
    if (it != m_bound.end()) {
      ++m_counters.nDelivered;
      it->second(d.from, d.bytes.data(), static_cast<int32_t>(d.bytes.size()));
    } else {
      ++m_counters.nUnroutable;
    }
  } else {
    MoveTo(nTimer);
    m_timers[iTimer].nNext += m_timers[iTimer].nPeriod;
    m_timers[iTimer].callback();
  }
  if (m_afterEvent) m_afterEvent();
  return true;
}

// An event due exactly at the end still runs: from 100, RunFor(50) includes one due at 150. Time
// then reaches the end even if nothing was left to do.
void SimInternet::RunFor(uint32_t nMs) {
  const uint64_t nEnd = m_nNow + nMs;
  while (Step(nEnd)) {
  }
  MoveTo(nEnd);
}

// Tests done before each event, so on success time stays at the event that satisfied it; otherwise
// it moves to the limit.
bool SimInternet::RunUntil(const std::function<bool()>& done, uint32_t nMaxMs) {
  const uint64_t nEnd = m_nNow + nMaxMs;
  while (!done()) {
    if (!Step(nEnd)) {
      MoveTo(nEnd);
      return done();
    }
  }
  return true;
}

}  // namespace testsupport
