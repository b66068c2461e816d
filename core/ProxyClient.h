// A blocking TCP client that reaches its target directly or through a proxy (SOCKS4, SOCKS4a,
// SOCKS5, HTTP CONNECT), reads LF-terminated lines and sends XDTP messages; and the XDTP body
// handler that embeds one. Nothing in the library constructs either.
//
// Proxy kinds:
//   0 none: straight to the target (after ResolveServer)
//   1 SOCKS4: dotted IPv4 targets only (a name: error 7); credentials give the user id
//   2 SOCKS4a: dotted or named; credentials give the user id
//   3 SOCKS5: dotted or named; credentials offer user/password (method 2) beside no authentication
//   4 HTTP CONNECT: dotted or named; credentials give "Proxy-Authorization: Basic"
// Connect gives 1 once the target is reached, else 0 with the error member set.
#pragma once
#include <cstdint>
#include <string>

#include "BaseCls/RefBuffer.h"
#include "BaseCls/XDTPMessage.h"
#include "BaseCls/XDTPResponse.h"
#include "platform/Socket.h"
#include "platform/TcpSocket.h"

struct ProxySettings {
  int nKind = 0;
  std::string strHost;
  int nPort = 0;
  std::string strUser;
  std::string strPassword;  // kept here only: never logged, shown or written
  int bUseAuth = 0;
};

class CProxyClient {
 public:
  enum { kKindNone = 0, kKindSocks4 = 1, kKindSocks4a = 2, kKindSocks5 = 3, kKindHttp = 4 };
  enum {
    kErrorNone = 0,
    kErrorProxyConnect = 1,  // the TCP connection to the proxy failed
    kErrorRefused = 2,       // the proxy refused (a refusal code, a failed login, a non-2xx status)
    kErrorNoAnswer = 3,      // no usable answer in time: truncated, malformed, wrong version, silence
    kErrorNamedTarget = 7,   // the kind cannot reach this target (a name for SOCKS4, an unsafe name)
  };
  static constexpr uint32_t kDefaultTimeoutMs = 10000;
  // A line longer than this is cut; the rest of it is dropped up to its line feed.
  static constexpr size_t kMaxLineLength = 1 << 20;
  // Largest send buffer SendXdtp keeps.
  static constexpr int32_t kMaxSendBuffer = (1 << 20) + kStreamBufferSize;

  CProxyClient();
  virtual ~CProxyClient();
  CProxyClient(const CProxyClient&) = delete;
  CProxyClient& operator=(const CProxyClient&) = delete;

  void SetProxy(int nKind, const std::string& strHost, int nPort);
  void SetProxyAuth(int nKind, const std::string& strHost, int nPort, const std::string& strUser,
                    const std::string& strPassword);
  void SetProxyKind(int nKind);
  void SetTarget(const std::string& strHost, int nPort);
  // The bound of the connect and of the proxy's negotiation, on the process clock.
  void SetTimeout(uint32_t ms) { m_nTimeoutMs = ms; }
  uint32_t GetTimeout() const { return m_nTimeoutMs; }

  // Kind 0's address: 1, or 0 when the host has no IPv4 address.
  int ResolveServer(const std::string& strHost, int nPort);
  int Connect();
  // A new socket (the old one closed first) connected to the host; 1 or 0 (the cause in the last
  // socket error).
  int ConnectDirect(const std::string& strHost, int nPort);
  // The TCP connection to the proxy for the IPv4 target in the record; 1 when it stands (pending).
  int ConnectVia(const platform::SockAddrIn* pAddress, int nLength);
  int Close();
  // recv on the socket, after any tunnel bytes the proxy sent behind its answer. Close from another
  // thread ends it.
  int Receive(void* pBuffer, int nLength, int nFlags);
  // As Receive, bounded: platform::TcpSocket::kTimedOut when nothing came within timeoutMs.
  int ReceiveFor(void* pBuffer, int nLength, uint32_t timeoutMs);
  // Appends text from nPosition to the line, CRs skipped, up to a line feed (not kept). True when a
  // line ended: it is in GetLine() until the next call. False when the text ended first; the partial
  // line is kept for the next buffer.
  bool ReadLine(const char* pText, int nLength, int& nPosition);
  const std::string& GetLine() const { return m_strLine; }
  // Writes the whole message to the socket; true once it is all sent.
  bool SendXdtp(CXDTPResponse* pMessage);

  // Two operations with constant results.
  int SetOptions(int a, int b, int c, int d, int e, int f, int g);
  bool CheckBuffer();

  int GetError() const { return m_nError; }
  int IsPending() const { return m_bPending; }
  const std::string& GetConnectedAddress() const { return m_strConnectedAddress; }
  int GetConnectedPort() const { return m_nConnectedPort; }
  uint32_t GetTargetAddress() const { return m_nTargetAddress; }
  platform::TcpSocket& GetSocket() { return m_socket; }

  ProxySettings m_proxy;
  std::string m_strConnectedAddress;
  int m_nConnectedPort = 0;  // network order
  std::string m_strLine;
  int m_bPending = 0;
  uint32_t m_nTargetAddress = 0;  // network order; 0 for a named target
  int m_nError = kErrorNone;
  std::string m_strTargetHost;
  int m_nTargetPort = 0;
  void* m_pOwner = nullptr;
  platform::TcpSocket m_socket;
  platform::SockAddrIn m_directAddress;

 private:
  int FailConnect(int nError, int nSocketError);
  // Speaks the kind's negotiation on the open connection; kErrorNone when the tunnel is up.
  int Negotiate(uint32_t startMs);
  int Exchange(const std::string& request, uint32_t startMs, int (*read)(std::string_view, size_t*, void*),
               void* context);
  int ReceiveSome(uint32_t startMs);

  uint32_t m_nTimeoutMs = kDefaultTimeoutMs;
  std::string m_strIncoming;  // negotiation bytes, then tunnel bytes not yet handed out
  CRefPtr<CRefBuffer> m_sendBuffer;
  bool m_bLineComplete = false;
  bool m_bLineOverflow = false;
};

class CProxyXDTPHandler : public CXDTPHandler {
 public:
  CProxyXDTPHandler();
  ~CProxyXDTPHandler() override = default;
  void OnNotify(CXDTPMessage* pMessage) override;
  void OnNotifyCode(CXDTPMessage* pMessage, int nCode) override;
  virtual int OnProcess(int nValue);
  int Connect() { return m_client.Connect(); }
  CProxyClient& GetClient() { return m_client; }

  std::string m_strText;
  int m_nValue = 0;
  CProxyClient m_client;
};
