// Winsock 2. A receive waits on the socket's network event and a wake event together, so Wake ends
// it at once; closesocket alone would race with a receiver about to block on a reused handle.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

#include "platform/Socket.h"
#include "platform/internal/CallCount.h"
#include "platform/internal/SocketCore.h"

namespace platform {

namespace {

// The static runs WSAStartup once, even with several threads arriving together, and keeps its
// result: a failed start stays failed for the life of the process.
bool EnsureWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

static_assert(AF_INET == kAfInet);

SOCKET Native(SocketHandle h) { return static_cast<SOCKET>(h); }


}  // namespace

// Each successful call adds one reference to Winsock's count and needs its own SocketCleanup.
// EnsureWinsock holds a separate reference. 0x0202 is version 2.2, the same value as MAKEWORD(2,
// 2).
bool SocketStartup() {
  WSADATA data;
  return WSAStartup(0x0202, &data) == 0;
}

void SocketCleanup() { WSACleanup(); }

bool ResolveIPv4(const std::string& host, uint32_t* netAddr) {
  if (host.empty() || !EnsureWinsock()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  const bool ok = internal::FirstIPv4(result, netAddr);
  freeaddrinfo(result);
  return ok;
}

bool GetLocalHostName(std::string* name) {
  char buf[256];
  if (!name || !EnsureWinsock() || gethostname(buf, sizeof buf) != 0) return false;
  buf[sizeof buf - 1] = 0;
  *name = buf;
  return !name->empty();
}

struct DatagramSocket::Waiter {
  WSAEVENT readable = WSA_INVALID_EVENT;  // FD_READ of the socket
  WSAEVENT wake = WSA_INVALID_EVENT;      // manual reset, set by Wake
};

namespace {

// Accepts a half-built waiter, so NewWaiter can use it whichever step failed.
void FreeWaiter(DatagramSocket::Waiter* w) {
  if (!w) return;
  if (w->readable != WSA_INVALID_EVENT) WSACloseEvent(w->readable);
  if (w->wake != WSA_INVALID_EVENT) WSACloseEvent(w->wake);
  delete w;
}

// Ties the socket's readability to an event; this makes the socket non-blocking.
DatagramSocket::Waiter* NewWaiter(SOCKET s) {
  auto* w = new DatagramSocket::Waiter;
  w->readable = WSACreateEvent();
  w->wake = WSACreateEvent();
  if (w->readable == WSA_INVALID_EVENT || w->wake == WSA_INVALID_EVENT ||
      WSAEventSelect(s, w->readable, FD_READ) != 0) {
    FreeWaiter(w);
    return nullptr;
  }
  return w;
}

// The event selection has to go first: Winsock refuses to make a socket blocking while one is
// active.
void RestoreBlocking(SOCKET s) {
  WSAEventSelect(s, nullptr, 0);
  u_long blocking = 0;
  ioctlsocket(s, FIONBIO, &blocking);
}

}  // namespace

bool DatagramSocket::Open(const SockAddrIn& local) {
  // A blocked receiver holds m_lifeLock shared, so it must be woken before the exclusive lock can
  // be had. Wake takes the shared lock itself and therefore cannot run after it.
  Wake();
  std::unique_lock<std::shared_mutex> lock(m_lifeLock);
  CloseLocked(true);
  if (!EnsureWinsock()) return false;
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return false;
  // A child started with handle inheritance would otherwise keep the port occupied after this
  // process closes the socket.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // A port someone else holds must make bind fail, as it does on Linux.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  const sockaddr_in sin = internal::ToNative<sockaddr_in>(local);
  Waiter* w = nullptr;
  if (bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || !(w = NewWaiter(s))) {
    closesocket(s);
    return false;
  }
  m_pWaiter = w;
  m_handle.store(static_cast<SocketHandle>(s));
  internal::RegisterDatagramHandle(static_cast<SocketHandle>(s));
  return true;
}

// Takes ownership of the handle only on success. On failure the caller still owns it, set back to
// blocking if the event binding was tried. The socket held before is closed in either case.
bool DatagramSocket::Adopt(SocketHandle handle) {
  Wake();
  std::unique_lock<std::shared_mutex> lock(m_lifeLock);
  CloseLocked(true);
  if (handle == kInvalidSocket || !EnsureWinsock()) return false;
  int type = 0;
  int len = sizeof type;
  if (getsockopt(Native(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0 ||
      type != SOCK_DGRAM)
    return false;
  Waiter* w = NewWaiter(Native(handle));
  if (!w) {
    RestoreBlocking(Native(handle));
    return false;
  }
  m_pWaiter = w;
  m_handle.store(handle);
  internal::RegisterDatagramHandle(handle);
  return true;
}

bool internal::SetSocketOption(SocketHandle h, internal::SocketOption option, const void* value, int size) {
  using internal::SocketOption;
  // The initial values are already the SendBuffer case, so that branch changes nothing.
  int level = SOL_SOCKET, name = SO_SNDBUF;
  switch (option) {
    case SocketOption::SendBuffer: break;
    case SocketOption::ReceiveBuffer: name = SO_RCVBUF; break;
    case SocketOption::Ttl: level = IPPROTO_IP; name = IP_TTL; break;
    case SocketOption::Tos: level = IPPROTO_IP; name = IP_TOS; break;
  }
  return h != kInvalidSocket && setsockopt(Native(h), level, name, static_cast<const char*>(value), size) == 0;
}

bool DatagramSocket::GetLocalAddress(SockAddrIn* out) const {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h == kInvalidSocket || !out) return false;
  sockaddr_in sin{};
  int len = sizeof sin;
  if (getsockname(Native(h), reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_family != AF_INET)
    return false;
  *out = internal::FromNative(sin);
  return true;
}

int DatagramSocket::SendTo(const void* data, int length, const SockAddrIn& to) {
  if (length < 0 || (length > 0 && !data)) return kSocketError;
  // Held for the whole send, so CloseLocked cannot close the handle, and the system cannot reuse
  // it, in the middle of a call.
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h == kInvalidSocket || !m_pWaiter) return kSocketError;
  const sockaddr_in sin = internal::ToNative<sockaddr_in>(to);
  // Attempts run from 0 to 100, so a buffer that stays full fails after 101 sendto calls, with the
  // time slice yielded between them.
  for (int attempt = 0;; ++attempt) {
    internal::CountSystemCall();
    const int n = sendto(Native(h), static_cast<const char*>(data), length, 0,
                         reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    if (n != SOCKET_ERROR) return n;
    // The event binding made the socket non-blocking; a full send buffer is brief for UDP.
    if (WSAGetLastError() != WSAEWOULDBLOCK || attempt >= 100) return kSocketError;
    Sleep(0);
  }
}

// Tries recvfrom before it waits, so a datagram already queued is returned even with a timeout of
// 0. The shared lock is held throughout, including the wait.
int DatagramSocket::ReceiveFrom(void* buffer, int size, SockAddrIn* from, uint32_t timeoutMs) {
  if (size < 0 || (size > 0 && !buffer)) return kSocketError;
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  // A closed socket reads as woken, not as an error, so a receive loop ends the same way for both.
  if (h == kInvalidSocket || !m_pWaiter) return kWoken;
  Waiter* w = m_pWaiter;
  for (;;) {
    // Polled before each recvfrom; otherwise steady traffic could keep the loop from noticing a
    // wake.
    if (WSAWaitForMultipleEvents(1, &w->wake, FALSE, 0, FALSE) == WSA_WAIT_EVENT_0) return kWoken;
    sockaddr_in sin{};
    int len = sizeof sin;
    internal::CountSystemCall();
    const int n = recvfrom(Native(h), static_cast<char*>(buffer), size, 0,
                           reinterpret_cast<sockaddr*>(&sin), &len);
    if (n != SOCKET_ERROR) {
      if (from) *from = internal::FromNative(sin);
      return n;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return kSocketError;
    // recvfrom re-armed FD_READ, so a datagram arriving from here on sets the event.
    WSAEVENT events[2] = {w->wake, w->readable};
    internal::CountSystemCall();
    const DWORD r = WSAWaitForMultipleEvents(2, events, FALSE, timeoutMs == kInfinite ? WSA_INFINITE : timeoutMs,
                                             FALSE);
    // The wait reports the lowest signalled index, so the wake event at 0 wins when a datagram is
    // ready as well.
    if (r == WSA_WAIT_EVENT_0) return kWoken;
    if (r == WSA_WAIT_TIMEOUT) return kTimedOut;
    if (r != WSA_WAIT_EVENT_0 + 1) return kSocketError;
    WSANETWORKEVENTS ne;
    WSAEnumNetworkEvents(Native(h), w->readable, &ne);  // resets the event
  }
}

// Fills slot 0 at most. Success is 1, even for an empty datagram, whose length is then 0; negative
// codes from ReceiveFrom pass through.
int DatagramSocket::ReceiveBatch(DatagramSlot* slots, int count, uint32_t timeoutMs) {
  if (!slots || count <= 0) return kSocketError;
  SockAddrIn from;
  const int n = ReceiveFrom(slots[0].data, slots[0].size, &from, timeoutMs);
  if (n < 0) return n;
  slots[0].length = n;
  slots[0].addr = from;
  return 1;
}

int DatagramSocket::SendBatch(const DatagramSlot* slots, int count) {
  if (!slots || count <= 0) return 0;
  // Here size is the number of bytes to send, while ReceiveBatch treats it as the buffer's
  // capacity. Results of single sends are not reported.
  for (int i = 0; i < count; ++i) SendTo(slots[i].data, slots[i].size, slots[i].addr);
  return count;
}

// The wake event is manual reset and nothing here resets it, so receives keep returning kWoken
// until Open or Adopt installs a new waiter.
void DatagramSocket::Wake() {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  if (m_pWaiter) WSASetEvent(m_pWaiter->wake);
}

long internal::PendingDatagramBytes(intptr_t handle) {
  u_long n = 0;
  return ioctlsocket(Native(handle), FIONREAD, &n) == 0 ? static_cast<long>(n) : 0;
}

// The caller must hold m_lifeLock exclusively. With closeHandle false the socket stays open and
// goes back to blocking mode, for whoever takes it over.
void DatagramSocket::CloseLocked(bool closeHandle) {
  const SocketHandle h = m_handle.exchange(kInvalidSocket);
  // Unregister before closing: once closed, the same handle value may be given to a new socket.
  if (h != kInvalidSocket) internal::UnregisterDatagramHandle(h);
  if (h != kInvalidSocket) {
    if (closeHandle)
      closesocket(Native(h));
    else
      RestoreBlocking(Native(h));
  }
  FreeWaiter(m_pWaiter);
  m_pWaiter = nullptr;
}

}  // namespace platform

namespace platform {

// Finds which local address the routing table picks for a destination. Connecting a UDP socket
// sends no packet; it just fixes the route, and getsockname then reads the address.
bool LocalAddressToward(uint32_t netAddrTo, uint16_t hostPortTo, uint32_t* netAddrOut) {
  if (netAddrOut == nullptr || !EnsureWinsock()) return false;
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Port 0 is no valid destination for connect, so 9 takes its place; nothing has to listen there.
  to.sin_port = htons(hostPortTo != 0 ? hostPortTo : 9);
  to.sin_addr.s_addr = netAddrTo;
  sockaddr_in local{};
  int len = sizeof local;
  const bool ok = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                  getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0;
  closesocket(s);
  if (ok) *netAddrOut = local.sin_addr.s_addr;
  return ok;
}

}  // namespace platform

namespace platform {

namespace {
std::string WinsockErrorText(int code) {
  char buf[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  // System messages end in a full stop and a line break. The loop strips these in any order, so
  // "Failed.\r\n" becomes "Failed".
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}
}  // namespace

// Tests whether an address can be bound, then releases it, so success does not reserve the port.
// With port 0 the system picks one, and boundPort receives it in host order.
bool TryBindUdp(const SockAddrIn& local, uint16_t* boundPort, std::string* error) {
  if (!EnsureWinsock()) {
    if (error) *error = "sockets unavailable";
    return false;
  }
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    if (error) *error = WinsockErrorText(WSAGetLastError());
    return false;
  }
  // Exclusive, as the host's own sockets: a taken port must fail here too.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = local.sin_port;
  a.sin_addr.s_addr = local.sin_addr;
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // Read the error before closesocket, which may replace it.
    if (error) *error = WinsockErrorText(WSAGetLastError());
    closesocket(s);
    return false;
  }
  sockaddr_in got{};
  int len = sizeof got;
  getsockname(s, reinterpret_cast<sockaddr*>(&got), &len);
  if (boundPort) *boundPort = ntohs(got.sin_port);
  closesocket(s);
  return true;
}

}  // namespace platform
