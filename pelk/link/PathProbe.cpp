/*
 * Waits a bounded time for a probe result, optionally sending a ping each round; SetResult stores
 * the figure and ends the wait through atomic flags.
 */
#include "pelk/link/PathProbe.h"

#include "platform/Clock.h"

void CPathProbe::BuildPing(uint8_t* pOut, uint16_t wClock, uint32_t nSeq) {
  pelkwire::WriteBareHeader(pOut, pelkwire::InfoType(kPingInfo), wClock, nSeq);
}

void CPathProbe::WaitLoop(bool bSendPings) {
  m_bDone.store(0);
  m_bIdle.store(0);
  const uint32_t dwStart = platform::NowMs();
  // Unsigned subtraction survives clock wrap. The flag is tested only between waits, so a result
  // ends the loop once ProbeWait returns.
  while (m_bDone.load() == 0 && platform::NowMs() - dwStart < kProbeTimeMs) {
    if (bSendPings) {
      uint8_t ping[10];
      BuildPing(ping, static_cast<uint16_t>(platform::NowMs()), 0);
      m_pCore->SendProbeDatagram(ping, sizeof(ping));
    }
    m_pCore->ProbeWait(kPingIntervalMs);
  }
  m_bIdle.store(1);
}

void CPathProbe::Probe() {
  if (m_pCore == nullptr || !m_pCore->IsProbeConnected()) return;
  WaitLoop(true);
}

void CPathProbe::ProbeSilent(int /*nIgnored*/) {
  if (m_pCore == nullptr) return;
  WaitLoop(false);
}

int CPathProbe::GetResult(uint32_t* pMs) {
  if (m_bIdle.load() != 0) return 0;
  if (pMs != nullptr) *pMs = m_nResult.load();
  return 1;
}

void CPathProbe::SetResult(uint32_t nMs) {
  // Stored before the flag, so whoever sees m_bDone set also sees this value.
  m_nResult.store(nMs);
  m_bDone.store(1);
}
