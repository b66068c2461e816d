/*
 * Simulates a link with two ends, each direction having its own profile, line state and counters.
 * Send settles a datagram's fate at once (queue drop, loss, duplication, delay) and puts the
 * copies on a heap ordered by due time. Step moves the fake clock to the earliest datagram or
 * timer and runs its handler, then the after-event hook. The mutex covers paths and heap and is
 * released before any handler runs, so handlers can call Send.
 */
#include "SimNetwork.h"

#include <cmath>
#include <utility>

namespace testsupport {

SimNetwork::SimNetwork(platform::FakeClock& clock, uint64_t nSeed) : m_clock(clock), m_rng(nSeed) {}

void SimNetwork::SetPath(int nFrom, const SimPathProfile& profile) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_paths[nFrom & 1].profile = profile;
}

SimPathProfile SimNetwork::GetPath(int nFrom) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_paths[nFrom & 1].profile;
}

void SimNetwork::SetReceiver(int nEndpoint, Receiver receiver) { m_receivers[nEndpoint & 1] = std::move(receiver); }

void SimNetwork::AddTimer(uint32_t nPeriodMs, Callback callback) {
  // A period of 0 repeats every 1 ms; left at 0 the timer would stay due at the same moment and
  // RunFor would never finish.
  m_timers.push_back(Timer{m_nNow + nPeriodMs, nPeriodMs == 0 ? 1 : nPeriodMs, std::move(callback)});
}

void SimNetwork::SetAfterEvent(Callback callback) { m_afterEvent = std::move(callback); }

// Scales the top 53 bits by 2^-53, giving values from 0 up to but not including 1, so a rate of 1
// always hits.
double SimNetwork::Uniform() { return static_cast<double>(m_rng() >> 11) * (1.0 / 9007199254740992.0); }

void SimNetwork::Send(int nFrom, const void* pData, int32_t nLength) {
  if (nLength < 0 || (nLength > 0 && pData == nullptr)) return;
  std::lock_guard<std::mutex> guard(m_mutex);
  Path& path = m_paths[nFrom & 1];
  const SimPathProfile& prof = path.profile;
  ++path.counters.nSent;
  const double dNow = static_cast<double>(m_nNow);
  double dDepart = dNow;
  // dBusyUntil is when the line finishes what it has accepted. At 100000 bytes per second, 100 per
  // ms, a 1000-byte datagram sent at 50 on an idle line departs at 60; a second one sent at 50
  // finds a backlog of 1000 bytes and departs at 70.
  if (prof.nRateBytesPerSec > 0) {
    const double dRate = prof.nRateBytesPerSec / 1000.0;  // bytes per ms
    const double dBacklog = path.dBusyUntil > dNow ? (path.dBusyUntil - dNow) * dRate : 0.0;
    // A datagram refused here takes no line time. An nQueueBytes of 0 means no limit.
    if (prof.nQueueBytes > 0 && dBacklog + nLength > prof.nQueueBytes) {
      ++path.counters.nQueueDrops;
      return;
    }
    path.dBusyUntil = (path.dBusyUntil > dNow ? path.dBusyUntil : dNow) + nLength / dRate;
    dDepart = path.dBusyUntil;
  }
  // Comes after the line was charged, so a lost datagram has still used its share of the rate.
  if (prof.dLossRate > 0 && Uniform() < prof.dLossRate) {
    ++path.counters.nLost;
    return;
  }
  const int nCopies = prof.dDuplicateRate > 0 && Uniform() < prof.dDuplicateRate ? 2 : 1;
  if (nCopies == 2) ++path.counters.nDuplicated;
  const uint8_t* p = static_cast<const uint8_t*>(pData);
  // Each copy draws its own jitter and reordering, so duplicates can arrive apart; the line was
  // charged for one.
  for (int i = 0; i < nCopies; ++i) {
    double dArrive = dDepart + prof.nDelayMs;
    if (prof.nJitterMs > 0) dArrive += static_cast<double>(m_rng() % (prof.nJitterMs + 1));
    if (prof.dReorderRate > 0 && Uniform() < prof.dReorderRate) {
      dArrive += prof.nReorderDelayMs;
      ++path.counters.nReordered;
    }
    // Rounded up to whole milliseconds, so nothing arrives before its computed time.
    m_inTransit.push(Datagram{static_cast<uint64_t>(std::ceil(dArrive)), m_nOrder++, (nFrom & 1) ^ 1,
                              std::vector<uint8_t>(p, p + nLength)});
  }
}

void SimNetwork::MoveTo(uint64_t nTime) {
  if (nTime <= m_nNow) return;
  uint64_t nDelta = nTime - m_nNow;
  m_nNow = nTime;
  while (nDelta > 0) {
    // Advances the clock in pieces of at most 0x7FFFFFFF: a jump of 0x80000000 becomes that piece
    // and then 1.
    const uint32_t nStep = nDelta > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(nDelta);
    m_clock.Advance(nStep);
    nDelta -= nStep;
  }
}

bool SimNetwork::Step(uint64_t nEnd) {
  uint64_t nDatagramDue = UINT64_MAX;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_inTransit.empty()) nDatagramDue = m_inTransit.top().nDue;
  }
  Timer* pTimer = nullptr;
  for (Timer& t : m_timers) {
    if (pTimer == nullptr || t.nNext < pTimer->nNext) pTimer = &t;
  }
  const uint64_t nTimerDue = pTimer != nullptr ? pTimer->nNext : UINT64_MAX;
  const uint64_t nDue = nDatagramDue < nTimerDue ? nDatagramDue : nTimerDue;
  if (nDue == UINT64_MAX || nDue > nEnd) return false;
  MoveTo(nDue);
  // A datagram wins a tie with a timer, so the timer's callback already sees its effects.
  if (nDatagramDue <= nTimerDue) {
    Datagram d;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      // The heap orders by due time and order only, so moving the bytes out before pop is safe.
      d = std::move(const_cast<Datagram&>(m_inTransit.top()));
      m_inTransit.pop();
      // Counters belong to the sending direction, hence the end opposite the receiver.
      Path& path = m_paths[d.nTo ^ 1];
      ++path.counters.nDelivered;
      path.counters.nBytesDelivered += d.bytes.size();
    }
    if (m_receivers[d.nTo]) m_receivers[d.nTo](d.bytes.data(), static_cast<int32_t>(d.bytes.size()));
  } else {
    // The last use of pTimer comes before the call, and the callback is copied, because adding a
    // timer can reallocate m_timers and leave the pointer dangling.
    pTimer->nNext += pTimer->nPeriod;
    Callback cb = pTimer->callback;  // a callback may add timers
    cb();
  }
  if (m_afterEvent) m_afterEvent();
  return true;
}

void SimNetwork::RunFor(uint32_t nMs) {
  const uint64_t nEnd = m_nNow + nMs;
  while (Step(nEnd)) {
  }
  MoveTo(nEnd);
}

// Tests done once at the start, then after each event and its hook, and a last time when the clock
// has reached the limit.
bool SimNetwork::RunUntil(const std::function<bool()>& done, uint32_t nMaxMs) {
  const uint64_t nEnd = m_nNow + nMaxMs;
  if (done()) return true;
  while (Step(nEnd)) {
    if (done()) return true;
  }
  MoveTo(nEnd);
  return done();
}

size_t SimNetwork::InTransit() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_inTransit.size();
}

SimPathCounters SimNetwork::GetCounters(int nFrom) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_paths[nFrom & 1].counters;
}

}  // namespace testsupport
