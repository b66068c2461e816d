/*
 * Opens a direct UDP path between two peers, with a rendezvous server introducing them. Each
 * session registers with the server until it is answered and established, punches at the addresses
 * in the answer, and counts as established after two replies from the answered peer. A worker
 * thread drives the session timers, while incoming packets are routed to sessions by pair key;
 * both paths hold m_Lock, which guards the session map and the addresses. Results reach the sink
 * from the worker after the lock is released. Start comes before Stop, which has the worker clear
 * the sessions before joining it.
 */
#include "pelk/punch/HolePunchClient.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pelk/base/PelkClock.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Socket.h"

using namespace punchwire;
using relaywire::Get16;
using relaywire::Get32;

namespace {
// A result copied out of its session under the lock, so it stays valid even if the session is
// erased before the sink is called.
struct PendingReport {
  CPunchSink* pSink;
  PelkSockAddr peer;
  int32_t nStatus;
  char szLocal[relaywire::kNameField];
  char szRemote[relaywire::kNameField];
  uint32_t nCookie;
};
}  // namespace

// ---------------------------------------------------------------- session

CPunchSession::CPunchSession(CPunchClient* pClient, CPunchSink* pSink, uint32_t nCookie, const char* pszLocal,
                             const char* pszRemote, uint32_t nTimeoutMs)
    : m_pSink(pSink),
      m_pClient(pClient),
      m_wLocalCheck(relaywire::NameCheck(pszLocal)),
      m_wRemoteCheck(relaywire::NameCheck(pszRemote)),
      m_nCookie(nCookie),
      m_nTimeoutMs(nTimeoutMs) {
  m_nPairKey = relaywire::PairKey(m_wLocalCheck, m_wRemoteCheck);
  relaywire::MakeNameField(pszLocal, m_LocalName);
  relaywire::MakeNameField(pszRemote, m_RemoteName);
}

// Compares the IP only, because a router may give the peer a different port than the answer named.
// False until an answer has arrived.
bool CPunchSession::FromAnsweredAddress(const PelkSockAddr& src) const {
  return m_bAnswered && (src.nAddr == m_nAnswerPublicIp || src.nAddr == m_nAnswerReportedIp);
}

void CPunchSession::SendReply(const PelkSockAddr& to, uint8_t nKind) {
  uint8_t reply[kPunchSize];
  BuildPunch(reply, kReply, m_nPairKey, nKind, m_wLocalCheck);
  m_pClient->SendTo(to, reply, kPunchSize);
}

void CPunchSession::OnPacket(const uint8_t* p, int32_t nLength, const PelkSockAddr& src) {
  switch (p[kSubType]) {
    case kAnswer:
      if (nLength < kAnswerSize) return;
      // Two copies: OnPunch may later rewrite the public address in m_Answer, which steers further
      // punches, while m_Received keeps the answer as it was delivered.
      std::memcpy(m_Answer, p, kAnswerSize);
      std::memcpy(m_Received, p, kAnswerSize);
      m_nAnswerPublicIp = relaywire::GetAddr(p + kAnswerPublic).nAddr;
      m_nAnswerReportedIp = relaywire::GetAddr(p + kAnswerReported).nAddr;
      SendPunch(m_Answer);
      // Only the first answer starts the answer clock. A repeated one refreshes the addresses and
      // punches again, but neither extends the deadline nor pulls an established session back.
      if (!m_bAnswered) {
        m_nAnswerTicks = 0;
        m_nState = kAnswered;
        m_bAnswered = 1;
        m_bLeave = 0;  // from now on an unfinished session also punches every 4 ticks
      }
      break;
    case kPunch:
      // The sender puts its own name check at offset 32, so it must equal the check of this
      // session's remote name.
      if (nLength >= kPunchSize && Get16(p + 32) == m_wRemoteCheck) OnPunch(p, src);
      break;
    case kReply:
      if (nLength >= kPunchSize && Get16(p + 32) == m_wRemoteCheck) OnPunchReply(p, src);
      break;
    default:
      break;
  }
}

void CPunchSession::OnPunch(const uint8_t* /*p*/, const PelkSockAddr& src) {
  if (m_nState != kPunched && m_nState != kEstablished) m_nState = kPunched;
  // A port other than the answer's: the peer's router mapped it anew, so punch there from now on.
  if (FromAnsweredAddress(src)) relaywire::PutAddr(m_Answer + kAnswerPublic, src);
  SendReply(src, 1);
}

// Two replies from the answered IP are needed, and the second one's source, port included, becomes
// the peer address. The tick count then restarts, so keep-alives and expiry are measured from
// establishment.
void CPunchSession::OnPunchReply(const uint8_t* p, const PelkSockAddr& src) {
  if (m_nState != kEstablished && m_nReplies < 2 && FromAnsweredAddress(src)) {
    ++m_nReplies;
    if (m_nReplies == 2) {
      m_PeerAddress = src;
      m_nState = kEstablished;
      m_nTickCount = 0;
    }
  }
  // Kind 2 ends the exchange: a punch draws a reply of kind 1, that draws kind 2, and kind 2 draws
  // nothing. Without this test two peers would answer each other's replies endlessly.
  if (p[31] != 2) SendReply(src, 2);
}

void CPunchSession::SendPunch(const uint8_t* pAnswer) {
  uint8_t punch[kPunchSize];
  BuildPunch(punch, kPunch, m_nPairKey, 1, m_wLocalCheck);
  const PelkSockAddr pub = relaywire::GetAddr(pAnswer + kAnswerPublic);
  m_pClient->SendTo(pub, punch, kPunchSize);
  // Predicted ports are tried only when the answer's same-IP flag is 0. The burst is then ten
  // datagrams: one public, eight predicted, one reported; otherwise it is two.
  if (pAnswer[kAnswerSameIp] == 0) SendPredicted(pub, punch);
  m_pClient->SendTo(relaywire::GetAddr(pAnswer + kAnswerReported), punch, kPunchSize);
}

void CPunchSession::SendPredicted(const PelkSockAddr& pub, const uint8_t* pPunch) {
  PelkSockAddr ports[8];
  PredictPorts(pub, ports);
  for (const PelkSockAddr& a : ports) m_pClient->SendTo(a, pPunch, kPunchSize);
}

// The counters advance even in a failed session, because IsExpired relies on them to let the purge
// remove it.
void CPunchSession::TickTimers() {
  ++m_nTickCount;
  if (m_bAnswered) ++m_nAnswerTicks;
  if (m_nState == kFailed) return;
  if (m_nState != kEstablished && m_nAnswerTicks * kTickMs >= kAnswerLimitMs) {
    m_nState = kFailed;
    return;
  }
  if (m_nState != kEstablished && m_nTickCount * kTickMs > m_nTimeoutMs) {
    m_nState = kFailed;
    return;
  }
  // With the count restarted at establishment, the first keep-alive leaves on the tenth tick after
  // it.
  if (m_nTickCount % 10 == 0) SendKeepAlive();
  if (m_bLeave == 0 && m_bAnswered && m_nState < kEstablished && m_nTickCount % 4 == 0) SendPunch(m_Answer);
}

// Sets the status to 0 for established or 1 for failed, once per session, and to -1 on every other
// call. The client's addresses are read without locking here, so the caller must hold m_Lock.
void CPunchSession::TickRegister(int32_t* pStatus) {
  *pStatus = -1;
  if (!m_bReported) {
    if (m_nState == kEstablished) {
      m_bReported = 1;
      *pStatus = 0;
    } else if (m_nState == kFailed) {
      m_bReported = 1;
      *pStatus = 1;
    }
  }
  if (m_nState < kEstablished) {
    uint8_t reg[kRegisterSize];
    BuildRegister(reg, m_nPairKey, m_wLocalCheck, m_pClient->m_Effective, m_wRemoteCheck);
    m_pClient->SendTo(m_pClient->m_Rendezvous, reg, kRegisterSize);
  }
}

void CPunchSession::SendKeepAlive() {
  if (m_nState != kEstablished || m_nKeepAlives >= kMaxKeepAlives) return;
  uint8_t ka[kKeepAliveSize];
  BuildKeepAlive(ka, m_nPairKey, m_wLocalCheck, m_wRemoteCheck);
  m_pClient->SendTo(m_PeerAddress, ka, kKeepAliveSize);
  ++m_nKeepAlives;
}

// Sent twice because UDP may lose one. m_bLeave then blocks further leaves and also stops the
// periodic punches in TickTimers.
void CPunchSession::SendLeave() {
  if (m_bLeave != 0) return;
  uint8_t leave[kLeaveSize];
  BuildLeave(leave, m_nPairKey, m_wLocalCheck, m_wRemoteCheck);
  m_pClient->SendTo(m_pClient->m_Rendezvous, leave, kLeaveSize);
  m_pClient->SendTo(m_pClient->m_Rendezvous, leave, kLeaveSize);
  m_bLeave = 1;
}

void CPunchSession::LeaveIfEstablished() {
  if (m_nState == kEstablished && m_bLeave == 0) SendLeave();
}

bool CPunchSession::IsExpired() const {
  // At least 30 seconds: a timeout of 10000 gives 20000, raised to 30000, while 20000 gives 40000.
  // The 64-bit factor keeps a large timeout from wrapping.
  const uint64_t nLimit = std::max<uint64_t>(2ull * m_nTimeoutMs, 30000);
  return uint64_t{m_nTickCount} * kTickMs >= nLimit;
}

// ---------------------------------------------------------------- client

CPunchClient::CPunchClient() : m_dwLastPurge(CPelkClock::Now()) {}

CPunchClient::~CPunchClient() {
  Stop();
  // Stop returns early when the client is not running, so sessions created without a worker are
  // cleared here.
  std::lock_guard<std::mutex> guard(m_Lock);
  ClearLocked();
}

int32_t CPunchClient::SetServer(const char* pszHost, int32_t nPort) {
  if (pszHost == nullptr) return 0;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_strHost = pszHost;
    m_nPort = nPort;
  }
  uint32_t nAddr = 0;
  // Resolved without the lock, since a slow lookup would otherwise hold up packets and ticks. On
  // failure the new host and port are stored, but the previous rendezvous address stays in use.
  if (!platform::ResolveIPv4(pszHost, &nAddr)) return 0;
  PelkSockAddr a;
  a.nFamily = PelkSockAddr::kFamilyInet;
  a.nAddr = nAddr;
  a.nPort = platform::HostToNet16(static_cast<uint16_t>(nPort));
  SetServerAddress(a);
  return 1;
}

void CPunchClient::SetServerAddress(const PelkSockAddr& addr) {
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Rendezvous = addr;
    m_Rendezvous.nFamily = PelkSockAddr::kFamilyInet;
  }
  UpdateReported();
}

void CPunchClient::SetReportedAddress(const PelkSockAddr& addr) {
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Reported = addr;
  }
  UpdateReported();
}

// Works on copies so that the route query runs unlocked. Only an address of 0 is replaced, and the
// reported port is kept. Both setters call this, as either input can change the result.
void CPunchClient::UpdateReported() {
  PelkSockAddr reported;
  PelkSockAddr rendezvous;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    reported = m_Reported;
    rendezvous = m_Rendezvous;
  }
  PelkSockAddr effective = reported;
  // Bound to every interface: the peer could only reach 0.0.0.0, which is nowhere.
  if (reported.nAddr == 0 && rendezvous.nAddr != 0) {
    uint32_t nLocal = 0;
    if (platform::LocalAddressToward(rendezvous.nAddr, rendezvous.HostPort(), &nLocal)) effective.nAddr = nLocal;
  }
  if (effective.nFamily == 0 && effective.nPort != 0) effective.nFamily = PelkSockAddr::kFamilyInet;
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Effective = effective;
}

PelkSockAddr CPunchClient::GetReportedAddress() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Effective;
}

PelkSockAddr CPunchClient::GetServerAddress() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Rendezvous;
}

int32_t CPunchClient::CreateSession(const char* pszLocal, const char* pszRemote, uint32_t nCookie) {
  // The sink and timeout are taken at creation, so later changes affect only new sessions. An
  // existing session with the same pair key is replaced, along with its progress.
  auto pSession = std::make_unique<CPunchSession>(this, m_pSink.load(), nCookie, pszLocal, pszRemote,
                                                  m_nSessionTimeoutMs.load());
  std::lock_guard<std::mutex> guard(m_Lock);
  const uint32_t nKey = pSession->GetPairKey();
  m_Sessions[nKey] = std::move(pSession);
  return 1;
}

int32_t CPunchClient::Start() {
  if (!m_bStopped.exchange(0)) return 0;
  return m_Runner.Start(this, 0);
}

// The worker first serves a reset while it still runs, then is stopped, woken and joined. The
// second reset is served on the calling thread and removes whatever was added in between. Call it
// from a thread other than the worker, without holding m_Lock.
void CPunchClient::Stop() {
  if (m_bStopped.load()) return;
  RequestReset();
  m_bStopped.store(1);
  m_Wake.Set();
  m_Runner.Join();
  m_Reset.Set();
  ClearSessions();
}

void CPunchClient::RequestReset() {
  // The reset is set before the wake, so a worker that wakes already finds the request.
  m_Reset.Set();
  m_Wake.Set();
  m_Reset.Wait(m_Lock, m_bStopped);
}

void CPunchClient::Run() {
  uint32_t t = CPelkClock::Now() - 400;  // the first pass at once
  while (!m_bStopped.load()) {
    // The unsigned difference stays right when the 32-bit clock wraps.
    if (CPelkClock::Now() - t >= kPassMs) {
      TickSessions();
      PurgeSessions();
      ClearSessions();
      t = CPelkClock::Now();
    } else {
      m_Wake.Wait(kWaitMs);
      // Reset before serving: a request arriving after this line sets the event again and cuts the
      // next wait short, whereas resetting afterwards could swallow it.
      m_Wake.Reset();
      ClearSessions();
    }
  }
}

void CPunchClient::ClearLocked() {
  m_Sessions.clear();
  m_Outbox.Clear();
}

void CPunchClient::ClearSessions() {
  m_Reset.Serve(m_Lock, [this] { ClearLocked(); });
}

void CPunchClient::TickSessions() {
  std::vector<PendingReport> reports;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    for (auto& [key, pSession] : m_Sessions) {
      // Timers run first, so a session that fails on this tick is reported in the same pass.
      pSession->TickTimers();
      int32_t nStatus = -1;
      pSession->TickRegister(&nStatus);
      if (nStatus < 0) continue;
      // The rendezvous server may drop this side at once; the peer still has the answer.
      if (nStatus == 0) pSession->LeaveIfEstablished();
      if (pSession->GetSink() == nullptr) continue;
      PendingReport r{pSession->GetSink(), pSession->GetPeerAddress(), nStatus, {}, {}, pSession->GetCookie()};
      std::memcpy(r.szLocal, pSession->GetLocalName(), relaywire::kNameField);
      std::memcpy(r.szRemote, pSession->GetRemoteName(), relaywire::kNameField);
      reports.push_back(r);
    }
  }
  // Called without m_Lock, which is not recursive, so a sink may query the client or create a
  // session from its callback.
  for (const PendingReport& r : reports) r.pSink->OnPunchResult(r.peer, r.nStatus, r.szLocal, r.szRemote, r.nCookie);
}

// Removes sessions by age whatever their state, established ones included, and at most once per
// kPurgeMs.
void CPunchClient::PurgeSessions() {
  const uint32_t dwNow = CPelkClock::Now();
  std::lock_guard<std::mutex> guard(m_Lock);
  if (dwNow - m_dwLastPurge < kPurgeMs) return;
  for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
    if (it->second->IsExpired()) {
      it = m_Sessions.erase(it);
    } else {
      ++it;
    }
  }
  m_dwLastPurge = dwNow;
}

void CPunchClient::OnPacket(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return;
  m_nReceived.fetch_add(1);
  const uint8_t* pIn = pPacket->GetData();
  const int32_t n = pPacket->GetLength();
  if (pIn == nullptr || n < kMinSize) return;
  // Zero-filled and cut to the answer size, so fields missing from a short packet read as 0. The
  // session still gets the real length n for its own size checks.
  uint8_t p[kAnswerSize] = {};
  const int32_t nCopy = std::min(n, kAnswerSize);
  std::memcpy(p, pIn, static_cast<size_t>(nCopy));
  const PelkSockAddr src = pPacket->m_Address;
  // Overwrites the source field with the address the packet really came from, whatever the sender
  // wrote there.
  relaywire::PutAddr(p + kSource, src);
  std::lock_guard<std::mutex> guard(m_Lock);
  // An answer sends ten punches where it says: only the rendezvous server may give one.
  if (p[kSubType] == kAnswer && !relaywire::SameEndpoint(src, m_Rendezvous)) return;
  auto it = m_Sessions.find(Get32(p + kPairKey));
  if (it != m_Sessions.end()) it->second->OnPacket(p, n, src);
}

int32_t CPunchClient::GetSessionState(uint32_t nPairKey) {
  std::lock_guard<std::mutex> guard(m_Lock);
  auto it = m_Sessions.find(nPairKey);
  return it != m_Sessions.end() ? it->second->GetState() : -1;
}

int32_t CPunchClient::HasSession(uint32_t nPairKey) {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Sessions.count(nPairKey) ? 1 : 0;
}

// Returns 0 and leaves the buffer untouched when the session is unknown or has no answer yet.
int32_t CPunchClient::GetAnswer(uint32_t nPairKey, uint8_t out[kAnswerSize]) {
  std::lock_guard<std::mutex> guard(m_Lock);
  auto it = m_Sessions.find(nPairKey);
  if (it == m_Sessions.end() || !it->second->IsAnswered()) return 0;
  std::memcpy(out, it->second->GetRendezvousAnswer(), kAnswerSize);
  return 1;
}
