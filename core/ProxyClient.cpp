/*
 * Opens a TCP link to a target, directly or through a SOCKS4, SOCKS4a, SOCKS5 or HTTP proxy, and
 * then carries lines and XDTP messages over it. A direct link needs ResolveServer before Connect;
 * a proxied one needs the proxy and the target set. For a proxy, Connect first reaches the proxy
 * itself, then Negotiate runs the handshake as one or more Exchange steps. Bytes that arrive
 * behind the proxy's last answer wait in m_strIncoming, and the receive methods hand them out
 * before they read the socket.
 */
#include "core/ProxyClient.h"

#include <algorithm>
#include <cstring>

#include "BaseCls/RefBuffer.h"
#include "core/ProxyProtocol.h"
#include "platform/Clock.h"

using proxyproto::Answer;

namespace {

// Keeps the low 16 bits only, so 65616 becomes 80.
uint16_t PortOf(int nPort) { return static_cast<uint16_t>(nPort); }

int ErrorOf(Answer a) {
  switch (a) {
    case Answer::Granted: return CProxyClient::kErrorNone;
    case Answer::Refused: return CProxyClient::kErrorRefused;
    default: return CProxyClient::kErrorNoAnswer;
  }
}

}  // namespace

CProxyClient::CProxyClient() = default;

CProxyClient::~CProxyClient() { m_socket.Close(); }

void CProxyClient::SetProxy(int nKind, const std::string& strHost, int nPort) {
  m_proxy.nKind = nKind;
  m_proxy.strHost = strHost;
  m_proxy.nPort = nPort;
  // Turns the login off but leaves the stored user and password as they were.
  m_proxy.bUseAuth = 0;
}

void CProxyClient::SetProxyAuth(int nKind, const std::string& strHost, int nPort, const std::string& strUser,
                                const std::string& strPassword) {
  m_proxy.nKind = nKind;
  m_proxy.strHost = strHost;
  m_proxy.nPort = nPort;
  m_proxy.strUser = strUser;
  m_proxy.strPassword = strPassword;
  m_proxy.bUseAuth = 1;
}

void CProxyClient::SetProxyKind(int nKind) { m_proxy.nKind = nKind; }

void CProxyClient::SetTarget(const std::string& strHost, int nPort) {
  m_strTargetHost = strHost;
  m_nTargetPort = nPort;
}

int CProxyClient::ResolveServer(const std::string& strHost, int nPort) {
  uint32_t addr = 0;
  if (!platform::ResolveIPv4(strHost, &addr)) {
    // m_directAddress is written only on success, so a failed lookup keeps the earlier address.
    platform::SetLastSocketError(platform::kSockErrInvalid);
    return 0;
  }
  m_directAddress = platform::MakeSockAddr(addr, PortOf(nPort));
  return 1;
}

// Records why a connect failed and always returns 0, so callers can return its result. The socket
// error is set last, after the close, so that closing cannot replace it. An nSocketError of 0
// leaves the current error alone.
int CProxyClient::FailConnect(int nError, int nSocketError) {
  m_nError = nError;
  if (nError != kErrorProxyConnect) m_socket.Close();
  m_bPending = 0;
  if (nSocketError) platform::SetLastSocketError(nSocketError);
  return 0;
}

int CProxyClient::ConnectDirect(const std::string& strHost, int nPort) {
  m_strIncoming.clear();
  if (!m_socket.Open()) return 0;  // closes the earlier socket first
  uint32_t addr = 0;
  if (!platform::ResolveIPv4(strHost, &addr)) {
    m_socket.Close();
    platform::SetLastSocketError(platform::kSockErrInvalid);
    return 0;
  }
  if (!m_socket.Connect(platform::MakeSockAddr(addr, PortOf(nPort)), m_nTimeoutMs)) {
    // The error is saved before the close and put back after it, so the caller learns why the
    // connect failed.
    const int err = platform::GetLastSocketError();
    m_socket.Close();
    platform::SetLastSocketError(err);
    return 0;
  }
  return 1;
}

// Links to the proxy, not to pAddress: the address is only remembered for the request that
// Negotiate builds. A return of 1 means the proxy is reached and the handshake is still to be
// done.
int CProxyClient::ConnectVia(const platform::SockAddrIn* pAddress, int nLength) {
  m_nError = kErrorNone;
  if (!pAddress || nLength < static_cast<int>(sizeof(platform::SockAddrIn))) {
    return FailConnect(kErrorNamedTarget, platform::kSockErrInvalid);
  }
  m_nTargetAddress = pAddress->sin_addr;
  m_nConnectedPort = pAddress->sin_port;
  m_strConnectedAddress = platform::FormatIPv4(pAddress->sin_addr);
  if (!ConnectDirect(m_proxy.strHost, m_proxy.nPort)) {
    m_nError = kErrorProxyConnect;
    m_bPending = 0;
    return 0;
  }
  m_bPending = 1;
  return 1;
}

int CProxyClient::Connect() {
  // Bytes left from an earlier link must go, or Receive would hand them out as data of the new
  // one.
  m_strIncoming.clear();
  m_bPending = 0;
  const int kind = m_proxy.nKind;
  if (kind == kKindNone) {
    // Without ResolveServer there is nowhere to go.
    if (m_directAddress.sin_family != platform::kAfInet || m_directAddress.sin_addr == 0) {
      platform::SetLastSocketError(platform::kSockErrInvalid);
      return 0;
    }
    if (!m_socket.Open()) return 0;
    if (!m_socket.Connect(m_directAddress, m_nTimeoutMs)) {
      const int err = platform::GetLastSocketError();
      m_socket.Close();
      platform::SetLastSocketError(err);
      return 0;
    }
    return 1;
  }
  m_nError = kErrorNone;
  m_strConnectedAddress = m_strTargetHost;
  // Kept in network byte order, like the sin_port that ConnectVia stores: on a little-endian
  // machine port 80 is held as 20480.
  m_nConnectedPort = platform::HostToNet16(PortOf(m_nTargetPort));
  // Settings that the proxy protocols cannot carry are refused before any connection is made. In
  // an HTTP login the first colon separates user from password, so user "a:b" would be read as
  // "a". A NUL ends the user field in SOCKS4, and SOCKS5 gives each length one byte, hence 255.
  // The range test relies on the kinds being numbered in order from kKindSocks4 to kKindHttp.
  if (kind < kKindSocks4 || kind > kKindHttp || !proxyproto::IsSafeHostName(m_strTargetHost) ||
      (kind == kKindHttp && m_proxy.bUseAuth && m_proxy.strUser.find(':') != std::string::npos) ||
      (m_proxy.bUseAuth && m_proxy.strUser.find('\0') != std::string::npos && kind != kKindSocks5) ||
      (m_proxy.bUseAuth && kind == kKindSocks5 &&
       (m_proxy.strUser.empty() || m_proxy.strUser.size() > 255 || m_proxy.strPassword.size() > 255))) {
    return FailConnect(kErrorNamedTarget, platform::kSockErrInvalid);
  }
  // Taken before the proxy is reached, so the time spent connecting counts against the handshake:
  // with a timeout of 10000 ms and a connect of 4000 ms, the answers have 6000 ms left in all.
  const uint32_t start = platform::NowMs();
  uint32_t addr = 0;
  if (platform::TryParseIPv4(m_strTargetHost, &addr)) {
    const platform::SockAddrIn target = platform::MakeSockAddr(addr, PortOf(m_nTargetPort));
    if (!ConnectVia(&target, sizeof target)) return 0;
    // ConnectVia stored its own formatting of the address; the text as the caller gave it is put
    // back.
    m_strConnectedAddress = m_strTargetHost;
  } else {
    // Plain SOCKS4 carries only an IPv4 address, so a host name cannot be sent with it.
    if (kind == kKindSocks4) return FailConnect(kErrorNamedTarget, platform::kSockErrInvalid);
    if (!ConnectDirect(m_proxy.strHost, m_proxy.nPort)) {
      // ConnectDirect has already closed the socket and set its error, and m_bPending is still 0,
      // so FailConnect is not needed.
      m_nError = kErrorProxyConnect;
      return 0;
    }
    // An address of 0 makes Negotiate send the host name for the proxy to resolve. Without the
    // reset, an address from an earlier connect would be sent instead.
    m_nTargetAddress = 0;
    m_bPending = 1;
  }
  const int error = Negotiate(start);
  if (error != kErrorNone) {
    const int socketError = error == kErrorRefused ? platform::kSockErrRefused : platform::kSockErrTimedOut;
    return FailConnect(error, socketError);
  }
  return 1;
}

int CProxyClient::ReceiveSome(uint32_t startMs) {
  // Unsigned subtraction, so the elapsed time stays right when the millisecond clock wraps. The
  // check below also keeps the remaining time from going below 0.
  const uint32_t spent = platform::NowMs() - startMs;
  if (spent >= m_nTimeoutMs) return platform::TcpSocket::kTimedOut;
  char buf[4096];
  const int n = m_socket.ReceiveFor(buf, sizeof buf, m_nTimeoutMs - spent);
  if (n > 0) m_strIncoming.append(buf, static_cast<size_t>(n));
  return n;
}

// Sends the request, then reads until the reader has a whole answer; the answer's bytes are taken
// off the front of m_strIncoming and whatever follows stays there.
int CProxyClient::Exchange(const std::string& request, uint32_t startMs,
                           int (*read)(std::string_view, size_t*, void*), void* context) {
  if (!request.empty() && !m_socket.SendAll(request.data(), request.size())) return kErrorNoAnswer;
  for (;;) {
    size_t used = 0;
    // The reader runs before any receive, so an answer that came in together with the previous one
    // is used without waiting. NeedMore leaves the bytes in place, and the reader sees them again
    // from the start with more behind them.
    const Answer a = static_cast<Answer>(read(m_strIncoming, &used, context));
    if (a != Answer::NeedMore) {
      m_strIncoming.erase(0, std::min(used, m_strIncoming.size()));
      return ErrorOf(a);
    }
    if (ReceiveSome(startMs) <= 0) return kErrorNoAnswer;  // closed, failed or silent until the bound
  }
}

// Runs the handshake of the chosen kind on a connected proxy socket and returns an error code,
// leaving the closing to Connect. The readers are plain function pointers, so their lambdas
// capture nothing and any state goes through the context pointer. Every step gets the same
// startMs, so they share one time limit.
int CProxyClient::Negotiate(uint32_t startMs) {
  const bool auth = m_proxy.bUseAuth != 0;
  const uint16_t port = PortOf(m_nTargetPort);
  const std::string name = m_nTargetAddress == 0 ? m_strTargetHost : std::string();
  switch (m_proxy.nKind) {
    case kKindSocks4:
    case kKindSocks4a:
      return Exchange(
          proxyproto::BuildSocks4Request(port, m_nTargetAddress, auth ? m_proxy.strUser : std::string(), name),
          startMs, [](std::string_view in, size_t* used, void*) { return static_cast<int>(proxyproto::ReadSocks4Reply(in, used)); },
          nullptr);
    case kKindSocks5: {
      std::string login;
      // Built before the greeting goes out, so a login that cannot be encoded fails with nothing
      // sent.
      if (auth && !proxyproto::BuildSocks5Auth(m_proxy.strUser, m_proxy.strPassword, &login)) return kErrorNamedTarget;
      struct MethodContext {
        bool offered;
        int method;
      } mc{auth, -1};
      int e = Exchange(proxyproto::BuildSocks5Greeting(auth), startMs,
                       [](std::string_view in, size_t* used, void* c) {
                         auto* m = static_cast<MethodContext*>(c);
                         return static_cast<int>(proxyproto::ReadSocks5Method(in, m->offered, &m->method, used));
                       },
                       &mc);
      if (e != kErrorNone) return e;
      // Method 2 is the user and password login of SOCKS5. When the proxy picks the method without
      // a login, the credentials are never sent and the connect request follows at once.
      if (mc.method == 2) {
        e = Exchange(login, startMs,
                     [](std::string_view in, size_t* used, void*) {
                       return static_cast<int>(proxyproto::ReadSocks5AuthReply(in, used));
                     },
                     nullptr);
        if (e != kErrorNone) return e;
      }
      return Exchange(proxyproto::BuildSocks5Connect(port, m_nTargetAddress, name), startMs,
                      [](std::string_view in, size_t* used, void*) {
                        return static_cast<int>(proxyproto::ReadSocks5ConnectReply(in, used));
                      },
                      nullptr);
    }
    case kKindHttp:
      return Exchange(proxyproto::BuildHttpConnect(m_strTargetHost, port, m_proxy.strUser, m_proxy.strPassword, auth),
                      startMs,
                      [](std::string_view in, size_t* used, void*) {
                        return static_cast<int>(proxyproto::ReadHttpConnectReply(in, used, nullptr));
                      },
                      nullptr);
    default: return kErrorNamedTarget;
  }
}

int CProxyClient::Close() {
  m_bPending = 0;
  return m_socket.Close();
}

int CProxyClient::Receive(void* pBuffer, int nLength, int nFlags) {
  // Held bytes are returned alone, without touching the socket: with 3 held and 10 asked for, the
  // call returns 3. nFlags has no effect on them.
  if (!m_strIncoming.empty() && nLength > 0 && pBuffer) {
    const size_t n = std::min(m_strIncoming.size(), static_cast<size_t>(nLength));
    std::memcpy(pBuffer, m_strIncoming.data(), n);
    m_strIncoming.erase(0, n);
    return static_cast<int>(n);
  }
  return m_socket.Receive(pBuffer, nLength, nFlags);
}

int CProxyClient::ReceiveFor(void* pBuffer, int nLength, uint32_t timeoutMs) {
  // Held bytes are returned at once; the timeout applies only to a read from the socket.
  if (!m_strIncoming.empty() && nLength > 0 && pBuffer) return Receive(pBuffer, nLength, 0);
  return m_socket.ReceiveFor(pBuffer, nLength, timeoutMs);
}

// Collects a line across calls, so a line may arrive split over several buffers. For "ab\r\ncd"
// the first call returns true with "ab" and nPosition 4; the second returns false and holds "cd"
// until more text comes. The caller must keep nPosition between calls on one buffer and start it
// at 0 for the next.
bool CProxyClient::ReadLine(const char* pText, int nLength, int& nPosition) {
  // The finished line is cleared only now, so the caller can read it between the calls.
  if (m_bLineComplete) {
    m_strLine.clear();
    m_bLineComplete = false;
    m_bLineOverflow = false;
  }
  if (!pText || nPosition < 0 || nPosition >= nLength) return false;
  while (nPosition < nLength) {
    const char c = pText[nPosition++];
    if (c == '\n') {
      m_bLineComplete = true;
      return true;
    }
    // Every carriage return is dropped, not just one before a line feed.
    if (c == '\r') continue;
    if (m_strLine.size() < kMaxLineLength) {
      m_strLine += c;
    } else {
      // The excess is consumed up to the line feed but not stored, so the next line still starts
      // at its own first character.
      m_bLineOverflow = true;
    }
  }
  return false;
}

bool CProxyClient::SendXdtp(CXDTPResponse* pMessage) {
  if (!pMessage) return false;
  // One buffer kept across messages: 5000 bytes, or up to 1 MiB more for a large body so that it
  // goes out in few large sends.
  const int64_t wanted = std::min<int64_t>(kStreamBufferSize + std::max(pMessage->GetContentLength(), 0),
                                           kMaxSendBuffer);
  if (!m_sendBuffer) m_sendBuffer = CRefPtr<CRefBuffer>::Adopt(CreateStreamBuffer());
  if (!m_sendBuffer) return false;
  // The buffer only grows. If it did not reach the wanted size, the message still goes out in
  // smaller pieces, as long as the base size checked below is there.
  if (m_sendBuffer->GetCapacity() < wanted) m_sendBuffer->Reserve(static_cast<int32_t>(wanted));
  CRefBuffer* buffer = m_sendBuffer.get();
  buffer->SetLength(0);
  if (buffer->GetCapacity() < kStreamBufferSize) return false;
  // From the beginning, so a message sent before goes out whole again; then continued.
  for (bool first = true;; first = false) {
    const int state = first ? pMessage->WriteToBuffer(buffer) : pMessage->OnWriteSendBuffer(buffer);
    if (state == CXDTPResponse::kStateFailed) return false;
    // What was written is sent before the state is judged, because the last piece comes together
    // with kStateComplete.
    const int32_t length = buffer->GetLength();
    if (length > 0 && !m_socket.SendAll(buffer->GetData(), static_cast<size_t>(length))) return false;
    buffer->SetLength(0);
    if (state == CXDTPResponse::kStateComplete) return true;
    if (length == 0) return false;  // no progress: never loop on a stalled writer
  }
}

// Takes the seven values without using them and reports success.
int CProxyClient::SetOptions(int, int, int, int, int, int, int) { return 1; }

bool CProxyClient::CheckBuffer() {
  CRefBuffer* p = CreateRefBuffer();
  if (p) p->Release();
  // The result is true whether or not a buffer could be made.
  return true;
}

// Gives the client a pointer back to the handler that holds it.
CProxyXDTPHandler::CProxyXDTPHandler() { m_client.m_pOwner = this; }
void CProxyXDTPHandler::OnNotify(CXDTPMessage*) {}
void CProxyXDTPHandler::OnNotifyCode(CXDTPMessage*, int) {}
int CProxyXDTPHandler::OnProcess(int) { return 1; }
