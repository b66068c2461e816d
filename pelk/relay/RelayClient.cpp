/*
 * Finds paths to peers through relay servers: it probes a list of servers, asks the live ones to
 * join each session's pair, and keeps one route per server that answers. The runner thread sends
 * probes and joins and reports results, while OnPacket takes in the answers and FindRoute picks
 * the quickest live route. Servers, sessions and routes are shared under m_Lock, and the session
 * methods rely on the client holding it. Outgoing messages are only queued in the outbox, so Pump
 * has to run for them to leave.
 */
#include "pelk/relay/RelayClient.h"

#include <cstring>

#include "pelk/base/PelkClock.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Socket.h"

using namespace relaywire;

namespace {
// A result copied out of its session, so that it can be delivered after m_Lock is released, when
// the session may already be replaced or cleared.
struct PendingReport {
  CRelaySink* pSink;
  int32_t nStatus;
  uint32_t nPairKey;
  char szLocal[kNameField];
  char szRemote[kNameField];
  uint32_t nCookie;
};
}  // namespace

// ---------------------------------------------------------------- session

CRelaySession::CRelaySession(CRelayClient* pClient, CRelaySink* pSink, uint32_t nCookie, const char* pszLocal,
                             const char* pszRemote, uint32_t nTimeoutMs, uint32_t dwNow)
    : m_pSink(pSink),
      m_pClient(pClient),
      m_nCookie(nCookie),
      m_wLocalCheck(NameCheck(pszLocal)),
      m_wRemoteCheck(NameCheck(pszRemote)),
      m_nTimeoutMs(nTimeoutMs),
      m_dwCreated(dwNow),
      m_dwLastRejoin(dwNow) {
  m_nPairKey = PairKey(m_wLocalCheck, m_wRemoteCheck);
  MakeNameField(pszLocal, m_LocalName);
  MakeNameField(pszRemote, m_RemoteName);
}

// Settles the session's result at most once per m_bDone cycle, then sends joins. Joins go on after
// a timeout too, so a late answer can still add a route, though it brings no second report.
void CRelaySession::Tick(uint32_t dwNow, int32_t* pStatus) {
  *pStatus = -1;
  if (!m_bDone) {
    // Tested before the timeout, so an answer that came in since the last tick wins even when the
    // time is up.
    if (m_bJoined) {
      m_bDone = 1;
      *pStatus = 0;
      return;
    }
    if (dwNow - m_dwCreated > m_nTimeoutMs) {
      m_bDone = 1;
      *pStatus = 1;
      return;
    }
  }
  // A path through a server lives only while the server's pair entry does, so the servers that
  // already carry a route hear a join now and then as well.
  const bool bRejoin = dwNow - m_dwLastRejoin >= kRejoinMs;
  // The time is taken once for all servers, so one due tick sends a join to every live server,
  // with or without a route.
  if (bRejoin) m_dwLastRejoin = dwNow;
  uint8_t join[kJoinSize];
  for (const RelayServerEntry& s : m_pClient->m_Servers) {
    if (!s.bAlive) continue;
    // A server without a live route gets a join on each tick that reaches this loop; one with a
    // route only when a rejoin is due.
    if (HasLiveRoute(s.nServerKey) && !bRejoin) continue;
    BuildJoin(join, s.nServerKey, m_nPairKey, m_wLocalCheck, m_wRemoteCheck, nullptr, nullptr, 0);
    m_pClient->SendTo(s.server, join, kJoinSize);
  }
}

// Accepts an answer only for a server still in the client's list, because the route starts as a
// copy of that list entry.
void CRelaySession::OnAnswer(const uint8_t* p, int32_t nLength) {
  if (nLength < kJoinSize || p[kJoinIsAnswer] != 1) return;
  const int64_t nKey = GetServerKey(p + kJoinServerKey);
  for (const RelayServerEntry& s : m_pClient->m_Servers) {
    if (s.nServerKey == nKey) {
      AddRoute(nKey, s, p);
      return;
    }
  }
}

void CRelaySession::AddRoute(int64_t nServerKey, const RelayServerEntry& server, const uint8_t* pAnswer) {
  RelayServerEntry route = server;
  route.nPairKey = m_nPairKey;
  route.peer = GetAddr(pAnswer + kJoinOtherAddr);
  route.bLive = 1;
  // Replaces an earlier route through the same server, so each answered rejoin also renews the
  // peer address and the round-trip time, which the route holds as a copy.
  m_Routes[nServerKey] = route;
  m_bJoined = 1;
}

// Picks the live route with the lowest round-trip time; on a tie the one with the lower server key
// stays. With times 40, 25 and 25 in key order, the second is returned. The pointer leads into
// m_Routes, so it is good only while m_Lock is held.
const RelayServerEntry* CRelaySession::BestRoute() const {
  const RelayServerEntry* pBest = nullptr;
  uint32_t nBound = 1000000;
  for (const auto& [key, r] : m_Routes) {
    if (!r.bAlive || !r.bLive) continue;
    if (pBest == nullptr) {
      pBest = &r;
      if (r.dwRtt < nBound) nBound = r.dwRtt;
    } else if (r.dwRtt < nBound) {
      pBest = &r;
      nBound = r.dwRtt;
    }
  }
  return pBest;
}

bool CRelaySession::HasLiveRoute(int64_t nServerKey) const {
  auto it = m_Routes.find(nServerKey);
  return it != m_Routes.end() && it->second.bAlive && it->second.bLive;
}

void CRelaySession::DropRoutesVia(int64_t nServerKey) {
  int32_t nOthers = 0;
  for (auto& [key, r] : m_Routes) {
    if (key == nServerKey) {
      // The entry stays in the map but no longer counts as live, so joins to this server resume
      // once it is alive again, and an answer makes the route usable.
      r.bLive = 0;
    } else if (r.bAlive) {
      ++nOthers;
    }
  }
  if (nOthers == 0) {
    m_bDone = 0;
    m_bJoined = 0;
  }
}

// ---------------------------------------------------------------- client

CRelayClient::~CRelayClient() {
  Stop();
  // Stop does nothing on a client that is already stopped, so sessions created in that state are
  // cleared here.
  std::lock_guard<std::mutex> guard(m_Lock);
  ClearLocked();
}

int32_t CRelayClient::AddServer(const char* pszHost, int32_t nPort) {
  if (pszHost == nullptr) return 0;
  uint32_t nAddr = 0;
  // The name is resolved before AddServerAddress takes m_Lock, so a slow lookup does not hold up
  // packets or ticks.
  if (!platform::ResolveIPv4(pszHost, &nAddr)) return 0;
  PelkSockAddr a;
  a.nFamily = PelkSockAddr::kFamilyInet;
  a.nAddr = nAddr;
  a.nPort = platform::HostToNet16(static_cast<uint16_t>(nPort));
  return AddServerAddress(a);
}

int32_t CRelayClient::AddServerAddress(const PelkSockAddr& addr) {
  if (IsUnusableDestination(addr)) return 0;
  RelayServerEntry e;
  // The key is derived from the address, which lets OnPacket match a datagram's source to this
  // entry.
  e.nServerKey = ServerKey(addr);
  e.server = addr;
  e.server.nFamily = PelkSockAddr::kFamilyInet;
  // Starts as alive and just heard, so sessions can send joins to it before its first probe is
  // answered.
  e.bAlive = 1;
  e.dwLastHeard = CPelkClock::Now();
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Servers.push_back(e);
  return 1;
}

uint32_t CRelayClient::CreateSession(const char* pszLocal, const char* pszRemote, uint32_t nCookie) {
  auto pSession = std::make_unique<CRelaySession>(this, m_pSink.load(), nCookie, pszLocal, pszRemote,
                                                  m_nSessionTimeoutMs.load(), CPelkClock::Now());
  const uint32_t nKey = pSession->GetPairKey();
  std::lock_guard<std::mutex> guard(m_Lock);
  // A session with the same pair key is destroyed here along with its routes, and its result is
  // not reported.
  m_Sessions[nKey] = std::move(pSession);
  m_nSessions.store(static_cast<int32_t>(m_Sessions.size()));
  return nKey;
}

int32_t CRelayClient::Start() {
  if (!m_bStopped.exchange(0)) return 0;
  return m_Runner.Start(this, 0);
}

void CRelayClient::Stop() {
  if (m_bStopped.exchange(1)) return;
  RequestReset();  // returns at once: stopped is set
  m_Wake.Set();
  m_Runner.Join();
  // The runner has ended, so this thread raises the reset once more and serves it itself.
  m_Reset.Set();
  ClearSessions();
}

// Hands the clearing to the runner and waits for it. The flag is set before the wake, so a runner
// that wakes finds the request.
void CRelayClient::RequestReset() {
  m_Reset.Set();
  m_Wake.Set();
  m_Reset.Wait(m_Lock, m_bStopped);
}

void CRelayClient::Run() {
  uint32_t dwProbe = CPelkClock::Now();
  uint32_t dwTick = dwProbe;
  while (!m_bStopped.load()) {
    const uint32_t dwNow = CPelkClock::Now();
    if (dwNow - dwProbe > kProbeMs) {
      dwProbe = dwNow;
      ProbeServers();
    }
    if (dwNow - dwTick > kTickMs) {
      // Set to the current time rather than advanced by kTickMs, so a late pass is not followed by
      // a burst of ticks.
      dwTick = dwNow;
      TickSessions();
      ClearSessions();
    } else {
      m_Wake.Wait(kWaitMs);
      // Must come before ClearSessions: a request whose wake is wiped here has already set its
      // flag and is served by the next call.
      m_Wake.Reset();
      ClearSessions();
    }
  }
}

// Needs m_Lock held. Queued joins and probes go with the sessions, but the server list stays.
void CRelayClient::ClearLocked() {
  m_Sessions.clear();
  m_nSessions.store(0);
  m_Outbox.Clear();
}

void CRelayClient::ClearSessions() {
  m_Reset.Serve(m_Lock, [this] { ClearLocked(); });
}

void CRelayClient::ProbeServers() {
  // Without a sender no probe can go out, so servers are not declared lost for their silence
  // either.
  if (m_Outbox.GetSender() == nullptr) return;
  const uint32_t dwNow = CPelkClock::Now();
  std::lock_guard<std::mutex> guard(m_Lock);
  uint8_t probe[kProbeSize];
  for (RelayServerEntry& s : m_Servers) {
    if (s.bAlive && dwNow - s.dwLastHeard > kServerLostMs) {
      // Clearing the flag makes the loss handling run once per outage, not on every probe pass.
      s.bAlive = 0;
      OnServerLost(s.nServerKey);
    }
    // Dead servers are probed too, so one that answers again comes back.
    BuildProbe(probe, dwNow, s.nServerKey);
    SendTo(s.server, probe, kProbeSize);
  }
}

void CRelayClient::OnServerLost(int64_t nServerKey) {
  for (auto& [key, pSession] : m_Sessions) pSession->DropRoutesVia(nServerKey);
}

void CRelayClient::TickSessions() {
  if (m_Outbox.GetSender() == nullptr) return;
  std::vector<PendingReport> reports;
  {
    const uint32_t dwNow = CPelkClock::Now();
    std::lock_guard<std::mutex> guard(m_Lock);
    for (auto& [key, pSession] : m_Sessions) {
      int32_t nStatus = -1;
      pSession->Tick(dwNow, &nStatus);
      // A session without a sink still counts as done; its result is dropped.
      if (nStatus < 0 || pSession->GetSink() == nullptr) continue;
      PendingReport r{pSession->GetSink(), nStatus, key, {}, {}, pSession->GetCookie()};
      std::memcpy(r.szLocal, pSession->GetLocalName(), kNameField);
      std::memcpy(r.szRemote, pSession->GetRemoteName(), kNameField);
      reports.push_back(r);
    }
  }
  // Called after the lock is released: a sink that calls back into the client would otherwise
  // block on m_Lock, which is not recursive.
  for (const PendingReport& r : reports) r.pSink->OnRelayResult(r.nStatus, r.nPairKey, r.szLocal, r.szRemote, r.nCookie);
}

void CRelayClient::OnPacket(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return;
  m_nReceived.fetch_add(1);
  const uint8_t* p = pPacket->GetData();
  const int32_t n = pPacket->GetLength();
  if (p == nullptr || n < kPelkHeaderSize) return;
  const PelkSockAddr src = pPacket->m_Address;
  const int64_t nSourceKey = ServerKey(src);
  std::lock_guard<std::mutex> guard(m_Lock);
  if ((p[0] & kPelkFlagRelayProbe) && n >= kProbeSize) {
    for (RelayServerEntry& s : m_Servers) {
      if (s.nServerKey != nSourceKey) continue;
      const uint32_t dwNow = CPelkClock::Now();
      s.dwLastHeard = dwNow;
      s.bAlive = 1;
      // The probe carries its send time and the answer brings it back at byte 5: sent at 1000 and
      // heard at 1040 gives 40.
      s.dwRtt = dwNow - Get32(p + 5);
      break;
    }
  }
  if ((p[0] & kPelkFlagRelaySession) && n >= kJoinSize) {
    // Only the server the answer names may give a route, and only in an answer.
    if (GetServerKey(p + kJoinServerKey) != nSourceKey || p[kJoinIsAnswer] != 1) return;
    auto it = m_Sessions.find(Get32(p + kJoinPairKey));
    if (it != m_Sessions.end()) it->second->OnAnswer(p, n);
  }
}

int32_t CRelayClient::FindRoute(uint32_t nRelayId, PelkRelayRoute* pRoute) {
  // Id 0 is every link's default: it never goes through a relay.
  if (nRelayId == 0 || m_nSessions.load() == 0) return 0;
  std::lock_guard<std::mutex> guard(m_Lock);
  auto it = m_Sessions.find(nRelayId);
  if (it == m_Sessions.end()) return 0;
  const RelayServerEntry* pBest = it->second->BestRoute();
  if (pBest == nullptr) return 0;
  if (pRoute != nullptr) {
    // Copied out under the lock, since the route can change or vanish once it is released; a null
    // pRoute only asks whether one exists.
    pRoute->server = pBest->server;
    pRoute->peer = pBest->peer;
  }
  return 1;
}

std::vector<RelayServerEntry> CRelayClient::GetServers() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Servers;
}

int32_t CRelayClient::GetBestRoute(uint32_t nPairKey, RelayServerEntry* pOut) {
  std::lock_guard<std::mutex> guard(m_Lock);
  auto it = m_Sessions.find(nPairKey);
  if (it == m_Sessions.end()) return 0;
  const RelayServerEntry* pBest = it->second->BestRoute();
  if (pBest == nullptr) return 0;
  if (pOut != nullptr) *pOut = *pBest;
  return 1;
}

int32_t CRelayClient::HasSession(uint32_t nPairKey) {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Sessions.count(nPairKey) ? 1 : 0;
}

int32_t CRelayClient::IsSessionJoined(uint32_t nPairKey) {
  std::lock_guard<std::mutex> guard(m_Lock);
  auto it = m_Sessions.find(nPairKey);
  // An unknown pair key gives 0, the same as a session not yet joined; HasSession tells the two
  // apart.
  return it != m_Sessions.end() && it->second->IsJoined() ? 1 : 0;
}
