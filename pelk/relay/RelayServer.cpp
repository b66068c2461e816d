/*
 * Turns join requests into pair entries and lets relayed datagrams through only along them.
 * OnPacket sorts datagrams by flags and type; a join goes to HandleJoin, which lists the sender
 * and, once the partner is listed too, answers both and has NotePair write the entry that Forward
 * looks up. Registrations age by clock time and pairs by maintenance passes, and a forward or a
 * matched join sets the pair's age back to zero.
 */
#include "pelk/relay/RelayServer.h"

#include <cstring>

#include "pelk/base/AddressHelper.h"
#include "pelk/base/PelkClock.h"
#include "pelk/net/UdpSocket.h"
#include "pelk/relay/RelayWire.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Socket.h"

using namespace relaywire;

namespace {
std::string Text(const PelkSockAddr& a) {
  return platform::FormatIPv4(a.nAddr) + ":" + std::to_string(a.HostPort());
}
uint32_t LocalIp() {
  char szIp[64];
  uint32_t nAddr = 0;
  if (CUdpSocket::GetLocalIpText(szIp, sizeof szIp) && platform::TryParseIPv4(szIp, &nAddr)) return nAddr;
  return 0;
}
}  // namespace

CRelayServer::CRelayServer() {
  SetPacketSink(this);
  m_dwLastMaintain = CPelkClock::Now();
}

CRelayServer::~CRelayServer() {
  // Stop has to come while the tables still exist: the host's own destructor runs only after this
  // class's members are gone, and the worker uses them without a lock.
  Stop();
  ClearRegistrations();
}

// The port is read back from GetLocalAddress because the requested one may have been 0.
void CRelayServer::RememberOwn(const char* pszAddr) {
  const PelkSockAddr local = GetLocalAddress();
  uint32_t nAddr = 0;
  if (pszAddr != nullptr && *pszAddr != '\0') platform::TryParseIPv4(pszAddr, &nAddr);
  PelkSockAddr own = local;
  own.nAddr = nAddr;  // 0: every local address on that port
  m_Own.push_back(own);
}

int32_t CRelayServer::Open(const char* pszAddr, uint16_t nPort) {
  m_nTickCounter = 0;
  const int32_t nResult = CUdpHost::Open(pszAddr, nPort);
  if (nResult) RememberOwn(pszAddr);
  return nResult;
}

int32_t CRelayServer::OpenAnother(const char* pszAddr, uint16_t nPort) {
  if (GetCurrentSocket() == nullptr) return Open(pszAddr, nPort);
  const int32_t nResult = CUdpHost::OpenAnother(pszAddr, nPort);
  if (nResult && nPort != 0) {
    uint32_t nAddr = 0;
    if (pszAddr != nullptr && *pszAddr != '\0') platform::TryParseIPv4(pszAddr, &nAddr);
    PelkSockAddr own = PelkSockAddr::FromHost(0, nPort);
    own.nAddr = nAddr;
    m_Own.push_back(own);
  }
  return nResult;
}

// The server must have been created with new, and no pointer to it may be used afterwards.
void CRelayServer::Release() {
  Stop();
  ClearRegistrations();
  delete this;
}

bool CRelayServer::IsOwnAddress(const PelkSockAddr& a, const CUdpSocket* pArrival) const {
  if (pArrival != nullptr && SameEndpoint(a, pArrival->GetLocalAddress())) return true;
  for (const PelkSockAddr& own : m_Own) {
    if (own.nPort != a.nPort) continue;
    if (own.nAddr == a.nAddr) return true;
    if (own.nAddr == 0 && (a.nAddr == 0 || IsLoopback(a) || a.nAddr == LocalIp())) return true;
  }
  return false;
}

void CRelayServer::Log(const std::string& line) {
  if (m_Log) m_Log(line);
}

// Copies the sizes into atomics, so another thread can read them through GetCounters without
// touching the worker's tables.
void CRelayServer::UpdateSizes() {
  m_Counters.nRegistrations.store(m_Registrations.size());
  m_Counters.nPairs.store(m_Pairs.size());
}

bool CRelayServer::TakeEcho(const PelkSockAddr& src, uint32_t dwNow) {
  const int64_t nKey = GetAddressHelper()->ToKey(src, 0);
  auto it = m_Pace.find(nKey);
  if (it == m_Pace.end()) {
    // A full map refuses new sources only; those already listed keep their allowance.
    if (m_Pace.size() >= m_Limits.nMaxPacedSources) return false;
    it = m_Pace.emplace(nKey, Pace{dwNow, 0}).first;
  }
  Pace& pace = it->second;
  // A fixed window that opens with the source's first echo: with the default of 4, a fifth request
  // at 5999 in a window opened at 5000 is refused, and one at 6000 opens a new window. The
  // unsigned difference stays right when the clock wraps.
  if (dwNow - pace.dwWindow >= 1000) {
    pace.dwWindow = dwNow;
    pace.nCount = 0;
  }
  if (pace.nCount >= m_Limits.nEchoPerSecond) return false;
  ++pace.nCount;
  return true;
}

void CRelayServer::OnPacket(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return;
  uint8_t* p = pPacket->GetData();
  const int32_t n = pPacket->GetLength();
  if (p == nullptr || n < kPelkHeaderSize) return;
  m_Counters.nIn.fetch_add(1);
  const PelkSockAddr src = pPacket->m_Address;
  // A datagram claiming to come from this server would make it talk to itself for ever.
  if (IsOwnAddress(src, pPacket->m_pSocket) || IsUnusableDestination(src)) {
    m_Counters.nRefusedOwn.fetch_add(1);
    return;
  }
  const uint8_t nFlags = p[0];
  // A relayed datagram ends here even when it is too short to forward, so it never reaches the
  // echo or join branches.
  if (nFlags & kPelkFlagRelayHeader) {
    if (n >= kRelayPrefix) Forward(pPacket, src);
    return;
  }
  const uint32_t dwNow = CPelkClock::Now();
  if (pPacket->GetType() == kPelkTypePathPing) {
    // Only a ping is answered, never an answer: two servers would otherwise bounce it for ever.
    if (pPacket->GetSeq() != 0) return;
    // Pings and probes draw on the same allowance per source.
    if (!TakeEcho(src, dwNow)) {
      m_Counters.nRefusedPaced.fetch_add(1);
      return;
    }
    // Just the header goes back, however long the ping was, so the answer is never larger than the
    // request.
    uint8_t echo[kPelkHeaderSize];
    std::memcpy(echo, p, kPelkHeaderSize);
    Put32(echo + 5, 1);
    Seal(echo);
    Send(pPacket->m_pSocket, src, echo, kPelkHeaderSize);
    m_Counters.nEchoes.fetch_add(1);
    return;
  }
  if (nFlags & kPelkFlagRelayProbe) {
    if (!TakeEcho(src, dwNow)) {
      m_Counters.nRefusedPaced.fetch_add(1);
      return;
    }
    Send(pPacket->m_pSocket, src, p, n);
    m_Counters.nEchoes.fetch_add(1);
    return;
  }
  if (nFlags & kPelkFlagRelaySession) {
    // Answers are never handled: two servers would answer each other's answers.
    if (n >= kJoinSize && p[kJoinIsAnswer] == 0) HandleJoin(pPacket->m_pSocket, src, p);
  }
}

void CRelayServer::Forward(CPelkPacket* pPacket, const PelkSockAddr& src) {
  const uint8_t* p = pPacket->GetData();
  const uint32_t nRelayId = GetRelayId(p);
  const PelkSockAddr dst = GetRelayDestination(p);
  PairEntry* pEntry = m_Pairs.Find(nRelayId);
  if (pEntry == nullptr) {
    m_Counters.nRefusedNoPair.fetch_add(1);
    // The hook is tested before the text is built, so a refusal costs no string work when nobody
    // logs.
    if (m_Log) Log("refused forward from " + Text(src) + " to " + Text(dst) + ": no pair for relay id " + std::to_string(nRelayId));
    return;
  }
  PairEntry& e = *pEntry;
  int32_t nFrom = -1;
  if (SameEndpoint(src, e.addr[0])) nFrom = 0;
  else if (SameEndpoint(src, e.addr[1])) nFrom = 1;
  if (nFrom < 0) {
    m_Counters.nRefusedSource.fetch_add(1);
    if (m_Log) Log("refused forward from " + Text(src) + " to " + Text(dst) + ": sender not in the pair");
    return;
  }
  const int32_t nTo = 1 - nFrom;
  // HandleJoin records whatever address it is given, so the partner's address is checked again for
  // being the server's own or unusable before anything is sent to it.
  if (!SameEndpoint(dst, e.addr[nTo]) || IsOwnAddress(dst, nullptr) || IsUnusableDestination(dst)) {
    m_Counters.nRefusedDestination.fetch_add(1);
    if (m_Log) Log("refused forward from " + Text(src) + " to " + Text(dst) + ": destination not the partner");
    return;
  }
  e.nAge = 0;
  // The datagram leaves whole, relay header included, through the socket stored for the partner,
  // since the two users may have joined on different ones.
  Send(e.pSocket[nTo], e.addr[nTo], p, pPacket->GetLength());
  m_Counters.nForwarded.fetch_add(1);
}

void CRelayServer::HandleJoin(CUdpSocket* pSocket, const PelkSockAddr& src, const uint8_t* p) {
  const uint16_t wOwn = Get16(p + kJoinOwnCheck);
  const uint16_t wRemote = Get16(p + kJoinRemoteCheck);
  // The two keys mirror each other: own 0x1234 and remote 0x5678 give A 0x56781234 and B
  // 0x12345678, and B is exactly the key under which the partner's join lists itself.
  const uint32_t nKeyA = (uint32_t{wRemote} << 16) | wOwn;
  const uint32_t nKeyB = (uint32_t{wOwn} << 16) | wRemote;
  const uint32_t dwNow = CPelkClock::Now();
  RelayRegistration* pA = m_Registrations.Find(nKeyA);
  if (pA == nullptr) {
    // The limit stops new users only; a listed one can still refresh its registration when the
    // table is full.
    if (m_Registrations.size() >= m_Limits.nMaxRegistrations) {
      m_Counters.nRefusedFull.fetch_add(1);
      return;
    }
    RelayRegistration r;
    r.nPairKey = Get32(p + kJoinPairKey);
    r.wOwnCheck = wOwn;
    r.address = src;
    r.dwLastSeen = dwNow;
    r.pSocket = pSocket;
    m_Registrations.Insert(nKeyA, r);
    UpdateSizes();
  } else {
    pA->nPairKey = Get32(p + kJoinPairKey);
    pA->wOwnCheck = wOwn;
    pA->address = src;
    pA->dwLastSeen = dwNow;
  }
  RelayRegistration* pB = m_Registrations.Find(nKeyB);
  // The first user of a pair gets no answer yet; the partner's later join triggers the answers to
  // both.
  if (pB == nullptr) return;
  // Looked up again after the insert, which may have moved every registration.
  RelayRegistration& a = *m_Registrations.Find(nKeyA);
  RelayRegistration& b = *pB;
  a.bPaired = 1;
  b.bPaired = 1;
  SendJoinAnswer(p, a, b);
  SendJoinAnswer(p, b, a);
  // One user's join also keeps the partner's registration alive, so a pair's registrations expire
  // only after neither has joined for the paired lifetime.
  a.dwLastSeen = dwNow;
  b.dwLastSeen = dwNow;
  NotePair(a, b);
}

void CRelayServer::NotePair(const RelayRegistration& a, const RelayRegistration& b) {
  // A pair entry only for two users whose keys agree with each other and with their names.
  const uint32_t nKey = PairKey(a.wOwnCheck, b.wOwnCheck);
  // The answers have already gone out, so on a mismatch the users still learn each other's address
  // but get no forwarding.
  if (a.nPairKey != nKey || b.nPairKey != nKey) return;
  PairEntry* pEntry = m_Pairs.Find(nKey);
  if (pEntry == nullptr) {
    if (m_Pairs.size() >= m_Limits.nMaxPairs) {
      m_Counters.nRefusedFull.fetch_add(1);
      return;
    }
    pEntry = m_Pairs.Insert(nKey);
    UpdateSizes();
  }
  PairEntry& e = *pEntry;
  const bool bChanged = !SameEndpoint(e.addr[0], a.address) || !SameEndpoint(e.addr[1], b.address);
  // Slot 0 belongs to the user whose join was handled last, so the slots can swap between joins
  // and Forward has to compare the sender with both.
  e.addr[0] = a.address;
  e.addr[1] = b.address;
  e.pSocket[0] = a.pSocket;
  e.pSocket[1] = b.pSocket;
  e.nAge = 0;
  if (bChanged && m_Log) Log("paired " + Text(a.address) + " and " + Text(b.address) + " relay id " + std::to_string(nKey));
}

// x is the receiver and y its peer; HandleJoin calls this twice with the roles swapped. Both
// answers carry the server key of the one request that triggered them.
void CRelayServer::SendJoinAnswer(const uint8_t* pRequest, const RelayRegistration& x, const RelayRegistration& y) {
  uint8_t answer[kJoinSize];
  BuildJoin(answer, GetServerKey(pRequest + kJoinServerKey), x.nPairKey, x.wOwnCheck, y.wOwnCheck, &x.address,
            &y.address, 1);
  GetAddressHelper()->Trace(x.address);
  Send(x.pSocket, x.address, answer, kJoinSize);
  m_Counters.nAnswers.fetch_add(1);
}

CRelayServer::PairEntry* CRelayServer::FindPair(uint32_t nRelayId) {
  PairEntry* e = m_Pairs.Find(nRelayId);
  if (e != nullptr) e->nAge = 0;
  return e;
}

CUdpSocket* CRelayServer::FindPairSocket(uint32_t nRelayId) {
  PairEntry* e = FindPair(nRelayId);
  return e != nullptr ? e->pSocket[0] : nullptr;
}

// A pair entry made from this registration stays and goes on forwarding until it ages out.
void CRelayServer::RemoveRegistration(uint32_t nKey) {
  m_Registrations.Erase(nKey);
  UpdateSizes();
}

void CRelayServer::ClearRegistrations() {
  m_Registrations.clear();
  m_Pairs.clear();
  m_Pace.clear();
  UpdateSizes();
}

void CRelayServer::OnTick() {
  const uint32_t dwNow = CPelkClock::Now();
  if (dwNow - m_dwLastMaintain > kMaintainMs) {
    m_dwLastMaintain = dwNow;
    Maintain();
  }
}

void CRelayServer::Maintain() {
  const uint32_t dwNow = CPelkClock::Now();
  m_Registrations.EraseIf([dwNow](uint32_t, RelayRegistration& r) {
    // Pairing shortens the life: a user last seen at 1000 goes at 61000 if unpaired, at 11000 if
    // paired.
    const uint32_t nLimit = r.bPaired ? kPairedLifeMs : kUnpairedLifeMs;
    if (dwNow - r.dwLastSeen >= nLimit) r.bExpired = 1;
    return r.bExpired != 0;
  });
  ++m_nTickCounter;
  if (m_nTickCounter > 10) {
    // An entry goes on its 31st aging pass without a reset. Registrations play no part in this, so
    // steady traffic keeps a pair after they expire.
    m_Pairs.EraseIf([](PairEntry& e) { return ++e.nAge > kPairMaxAge; });
  }
  for (auto it = m_Pace.begin(); it != m_Pace.end();) {
    // Dropping a finished window loses nothing, as TakeEcho would restart its count anyway, and it
    // makes room for new sources.
    if (dwNow - it->second.dwWindow >= 1000) {
      it = m_Pace.erase(it);
    } else {
      ++it;
    }
  }
  UpdateSizes();
}
