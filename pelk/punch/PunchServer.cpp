/*
 * Keeps a table of registrations, one for each direction of a pair, and tells two users each
 * other's addresses once both directions are listed. The UDP host hands datagrams to OnPacket,
 * which passes a copy with the source written in to the register or leave handler; the host's
 * ticks drive Maintain, which drops silent entries. Each register refreshes its own entry, looks
 * up the mirrored key and, when that is listed, answers both sides again. The map has no lock, so
 * handlers and maintenance must share one thread.
 */
#include "pelk/punch/PunchServer.h"

#include <cstring>

#include "pelk/base/PelkClock.h"
#include "pelk/punch/PunchWire.h"
#include "pelk/relay/RelayWire.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Socket.h"

using namespace punchwire;
using relaywire::Get16;
using relaywire::Get32;

CPunchServer::CPunchServer() {
  m_Host.SetPacketSink(this);
  m_Host.SetTickSink(this);
}

// Stops the host before the members go: m_Log and m_Counters are declared after m_Host, so they
// are destroyed ahead of it, and its callbacks use them.
CPunchServer::~CPunchServer() { m_Host.Stop(); }

int32_t CPunchServer::Open(const char* pszAddr, uint16_t nPort) { return m_Host.Open(pszAddr, nPort); }

// The object must come from new and must not be touched after this call.
void CPunchServer::Release() {
  m_Host.Stop();
  delete this;
}

void CPunchServer::OnPacket(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return;
  const uint8_t* pIn = pPacket->GetData();
  const int32_t n = pPacket->GetLength();
  if (pIn == nullptr || n < kMinSize || (pIn[0] & kPelkFlagPunch) == 0) return;
  m_Counters.nIn.fetch_add(1);
  // Working on a copy leaves the packet's own bytes unchanged when the source is written in;
  // longer input is cut to 51 bytes, as far as the handlers read.
  uint8_t p[kRegisterSize] = {};
  std::memcpy(p, pIn, static_cast<size_t>(n < kRegisterSize ? n : kRegisterSize));
  relaywire::PutAddr(p + kSource, pPacket->m_Address);
  if (p[kSubType] == kRegister && n >= kRegisterSize) {
    HandleRegister(pPacket->m_pSocket, p);
  } else if (p[kSubType] == kLeave && n >= kLeaveSize) {
    HandleLeave(p);
  }
}

void CPunchServer::HandleRegister(CUdpSocket* pSocket, const uint8_t* p) {
  const uint16_t wOwn = Get16(p + 31);
  const uint16_t wRemote = Get16(p + 49);
  // The peer computes the same two keys the other way round: own 0x1234 and remote 0xABCD give A
  // 0xABCD1234 and B 0x1234ABCD.
  const uint32_t nKeyA = (uint32_t{wRemote} << 16) | wOwn;
  const uint32_t nKeyB = (uint32_t{wOwn} << 16) | wRemote;
  const uint32_t dwNow = CPelkClock::Now();
  auto itA = m_Registrations.find(nKeyA);
  if (itA == m_Registrations.end()) {
    // The limit stops new keys only; a listed registration is still refreshed when the table is
    // full.
    if (m_Registrations.size() >= m_nMaxRegistrations) {
      m_Counters.nRefusedFull.fetch_add(1);
      return;
    }
    PunchRegistration r;
    r.pSocket = pSocket;
    itA = m_Registrations.emplace(nKeyA, r).first;
    m_Counters.nRegistrations.store(m_Registrations.size());
  }
  PunchRegistration& a = itA->second;
  a.wOwnCheck = wOwn;
  a.nPairKey = Get32(p + kPairKey);
  a.reportedAddress = relaywire::GetAddr(p + 33);
  a.publicAddress = relaywire::GetAddr(p + kSource);
  a.dwLastSeen = dwNow;
  auto itB = m_Registrations.find(nKeyB);
  if (itB == m_Registrations.end()) return;
  PunchRegistration& b = itB->second;
  // Counts a pair once: later registers find both flags set, until a half is removed and registers
  // anew.
  if (!a.bPaired || !b.bPaired) {
    m_Counters.nPairings.fetch_add(1);
    if (m_Log) {
      m_Log("paired " + platform::FormatIPv4(a.publicAddress.nAddr) + ":" + std::to_string(a.publicAddress.HostPort()) +
            " and " + platform::FormatIPv4(b.publicAddress.nAddr) + ":" + std::to_string(b.publicAddress.HostPort()));
    }
  }
  a.bPaired = 1;
  b.bPaired = 1;
  SendAnswer(a.pSocket, a.nPairKey, a, b);
  SendAnswer(b.pSocket, b.nPairKey, b, a);
  // One side's register also renews the other half, so neither half of a pair expires while one
  // side keeps registering.
  a.dwLastSeen = dwNow;
  b.dwLastSeen = dwNow;
}

void CPunchServer::HandleLeave(const uint8_t* p) {
  // The same key as the register's nKeyA, but a leave carries the remote check at 33, not 49.
  const uint32_t nKey = (uint32_t{Get16(p + 33)} << 16) | Get16(p + 31);
  auto it = m_Registrations.find(nKey);
  if (it == m_Registrations.end()) return;
  // Only the user itself may leave: anyone could name it.
  if (!relaywire::SameEndpoint(it->second.publicAddress, relaywire::GetAddr(p + kSource))) {
    m_Counters.nRefusedLeave.fetch_add(1);
    return;
  }
  RemoveRegistration(nKey);
  m_Counters.nLeaves.fetch_add(1);
}

void CPunchServer::SendAnswer(CUdpSocket* pSocket, uint32_t nPairKey, const PunchRegistration& x,
                              const PunchRegistration& y) {
  uint8_t answer[kAnswerSize];
  // x gets y's check and addresses, under the pair key x itself registered with.
  BuildAnswer(answer, nPairKey, y.wOwnCheck, y.publicAddress, y.reportedAddress,
              x.publicAddress.nAddr == y.publicAddress.nAddr ? 1 : 0);
  SendTo(pSocket, x.publicAddress, answer, kAnswerSize);
  m_Counters.nAnswers.fetch_add(1);
}

void CPunchServer::RemoveRegistration(uint32_t nKey) {
  m_Registrations.erase(nKey);
  m_Counters.nRegistrations.store(m_Registrations.size());
}

void CPunchServer::Maintain() {
  const uint32_t dwNow = CPelkClock::Now();
  for (auto& [key, r] : m_Registrations) {
    const uint32_t nLimit = r.bPaired ? kPairedLifeMs : kUnpairedLifeMs;
    // Unsigned subtraction survives a wrap of the 32-bit clock: last seen 0xFFFFFF00 and now 0x100
    // give 512.
    if (dwNow - r.dwLastSeen >= nLimit) r.bExpired = 1;
  }
  PurgeExpired();
}

void CPunchServer::PurgeExpired() {
  for (auto it = m_Registrations.begin(); it != m_Registrations.end();) {
    if (it->second.bExpired) {
      it = m_Registrations.erase(it);
    } else {
      ++it;
    }
  }
  m_Counters.nRegistrations.store(m_Registrations.size());
}
