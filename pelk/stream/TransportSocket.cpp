#include "pelk/stream/TransportSocket.h"

#include <new>

#include "pelk/stream/PelkStreamSocket.h"
#include "platform/Clock.h"

CTransportSocket::CTransportSocket() = default;

CTransportSocket::~CTransportSocket() {
  // The implementation goes before the events it signals.
  Close();
}

int CTransportSocket::Socket(int nType, int nValue) {
  if (nType == 3) {
    if (m_pStreamSocket != nullptr) return 0;
    m_nType = 3;
    m_nValue = nValue;
    auto* pStream = new (std::nothrow) CPelkStreamSocket(this);
    if (pStream == nullptr) return 0;
    m_Readable.Reset();
    m_Writable.Set();
    m_Connected.Reset();
    m_pStreamSocket = pStream;
    return pStream->Create();
  }
  if (nType == 1 || nType == 2) {
    m_nType = nType;
    m_nValue = nValue;
    return 0;  // no TCP form in this build
  }
  return 0;
}

int CTransportSocket::Bind(int nPort, const char* pszAddress) {
  if (m_nType != 3 || m_pStreamSocket == nullptr) return 0;
  return m_pStreamSocket.load()->Bind(pszAddress, nPort);
}

int CTransportSocket::Listen(int nBacklog) {
  if (m_nType != 3 || m_pStreamSocket == nullptr) return 0;
  return m_pStreamSocket.load()->Listen(nBacklog);
}

int CTransportSocket::Connect(const char* pszHost, int nPort) {
  if (m_nType != 3 || m_pStreamSocket == nullptr) return 0;
  return m_pStreamSocket.load()->Connect(pszHost, nPort);
}

int CTransportSocket::Accept(CTransportSocket* pTarget) {
  if (m_nType != 3 || m_pStreamSocket == nullptr || pTarget == nullptr) return 0;
  pTarget->Socket(3, 0);  // a target that still has a stream socket keeps it (cleaned by Accept)
  if (pTarget->m_pStreamSocket.load() == nullptr) return 0;
  return m_pStreamSocket.load()->Accept(pTarget->m_pStreamSocket.load());
}

int CTransportSocket::Receive(void* pBuffer, int nLength, int /*nFlags*/) {
  if (m_nType == 1 || m_nType == 2) return -1;
  if (m_nType != 3) return 0;
  if (m_pStreamSocket == nullptr) return -1;
  CPelkStreamSocket* pStream = m_pStreamSocket.load();
  const int n = pStream->Receive(pBuffer, nLength);
  if (n != 0) return n;
  return pStream->IsConnected() ? 0 : -1;
}

int CTransportSocket::Send(const void* pData, int nLength, int /*nFlags*/) {
  if (m_nType == 1 || m_nType == 2) return -1;
  if (m_nType != 3) return 0;
  if (m_pStreamSocket == nullptr) return -1;
  CPelkStreamSocket* pStream = m_pStreamSocket.load();
  if (pStream->Send(pData, nLength)) return nLength;
  return pStream->IsConnected() ? 0 : -1;
}

void CTransportSocket::Close() {
  CPelkStreamSocket* pStream = m_pStreamSocket.load();
  if (pStream != nullptr) {
    pStream->Close();
    m_pStreamSocket = nullptr;
    delete pStream;
  }
}

int CTransportSocket::CloseFirstWaiting() {
  if (m_nType != 3 || m_pStreamSocket == nullptr) return 0;
  return m_pStreamSocket.load()->CloseFirstWaiting();
}

int CTransportSocket::ShutDown() {
  if (m_nType == 3) Close();
  return 0;
}

int CTransportSocket::GetSockName(void*, int*) { return 0; }
int CTransportSocket::GetPeerName(void*, int*) { return 0; }

int CTransportSocket::SetAvServer(int bEnable, const char* pszHost, int nPort) {
  return m_nType == 3 && m_pStreamSocket != nullptr ? m_pStreamSocket.load()->SetAvServer(bEnable, pszHost, nPort) : 0;
}

int CTransportSocket::SetProxyServer(int bEnable, const char* pszHost, int nPort) {
  return m_nType == 3 && m_pStreamSocket != nullptr ? m_pStreamSocket.load()->SetProxyServer(bEnable, pszHost, nPort) : 0;
}

void CTransportSocket::GetLocalAddr(PelkSockAddr* pOut) {
  if (pOut == nullptr) return;
  *pOut = PelkSockAddr{};
  if (m_nType == 3 && m_pStreamSocket != nullptr) m_pStreamSocket.load()->GetLocalAddress(pOut);
}

void CTransportSocket::GetPeerAddr(PelkSockAddr* pOut) {
  if (pOut == nullptr) return;
  *pOut = PelkSockAddr{};
  if (m_nType == 3 && m_pStreamSocket != nullptr) m_pStreamSocket.load()->GetPeerAddress(pOut);
}

int CTransportSocket::WaitReadable(uint32_t nMs) {
  if (m_nType != 3) return 0;
  return m_Readable.Wait(nMs) == platform::WaitResult::Signalled ? 1 : 0;
}

int CTransportSocket::WaitWritable(uint32_t nMs) {
  if (m_nType != 3) return 0;
  return m_Writable.Wait(nMs) == platform::WaitResult::Signalled ? 1 : 0;
}

int CTransportSocket::IsConnected() {
  return m_nType == 3 && m_pStreamSocket != nullptr ? m_pStreamSocket.load()->IsConnected() : 0;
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
  if (nCount <= 0 || ppEvents == nullptr) return -1;
  const uint32_t dwStart = platform::NowMs();
  for (;;) {
    int nFirst = -1, nSet = 0;
    for (int i = 0; i < nCount; ++i) {
      if (ppEvents[i] != nullptr && ppEvents[i]->Wait(0) == platform::WaitResult::Signalled) {
        if (nFirst < 0) nFirst = i;
        ++nSet;
      }
    }
    if (bAll ? nSet == nCount : nFirst >= 0) return bAll ? 0 : nFirst;
    if (nMs != platform::kInfinite && platform::NowMs() - dwStart >= nMs) return -1;
    platform::SleepMs(1);
  }
}

int TransportEnumNetworkEvents(CTransportSocket*, void*, void*) { return -1; }
int TransportSelect(CTransportSocket*, void*, void*, void*, void*) { return -1; }
int TransportCheckResult(CTransportSocket*, int, int) { return 0; }
int TransportAsyncSelect(CTransportSocket*, void*, unsigned, long) { return -1; }
