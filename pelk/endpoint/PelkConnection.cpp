/*
 * Joins a connection core, a delivery queue and a report forwarder into one server link that can
 * serve one peer after another. Calls from the user go down to the core, or to the owning server
 * for the local address, the proxy settings and closing. Reports come up from the core through the
 * forwarder to the sink held in the server's hub. Between two peers OnReuse has to run, because
 * the object itself lives on and would otherwise carry over settings and queued packets.
 */
#include "pelk/endpoint/PelkConnection.h"

#include <cstring>

#include "pelk/base/AddressHelper.h"
#include "pelk/base/PelkAssert.h"
#include "pelk/endpoint/PelkServer.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/wire/WireFormat.h"

namespace {

// One non-zero part is enough; only an all-zero record reads as "no address given".
bool IsSet(const PelkSockAddr& a) { return a.nFamily != 0 || a.nAddr != 0 || a.nPort != 0; }

}  // namespace

// Without a server the core gets no sender and no hooks, the queue has no event to signal, and the
// forwarder has no hub, so it answers as if no sink were set.
CPelkConnection::CPelkConnection(CPelkServer* pServer) : m_pServer(pServer) {
  m_Forwarder.Bind(this, pServer ? &pServer->GetHub() : nullptr);
  m_Core.Attach(this);
  if (pServer != nullptr) {
    m_Core.SetSender(pServer);
    m_Queue.SetEvent(&pServer->GetEvent());
    m_Core.SetRelayHook(pServer->GetRelayClient());
    m_Core.SetPunchHook(pServer->GetPunchClient());
  }
  m_Core.SetDeliveryQueue(&m_Queue);
  m_Core.SetSink(&m_Forwarder);
  m_Core.SetChannelSink(&m_Forwarder);
  m_Core.SetFileSink(&m_FileSink);
  m_Core.SetCloseListener(&m_CloseListener);
}

CPelkConnection::~CPelkConnection() {
  // Closing comes first so that the clear also drops what was queued up to the end of the close.
  // The queue is declared before the core and is therefore still alive while the core is
  // destroyed.
  m_Core.Close();
  m_Queue.Clear();
}

void CPelkConnection::SetName(const char* pszName) { StoreName(m_szName, pszName); }

int32_t CPelkConnection::SendRaw(const PelkSockAddr* pAddr, const void* pData, int32_t nLength) {
  PelkSockAddr to;
  if (m_Core.IsConnected()) {
    to = m_Core.GetPeerAddress();
  } else if (pAddr != nullptr) {
    to = *pAddr;
  } else {
    return 0;
  }
  return m_Core.SendRaw(to, pData, nLength);
}

int32_t CPelkConnection::Send(const void* pData, int32_t nLength) {
  return m_Core.Send(0, pData, nLength, kPelkTypeStream);
}

int32_t CPelkConnection::SendAndWait(const void* pData, int32_t nLength, uint32_t nMs) {
  return m_Core.SendAndWait(0, pData, nLength, nMs);
}

int32_t CPelkConnection::SendControl(const void* pData, int32_t nLength) {
  return m_Core.Send(0, pData, nLength, kPelkTypeControl);
}

// The core is not closed here: the request goes to the server, and without one the call has no
// effect.
void CPelkConnection::Close() {
  if (m_pServer != nullptr) m_pServer->RemoveConnection(this);
}

PelkSockAddr* CPelkConnection::GetLocalAddress(PelkSockAddr* pOut) {
  if (m_pServer != nullptr) return m_pServer->GetLocalAddress(pOut);
  return CPelkLink::GetLocalAddress(pOut);
}

PelkSockAddr* CPelkConnection::GetPeerAddress(PelkSockAddr* pOut) {
  if (pOut == nullptr) return nullptr;
  // One copy taken under the lock, so the test and the returned value are the same address even if
  // another thread sets a new one in between.
  const PelkSockAddr connectAddr = GetConnectAddress();
  *pOut = (!m_Core.IsConnected() && IsSet(connectAddr)) ? connectAddr : m_Core.GetPeerAddress();
  return pOut;
}

PelkSockAddr* CPelkConnection::GetReflexiveAddress(PelkSockAddr* pOut) {
  if (pOut != nullptr) *pOut = m_Core.GetReflexiveAddress();
  return pOut;
}

int32_t CPelkConnection::SetAvServer(int32_t bEnable, const char* pszIp, int32_t nPort) {
  return m_pServer != nullptr ? m_pServer->SetAvServer(bEnable, pszIp, nPort) : 0;
}

int32_t CPelkConnection::SetProxyServer(int32_t bEnable, const char* pszIp, int32_t nPort) {
  return m_pServer != nullptr ? m_pServer->SetProxyServer(bEnable, pszIp, nPort) : 0;
}

void CPelkConnection::Register() {
  if (m_pServer == nullptr || m_Core.IsConnected()) return;
  // The entry takes the key as it is at this moment, so SetPeerKey has to run first.
  m_pServer->GetObjects().Insert(this, m_nKey.load());
}

int32_t CPelkConnection::Release() {
  if (GetRefCount() <= 0) {
    PelkAssertFailed("PelkConnection", __LINE__, 0);
    return 0;
  }
  return CPelkObject::Release();
}

void CPelkConnection::OnTick() {
  // The core ticks first, so a link that connects during this tick is already counted as
  // connected. The count covers consecutive ticks: three unconnected ticks give 3, and the next
  // connected one puts it back to 0.
  m_Core.OnTick();
  if (m_Core.IsConnected()) {
    m_nUnconnectedTicks.store(0);
  } else {
    m_nUnconnectedTicks.fetch_add(1);
  }
}

// Link and core each hold the key; change it through here so the two stay equal.
void CPelkConnection::SetPeerKey(int64_t nKey) {
  m_nKey.store(nKey);
  m_Core.SetPeerKey(nKey);
}

int32_t CPelkConnection::SendHandshakeRequest() {
  PelkSockAddr to = GetConnectAddress();
  if (!IsSet(to)) GetAddressHelper()->FromKey(m_nKey.load(), &to);
  return m_Core.SendHandshakeRequest(to);
}

// Answers 0 only while the core is idle, unconnected and without a failed attempt. A 1 therefore
// doesn't mean connected: a failure or any state other than idle gives it too.
int32_t CPelkConnection::IsConnectDone() {
  return (m_Core.GetConnectFailed() || m_Core.IsConnected() || m_Core.GetState() != CPelkSocket::kIdle) ? 1 : 0;
}

void CPelkConnection::OnReuse() {
  // These values stand when there is no server to ask.
  int32_t nConnectS = 10;
  int32_t nIdleS = 10;
  if (m_pServer != nullptr) m_pServer->GetLinkTimeouts(&nConnectS, &nIdleS);
  // Reset before the queue is cleared below, so that whatever was queued up to the end of the
  // reset is dropped as well.
  m_Core.Reset();
  m_Core.SetTimeouts(nConnectS, nIdleS, 3.5f);
  // Nothing of the previous peer survives: no queued report, no socket of an earlier Open, no
  // settings a user changed, no handshake data or name.
  m_Queue.Clear();
  m_Core.SetCurrentSocket(nullptr);
  m_Core.SetAckMode(2);
  // The limit is in bytes, so it is worked out from the packet size in force now, and each reuse
  // picks up a changed setting.
  const int32_t nDefaultLimit = CPelkSocket::kDefaultQueueLimitPackets * GetPelkSettings().nPacketSize;
  for (int32_t ch = 0; ch < 4; ++ch) m_Core.SetQueueLimit(ch, nDefaultLimit);
  m_Core.SetRelayId(0);
  m_Core.SetConnectionNo(0);
  m_Core.SetParent(m_pServer != nullptr ? m_pServer->GetParent() : 0);
  if (PelkLinkConfig* pConfig = m_Core.GetConfig()) InitLinkConfig(pConfig);
  m_UserData.ClearData();
  std::memset(m_szName, 0, sizeof m_szName);
  m_nTag.store(0);
  m_nUnconnectedTicks.store(0);
  // An all-zero address makes SendHandshakeRequest fall back to the new peer's key; a leftover one
  // would send the handshake to the old peer.
  SetConnectAddress(PelkSockAddr{});
}

void CPelkConnection::SetConnectAddress(const PelkSockAddr& addr) {
  std::lock_guard<std::mutex> guard(m_AddrLock);
  m_ConnectAddress = addr;
}

PelkSockAddr CPelkConnection::GetConnectAddress() {
  std::lock_guard<std::mutex> guard(m_AddrLock);
  return m_ConnectAddress;
}

void CPelkConnection::CRefusingFileSink::OnFileControl(const uint8_t* pData, int32_t nLength) {
  // Too short a message is dropped before its type is read.
  if (pData == nullptr || nLength < 4) return;
  if (pelkwire::FileControlType(pData) != pelkwire::kFileMsgInfo) return;
  uint8_t refuse[pelkwire::FileControlSize(0)];
  const int32_t n = pelkwire::EncodeFileControl(refuse, sizeof refuse, pelkwire::kFileMsgRefuse, nullptr, 0);
  m_pOwner->m_Core.Send(0, refuse, n, kPelkTypeFileControl);
}

// A close noticed by the core takes the same path as a user's Close, so the server is asked to
// remove the link in both cases.
void CPelkConnection::CCloseListener::OnLinkClosed() { m_pOwner->Close(); }
