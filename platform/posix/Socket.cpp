// BSD sockets. A receive waits in poll on the socket and an eventfd, so Wake ends it at once.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/internal/CallCount.h"

#include "platform/Socket.h"
#include "platform/internal/SocketCore.h"

namespace platform {

bool SocketStartup() { return true; }
void SocketCleanup() {}

bool ResolveIPv4(const std::string& host, uint32_t* netAddr) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  const bool ok = internal::FirstIPv4(result, netAddr);
  freeaddrinfo(result);
  return ok;
}

bool GetLocalHostName(std::string* name) {
  char buf[256];
  if (!name || gethostname(buf, sizeof buf) != 0) return false;
  buf[sizeof buf - 1] = 0;
  *name = buf;
  return !name->empty();
}

struct DatagramSocket::Waiter {
  int wakeFd = -1;
  // Set once the system refused a segmented send; the socket then sends one datagram a message.
  std::atomic<bool> noSegments{false};
};

namespace {

static_assert(AF_INET == kAfInet);


DatagramSocket::Waiter* NewWaiter() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  auto* w = new DatagramSocket::Waiter;
  w->wakeFd = fd;
  return w;
}

}  // namespace

bool DatagramSocket::Open(const SockAddrIn& local) {
  Wake();
  std::unique_lock<std::shared_mutex> lock(m_lifeLock);
  CloseLocked(true);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in sin = internal::ToNative<sockaddr_in>(local);
  Waiter* w = nullptr;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || !(w = NewWaiter())) {
    ::close(fd);
    return false;
  }
  m_pWaiter = w;
  m_handle.store(fd);
  internal::RegisterDatagramHandle(fd);
  return true;
}

bool DatagramSocket::Adopt(SocketHandle handle) {
  Wake();
  std::unique_lock<std::shared_mutex> lock(m_lifeLock);
  CloseLocked(true);
  if (handle < 0) return false;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM)
    return false;
  Waiter* w = NewWaiter();
  if (!w) return false;
  m_pWaiter = w;
  m_handle.store(handle);
  internal::RegisterDatagramHandle(handle);
  return true;
}

bool internal::SetSocketOption(SocketHandle h, internal::SocketOption option, const void* value, int size) {
  using internal::SocketOption;
  int level = SOL_SOCKET, name = SO_SNDBUF;
  switch (option) {
    case SocketOption::SendBuffer: break;
    case SocketOption::ReceiveBuffer: name = SO_RCVBUF; break;
    case SocketOption::Ttl: level = IPPROTO_IP; name = IP_TTL; break;
    case SocketOption::Tos: level = IPPROTO_IP; name = IP_TOS; break;
  }
  return h >= 0 && setsockopt(static_cast<int>(h), level, name, value, static_cast<socklen_t>(size)) == 0;
}

bool DatagramSocket::GetLocalAddress(SockAddrIn* out) const {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h < 0 || !out) return false;
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (getsockname(static_cast<int>(h), reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
      sin.sin_family != AF_INET)
    return false;
  *out = internal::FromNative(sin);
  return true;
}

int DatagramSocket::SendTo(const void* data, int length, const SockAddrIn& to) {
  if (length < 0 || (length > 0 && !data)) return kSocketError;
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h < 0) return kSocketError;
  const sockaddr_in sin = internal::ToNative<sockaddr_in>(to);
  for (;;) {
    internal::CountSystemCall();
    const ssize_t n = sendto(static_cast<int>(h), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return kSocketError;
  }
}

int DatagramSocket::ReceiveFrom(void* buffer, int size, SockAddrIn* from, uint32_t timeoutMs) {
  if (size < 0 || (size > 0 && !buffer)) return kSocketError;
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h < 0 || !m_pWaiter) return kWoken;
  pollfd fds[2] = {{static_cast<int>(h), POLLIN, 0}, {m_pWaiter->wakeFd, POLLIN, 0}};
  const int timeout = timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs);
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    internal::CountSystemCall();
    const int r = poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kSocketError;
    }
    if (fds[1].revents) return kWoken;
    if (r == 0) return kTimedOut;
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    internal::CountSystemCall();
    const ssize_t n = recvfrom(static_cast<int>(h), buffer, static_cast<size_t>(size), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&sin), &len);
    if (n >= 0) {
      if (from) *from = internal::FromNative(sin);
      return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return kSocketError;
  }
}

namespace {
constexpr int kMaxBatch = 64;
}  // namespace

int DatagramSocket::ReceiveBatch(DatagramSlot* slots, int count, uint32_t timeoutMs) {
  if (!slots || count <= 0) return kSocketError;
  if (count > kMaxBatch) count = kMaxBatch;
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h < 0 || !m_pWaiter) return kWoken;
  pollfd fds[2] = {{static_cast<int>(h), POLLIN, 0}, {m_pWaiter->wakeFd, POLLIN, 0}};
  const int timeout = timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs);
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_in sins[kMaxBatch];
  for (;;) {
    // Take what is queued before sleeping: under load the socket is rarely empty, and a busy
    // receiver then makes one call per batch instead of a poll and a read per datagram.
    for (int i = 0; i < count; ++i) {
      iov[i].iov_base = slots[i].data;
      iov[i].iov_len = static_cast<size_t>(slots[i].size);
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &sins[i];
      msgs[i].msg_hdr.msg_namelen = sizeof sins[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    internal::CountSystemCall();
    const int n = recvmmsg(static_cast<int>(h), msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        slots[i].length = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? -1 : static_cast<int>(msgs[i].msg_len);
        slots[i].addr = internal::FromNative(sins[i]);
      }
      return n;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return kSocketError;
    // The wake descriptor is only looked at when the socket is empty: Close wakes and then joins,
    // and a closed socket's receiver must end even while datagrams keep arriving.
    fds[0].revents = fds[1].revents = 0;
    internal::CountSystemCall();
    const int r = poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kSocketError;
    }
    if (fds[1].revents) return kWoken;
    if (r == 0) return kTimedOut;
  }
}

namespace {

// The largest UDP payload over IPv4, and the most datagrams the system splits one message into.
constexpr int kMaxUdpPayload = 65507;
constexpr int kMaxSegments = 64;

// How many datagrams from slots[0] one segmented message can carry: the same receiver, the same
// size (the last may be shorter), within the payload and segment limits. At least 1.
int SegmentRun(const DatagramSlot* slots, int count) {
  const int seg = slots[0].size;
  if (seg <= 0 || count < 2) return 1;
  int n = 1, total = seg;
  while (n < count && n < kMaxSegments) {
    const DatagramSlot& s = slots[n];
    if (s.size <= 0 || s.size > seg || total + s.size > kMaxUdpPayload || !SameEndpoint(s.addr, slots[0].addr)) break;
    total += s.size;
    ++n;
    if (s.size < seg) break;  // only the last segment may be shorter
  }
  return n;
}

}  // namespace

int DatagramSocket::SendBatch(const DatagramSlot* slots, int count) {
  if (!slots || count <= 0) return 0;
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  const SocketHandle h = m_handle.load();
  if (h < 0) return 0;
  // Runs of equal datagrams to one receiver go as one message that the system splits (UDP
  // segmentation): the same datagrams on the wire, one pass through the stack instead of one each,
  // and the receiver finds the whole run queued at once.
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_in sins[kMaxBatch];
  int runs[kMaxBatch];
  alignas(cmsghdr) char controls[kMaxBatch][CMSG_SPACE(sizeof(uint16_t))];
  int done = 0;
  while (done < count) {
    const bool segment = m_pWaiter != nullptr && !m_pWaiter->noSegments.load(std::memory_order_relaxed);
    const int n = count - done < kMaxBatch ? count - done : kMaxBatch;
    int nMsgs = 0;
    for (int i = 0; i < n;) {
      const DatagramSlot& s = slots[done + i];
      const int run = segment ? SegmentRun(&slots[done + i], n - i) : 1;
      sins[nMsgs] = internal::ToNative<sockaddr_in>(s.addr);
      for (int k = 0; k < run; ++k) {
        const DatagramSlot& sk = slots[done + i + k];
        iov[i + k].iov_base = sk.data;
        iov[i + k].iov_len = static_cast<size_t>(sk.size < 0 ? 0 : sk.size);
      }
      mmsghdr& m = msgs[nMsgs];
      m = mmsghdr{};
      m.msg_hdr.msg_name = &sins[nMsgs];
      m.msg_hdr.msg_namelen = sizeof sins[nMsgs];
      m.msg_hdr.msg_iov = &iov[i];
      m.msg_hdr.msg_iovlen = static_cast<size_t>(run);
      if (run > 1) {
        m.msg_hdr.msg_control = controls[nMsgs];
        m.msg_hdr.msg_controllen = sizeof controls[nMsgs];
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = static_cast<uint16_t>(s.size);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      runs[nMsgs++] = run;
      i += run;
    }
    internal::CountSystemCall();
    const int r = sendmmsg(static_cast<int>(h), msgs, static_cast<unsigned>(nMsgs), MSG_NOSIGNAL);
    if (r > 0) {
      for (int k = 0; k < r; ++k) done += runs[k];
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (runs[0] > 1 && (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      // The system cannot segment here (no support, no checksum offload, a size the path cannot
      // take): from now on this socket sends one datagram a message, and this run goes again so.
      m_pWaiter->noSegments.store(true, std::memory_order_relaxed);
    } else {
      ++done;  // the first one was refused: it is lost, the rest still go
    }
  }
  return done;
}

void DatagramSocket::Wake() {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  if (!m_pWaiter) return;
  const uint64_t one = 1;
  // A full counter still reads as readable, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t n = write(m_pWaiter->wakeFd, &one, sizeof one);
}

long internal::PendingDatagramBytes(intptr_t handle) {
  int n = 0;
  return ioctl(static_cast<int>(handle), FIONREAD, &n) == 0 ? n : 0;
}

void DatagramSocket::CloseLocked(bool closeHandle) {
  const SocketHandle h = m_handle.exchange(kInvalidSocket);
  if (h >= 0) internal::UnregisterDatagramHandle(h);
  if (h >= 0 && closeHandle) ::close(static_cast<int>(h));
  if (m_pWaiter) {
    ::close(m_pWaiter->wakeFd);
    delete m_pWaiter;
    m_pWaiter = nullptr;
  }
}

}  // namespace platform

namespace platform {

bool LocalAddressToward(uint32_t netAddrTo, uint16_t hostPortTo, uint32_t* netAddrOut) {
  if (netAddrOut == nullptr) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(hostPortTo != 0 ? hostPortTo : 9);
  to.sin_addr.s_addr = netAddrTo;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0;
  close(fd);
  if (ok) *netAddrOut = local.sin_addr.s_addr;
  return ok;
}

}  // namespace platform

#include <cstring>

namespace platform {

bool TryBindUdp(const SockAddrIn& local, uint16_t* boundPort, std::string* error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = local.sin_port;
  a.sin_addr.s_addr = local.sin_addr;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (error) *error = std::strerror(errno);
    close(fd);
    return false;
  }
  sockaddr_in got{};
  socklen_t len = sizeof got;
  getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
  if (boundPort) *boundPort = ntohs(got.sin_port);
  close(fd);
  return true;
}

}  // namespace platform
