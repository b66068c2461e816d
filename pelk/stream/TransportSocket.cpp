/*
 * Forwards socket-style calls to one heap-allocated stream socket and lets Close run while other
 * threads are still inside such calls. A forwarded call builds a CUse, which copies the pointer
 * and counts the call under m_UseLock; the count drops when the CUse leaves scope. Close clears
 * the pointer, closes the stream socket, waits for the count to reach zero and only then deletes.
 * Socket has to come first, since without a stream socket the forwarded calls return a failure
 * value, and it can be called again after Close.
 */
#include "pelk/stream/TransportSocket.h"

#include <new>

#include "pelk/stream/PelkStreamSocket.h"

CTransportSocket::CTransportSocket() = default;

CTransportSocket::~CTransportSocket() {
  // The implementation goes before the events it signals.
  Close();
}

CTransportSocket::CUse::CUse(CTransportSocket& owner) : m_Owner(owner) {
  // Reading the pointer and raising the count under one lock means Close either sees this call and
  // waits for it, or has already cleared the pointer, in which case the call is not counted.
  std::lock_guard<std::mutex> guard(owner.m_UseLock);
  m_pStream = owner.m_nType == 3 ? owner.m_pStreamSocket : nullptr;
  if (m_pStream != nullptr) ++owner.m_nCallsInside;
}

CTransportSocket::CUse::~CUse() {
  if (m_pStream == nullptr) return;
  std::lock_guard<std::mutex> guard(m_Owner.m_UseLock);
  // Notified with the lock held, so a waiting Close cannot wake, finish and let the owner be
  // destroyed while notify_all is still running.
  if (--m_Owner.m_nCallsInside == 0) m_Owner.m_UseDone.notify_all();
}

int CTransportSocket::Socket(int nType, int nValue) {
  if (nType == 3) {
    // Held until the pointer is stored, so no other Socket or Close can run between the check
    // below and that store. The lock order is m_CloseLock before m_UseLock, as in Close.
    std::lock_guard<std::mutex> closing(m_CloseLock);
    {
      std::lock_guard<std::mutex> guard(m_UseLock);
      if (m_pStreamSocket != nullptr) return 0;
    }
    m_nType = 3;
    m_nValue = nValue;
    auto* pStream = new (std::nothrow) CPelkStreamSocket(this);
    if (pStream == nullptr) return 0;
    // An earlier stream socket may have left the events in another state, so they return to their
    // starting values before Create can cause any signal.
    m_Readable.Reset();
    m_Writable.Set();
    m_Connected.Reset();
    const int nResult = pStream->Create();
    std::lock_guard<std::mutex> guard(m_UseLock);
    // Stored whatever Create returned, so a failed creation also needs a Close before Socket can
    // make another.
    m_pStreamSocket = pStream;
    return nResult;
  }
  if (nType == 1 || nType == 2) {
    // The type is kept although nothing is created; it makes Receive and Send answer -1 instead of
    // 0.
    m_nType = nType;
    m_nValue = nValue;
    return 0;  // no TCP form in this build
  }
  return 0;
}

int CTransportSocket::Bind(int nPort, const char* pszAddress) {
  CUse use(*this);
  return use ? use->Bind(pszAddress, nPort) : 0;
}

int CTransportSocket::Listen(int nBacklog) {
  CUse use(*this);
  return use ? use->Listen(nBacklog) : 0;
}

int CTransportSocket::Connect(const char* pszHost, int nPort) {
  CUse use(*this);
  return use ? use->Connect(pszHost, nPort) : 0;
}

int CTransportSocket::Accept(CTransportSocket* pTarget) {
  if (pTarget == nullptr || pTarget == this) return 0;
  CUse use(*this);
  if (!use) return 0;
  pTarget->Socket(3, 0);  // a target that still has a stream socket keeps it (cleaned by Accept)
  // The target gets a use of its own because another thread may close it during the accept. This
  // check also covers a failed Socket call, whose result is ignored above.
  CUse target(*pTarget);
  if (!target) return 0;
  return use->Accept(target.Get());
}

int CTransportSocket::Receive(void* pBuffer, int nLength, int /*nFlags*/) {
  if (m_nType == 1 || m_nType == 2) return -1;
  if (m_nType != 3) return 0;
  CUse use(*this);
  if (!use) return -1;
  const int n = use->Receive(pBuffer, nLength);
  // A 0 from the stream socket is ambiguous: with a live link it means nothing to read yet and
  // stays 0, otherwise it becomes -1.
  if (n != 0) return n;
  return use->IsConnected() ? 0 : -1;
}

int CTransportSocket::Send(const void* pData, int nLength, int /*nFlags*/) {
  if (m_nType == 1 || m_nType == 2) return -1;
  if (m_nType != 3) return 0;
  CUse use(*this);
  if (!use) return -1;
  // All or nothing: for 1000 bytes the caller gets 1000, 0 when they were not taken but the link
  // is up, or -1 when it is not.
  if (use->Send(pData, nLength)) return nLength;
  return use->IsConnected() ? 0 : -1;
}

// Must not be called from inside a forwarded call on this object, because the wait below would
// count that very call and never end.
void CTransportSocket::Close() {
  std::lock_guard<std::mutex> closing(m_CloseLock);
  CPelkStreamSocket* pStream = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_UseLock);
    pStream = m_pStreamSocket;
    m_pStreamSocket = nullptr;  // no call finds it from here on
  }
  if (pStream == nullptr) return;
  // Ends what a call inside may wait for (a connect, an accept, a full ring), then waits for them.
  pStream->Close();
  {
    std::unique_lock<std::mutex> guard(m_UseLock);
    // The wait gives up m_UseLock so that leaving calls can lower the count, but m_CloseLock stays
    // held: a second Close returns only after the delete.
    m_UseDone.wait(guard, [this] { return m_nCallsInside == 0; });
  }
  delete pStream;
}

int CTransportSocket::CloseFirstWaiting() {
  if (m_nType != 3) return 0;
  CUse use(*this);
  return use ? use->CloseFirstWaiting() : 0;
}

int CTransportSocket::ShutDown() {
  if (m_nType == 3) Close();
  return 0;
}

int CTransportSocket::GetSockName(void*, int*) { return 0; }
int CTransportSocket::GetPeerName(void*, int*) { return 0; }

int CTransportSocket::SetAvServer(int bEnable, const char* pszHost, int nPort) {
  CUse use(*this);
  return use ? use->SetAvServer(bEnable, pszHost, nPort) : 0;
}

int CTransportSocket::SetProxyServer(int bEnable, const char* pszHost, int nPort) {
  CUse use(*this);
  return use ? use->SetProxyServer(bEnable, pszHost, nPort) : 0;
}

void CTransportSocket::GetLocalAddr(PelkSockAddr* pOut) {
  if (pOut == nullptr) return;
  *pOut = PelkSockAddr{};
  CUse use(*this);
  if (use) use->GetLocalAddress(pOut);
}

void CTransportSocket::GetPeerAddr(PelkSockAddr* pOut) {
  if (pOut == nullptr) return;
  *pOut = PelkSockAddr{};
  CUse use(*this);
  if (use) use->GetPeerAddress(pOut);
}

// No CUse here: the events belong to this object, so a long wait does not hold up Close.
int CTransportSocket::WaitReadable(uint32_t nMs) {
  if (m_nType != 3) return 0;
  return m_Readable.Wait(nMs) == platform::WaitResult::Signalled ? 1 : 0;
}

int CTransportSocket::WaitWritable(uint32_t nMs) {
  if (m_nType != 3) return 0;
  return m_Writable.Wait(nMs) == platform::WaitResult::Signalled ? 1 : 0;
}

int CTransportSocket::IsConnected() {
  CUse use(*this);
  return use ? use->IsConnected() : 0;
}

int64_t CTransportSocket::GetQueuedBytes() {
  if (m_nType != 3) return 0;
  CUse use(*this);
  return use ? use->GetQueuedBytes() : 0;
}

int CTransportSocket::CreateAndBind(int nPort, int nType, const char* pszAddress, int nValue) {
  if (!Socket(nType, nValue)) return 0;
  return Bind(nPort, pszAddress);
}

int TransportStartup(int, int, void*) { return 0; }
void* TransportCreateEvent(int) { return nullptr; }
int TransportCloseEvent(int, void*) { return 0; }
int TransportResetEvent(int, void*) { return 0; }
int TransportEventSelect(CTransportSocket*, void*, long) { return 0; }

int TransportWaitForEvents(int nCount, platform::Event** ppEvents, int bAll, uint32_t nMs) {
  return platform::WaitForEvents(nCount, ppEvents, bAll != 0, nMs);
}

int TransportEnumNetworkEvents(CTransportSocket*, void*, void*) { return -1; }
int TransportSelect(CTransportSocket*, void*, void*, void*, void*) { return -1; }
int TransportCheckResult(CTransportSocket*, int, int) { return 0; }
int TransportAsyncSelect(CTransportSocket*, void*, unsigned, long) { return -1; }
