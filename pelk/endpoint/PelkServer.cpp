#include "pelk/endpoint/PelkServer.h"

#include <cstring>

#include "pelk/base/AddressHelper.h"
#include "pelk/base/PelkClock.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Socket.h"

namespace {

// The relay header's sender id: little-endian bytes 16-19.
uint32_t RelaySenderId(const uint8_t* p) {
  return pelkwire::GetLe32(p + 16);
}

constexpr int32_t kHandshakeMinLength = 35;  // a request that still names its user-data length

}  // namespace

CPelkServer::CPelkServer() : m_Connections(nullptr) {
  m_Connections.SetFactory(this);
  m_Host.SetTickSink(this);
  m_Host.SetPacketSink(this);
  m_RelayClient.SetSender(this);
  m_PunchClient.SetSender(this);
}

CPelkServer::~CPelkServer() {
  Close();
  // A host left running by a failed Open must not tick tables that are about to go.
  m_Host.Stop();
  m_Connections.ReleaseAll();
  m_Objects.Clear();
}

int32_t CPelkServer::SendTo(CUdpSocket* pSocket, const PelkSockAddr& to, const void* pData, int32_t nLength) {
  return m_Host.Send(pSocket, to, pData, nLength);
}

void CPelkServer::Wake(int32_t bFlag, int32_t nValue) { m_Host.Wake(bFlag, nValue); }

void CPelkServer::StartWorker() {
  m_bClosed.store(0);
  m_Worker.Start([this] { WorkerLoop(); });
}

int32_t CPelkServer::Open(const char* pszIp, int32_t nPort) {
  Close();
  if (!m_Host.Open(pszIp, static_cast<uint16_t>(nPort))) {
    // Nothing to serve: the host's worker would only tick an empty table.
    m_Host.Stop();
    return 0;
  }
  m_PunchClient.SetReportedAddress(m_Host.GetLocalAddress());
  StartWorker();
  return 1;
}

int32_t CPelkServer::OpenAnother(const char* pszIp, int32_t nPort) {
  return m_Host.OpenAnother(pszIp, static_cast<uint16_t>(nPort));
}

int32_t CPelkServer::Attach(platform::SocketHandle hSocket) {
  Close();
  if (!m_Host.Attach(hSocket)) {
    m_Host.Stop();
    return 0;
  }
  m_PunchClient.SetReportedAddress(m_Host.GetLocalAddress());
  StartWorker();
  return 1;
}

void CPelkServer::Close() {
  if (m_bClosed.exchange(1)) return;
  m_Event.Set();  // the worker's wait ends now, whatever the clock does
  m_Hub.EnableReflexive(false);
  // Close datagrams go out while the sockets still exist; the worker, which may be sending
  // handshake requests through them, is joined before the host deletes them.
  m_Connections.CloseAll();
  m_Worker.JoinPumping();
  m_Host.Stop();
  m_Connections.ReleaseAll();  // a link's reuse empties its delivery queue
  m_Objects.Clear();
  m_Hub.ResetConnected();
  m_PunchClient.Stop();
  m_RelayClient.Stop();
}

void CPelkServer::Release() {
  SetSink(nullptr);
  Close();
  delete this;
}

void CPelkServer::RemoveConnection(CPelkConnection* pLink) {
  if (pLink == nullptr) return;
  const int64_t nKey = pLink->GetPeerKey();
  m_Objects.Remove(nKey, pLink);
  pLink->CloseCore();
  m_Connections.Remove(nKey, pLink);
}

void CPelkServer::SetLinkTimeouts(int32_t nConnectS, int32_t nIdleS, float /*fIgnored*/) {
  m_nConnectS.store(nConnectS);
  m_nIdleS.store(nIdleS);
}

void CPelkServer::GetLinkTimeouts(int32_t* pConnectS, int32_t* pIdleS) {
  if (pConnectS) *pConnectS = m_nConnectS.load();
  if (pIdleS) *pIdleS = m_nIdleS.load();
}

uint32_t CPelkServer::GetPurgePeriod() const {
  const int64_t nTick = GetPelkSettings().nTickMs > 0 ? GetPelkSettings().nTickMs : 1;
  const int64_t nPeriod = int64_t{m_nIdleS.load()} * 3000 / nTick;
  // An idle time-out below one tick's worth would make the period 0 (a modulo by zero).
  return nPeriod >= 1 ? static_cast<uint32_t>(nPeriod) : 1u;
}

PelkSockAddr* CPelkServer::GetLocalAddress(PelkSockAddr* pOut) {
  const PelkSockAddr a = m_Host.GetLocalAddress();
  if (pOut) *pOut = a;
  return pOut;
}

CPelkConnection* CPelkServer::FindOrCreate(int64_t nKey) {
  return static_cast<CPelkConnection*>(m_Connections.FindOrCreate(nKey));
}

CPelkConnection* CPelkServer::NewConnection() { return new (std::nothrow) CPelkConnection(this); }

CPelkConnection* CPelkServer::CreateLink() {
  CPelkConnection* pLink = NewConnection();
  if (pLink == nullptr) return nullptr;
  // Until its first handshake datagram names one, a link sends through the host's current socket.
  pLink->GetCore().SetCurrentSocket(nullptr);
  pLink->SetTimeouts(m_nConnectS.load(), m_nIdleS.load(), 3.5f);
  pLink->GetCore().SetParent(m_nParent.load());
  return pLink;
}

uint16_t CPelkServer::ChooseId(const PelkSockAddr& addr) {
  CAddressHelper* pHelper = GetAddressHelper();
  const int64_t nKey0 = pHelper->ToKey(addr, 0);
  if (CPelkTableLink* pOld = m_Connections.Acquire(nKey0, false)) {
    auto* pLink = static_cast<CPelkConnection*>(pOld);
    CPelkSocket& core = pLink->GetCore();
    // A finished attempt that is not yet unlisted must not push a retry onto another id: replies
    // from the peer are keyed with id 0 and would never reach it.
    const bool bOver = !core.IsConnected() && (core.GetConnectFailed() || core.GetState() == CPelkSocket::kClosed);
    if (bOver) RemoveConnection(pLink);
    pOld->Release();
  }
  if (!m_Connections.Contains(nKey0)) return 0;
  // A second link to an address that is in use: a distinct id, never 0.
  for (int32_t n = 0; n < 0x10000; ++n) {
    const uint16_t nId = static_cast<uint16_t>(m_IdMap.Next(nKey0));
    if (nId != 0 && !m_Connections.Contains(pHelper->ToKey(addr, nId))) return nId;
  }
  return 0;
}

void CPelkServer::PrepareConnect(CPelkConnection* pLink, const void* pData, int32_t nLength,
                                 const PelkLinkConfig* pConfig, int32_t bRegister) {
  pLink->GetCore().SetCurrentSocket(m_Host.GetCurrentSocket());
  if (PelkLinkConfig* pOwn = pLink->GetConfig()) {
    if (pConfig != nullptr) {
      *pOwn = *pConfig;
    } else {
      InitLinkConfig(pOwn);
    }
  }
  pLink->GetCore().SetParent(m_nParent.load());
  pLink->GetBuffer()->SetData(pData, nLength);  // too much leaves it as it was
  if (bRegister) {
    m_Objects.Insert(pLink, pLink->GetPeerKey());
    // The first request goes out now; the maintenance pass re-sends it every 200 ms. Left to that
    // pass, every connect waited up to a whole period before its first datagram.
    pLink->SendHandshakeRequest();
  }
}

CPelkConnection* CPelkServer::Connect(const char* pszHost, int32_t nPort, int32_t nTag, const void* pData,
                                      int32_t nLength, const PelkLinkConfig* pConfig, int32_t bRegister) {
  if (pszHost == nullptr) return nullptr;
  uint32_t nAddr = 0;
  if (!platform::ResolveIPv4(pszHost, &nAddr)) return nullptr;
  PelkSockAddr addr;
  addr.nFamily = PelkSockAddr::kFamilyInet;
  addr.nPort = platform::HostToNet16(static_cast<uint16_t>(nPort));
  addr.nAddr = nAddr;

  const uint16_t nId = ChooseId(addr);
  const int64_t nKey = GetAddressHelper()->ToKey(addr, nId);
  CPelkTableLink* pEntry = m_Connections.Acquire(nKey, true);
  if (pEntry == nullptr) return nullptr;
  auto* pLink = static_cast<CPelkConnection*>(pEntry);
  pLink->SetConnectAddress(addr);
  pLink->SetTag(nTag);
  pLink->GetCore().SetConnectionNo(nId);
  PrepareConnect(pLink, pData, nLength, pConfig, bRegister);
  pEntry->Release();  // the table keeps its own
  return pLink;
}

CPelkConnection* CPelkServer::ConnectByKey(int64_t nKey, int32_t nTag, const void* pData, int32_t nLength,
                                           const PelkLinkConfig* pConfig, int32_t bRegister) {
  CPelkTableLink* pEntry = m_Connections.Acquire(nKey, true);
  if (pEntry == nullptr) return nullptr;
  auto* pLink = static_cast<CPelkConnection*>(pEntry);
  pLink->SetTag(nTag);
  pLink->SetPeerKey(nKey);
  PrepareConnect(pLink, pData, nLength, pConfig, bRegister);
  pEntry->Release();
  return pLink;
}

int32_t CPelkServer::SetAvServer(int32_t bEnable, const char* pszIp, int32_t nPort) {
  m_Host.SetRelay(bEnable, pszIp, nPort);
  return 1;
}

int32_t CPelkServer::SetProxyServer(int32_t bEnable, const char* pszIp, int32_t nPort) {
  m_Host.SetProxy(bEnable, pszIp, nPort);
  return 1;
}

void CPelkServer::EchoPing(CPelkPacket* pPacket) {
  uint8_t echo[kPelkHeaderSize];
  std::memcpy(echo, pPacket->GetData(), kPelkHeaderSize);
  echo[5] = 1;
  echo[6] = echo[7] = echo[8] = 0;
  CPelkSocket::SealBytes(echo, kPelkHeaderSize);
  m_Host.Send(pPacket->m_pSocket, pPacket->m_Address, echo, kPelkHeaderSize);
}

void CPelkServer::OnPacket(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return;
  pPacket->CheckGuard();
  const int32_t nLength = pPacket->GetLength();
  if (nLength < kPelkHeaderSize) return;
  const uint8_t nFlags = pPacket->GetFlags();
  if (nFlags & kPelkFlagPunch) {
    m_PunchClient.OnPunchPacket(pPacket);
    return;
  }
  if (nFlags & (kPelkFlagRelayProbe | kPelkFlagRelaySession)) {
    m_RelayClient.OnRelayPacket(pPacket);
    return;
  }
  int64_t nKey = 0;
  const bool bRelayed = (nFlags & kPelkFlagRelayHeader) != 0;
  if (bRelayed) {
    // The sender id sits at 16-19; a shorter datagram has no whole relay header.
    if (nLength < kPelkHeaderSize + kPelkRelayHeaderSize) return;
    nKey = static_cast<int64_t>(RelaySenderId(pPacket->GetData()));
  } else {
    nKey = GetAddressHelper()->ToKey(pPacket->m_Address, 0);
  }

  CPelkTableLink* pEntry = m_Connections.Acquire(nKey, false);
  if (pEntry == nullptr) {
    const int32_t nType = pPacket->GetType();
    if (nType == kPelkTypePathPing) {
      // A stranger's ping is answered without holding a link for it.
      if (pPacket->GetSeq() == 0 && !bRelayed) EchoPing(pPacket);
      return;
    }
    // Only a handshake request can start a link; anything else from a stranger is dropped, and
    // the links still waiting for their handshake are capped so nobody can exhaust memory.
    const int32_t nMin = kHandshakeMinLength + (bRelayed ? kPelkRelayHeaderSize : 0);
    if (nType != kPelkTypeHandshake || pPacket->GetSeq() != 1 || nLength < nMin) return;
    if (m_Connections.GetUnconnectedCount() >= kMaxUnconnectedLinks) return;
    pEntry = m_Connections.Acquire(nKey, true);
    if (pEntry == nullptr) return;
  }
  static_cast<CPelkConnection*>(pEntry)->GetCore().OnPacket(pPacket);
  pEntry->Release();
}

void CPelkServer::OnTick() {
  m_Connections.TickAll();
  const uint32_t nTick = m_nTick.fetch_add(1);
  if (nTick % GetPurgePeriod() == 0) m_Connections.PurgeIdle();
}

int32_t CPelkServer::DeliverOnce() {
  bool bDelivered = false;
  m_Connections.SnapshotInto(m_Deliverable);
  CPelkPacket* received[kDeliverBatch];
  CPelkPacket* acked[kDeliverBatch];
  for (CPelkTableLink* pEntry : m_Deliverable) {
    auto* pLink = static_cast<CPelkConnection*>(pEntry);
    // Each list in one hand-off, delivered one received and one acknowledged at a time as before.
    const int32_t nReceived = pLink->GetQueue().Take(1, received, kDeliverBatch);
    const int32_t nAcked = pLink->GetQueue().Take(0, acked, kDeliverBatch);
    for (int32_t i = 0; i < nReceived || i < nAcked; ++i) {
      if (i < nReceived) {
        pLink->Deliver(received[i], 1);
        received[i]->Release();
      }
      if (i < nAcked) {
        pLink->Deliver(acked[i], 0);
        acked[i]->Release();
      }
    }
    if (nReceived > 0 || nAcked > 0) bDelivered = true;
  }
  CConnectionTable::ReleaseEach(m_Deliverable);
  m_nDeliveryPasses.fetch_add(1, std::memory_order_release);
  return bDelivered ? 1 : 0;
}

void CPelkServer::Maintain() {
  m_Objects.PollAll();
  m_Objects.NotifyAll();
  m_Objects.PurgeDone();
}

void CPelkServer::WorkerLoop() {
  uint32_t dwLastPass = CPelkClock::Now();
  while (!m_bClosed.load()) {
    // Reset before looking: a push from here on ends the wait below at once. With nothing to
    // deliver the worker sleeps until the next maintenance pass is due.
    m_Event.Reset();
    if (!DeliverOnce() && !m_bClosed.load()) {
      const uint32_t nSince = CPelkClock::Now() - dwLastPass;
      if (nSince <= kMaintenanceMs) m_Event.Wait(kMaintenanceMs + 1 - nSince);
    }
    const uint32_t dwNow = CPelkClock::Now();
    if (dwNow - dwLastPass > kMaintenanceMs) {
      dwLastPass = dwNow;
      Maintain();
    }
  }
}
