/*
 * Runs a punch session and a relay session side by side and turns their results into one outcome.
 * The two callbacks store what they learn in m_Outcome under m_Lock and wake whoever sleeps in
 * WaitUntil. On the connecting side Start also launches ConnectorLoop, which tries the direct
 * path, then the relayed one, and sets m_bDone at each of its ends. Wait sleeps until that flag on
 * the connecting side, or until the link is connected on the other. Start must come first, since
 * deadlines count from the time it records.
 */
#include "tools/traversal/PathChoice.h"

#include <chrono>
#include <cstring>

#include "pelk/base/PelkClock.h"
#include "pelk/endpoint/PelkLink.h"
#include "pelk/relay/RelayWire.h"

// Both users run this with the names swapped and must get opposite answers. With checks 100 and
// 200, the first side gets true and the second false. Equal checks fall back to the name fields.
// If those are equal too, both sides get false and neither connects.
bool CPathChoice::IsConnector(const std::string& strLocal, const std::string& strRemote) {
  const uint16_t a = relaywire::NameCheck(strLocal.c_str());
  const uint16_t b = relaywire::NameCheck(strRemote.c_str());
  if (a != b) return a < b;
  uint8_t fa[relaywire::kNameField], fb[relaywire::kNameField];
  relaywire::MakeNameField(strLocal.c_str(), fa);
  relaywire::MakeNameField(strRemote.c_str(), fb);
  return std::memcmp(fa, fb, sizeof fa) < 0;
}

CPathChoice::CPathChoice(CPelkLink& link, CPunchClient& punch, CRelayClient& relay, ConnectFn connect,
                         IsConnectedFn connected)
    : m_Link(link), m_Punch(punch), m_Relay(relay), m_Connect(std::move(connect)), m_Connected(std::move(connected)) {}

// The thread is joined first because it uses the link, the relay client and the members. A connect
// it has begun has to return before the join does.
CPathChoice::~CPathChoice() {
  m_bStop.store(true);
  m_Changed.notify_all();
  if (m_Thread.joinable()) m_Thread.join();
  // Sessions keep the sink they were made with: no report may come once this is gone.
  m_Punch.Stop();
  m_Relay.Stop();
  m_Punch.SetSink(nullptr);
  m_Relay.SetSink(nullptr);
}

void CPathChoice::Start(const Config& config) {
  m_Config = config;
  // Set before any session exists, because the callbacks measure their times from it. The pair key
  // must likewise be ready before the thread starts.
  m_dwStart = CPelkClock::Now();
  m_nPairKey = relaywire::PairKey(relaywire::NameCheck(config.strLocal.c_str()),
                                  relaywire::NameCheck(config.strRemote.c_str()));
  if (config.bPunch) {
    // The sink goes in before CreateSession, since a session keeps the sink it was made with.
    m_Punch.SetSink(this);
    m_Punch.CreateSession(config.strLocal.c_str(), config.strRemote.c_str(), 0);
    m_Punch.Start();
  }
  if (config.bRelay) {
    m_Relay.SetSink(this);
    m_Relay.SetSessionTimeout(config.nTimeoutMs);
    m_Relay.CreateSession(config.strLocal.c_str(), config.strRemote.c_str(), 0);
    m_Relay.Start();
  }
  if (IsConnector(config.strLocal, config.strRemote)) m_Thread = std::thread([this] { ConnectorLoop(); });
}

void CPathChoice::OnPunchResult(PelkSockAddr peer, int32_t nStatus, const char*, const char*, uint32_t) {
  {
    // Status and peer are stored under one lock, so ConnectorLoop cannot read a success with an
    // old address.
    std::lock_guard<std::mutex> g(m_Lock);
    m_Outcome.nPunchStatus = nStatus;
    m_Outcome.nPunchMs = CPelkClock::Now() - m_dwStart;
    m_PunchPeer = peer;
  }
  m_Changed.notify_all();
}

void CPathChoice::OnRelayResult(int32_t nStatus, uint32_t, const char*, const char*, uint32_t) {
  {
    std::lock_guard<std::mutex> g(m_Lock);
    // Once a relay session has succeeded, later reports change nothing, so the recorded time stays
    // that of the first success.
    if (m_Outcome.nRelayStatus != 0) {
      m_Outcome.nRelayStatus = nStatus;
      m_Outcome.nRelayMs = CPelkClock::Now() - m_dwStart;
    }
  }
  m_Changed.notify_all();
}

// The deadline counts from Start, not from this call. The condition is tested first, so one that
// already holds succeeds even after the deadline. It runs with m_Lock held and must not take that
// lock itself.
bool CPathChoice::WaitUntil(const std::function<bool()>& pred, uint32_t nDeadlineMs) {
  std::unique_lock<std::mutex> lock(m_Lock);
  for (;;) {
    if (pred()) return true;
    if (m_bStop.load()) return false;
    // The signed result makes a passed deadline negative: 60000 with 61000 ms gone gives -1000.
    const int32_t nLeft = static_cast<int32_t>(nDeadlineMs - (CPelkClock::Now() - m_dwStart));
    if (nLeft <= 0) return false;
    // The 100 ms cap lets changes that notify nobody, such as the link becoming connected, be
    // noticed soon.
    m_Changed.wait_for(lock, std::chrono::milliseconds(nLeft < 100 ? nLeft : 100));
  }
}

void CPathChoice::ConnectorLoop() {
  const uint32_t nDeadline = m_Config.nTimeoutMs;
  std::string strReason = "no path";
  if (m_Config.bPunch) {
    // The return value is not needed, because the status read below still shows -1 when no result
    // came. Both waits share one deadline, so a late punch result leaves less time for the relay.
    WaitUntil([&] { return m_Outcome.nPunchStatus >= 0; }, nDeadline);
    PelkSockAddr peer;
    int32_t nStatus;
    {
      std::lock_guard<std::mutex> g(m_Lock);
      nStatus = m_Outcome.nPunchStatus;
      peer = m_PunchPeer;
    }
    if (nStatus == 0) {
      // The relay id is 0 for a direct connection and the pair key for a relayed one, and is set
      // before each connect. The connect runs without m_Lock, so callbacks can go on storing
      // results meanwhile.
      m_Link.SetRelayId(0);
      const uint32_t dwBegin = CPelkClock::Now();
      if (m_Connect(peer)) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Outcome.path = kDirect;
        m_Outcome.peer = peer;
        m_Outcome.nConnectMs = CPelkClock::Now() - dwBegin;
        m_bDone = true;
        m_Changed.notify_all();
        return;
      }
      strReason = "direct connect timed out";
    } else {
      strReason = nStatus == 1 ? "punching failed" : "no punch result";
    }
  }
  if (m_Config.bRelay && !m_bStop.load()) {
    if (!WaitUntil([&] { return m_Outcome.nRelayStatus >= 0; }, nDeadline) || m_Outcome.nRelayStatus != 0) {
      strReason += ", no relay route";
    } else {
      RelayServerEntry route;
      // Asked for again at this point, because a route reported earlier may be gone by now.
      if (m_Relay.GetBestRoute(m_nPairKey, &route)) {
        m_Link.SetRelayId(m_nPairKey);
        const uint32_t dwBegin = CPelkClock::Now();
        if (m_Connect(route.peer)) {
          std::lock_guard<std::mutex> g(m_Lock);
          m_Outcome.path = kRelayed;
          m_Outcome.peer = route.peer;
          m_Outcome.relayServer = route.server;
          m_Outcome.nConnectMs = CPelkClock::Now() - dwBegin;
          m_bDone = true;
          m_Changed.notify_all();
          return;
        }
        // Takes the link out of relay mode again after the failed attempt.
        m_Link.SetRelayId(0);
        strReason += ", relayed connect timed out";
      } else {
        strReason += ", relay route lost";
      }
    }
  }
  std::lock_guard<std::mutex> g(m_Lock);
  m_Outcome.strReason = strReason;
  m_bDone = true;
  m_Changed.notify_all();
}

CPathChoice::Outcome CPathChoice::Wait() {
  const bool bConnector = IsConnector(m_Config.strLocal, m_Config.strRemote);
  if (bConnector) {
    // The extra 30 s give a connect begun shortly before the deadline time to finish.
    WaitUntil([&] { return m_bDone; }, m_Config.nTimeoutMs + 30000);
  } else {
    // The acceptor learns its path from the link: relayed when its peer is a relay server.
    WaitUntil([&] { return m_Connected(); }, m_Config.nTimeoutMs);
  }
  std::lock_guard<std::mutex> g(m_Lock);
  Outcome out = m_Outcome;
  if (!bConnector) {
    if (m_Connected()) {
      PelkSockAddr peer;
      m_Link.GetPeerAddress(&peer);
      out.peer = peer;
      out.path = kDirect;
      // Direct is assumed until the link's peer matches a known relay server. The peer behind it
      // then comes from the route. Without a route, the peer field keeps the relay's address.
      for (const RelayServerEntry& s : m_Relay.GetServers()) {
        if (relaywire::SameEndpoint(s.server, peer)) {
          out.path = kRelayed;
          out.relayServer = peer;
          RelayServerEntry route;
          if (m_Relay.GetBestRoute(m_nPairKey, &route)) out.peer = route.peer;
        }
      }
    } else {
      out.strReason = "the peer did not connect";
    }
  }
  return out;
}

std::string CPathChoice::GetAnswer() {
  uint8_t a[punchwire::kAnswerSize];
  if (!m_Punch.GetAnswer(m_nPairKey, a)) return std::string();
  // Built with an explicit length, as the binary answer may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(a), sizeof a);
}
