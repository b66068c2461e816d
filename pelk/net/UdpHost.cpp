#include "pelk/net/UdpHost.h"

#include <cstdio>

#include "pelk/base/PelkClock.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Diagnostics.h"

namespace {

CPelkTickSink g_noTickSink;
CPelkPacketSink g_noPacketSink;

void TraceAddr(const PelkSockAddr& a) {
  char line[49];
  std::snprintf(line, sizeof line, "TraceAddr:%s-%d\n", platform::FormatIPv4(a.nAddr).c_str(),
                static_cast<int>(a.HostPort()));
  platform::Trace(line);
}

}  // namespace

CUdpHost::CUdpHost() : m_dwLastTick(CPelkClock::Now()) { platform::SocketStartup(); }

CUdpHost::~CUdpHost() {
  Stop();
  m_recvList.Clear();
  platform::SocketCleanup();
}

CPelkTickSink* CUdpHost::TickSink() const {
  CPelkTickSink* p = m_pTickSink.load();
  return p ? p : &g_noTickSink;
}

CPelkPacketSink* CUdpHost::PacketSink() const {
  CPelkPacketSink* p = m_pPacketSink.load();
  return p ? p : &g_noPacketSink;
}

int32_t CUdpHost::Send(CUdpSocket* pLinkSocket, const PelkSockAddr& to, const void* pData, int32_t nLength) {
  if (pLinkSocket) return pLinkSocket->Send(to, pData, nLength);
  if (CUdpSocket* pCurrent = m_pCurrent.load()) pCurrent->Send(to, pData, nLength);
  return 0;
}

void CUdpHost::Wake(int32_t bFlag, int32_t /*nIgnored*/) {
  if (bFlag) m_wakeEvent.Set();
}

void CUdpHost::SetReceiveMode(int32_t bMode) { m_nReceiveMode.store(bMode); }

void CUdpHost::StartWorker() {
  m_bStopped.store(0);
  m_worker.Start(this, 0);
}

int32_t CUdpHost::Attach(platform::SocketHandle hSocket) {
  Stop();
  auto* pSocket = new CUdpSocket(this);
  int32_t nResult = pSocket->Attach(hSocket);
  if (nResult) {
    m_mapSockets[pSocket->GetHandle()] = pSocket;
    if (!m_pCurrent.load()) m_pCurrent.store(pSocket);
  } else {
    delete pSocket;
  }
  StartWorker();
  return nResult;
}

int32_t CUdpHost::Open(const char* pszAddr, uint16_t nPort) {
  Stop();
  auto* pSocket = new CUdpSocket(this);
  const int32_t nResult = pSocket->Bind(pszAddr, nPort);
  if (nResult) {
    m_mapSockets[pSocket->GetHandle()] = pSocket;
    if (!m_pCurrent.load()) m_pCurrent.store(pSocket);
  } else {
    delete pSocket;
  }
  StartWorker();
  TraceAddr(GetLocalAddress());
  return nResult;
}

int32_t CUdpHost::OpenAnother(const char* pszAddr, uint16_t nPort) {
  if (m_mapSockets.empty()) return Open(pszAddr, nPort);
  auto* pSocket = new CUdpSocket(this);
  if (!pSocket->Bind(pszAddr, nPort)) {
    delete pSocket;
    return 0;
  }
  m_mapSockets[pSocket->GetHandle()] = pSocket;
  return 1;
}

void CUdpHost::Stop() {
  if (m_bStopped.exchange(1)) return;
  // Stopped is set before the wake, so the worker either sees it or finds the event set.
  m_wakeEvent.Set();
  if (CUdpSocket* pCurrent = m_pCurrent.load()) pCurrent->SetCloseOnStop(m_bCloseOnStop.load());
  m_worker.Join();
  CloseAll();
  m_pCurrent.store(nullptr);
  // The receive threads are joined, so nothing refills the list. A packet left in it names a socket
  // that was just deleted and must not reach a link after a later Open.
  m_recvList.Clear();
}

platform::SocketHandle CUdpHost::TakeSocket() {
  platform::SocketHandle h = 0;
  CUdpSocket* pCurrent = m_pCurrent.load();
  if (pCurrent && !m_bCloseOnStop.load()) h = pCurrent->GetHandle();
  Stop();
  return h;
}

void CUdpHost::Enqueue(CPelkPacket* pPacket) {
  if (!pPacket) return;
  m_recvList.PushBack(pPacket);
  Wake(1, 0);
}

void CUdpHost::CloseAll() {
  for (auto& entry : m_mapSockets) {
    entry.second->Close();
    delete entry.second;
  }
  m_mapSockets.clear();
}

void CUdpHost::OnTick() {
  const uint32_t dwNow = CPelkClock::Now();
  const uint32_t dwLast = m_dwLastTick.load();
  if (dwNow - dwLast > static_cast<uint32_t>(GetPelkSettings().nTickMs)) {
    m_dwLastTick.store(dwNow);
    TickSink()->OnTick();
  }
}

PelkSockAddr CUdpHost::GetLocalAddress(PelkSockAddr* pOut) const {
  PelkSockAddr a;
  if (CUdpSocket* pCurrent = m_pCurrent.load()) a = pCurrent->GetLocalAddress();
  if (pOut) *pOut = a;
  return a;
}

void CUdpHost::SetRelay(int32_t bEnable, const PelkSockAddr& addr) {
  std::lock_guard<std::mutex> lock(m_routingLock);
  m_routing.bRelay = bEnable;
  m_routing.relayAddr = addr;
}

void CUdpHost::SetProxy(int32_t bEnable, const PelkSockAddr& addr) {
  std::lock_guard<std::mutex> lock(m_routingLock);
  m_routing.bProxy = bEnable;
  m_routing.proxyAddr = addr;
}

namespace {
PelkSockAddr AddressFromText(const char* pszIp, int32_t nPort) {
  PelkSockAddr a;
  a.nFamily = PelkSockAddr::kFamilyInet;
  a.nPort = platform::HostToNet16(static_cast<uint16_t>(nPort));
  a.nAddr = platform::ParseIPv4(pszIp != nullptr ? pszIp : "");
  return a;
}
}  // namespace

void CUdpHost::SetRelay(int32_t bEnable, const char* pszIp, int32_t nPort) {
  SetRelay(bEnable, AddressFromText(pszIp, nPort));
}

void CUdpHost::SetProxy(int32_t bEnable, const char* pszIp, int32_t nPort) {
  SetProxy(bEnable, AddressFromText(pszIp, nPort));
}

CUdpRouting CUdpHost::GetRouting() const {
  std::lock_guard<std::mutex> lock(m_routingLock);
  return m_routing;
}

void CUdpHost::WorkerLoop() {
  while (!m_bStopped.load()) {
    // Reset before looking for work: a Wake from here on ends the wait below at once, so none is lost.
    m_wakeEvent.Reset();
    bool bPopped = false;
    if (m_nReceiveMode.load()) {
      if (CPelkPacket* pPacket = m_recvList.Pop()) {
        bPopped = true;
        PacketSink()->OnPacket(pPacket);
        pPacket->Release();
      }
    } else {
      PacketSink()->OnIdle();
    }
    OnTick();
    const int32_t nPumped = PacketSink()->Pump();
    if (!nPumped && !bPopped && !m_bStopped.load()) m_wakeEvent.Wait(kIdleWaitMs);
  }
}

CDualPacketQueue::~CDualPacketQueue() { Clear(); }

void CDualPacketQueue::PushReceived(CPelkPacket* pPacket) {
  if (!pPacket) return;
  m_received.PushBack(pPacket);
  if (CPelkEvent* pEvent = m_pEvent.load()) pEvent->Set();
}

void CDualPacketQueue::PushAcked(CPelkPacket* pPacket) {
  if (!pPacket) return;
  m_acked.PushBack(pPacket);
  if (CPelkEvent* pEvent = m_pEvent.load()) pEvent->Set();
}

CPelkPacket* CDualPacketQueue::Pop(int32_t bReceived) { return bReceived ? m_received.Pop() : m_acked.Pop(); }

int32_t CDualPacketQueue::GetCount(int32_t bReceived) const {
  return bReceived ? m_received.GetCount() : m_acked.GetCount();
}

void CDualPacketQueue::Clear() {
  m_received.Clear();
  m_acked.Clear();
}
