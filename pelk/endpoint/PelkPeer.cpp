#include "pelk/endpoint/PelkPeer.h"

#include "pelk/base/AddressHelper.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Clock.h"

CPelkPeer::CPelkPeer() {
  m_Socket.Attach(this);
  m_Socket.SetSender(&m_Sender);
  m_Socket.SetDeliveryQueue(&m_Queue);
  m_Socket.SetRelayHook(&m_RelayClient);
  m_Socket.SetPunchHook(&m_PunchClient);
  m_Queue.SetEvent(&m_Wake);
  m_Host.SetPacketSink(&m_Filter);
  m_Host.SetTickSink(&m_Socket);
  m_RelayClient.SetSender(&m_Sender);
  m_PunchClient.SetSender(&m_Sender);
  // A connect that begins just after Close clears the core's abort flag again; its first wait
  // sees the peer closed and aborts once more, so Close never waits out a whole attempt.
  m_Socket.SetWaitHook([this](CPelkEvent* pEvent, uint32_t nMs) {
    if (m_bClosed.load()) {
      m_Socket.Close();
      return;
    }
    if (pEvent != nullptr) {
      pEvent->Wait(nMs);
    } else {
      platform::SleepMs(nMs);
    }
  });
}

CPelkPeer::~CPelkPeer() {
  Close();
  m_ConnectThread.JoinPumping();
  m_Host.Stop();
  m_Queue.Clear();
}

void CPelkPeer::StartDelivery() { m_DeliverThread.Start([this] { DeliveryLoop(); }); }

int32_t CPelkPeer::Open(const char* pszIp, int32_t nPort) {
  Close();
  m_Socket.SetDeliveryQueue(&m_Queue);
  m_bClosed.store(0);
  const int32_t nResult = m_Host.Open(pszIp, static_cast<uint16_t>(nPort));
  if (!nResult) {
    // No port, nothing to serve.
    m_Host.Stop();
    return 0;
  }
  m_Socket.SetCurrentSocket(m_Host.GetCurrentSocket());
  m_PunchClient.SetReportedAddress(m_Host.GetLocalAddress());
  StartDelivery();
  return nResult;
}

int32_t CPelkPeer::OpenAnother(const char* pszIp, int32_t nPort) {
  return m_Host.OpenAnother(pszIp, static_cast<uint16_t>(nPort));
}

int32_t CPelkPeer::Attach(platform::SocketHandle hSocket) {
  // A running delivery loop must end before another starts.
  Close();
  m_Socket.SetDeliveryQueue(&m_Queue);
  m_bClosed.store(0);
  const int32_t nResult = m_Host.Attach(hSocket);
  if (!nResult) {
    m_Host.Stop();
    return 0;
  }
  m_Socket.SetCurrentSocket(m_Host.GetCurrentSocket());
  m_PunchClient.SetReportedAddress(m_Host.GetLocalAddress());
  StartDelivery();
  return nResult;
}

void CPelkPeer::Close() {
  if (m_bClosed.exchange(1)) return;
  m_Wake.Set();
  m_Socket.Close();
  m_ConnectThread.JoinPumping();
  m_Host.Stop();
  // The host deleted its sockets: the core must not keep sending through one of them.
  m_Socket.SetCurrentSocket(nullptr);
  m_PunchClient.Stop();
  m_RelayClient.Stop();
  m_DeliverThread.JoinPumping();
}

void CPelkPeer::Release() {
  SetSink(nullptr);
  Close();
  delete this;
}

int32_t CPelkPeer::Connect(const char* pszHost, int32_t nPort, int32_t bSync) {
  if (bSync) return pszHost != nullptr ? m_Socket.Connect(pszHost, static_cast<uint16_t>(nPort)) : 0;
  m_ConnectThread.JoinPumping();  // one attempt at a time
  {
    std::lock_guard<std::mutex> guard(m_ConnectLock);
    m_strConnectHost = pszHost != nullptr ? pszHost : "";
    m_nConnectPort = static_cast<uint16_t>(nPort);
  }
  return m_ConnectThread.Start([this] { ConnectLoop(); }) ? 1 : 0;
}

void CPelkPeer::ReportConnectFailure(const PelkSockAddr& addr, int32_t nCode) {
  if (CPelkLinkSink* pSink = m_Socket.GetSink()) pSink->OnConnectResult(&addr, nCode, nullptr, 0);
}

void CPelkPeer::ConnectLoop() {
  std::string strHost;
  uint16_t nPort = 0;
  {
    std::lock_guard<std::mutex> guard(m_ConnectLock);
    strHost = m_strConnectHost;
    nPort = m_nConnectPort;
  }
  uint32_t nAddr = 0;
  if (strHost.empty() || !platform::ResolveIPv4(strHost, &nAddr)) {
    ReportConnectFailure(PelkSockAddr{}, CPelkSocket::kNoticeTimeout);
    return;
  }
  PelkSockAddr addr;
  addr.nFamily = PelkSockAddr::kFamilyInet;
  addr.nPort = platform::HostToNet16(nPort);
  addr.nAddr = nAddr;
  if (m_Socket.IsSelf(addr)) {
    ReportConnectFailure(addr, CPelkSocket::kNoticeSelf);
    return;
  }
  // An attempt ended by Close is not reported: the owner asked for the end.
  if (!m_Socket.Connect(strHost.c_str(), nPort) && !m_bClosed.load()) {
    ReportConnectFailure(addr, CPelkSocket::kNoticeTimeout);
  }
}

void CPelkPeer::DeliveryLoop() {
  CPelkPacket* received[kDeliverBatch];
  CPelkPacket* acked[kDeliverBatch];
  while (!m_bClosed.load()) {
    // Reset before taking: a push from here on ends the wait below at once. Close sets the event.
    m_Wake.Reset();
    const int32_t nReceived = m_Queue.Take(1, received, kDeliverBatch);
    const int32_t nAcked = m_Queue.Take(0, acked, kDeliverBatch);
    // One received and one acknowledged at a time, as when each was taken on a wake-up of its own.
    for (int32_t i = 0; i < nReceived || i < nAcked; ++i) {
      if (i < nReceived) {
        m_Socket.Deliver(received[i], 1);
        received[i]->Release();
      }
      if (i < nAcked) {
        m_Socket.Deliver(acked[i], 0);
        acked[i]->Release();
      }
    }
    if (nReceived == 0 && nAcked == 0 && !m_bClosed.load()) m_Wake.Wait();
  }
  m_Queue.Clear();
}

void CPelkPeer::CPeerFilter::OnPacket(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return;
  CPelkSocket& core = m_pOwner->m_Socket;
  const uint8_t nFlags = pPacket->GetFlags();
  // Datagrams of the relay and hole-punch clients come from their servers, not from the peer.
  const bool bClientTraffic = (nFlags & (kPelkFlagPunch | kPelkFlagRelayProbe | kPelkFlagRelaySession)) != 0;
  if (!bClientTraffic && core.IsConnected()) {
    const PelkSockAddr peer = core.GetPeerAddress();
    if (pPacket->m_Address.nAddr != peer.nAddr || pPacket->m_Address.nPort != peer.nPort) return;
  }
  core.OnPacket(pPacket);
}

int32_t CPelkPeer::SendRaw(const PelkSockAddr* pAddr, const void* pData, int32_t nLength) {
  PelkSockAddr to;
  if (m_Socket.IsConnected()) {
    to = m_Socket.GetPeerAddress();
  } else if (pAddr != nullptr) {
    to = *pAddr;
  } else {
    return 0;
  }
  return m_Socket.SendRaw(to, pData, nLength);
}

int32_t CPelkPeer::SendRawTo(const PelkSockAddr* pAddr, const void* pData, int32_t nLength) {
  return pAddr != nullptr ? m_Socket.SendRawTo(*pAddr, pData, nLength) : 0;
}

int32_t CPelkPeer::Send(const void* pData, int32_t nLength) {
  return m_Socket.Send(0, pData, nLength, kPelkTypeStream);
}

int32_t CPelkPeer::SendAndWait(const void* pData, int32_t nLength, uint32_t nMs) {
  return m_Socket.SendAndWait(0, pData, nLength, nMs);
}

int32_t CPelkPeer::SendControl(const void* pData, int32_t nLength) {
  return m_Socket.Send(0, pData, nLength, kPelkTypeControl);
}

PelkSockAddr* CPelkPeer::GetLocalAddress(PelkSockAddr* pOut) {
  const PelkSockAddr a = m_Host.GetLocalAddress();
  if (pOut) *pOut = a;
  return pOut;
}

PelkSockAddr* CPelkPeer::GetPeerAddress(PelkSockAddr* pOut) {
  if (pOut) *pOut = m_Socket.GetPeerAddress();
  return pOut;
}

PelkSockAddr* CPelkPeer::GetReflexiveAddress(PelkSockAddr* pOut) {
  if (pOut) *pOut = m_Socket.GetReflexiveAddress();
  return pOut;
}

int32_t CPelkPeer::SetAvServer(int32_t bEnable, const char* pszIp, int32_t nPort) {
  m_Host.SetRelay(bEnable, pszIp, nPort);
  return 1;
}

int32_t CPelkPeer::SetProxyServer(int32_t bEnable, const char* pszIp, int32_t nPort) {
  m_Host.SetProxy(bEnable, pszIp, nPort);
  return 1;
}

