#include "pelk/stream/PelkStreamSocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "pelk/base/PelkClock.h"
#include "pelk/endpoint/PelkServer.h"
#include "pelk/stream/TransportSocket.h"
#include "platform/Clock.h"

CRingBuffer::CRingBuffer(int nNodeSize, int nNodeCount) : m_nNodeSize(std::max(1, nNodeSize)) {
  m_Nodes.resize(static_cast<size_t>(std::max(0, nNodeCount)) + 1);
  m_pBlock.reset(new uint8_t[m_Nodes.size() * static_cast<size_t>(m_nNodeSize)]);
}

CRingBuffer::~CRingBuffer() = default;

int CRingBuffer::Write(const uint8_t* pData, int nLength, const std::atomic<int>* pStop,
                       const std::atomic<int>* pStop2) {
  if (pData == nullptr || nLength <= 0) return 0;
  std::unique_lock<COptionalLock> lock(m_Lock);
  int nDone = 0;
  while (nDone < nLength) {
    if (m_nUsed == m_Nodes.size()) {
      if ((pStop != nullptr && pStop->load()) || (pStop2 != nullptr && pStop2->load())) break;
      // The reader frees nodes and wakes this wait; whoever sets a stop flag calls Wake, which
      // takes the lock first, so the flag is either seen above or its wake comes after this wait
      // began.
      m_Freed.wait(lock);
      continue;
    }
    Node& node = m_Nodes[m_nWrite];
    const int n = std::min(m_nNodeSize, nLength - nDone);
    std::memcpy(NodeData(m_nWrite), pData + nDone, static_cast<size_t>(n));
    node.nFill = n;
    m_nWrite = (m_nWrite + 1) % m_Nodes.size();
    ++m_nUsed;
    nDone += n;
  }
  return nDone;
}

int CRingBuffer::Read(uint8_t* pBuffer, int nLength) {
  if (pBuffer == nullptr || nLength <= 0) return 0;
  std::unique_lock<COptionalLock> lock(m_Lock);
  int nDone = 0;
  bool bFreed = false;
  while (nDone < nLength && m_nUsed > 0) {
    Node& node = m_Nodes[m_nRead];
    const int n = std::min(nLength - nDone, node.nFill - m_nReadOffset);
    std::memcpy(pBuffer + nDone, NodeData(m_nRead) + m_nReadOffset, static_cast<size_t>(n));
    nDone += n;
    if (m_nReadOffset + n >= node.nFill) {
      node.nFill = -1;
      m_nRead = (m_nRead + 1) % m_Nodes.size();
      --m_nUsed;
      m_nReadOffset = 0;
      bFreed = true;
    } else {
      m_nReadOffset += n;
    }
  }
  lock.unlock();
  if (bFreed) m_Freed.notify_all();
  return nDone;
}

bool CRingBuffer::HasData() {
  std::lock_guard<COptionalLock> lock(m_Lock);
  return m_nUsed > 0;
}

void CRingBuffer::Clear() {
  {
    std::lock_guard<COptionalLock> lock(m_Lock);
    for (Node& n : m_Nodes) n.nFill = -1;
    m_nRead = m_nWrite = m_nUsed = 0;
    m_nReadOffset = 0;
  }
  m_Freed.notify_all();
}

void CRingBuffer::Wake() {
  // Under the lock: a writer between its look at the flags and its wait cannot miss this.
  { std::lock_guard<COptionalLock> lock(m_Lock); }
  m_Freed.notify_all();
}

int CRingBuffer::GetUsedNodes() {
  std::lock_guard<COptionalLock> lock(m_Lock);
  return static_cast<int>(m_nUsed);
}

int CRingBuffer::GetReadOffset() {
  std::lock_guard<COptionalLock> lock(m_Lock);
  return m_nReadOffset;
}

// ---- CPelkStreamSocket ----

CPelkStreamSocket::CPelkStreamSocket(CTransportSocket* pOwner)
    : m_pOwner(pOwner), m_pRing(std::make_unique<CRingBuffer>()) {}

CPelkStreamSocket::~CPelkStreamSocket() { Close(); }

int CPelkStreamSocket::Create() {
  std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
  if (m_pServer != nullptr) return 1;
  m_pServer = new (std::nothrow) CPelkServer();
  if (m_pServer == nullptr) return 0;
  // Connect 3 s (raised to the core's 6 s floor), idle 10 s.
  m_pServer->SetLinkTimeouts(3, 10, 3.5f);
  return 1;
}

int CPelkStreamSocket::Bind(const char* pszAddress, int nPort) {
  std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
  if (m_pServer == nullptr || !m_pServer->Open(pszAddress, nPort)) return 0;
  m_pServer->SetSink(this);
  return 1;
}

int CPelkStreamSocket::Listen(int nBacklog) {
  m_nBacklog = nBacklog;
  return 1;
}

int CPelkStreamSocket::Connect(const char* pszHost, int nPort) {
  CPelkLink* pLink = nullptr;
  uint32_t dwLimitMs = 0;
  // Leaving, a Connect lets a closing socket go on.
  auto leave = [this] {
    std::lock_guard<std::mutex> guard(m_ConnectingLock);
    if (--m_nConnecting == 0) m_ConnectingDone.notify_all();
  };
  {
    std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
    if (m_pServer == nullptr || pszHost == nullptr) return 0;
    m_bStop = 0;
    {
      std::lock_guard<std::mutex> connecting(m_ConnectingLock);
      ++m_nConnecting;
    }
    pLink = m_pServer->Connect(pszHost, nPort, 0, nullptr, 0, nullptr, 1);
    if (pLink == nullptr) {
      leave();
      return 0;
    }
    m_pLink = pLink;
    int32_t nConnectS = 0, nIdleS = 0;
    m_pServer->GetLinkTimeouts(&nConnectS, &nIdleS);
    dwLimitMs = static_cast<uint32_t>(std::max(nConnectS, 6)) * 1000 + kConnectMarginMs;
  }
  // The link lock is not held while waiting: Send and Close stay free, and Close ends the wait.
  // The wait ends on the link's connect result (OnConnectResult sets the event), on Close, or at
  // the limit; the event is reset before each look, so no result is missed.
  const uint32_t dwStart = CPelkClock::Now();
  bool bTimedOut = false;
  for (;;) {
    m_ConnectEvent.Reset();
    if (pLink->IsConnected() || m_bStop) break;
    const uint32_t dwSpent = CPelkClock::Now() - dwStart;
    if (dwSpent >= dwLimitMs) {
      bTimedOut = true;
      break;
    }
    m_ConnectEvent.Wait(dwLimitMs - dwSpent);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
    if (m_pLink.load() == pLink && !m_bStop && pLink->IsConnected()) {
      // Attached only after the link lock is released (list lock before link lock).
    } else {
      // A link still handshaking past our own limit is given up, and so is a refused one: left in the
      // endpoint's table it would take the replies meant for the next attempt to the same peer.
      if (m_pServer != nullptr && m_pLink.load() == pLink && (bTimedOut || !pLink->IsConnected())) pLink->Close();
      m_pLink = nullptr;
      leave();
      return 0;
    }
  }
  Attach(this);
  leave();
  return 1;
}

void CPelkStreamSocket::Stop() {
  m_bStop = 1;
  m_ConnectEvent.Set();
  m_AcceptEvent.Set();
}

void CPelkStreamSocket::Attach(CPelkStreamSocket* pSocket) {
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  if (std::find(m_Attached.begin(), m_Attached.end(), pSocket) == m_Attached.end()) m_Attached.push_back(pSocket);
}

void CPelkStreamSocket::Detach(CPelkStreamSocket* pSocket) {
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  m_Attached.erase(std::remove(m_Attached.begin(), m_Attached.end(), pSocket), m_Attached.end());
  if (pSocket->m_pListener.load() == this) pSocket->m_pListener = nullptr;
}

int CPelkStreamSocket::Accept(CPelkStreamSocket* pTarget) {
  if (pTarget == nullptr) return 0;
  // Waits for a link to join the queue (OnConnectResult sets the event) or for Close.
  for (;;) {
    m_AcceptEvent.Reset();
    {
      std::lock_guard<std::recursive_mutex> guard(m_QueueLock);
      if (!m_AcceptQueue.empty()) break;
    }
    if (m_bStop) return 0;
    m_AcceptEvent.Wait();
  }
  CPelkLink* pLink = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(m_QueueLock);
    if (m_AcceptQueue.empty()) return 0;
    pLink = m_AcceptQueue.front();
  }
  {
    std::lock_guard<std::recursive_mutex> list(m_ListLock);
    {
      std::lock_guard<std::recursive_mutex> link(pTarget->m_LinkLock);
      // A reused target starts clean: nothing of its previous link is read as this one's.
      pTarget->m_pRing->Clear();
      pTarget->m_bStop = 0;
      pTarget->m_pLink = pLink;
      pTarget->m_pListener = this;
    }
    Attach(pTarget);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(m_QueueLock);
    m_AcceptQueue.erase(m_AcceptQueue.begin());
    if (m_AcceptQueue.empty()) m_pOwner->GetConnectedEvent()->Reset();
  }
  return 1;
}

int CPelkStreamSocket::CloseFirstWaiting() {
  std::lock_guard<std::recursive_mutex> guard(m_QueueLock);
  if (m_AcceptQueue.empty()) return 0;
  CPelkLink* pLink = m_AcceptQueue.front();
  m_AcceptQueue.erase(m_AcceptQueue.begin());
  if (m_AcceptQueue.empty()) m_pOwner->GetConnectedEvent()->Reset();
  pLink->Close();
  return 1;
}

int32_t CPelkStreamSocket::OnAcceptRequest(CPelkLink*, const PelkSockAddr*, const uint8_t*, int32_t) {
  return m_pOwner->OnAcceptRequest();
}

int CPelkStreamSocket::Send(const void* pData, int nLength) {
  std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
  CPelkLink* pLink = m_pLink.load();
  if (pLink == nullptr) return 0;
  const int nResult = pLink->Send(pData, nLength);
  if (pLink->IsBusy()) m_pOwner->GetWritableEvent()->Reset();
  return nResult;
}

int CPelkStreamSocket::Receive(void* pBuffer, int nLength) {
  if (!m_pRing) return -1;
  const int n = m_pRing->Read(static_cast<uint8_t*>(pBuffer), nLength);
  if (!m_pRing->HasData()) m_pOwner->GetReadableEvent()->Reset();
  return n;
}

void CPelkStreamSocket::ForgetLink() {
  std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
  m_pLink = nullptr;
}

void CPelkStreamSocket::Close() {
  // Before any lock: ends a waiting Connect or Accept and a delivery thread waiting on a full ring
  // (ours, or the ring of a socket that took one of our links, which it writes holding our list
  // lock).
  Stop();
  m_pRing->Wake();
  {
    std::lock_guard<std::mutex> guard(m_WritingLock);
    if (m_pWritingRing != nullptr) m_pWritingRing->Wake();
  }
  // A Connect still looking at its link leaves at once now; only then may the endpoint go.
  {
    std::unique_lock<std::mutex> guard(m_ConnectingLock);
    m_ConnectingDone.wait(guard, [this] { return m_nConnecting.load() == 0; });
  }
  if (CPelkStreamSocket* pListener = m_pListener.load()) pListener->Detach(this);
  // Sockets that took links of this endpoint lose them before the endpoint goes.
  std::vector<CPelkStreamSocket*> attached;
  {
    std::lock_guard<std::recursive_mutex> guard(m_ListLock);
    attached.swap(m_Attached);
    for (CPelkStreamSocket* p : attached) {
      if (p == this) continue;
      p->m_pListener = nullptr;
      p->Stop();
      p->m_pRing->Wake();
      p->ForgetLink();
    }
  }
  CPelkServer* pServer = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
    pServer = m_pServer;
    m_pServer = nullptr;
    m_pLink = nullptr;
  }
  if (pServer != nullptr) pServer->Release();
  std::lock_guard<std::recursive_mutex> guard(m_QueueLock);
  m_AcceptQueue.clear();
}

int CPelkStreamSocket::IsConnected() {
  std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
  CPelkLink* pLink = m_pLink.load();
  return pLink != nullptr && pLink->IsConnected() ? 1 : 0;
}

int CPelkStreamSocket::SetAvServer(int bEnable, const char* pszHost, int nPort) {
  std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
  if (CPelkLink* pLink = m_pLink.load()) pLink->SetAvServer(bEnable, pszHost, nPort);
  return m_pServer != nullptr ? m_pServer->SetAvServer(bEnable, pszHost, nPort) : 0;
}

int CPelkStreamSocket::SetProxyServer(int bEnable, const char* pszHost, int nPort) {
  std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
  if (CPelkLink* pLink = m_pLink.load()) pLink->SetProxyServer(bEnable, pszHost, nPort);
  return m_pServer != nullptr ? m_pServer->SetProxyServer(bEnable, pszHost, nPort) : 0;
}

PelkSockAddr* CPelkStreamSocket::GetLocalAddress(PelkSockAddr* pOut) {
  std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
  if (CPelkLink* pLink = m_pLink.load()) return pLink->GetLocalAddress(pOut);
  if (pOut != nullptr) *pOut = PelkSockAddr{};
  return pOut;
}

PelkSockAddr* CPelkStreamSocket::GetPeerAddress(PelkSockAddr* pOut) {
  std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
  if (CPelkLink* pLink = m_pLink.load()) return pLink->GetPeerAddress(pOut);
  if (pOut != nullptr) *pOut = PelkSockAddr{};
  return pOut;
}

int CPelkStreamSocket::CanSend() {
  std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
  CPelkLink* pLink = m_pLink.load();
  return pLink != nullptr && !pLink->IsBusy() ? 1 : 0;
}

int64_t CPelkStreamSocket::GetQueuedBytes() {
  std::lock_guard<std::recursive_mutex> guard(m_LinkLock);
  CPelkLink* pLink = m_pLink.load();
  return pLink != nullptr ? pLink->GetPendingBytes() : 0;
}

int CPelkStreamSocket::HasData() { return m_pRing->HasData() ? 1 : 0; }

size_t CPelkStreamSocket::GetAcceptQueueSize() {
  std::lock_guard<std::recursive_mutex> guard(m_QueueLock);
  return m_AcceptQueue.size();
}

size_t CPelkStreamSocket::GetAttachedCount() {
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  return m_Attached.size();
}

CPelkStreamSocket* CPelkStreamSocket::FindAttached(CPelkLink* pLink) {
  for (CPelkStreamSocket* p : m_Attached) {
    if (p->m_pLink.load() == pLink) return p;
  }
  return nullptr;
}

void CPelkStreamSocket::OnConnectResult(CPelkLink* pLink, int32_t nCode, const uint8_t*, int32_t) {
  if (pLink == m_pLink.load()) {
    if (nCode != 0) m_bStop = 1;
    m_ConnectEvent.Set();
    return;
  }
  // A failed handshake is never offered.
  if (nCode != 0 || pLink == nullptr) return;
  pLink->SetAckMode(1);
  pLink->SetQueueLimit(500);
  {
    std::lock_guard<std::recursive_mutex> guard(m_QueueLock);
    if (static_cast<int>(m_AcceptQueue.size()) >= kAcceptQueueLimit) {
      // Closed rather than left up with its data dropped, so the peer learns of it.
      pLink->Close();
      return;
    }
    m_AcceptQueue.push_back(pLink);
    m_pOwner->GetConnectedEvent()->Set();
    m_AcceptEvent.Set();
  }
  m_pOwner->OnAccept(0);
}

void CPelkStreamSocket::OnReceive(CPelkLink* pLink, const uint8_t* pData, int32_t nLength) {
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  CPelkStreamSocket* pSocket = FindAttached(pLink);
  if (pSocket == nullptr) return;
  {
    std::lock_guard<std::mutex> writing(m_WritingLock);
    m_pWritingRing = pSocket->m_pRing.get();
  }
  pSocket->m_pRing->Write(pData, nLength, &pSocket->m_bStop, &m_bStop);
  {
    std::lock_guard<std::mutex> writing(m_WritingLock);
    m_pWritingRing = nullptr;
  }
  pSocket->m_pOwner->GetReadableEvent()->Set();
  pSocket->m_pOwner->OnReceive(0);
}

void CPelkStreamSocket::OnSent(CPelkLink* pLink, const uint8_t*, int32_t) {
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  if (CPelkStreamSocket* pSocket = FindAttached(pLink)) pSocket->m_pOwner->GetWritableEvent()->Set();
}

void CPelkStreamSocket::OnClose(CPelkLink* pLink) {
  {
    std::lock_guard<std::recursive_mutex> guard(m_QueueLock);
    m_AcceptQueue.erase(std::remove(m_AcceptQueue.begin(), m_AcceptQueue.end(), pLink), m_AcceptQueue.end());
    if (m_AcceptQueue.empty()) m_pOwner->GetConnectedEvent()->Reset();
  }
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  CPelkStreamSocket* pSocket = FindAttached(pLink);
  if (pSocket == nullptr) return;
  m_Attached.erase(std::remove(m_Attached.begin(), m_Attached.end(), pSocket), m_Attached.end());
  // The endpoint recycles the link; the socket must not touch it again.
  pSocket->ForgetLink();
  if (pSocket != this && pSocket->m_pListener.load() == this) pSocket->m_pListener = nullptr;
}
