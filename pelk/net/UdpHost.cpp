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
  m_recvQueue.Clear();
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
  if (!bFlag) return;
  // The count comes first: a worker about to wait looks at it after announcing that it waits, so
  // either it sees this wake or this wake sees it waiting and sets the event.
  m_nWakeSeq.fetch_add(1);
  if (m_bWaiting.load()) m_wakeEvent.Set();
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
  m_recvQueue.Clear();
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
  m_recvQueue.Push(pPacket);
  Wake(1, 0);
}

void CUdpHost::EnqueueBatch(CPelkPacket* const* ppPackets, int32_t n) {
  if (ppPackets == nullptr || n <= 0) return;
  m_recvQueue.PushAdopt(ppPackets, n);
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

uint32_t CUdpHost::TimeToNextTick() const {
  const uint32_t nTick = static_cast<uint32_t>(GetPelkSettings().nTickMs);
  const uint32_t nElapsed = CPelkClock::Now() - m_dwLastTick.load();
  // OnTick runs once more than nTick ms have passed.
  return nElapsed > nTick ? 0 : nTick + 1 - nElapsed;
}

// Each turn handles what the receive threads queued (up to kTurnDatagrams, each followed by a tick
// check and one pump, the order of handling them one per wake-up), then pumps while the window and
// the schedule let the owner send, sends the turn's datagrams together, and waits for the earliest of
// a queued datagram, a queued send (Wake) and the next tick. There is no fixed idle wait.
void CUdpHost::WorkerLoop() {
  CUdpSendBatch::Scope batch(&m_sendBatch);
  CDeferredSignals::Scope signals(&m_signals);
  CPelkPacket* taken[kTurnDatagrams];
  while (!m_bStopped.load()) {
    const uint64_t nSeq = m_nWakeSeq.load();
    bool bMore = false;
    if (m_nReceiveMode.load()) {
      const int32_t n = m_recvQueue.Take(taken, kTurnDatagrams);
      for (int32_t i = 0; i < n; ++i) {
        PacketSink()->OnPacket(taken[i]);
        taken[i]->Release();
        OnTick();
        PacketSink()->Pump();
      }
      bMore = n == kTurnDatagrams;
    } else {
      PacketSink()->OnIdle();
    }
    OnTick();
    // A tick check after every pump, as when each pump had a pass of its own.
    int32_t nPumps = 0;
    while (nPumps < kTurnPumps && !m_bStopped.load() && PacketSink()->Pump()) {
      ++nPumps;
      OnTick();
    }
    m_sendBatch.Flush();
    m_signals.Flush();
    if (bMore || nPumps == kTurnPumps) continue;

    m_wakeEvent.Reset();
    m_bWaiting.store(true);
    if (!m_bStopped.load() && m_nWakeSeq.load() == nSeq && m_recvQueue.IsEmpty()) {
      const uint32_t nWait = TimeToNextTick();
      if (nWait > 0) m_wakeEvent.Wait(nWait);
    }
    m_bWaiting.store(false);
  }
}
