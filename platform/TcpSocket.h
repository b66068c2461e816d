// IPv4 TCP sockets: BSD sockets on Linux, Winsock 2 on Windows. Blocking calls as seen by the caller,
// each able to end early: connects and bounded receives count their time-outs on the process clock
// (a fake clock ends them), and Close from another thread ends a blocked receive, send or accept at
// once. Every call leaves its cause in the calling thread's last socket error.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "platform/Socket.h"

namespace platform {

namespace internal {
class TimedBlock;
}

// The last socket error of the calling thread (WSAGetLastError / a per-thread errno copy) and the
// codes callers test by name.
int GetLastSocketError();
void SetLastSocketError(int code);
#ifdef _WIN32
constexpr int kSockErrWouldBlock = 10035;  // WSAEWOULDBLOCK
constexpr int kSockErrInvalid = 10022;     // WSAEINVAL
constexpr int kSockErrRefused = 10061;     // WSAECONNREFUSED
constexpr int kSockErrTimedOut = 10060;    // WSAETIMEDOUT
constexpr int kSockErrNotConnected = 10057;  // WSAENOTCONN
#else
constexpr int kSockErrWouldBlock = 11;   // EWOULDBLOCK
constexpr int kSockErrInvalid = 22;      // EINVAL
constexpr int kSockErrRefused = 111;     // ECONNREFUSED
constexpr int kSockErrTimedOut = 110;    // ETIMEDOUT
constexpr int kSockErrNotConnected = 107;  // ENOTCONN
#endif

class TcpSocket {
 public:
  static constexpr int kTimedOut = -3;  // ReceiveFor: nothing arrived in time
  struct Waiter;                        // the wake descriptor(s), per system

  TcpSocket();
  ~TcpSocket();  // Close
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // A new TCP socket; an earlier one is closed first. On failure nothing stays open.
  bool Open();
  bool IsOpen() const { return m_handle.load() != kInvalidSocket; }
  SocketHandle GetHandle() const { return m_handle.load(); }

  // Connects the open socket, waiting at most timeoutMs on the process clock. False with the last
  // error set (refused, timed out, ...).
  bool Connect(const SockAddrIn& to, uint32_t timeoutMs);
  // As send: the bytes taken (at least 1 unless length is 0), or -1. Never raises SIGPIPE.
  int Send(const void* data, int length, int flags = 0);
  // Sends every byte, over partial sends and interruptions; false on an error or a Close.
  bool SendAll(const void* data, size_t length);
  // As recv: bytes, 0 at the peer's end (or once Close was called), -1 on an error.
  int Receive(void* buffer, int length, int flags = 0);
  // As Receive, but kTimedOut (last error timed out) when nothing came within timeoutMs.
  int ReceiveFor(void* buffer, int length, uint32_t timeoutMs);
  // shutdown of both directions; 0 or -1.
  int Shutdown();
  // Ends any blocked call on the socket, then closes it once that call has left. Any thread.
  // 0, or -1 when nothing was open.
  int Close();

  // Server side, for tools and test fixtures.
  bool Listen(const SockAddrIn& local, int backlog = 16);
  // Accepts one connection into out (closing what out held); false on a time-out or a Close.
  bool Accept(TcpSocket* out, uint32_t timeoutMs = kInfinite, SockAddrIn* from = nullptr);
  bool GetLocalAddress(SockAddrIn* out) const;

 private:
  bool Adopt(SocketHandle handle);
  void CloseLocked();
  // Waits until the socket may read (or write); false when woken by Close or the time ran out
  // (the last error says which).
  bool WaitReady(bool forWrite, const internal::TimedBlock& block, bool bounded);

  std::atomic<SocketHandle> m_handle{kInvalidSocket};
  std::atomic<bool> m_closing{false};
  mutable std::shared_mutex m_lifeLock;  // shared: calls in progress; exclusive: open and close
  Waiter* m_pWaiter = nullptr;
};

}  // namespace platform
