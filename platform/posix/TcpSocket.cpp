// BSD TCP sockets, non-blocking underneath: each wait polls the socket and an eventfd that Close
// raises, so a blocked call ends at once and the descriptor is closed only after it left.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/Clock.h"
#include "platform/TcpSocket.h"
#include "platform/internal/SocketCore.h"
#include "platform/internal/WaitCore.h"

namespace platform {

// Lets errno values be stored and returned as the portable codes without a translation table.
static_assert(EWOULDBLOCK == kSockErrWouldBlock && EINVAL == kSockErrInvalid &&
              ECONNREFUSED == kSockErrRefused && ETIMEDOUT == kSockErrTimedOut &&
              ENOTCONN == kSockErrNotConnected);

namespace {
// Per thread, like errno, so one thread's failure does not overwrite the code another is about to
// read.
thread_local int t_lastError = 0;

// Stores the code and returns -1. Functions returning bool write Fail(code) == 0, which is always
// false.
int Fail(int code) {
  t_lastError = code;
  return -1;
}

// Under a fake clock the wait re-reads the clock at this real interval.
constexpr int kManualSliceMs = 10;
}  // namespace

int GetLastSocketError() { return t_lastError; }
void SetLastSocketError(int code) { t_lastError = code; }

struct TcpSocket::Waiter {
  int wakeFd = -1;
};

// Takes ownership of handle, closing it even on failure. Callers hold m_lifeLock exclusively and
// have closed the previous socket, since m_pWaiter is simply overwritten.
bool TcpSocket::Adopt(SocketHandle handle) {
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(static_cast<int>(handle));
    return Fail(errno) == 0;
  }
  m_pWaiter = new Waiter{wake};
  m_closing.store(false);
  m_handle.store(handle);
  return true;
}

bool TcpSocket::Open() {
  // Close takes m_lifeLock itself, so it must run before the lock below. Its EBADF result for a
  // socket that was not open is ignored.
  Close();
  std::unique_lock<std::shared_mutex> lock(m_lifeLock);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(errno) == 0;
  return Adopt(fd);
}

// The caller holds m_lifeLock exclusively, so no call is still using the descriptor or the waiter
// being deleted.
void TcpSocket::CloseLocked() {
  const SocketHandle h = m_handle.exchange(kInvalidSocket);
  if (h != kInvalidSocket) ::close(static_cast<int>(h));
  if (m_pWaiter) {
    ::close(m_pWaiter->wakeFd);
    delete m_pWaiter;
    m_pWaiter = nullptr;
  }
}

// Works in two steps: raise m_closing and the eventfd under the shared lock, then wait for the
// exclusive lock, which is granted once the blocked calls have left. Taking the exclusive lock
// first would wait for a call that nothing had woken.
int TcpSocket::Close() {
  {
    // Wake first, without the exclusive lock a blocked call holds shared.
    std::shared_lock<std::shared_mutex> lock(m_lifeLock);
    if (m_handle.load() == kInvalidSocket) return Fail(EBADF);
    m_closing.store(true);
    const uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and one write wakes every waiting thread.
    if (m_pWaiter) (void)!::write(m_pWaiter->wakeFd, &one, sizeof one);
  }
  std::unique_lock<std::shared_mutex> lock(m_lifeLock);
  // Another thread may have finished closing between the two locks.
  if (m_handle.load() == kInvalidSocket) return Fail(EBADF);
  CloseLocked();
  return 0;
}

// Runs with m_lifeLock held shared, which keeps m_pWaiter alive. False leaves the reason in
// t_lastError: ENOTCONN for a close, ETIMEDOUT for an expired block, otherwise the poll error.
// Callers use that code to pick their result.
bool TcpSocket::WaitReady(bool forWrite, const internal::TimedBlock& block, bool bounded) {
  for (;;) {
    if (m_closing.load()) return Fail(ENOTCONN) == 0;
    if (block.Expired()) return Fail(ETIMEDOUT) == 0;
    int waitMs = -1;
    if (bounded) {
      const uint32_t left = block.RealWaitMs();
      // With no real wait known, poll in 10 ms slices and test Expired again. Other waits are
      // capped at 1073741824 ms, which fits poll's int; a longer one goes round the loop.
      waitMs = left == kInfinite ? kManualSliceMs : static_cast<int>(std::min<uint32_t>(left, 1u << 30));
    }
    pollfd fds[2] = {{static_cast<int>(m_handle.load()), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                     {m_pWaiter->wakeFd, POLLIN, 0}};
    const int r = ::poll(fds, 2, waitMs);
    if (r < 0 && errno != EINTR) return Fail(errno) == 0;
    // Tested before the socket, so a close wins even when data is ready.
    if (r > 0 && fds[1].revents) return Fail(ENOTCONN) == 0;
    // Error and hang-up events count as ready too; the caller's next socket call then reports the
    // cause.
    if (r > 0 && fds[0].revents) return true;
  }
}

bool TcpSocket::Connect(const SockAddrIn& to, uint32_t timeoutMs) {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const int fd = static_cast<int>(m_handle.load());
  if (fd < 0) return Fail(EBADF) == 0;
  const sockaddr_in sin = internal::ToNative<sockaddr_in>(to);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) return true;
  // On a non-blocking socket these two mean the connection attempt goes on in the background.
  if (errno != EINPROGRESS && errno != EINTR) return Fail(errno) == 0;
  const internal::TimedBlock block(timeoutMs);
  if (!WaitReady(true, block, timeoutMs != kInfinite)) return false;
  // Writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(errno) == 0;
  if (err != 0) return Fail(err) == 0;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// May send less than length, so callers must look at the returned count. A full send buffer blocks
// without a time limit until there is room or Close is called.
int TcpSocket::Send(const void* data, int length, int flags) {
  if (length < 0 || (length > 0 && !data)) return Fail(EINVAL);
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const int fd = static_cast<int>(m_handle.load());
  if (fd < 0) return Fail(EBADF);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = ::send(fd, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    if (!WaitReady(true, internal::TimedBlock(kInfinite), false)) return -1;
  }
}

// Returns the byte count, 0 at the end of the stream or after a Close from another thread,
// kTimedOut, or -1 with the code in t_lastError.
int TcpSocket::ReceiveFor(void* buffer, int length, uint32_t timeoutMs) {
  if (length < 0 || (length > 0 && !buffer)) return Fail(EINVAL);
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const int fd = static_cast<int>(m_handle.load());
  if (fd < 0) return Fail(EBADF);
  // Created once outside the loop, so retries share one time limit instead of restarting it.
  const internal::TimedBlock block(timeoutMs);
  for (;;) {
    if (m_closing.load()) return 0;
    const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(length), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    if (!WaitReady(false, block, timeoutMs != kInfinite)) {
      if (t_lastError == ETIMEDOUT) return kTimedOut;
      // Closed from another thread: as the end of the stream.
      return t_lastError == ENOTCONN ? 0 : -1;
    }
  }
}

int TcpSocket::Receive(void* buffer, int length, int flags) {
  // Must come before the lock below, because ReceiveFor locks m_lifeLock itself.
  if (flags == 0) return ReceiveFor(buffer, length, kInfinite);
  if (length < 0 || (length > 0 && !buffer)) return Fail(EINVAL);
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const int fd = static_cast<int>(m_handle.load());
  if (fd < 0) return Fail(EBADF);
  for (;;) {
    if (m_closing.load()) return 0;
    const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(length), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    if (!WaitReady(false, internal::TimedBlock(kInfinite), false)) return t_lastError == ENOTCONN ? 0 : -1;
  }
}

// Ends both directions but keeps the descriptor; Close is still needed to release it. The shared
// lock lets this run while another thread is blocked in a receive.
int TcpSocket::Shutdown() {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const int fd = static_cast<int>(m_handle.load());
  if (fd < 0) return Fail(EBADF);
  return ::shutdown(fd, SHUT_RDWR) == 0 ? 0 : Fail(errno);
}

bool TcpSocket::Listen(const SockAddrIn& local, int backlog) {
  if (!Open()) return false;
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const int fd = static_cast<int>(m_handle.load());
  const int one = 1;
  // Has to precede bind, and allows binding a port whose earlier connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sin = internal::ToNative<sockaddr_in>(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, backlog) != 0) {
    Fail(errno);
    // Close needs the lock exclusively and would wait forever for this thread's own shared hold.
    lock.unlock();
    // Close may store EBADF if another thread closed first; the bind or listen error is the one to
    // report.
    const int saved = t_lastError;
    Close();
    t_lastError = saved;
    return false;
  }
  return true;
}

bool TcpSocket::Accept(TcpSocket* out, uint32_t timeoutMs, SockAddrIn* from) {
  // Accepting into itself would make out->Close wait for the shared lock taken below.
  if (!out || out == this) return Fail(EINVAL) == 0;
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const int fd = static_cast<int>(m_handle.load());
  if (fd < 0) return Fail(EBADF) == 0;
  const internal::TimedBlock block(timeoutMs);
  for (;;) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&sin), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      const int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (from) *from = internal::FromNative(sin);
      // Closed only once a connection is in hand, so a timeout leaves out as it was. Close locks
      // by itself, hence before outLock.
      out->Close();
      std::unique_lock<std::shared_mutex> outLock(out->m_lifeLock);
      return out->Adopt(c);
    }
    // ECONNABORTED concerns one connection that was dropped while queued; the listener is still
    // good.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno) == 0;
    if (!WaitReady(false, block, timeoutMs != kInfinite)) return false;
  }
}

// Failure is told by the result alone; t_lastError is not set.
bool TcpSocket::GetLocalAddress(SockAddrIn* out) const {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const int fd = static_cast<int>(m_handle.load());
  if (fd < 0 || !out) return false;
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return false;
  *out = internal::FromNative(sin);
  return true;
}

}  // namespace platform
