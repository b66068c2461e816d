// Winsock 2 TCP sockets, non-blocking underneath: each wait watches the socket's network event and a
// wake event that Close sets, so a blocked call ends at once and closesocket runs only after it left.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/Clock.h"
#include "platform/TcpSocket.h"
#include "platform/internal/SocketCore.h"
#include "platform/internal/WaitCore.h"

namespace platform {

// Lets callers compare GetLastSocketError with the shared constants without a translation table.
static_assert(WSAEWOULDBLOCK == kSockErrWouldBlock && WSAEINVAL == kSockErrInvalid &&
              WSAECONNREFUSED == kSockErrRefused && WSAETIMEDOUT == kSockErrTimedOut &&
              WSAENOTCONN == kSockErrNotConnected);

namespace {

bool EnsureWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET Native(SocketHandle h) { return static_cast<SOCKET>(h); }

// Sets the error and returns -1. The form Fail(code) == 0 is therefore false, which lets a bool
// function record an error and return in one statement.
int Fail(int code) {
  WSASetLastError(code);
  return -1;
}

// Two waiters on one socket share its network event; a slice bounds what a stolen signal costs.
constexpr DWORD kSliceMs = 50;
// Used when a bounded wait gets kInfinite from RealWaitMs: the deadline is then checked again
// every 10 ms.
constexpr DWORD kManualSliceMs = 10;

}  // namespace

int GetLastSocketError() { return WSAGetLastError(); }
void SetLastSocketError(int code) { WSASetLastError(code); }

struct TcpSocket::Waiter {
  WSAEVENT net = WSA_INVALID_EVENT;
  WSAEVENT wake = WSA_INVALID_EVENT;  // manual reset, set by Close
};

// The caller must hold m_lifeLock exclusively and have closed the previous socket. Unlike
// DatagramSocket::Adopt, this owns the handle from the start and closes it on failure.
bool TcpSocket::Adopt(SocketHandle handle) {
  auto* w = new Waiter;
  w->net = WSACreateEvent();
  w->wake = WSACreateEvent();
  if (w->net == WSA_INVALID_EVENT || w->wake == WSA_INVALID_EVENT ||
      WSAEventSelect(Native(handle), w->net, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE | FD_ACCEPT) != 0) {
    // Saved first, because the cleanup calls below may overwrite the thread's last error.
    const int err = WSAGetLastError();
    if (w->net != WSA_INVALID_EVENT) WSACloseEvent(w->net);
    if (w->wake != WSA_INVALID_EVENT) WSACloseEvent(w->wake);
    delete w;
    closesocket(Native(handle));
    return Fail(err) == 0;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(Native(handle)), HANDLE_FLAG_INHERIT, 0);
  m_pWaiter = w;
  // Cleared before the handle is published, so a flag left by the last Close cannot end calls on
  // the new socket.
  m_closing.store(false);
  m_handle.store(handle);
  return true;
}

bool TcpSocket::Open() {
  // Runs before the lock is taken, since Close takes it exclusively. On a socket that is not open
  // it just returns an error, which is ignored.
  Close();
  if (!EnsureWinsock()) return Fail(WSANOTINITIALISED) == 0;
  std::unique_lock<std::shared_mutex> lock(m_lifeLock);
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  return Adopt(static_cast<SocketHandle>(s));
}

// Needs m_lifeLock held exclusively: calls in progress use the handle and both events under the
// shared lock.
void TcpSocket::CloseLocked() {
  const SocketHandle h = m_handle.exchange(kInvalidSocket);
  if (h != kInvalidSocket) closesocket(Native(h));
  if (m_pWaiter) {
    WSACloseEvent(m_pWaiter->net);
    WSACloseEvent(m_pWaiter->wake);
    delete m_pWaiter;
    m_pWaiter = nullptr;
  }
}

int TcpSocket::Close() {
  {
    // The first phase takes the lock shared, as blocked calls do, so it can set the flag and wake
    // them. The exclusive lock below then waits until they have left.
    std::shared_lock<std::shared_mutex> lock(m_lifeLock);
    if (m_handle.load() == kInvalidSocket) return Fail(WSAENOTSOCK);
    m_closing.store(true);
    if (m_pWaiter) WSASetEvent(m_pWaiter->wake);
  }
  std::unique_lock<std::shared_mutex> lock(m_lifeLock);
  // Another Close may have finished between the two locks, so the handle is checked again.
  if (m_handle.load() == kInvalidSocket) return Fail(WSAENOTSOCK);
  CloseLocked();
  return 0;
}

// The caller holds m_lifeLock shared. True means "retry the call", not that the socket is ready;
// false leaves the reason in the last error, where WSAENOTCONN stands for a local Close.
bool TcpSocket::WaitReady(bool forWrite, const internal::TimedBlock& block, bool bounded) {
  (void)forWrite;  // one event serves every direction; the caller retries its call
  for (;;) {
    if (m_closing.load()) return Fail(WSAENOTCONN) == 0;
    if (block.Expired()) return Fail(WSAETIMEDOUT) == 0;
    DWORD waitMs = kSliceMs;
    if (bounded) {
      const uint32_t left = block.RealWaitMs();
      // With 120 ms left and no signal, the waits are about 50, 50 and 20 ms, and the next pass
      // finds the block expired.
      waitMs = left == kInfinite ? kManualSliceMs : std::min<DWORD>(left, kSliceMs);
    }
    WSAEVENT events[2] = {m_pWaiter->wake, m_pWaiter->net};
    const DWORD r = WSAWaitForMultipleEvents(2, events, FALSE, waitMs, FALSE);
    if (r == WSA_WAIT_EVENT_0) return Fail(WSAENOTCONN) == 0;
    if (r == WSA_WAIT_EVENT_0 + 1) {
      WSANETWORKEVENTS ne;
      WSAEnumNetworkEvents(Native(m_handle.load()), m_pWaiter->net, &ne);
      // A failed connect also signals the event, so its code is turned into the error here instead
      // of a retry.
      if ((ne.lNetworkEvents & FD_CONNECT) && ne.iErrorCode[FD_CONNECT_BIT] != 0)
        return Fail(ne.iErrorCode[FD_CONNECT_BIT]) == 0;
      return true;
    }
    if (r == WSA_WAIT_TIMEOUT) {
      if (!bounded) return true;  // retry the call: a signal may have gone to another waiter
      continue;
    }
    return false;
  }
}

// Starts a non-blocking connect and polls its outcome until the deadline or Close. A failure or
// timeout does not close the socket.
bool TcpSocket::Connect(const SockAddrIn& to, uint32_t timeoutMs) {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h == kInvalidSocket) return Fail(WSAENOTSOCK) == 0;
  const sockaddr_in sin = internal::ToNative<sockaddr_in>(to);
  if (connect(Native(h), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  internal::TimedBlock block(timeoutMs);
  for (;;) {
    // select reports the outcome of a non-blocking connect: writable on success, "except" on failure.
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(Native(h), &wr);
    FD_SET(Native(h), &ex);
    // A zero timeout makes select a pure poll. The waiting is done on the events below, where
    // Close can interrupt it.
    timeval tv{0, 0};
    const int r = select(0, nullptr, &wr, &ex, &tv);
    if (r == SOCKET_ERROR) return false;
    if (FD_ISSET(Native(h), &ex)) {
      int err = 0;
      int len = sizeof err;
      getsockopt(Native(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      // SO_ERROR may read 0 even though select reported a failure; WSAECONNREFUSED then keeps the
      // error from looking like success.
      return Fail(err ? err : WSAECONNREFUSED) == 0;
    }
    if (FD_ISSET(Native(h), &wr)) {
      BOOL one = TRUE;
      setsockopt(Native(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return true;
    }
    if (m_closing.load()) return Fail(WSAENOTCONN) == 0;
    if (block.Expired()) return Fail(WSAETIMEDOUT) == 0;
    DWORD waitMs = kSliceMs;
    const uint32_t left = block.RealWaitMs();
    if (timeoutMs != kInfinite) waitMs = left == kInfinite ? kManualSliceMs : std::min<DWORD>(left, kSliceMs);
    WSAEVENT events[2] = {m_pWaiter->wake, m_pWaiter->net};
    const DWORD w = WSAWaitForMultipleEvents(2, events, FALSE, waitMs, FALSE);
    if (w == WSA_WAIT_EVENT_0) return Fail(WSAENOTCONN) == 0;
    if (w == WSA_WAIT_EVENT_0 + 1) {
      WSANETWORKEVENTS ne;
      // This resets the event so that the next wait can block; its details are dropped because
      // select decides the outcome.
      WSAEnumNetworkEvents(Native(h), m_pWaiter->net, &ne);
    }
  }
}

// Returns what one successful send accepted, which can be less than length, so the caller must
// send the rest. A full buffer blocks without a deadline until there is room or Close is called.
int TcpSocket::Send(const void* data, int length, int flags) {
  if (length < 0 || (length > 0 && !data)) return Fail(WSAEINVAL);
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h == kInvalidSocket) return Fail(WSAENOTSOCK);
  for (;;) {
    const int n = send(Native(h), static_cast<const char*>(data), length, flags);
    if (n != SOCKET_ERROR) return n;
    const int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) return -1;
    if (!WaitReady(true, internal::TimedBlock(kInfinite), false)) return -1;
  }
}

// Returns the byte count, 0 when the peer has finished sending or Close was called here, kTimedOut
// at the deadline, or -1 with the last error set.
int TcpSocket::ReceiveFor(void* buffer, int length, uint32_t timeoutMs) {
  if (length < 0 || (length > 0 && !buffer)) return Fail(WSAEINVAL);
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h == kInvalidSocket) return Fail(WSAENOTSOCK);
  internal::TimedBlock block(timeoutMs);
  for (;;) {
    if (m_closing.load()) return 0;
    const int n = recv(Native(h), static_cast<char*>(buffer), length, 0);
    if (n != SOCKET_ERROR) return n;
    const int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) return -1;
    // Checked after recv, so data already waiting is delivered even with a timeout of 0.
    if (timeoutMs != kInfinite && block.Expired()) {
      Fail(WSAETIMEDOUT);
      return kTimedOut;
    }
    if (!WaitReady(false, block, timeoutMs != kInfinite)) {
      // WaitReady returns just a bool, so the last error tells a timeout from a local Close.
      const int why = WSAGetLastError();
      if (why == WSAETIMEDOUT) return kTimedOut;
      return why == WSAENOTCONN ? 0 : -1;
    }
  }
}

int TcpSocket::Receive(void* buffer, int length, int flags) {
  // Calls without flags share the timed path; the loop below repeats it with the flags passed to
  // recv and no deadline.
  if (flags == 0) return ReceiveFor(buffer, length, kInfinite);
  if (length < 0 || (length > 0 && !buffer)) return Fail(WSAEINVAL);
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h == kInvalidSocket) return Fail(WSAENOTSOCK);
  for (;;) {
    if (m_closing.load()) return 0;
    const int n = recv(Native(h), static_cast<char*>(buffer), length, flags);
    if (n != SOCKET_ERROR) return n;
    const int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) return -1;
    if (!WaitReady(false, internal::TimedBlock(kInfinite), false)) return WSAGetLastError() == WSAENOTCONN ? 0 : -1;
  }
}

// Ends both directions but keeps the handle; Close still has to release it. The shared lock lets
// this run while another thread is blocked in Receive.
int TcpSocket::Shutdown() {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h == kInvalidSocket) return Fail(WSAENOTSOCK);
  return shutdown(Native(h), SD_BOTH) == 0 ? 0 : -1;
}

bool TcpSocket::Listen(const SockAddrIn& local, int backlog) {
  if (!Open()) return false;
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SOCKET s = Native(m_handle.load());
  BOOL exclusive = TRUE;
  // Must come before bind, which is where the option takes effect.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  const sockaddr_in sin = internal::ToNative<sockaddr_in>(local);
  if (bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || listen(s, backlog) != 0) {
    const int err = WSAGetLastError();
    // Close needs the lock exclusively and would wait forever on the shared lock held here. The
    // bind or listen error is put back afterwards, since Close may change it.
    lock.unlock();
    Close();
    WSASetLastError(err);
    return false;
  }
  return true;
}

bool TcpSocket::Accept(TcpSocket* out, uint32_t timeoutMs, SockAddrIn* from) {
  // Accepting into itself would deadlock: out->Close() needs exclusively the lock this call holds
  // shared.
  if (!out || out == this) return Fail(WSAEINVAL) == 0;
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h == kInvalidSocket) return Fail(WSAENOTSOCK) == 0;
  internal::TimedBlock block(timeoutMs);
  for (;;) {
    sockaddr_in sin{};
    int len = sizeof sin;
    const SOCKET c = accept(Native(h), reinterpret_cast<sockaddr*>(&sin), &len);
    if (c != INVALID_SOCKET) {
      // The accepted socket inherits the listener's event selection; Adopt gives it its own.
      WSAEventSelect(c, nullptr, 0);
      BOOL one = TRUE;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      if (from) *from = internal::FromNative(sin);
      // The target's old connection is dropped only now that a new one has arrived. Close takes
      // the lock itself, so it must come before outLock, which Adopt requires.
      out->Close();
      std::unique_lock<std::shared_mutex> outLock(out->m_lifeLock);
      return out->Adopt(static_cast<SocketHandle>(c));
    }
    const int err = WSAGetLastError();
    // A reset here means a queued peer gave up before it was accepted; the listener is still good,
    // so try the next one.
    if (err == WSAEINTR || err == WSAECONNRESET) continue;
    if (err != WSAEWOULDBLOCK) return false;
    if (timeoutMs != kInfinite && block.Expired()) return Fail(WSAETIMEDOUT) == 0;
    if (!WaitReady(false, block, timeoutMs != kInfinite)) return false;
  }
}

// After Listen on port 0 this tells which port the system chose.
bool TcpSocket::GetLocalAddress(SockAddrIn* out) const {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h == kInvalidSocket || !out) return false;
  sockaddr_in sin{};
  int len = sizeof sin;
  if (getsockname(Native(h), reinterpret_cast<sockaddr*>(&sin), &len) != 0) return false;
  *out = internal::FromNative(sin);
  return true;
}

}  // namespace platform
