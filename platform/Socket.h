// IPv4 UDP sockets: BSD sockets on Linux, Winsock 2 on Windows, behind one small interface.
// Addresses travel as SockAddrIn, laid out byte for byte as sockaddr_in so they can be stored in
// packets and compared as the transport's keys expect.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace platform {

// sockaddr_in: family, port and address in network byte order, eight zero bytes.
struct SockAddrIn {
  uint16_t sin_family = 0;
  uint16_t sin_port = 0;  // network order
  uint32_t sin_addr = 0;  // network order: the first octet is the lowest byte in memory
  uint8_t sin_zero[8] = {};
};
static_assert(sizeof(SockAddrIn) == 16, "SockAddrIn must match sockaddr_in");

constexpr uint16_t kAfInet = 2;                 // AF_INET on both targets
constexpr uint32_t kInaddrAny = 0;
constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;   // also 255.255.255.255

uint16_t HostToNet16(uint16_t v);
uint16_t NetToHost16(uint16_t v);
uint32_t HostToNet32(uint32_t v);
uint32_t NetToHost32(uint32_t v);

// Strict dotted-decimal IPv4 ("a.b.c.d", each 0-255, no leading zeros, nothing else). On success the
// address is stored in network order.
bool TryParseIPv4(std::string_view text, uint32_t* netAddr);
// As inet_addr: the address, or kInaddrNone when the text is not a dotted IPv4 address.
uint32_t ParseIPv4(std::string_view text);
// "a.b.c.d" of an address in network order (thread-safe, unlike inet_ntoa).
std::string FormatIPv4(uint32_t netAddr);

SockAddrIn MakeSockAddr(uint32_t netAddr, uint16_t hostPort);
// The address of a dotted text (kInaddrNone when it is not one) and a host-order port.
SockAddrIn MakeSockAddr(std::string_view dotted, uint16_t hostPort);
inline uint16_t GetHostPort(const SockAddrIn& a) { return NetToHost16(a.sin_port); }
// Same address and port (family and padding are not compared).
inline bool SameEndpoint(const SockAddrIn& a, const SockAddrIn& b) {
  return a.sin_addr == b.sin_addr && a.sin_port == b.sin_port;
}
// "a.b.c.d:port", for traces and test messages.
std::string EndpointText(const SockAddrIn& a);

// WSAStartup(2.2) / WSACleanup on Windows, nothing on Linux. The socket calls below start Winsock
// themselves when needed, so these only keep the host's pairing.
bool SocketStartup();
void SocketCleanup();

// Thread-safe name resolution to the first IPv4 address (getaddrinfo, AF_INET).
bool ResolveIPv4(const std::string& host, uint32_t* netAddr);
bool GetLocalHostName(std::string* name);

// The machine's own address as dotted text: the first IPv4 address of its host name, or what the
// installed hook says. Tests pin "127.0.0.1" (Debian often resolves the host name to 127.0.1.1).
using LocalIpHook = std::function<bool(std::string* text)>;
bool GetLocalIpText(std::string* text);
void SetLocalIpHook(LocalIpHook hook);  // empty restores the default

class ScopedLocalIp {
 public:
  explicit ScopedLocalIp(std::string text = "127.0.0.1");
  ~ScopedLocalIp();
  ScopedLocalIp(const ScopedLocalIp&) = delete;
  ScopedLocalIp& operator=(const ScopedLocalIp&) = delete;
};

// The local IPv4 address the system would send from toward the destination (a connected scratch
// UDP socket and its local name; nothing is sent). False when there is no route.
bool LocalAddressToward(uint32_t netAddrTo, uint16_t hostPortTo, uint32_t* netAddrOut);

// Binds a scratch UDP socket to the address and closes it again: true and the port it got (for
// port 0 an ephemeral one), or false and the system's text for the failure.
bool TryBindUdp(const SockAddrIn& local, uint16_t* boundPort, std::string* error);

// One datagram of a batch. Receive: the caller's buffer (data, size) gets the datagram, its length
// (-1 when it was longer than size and was dropped) and its source. Send: data and size are the
// datagram, addr its destination.
struct DatagramSlot {
  void* data = nullptr;
  int size = 0;
  int length = 0;
  SockAddrIn addr;
};

// System calls the platform layer made for socket operations and blocking waits, counted process-wide,
// so a test can see that an idle thread stays idle.
uint64_t GetSystemCallCount();

using SocketHandle = intptr_t;  // SOCKET on Windows, a descriptor on Linux
constexpr SocketHandle kInvalidSocket = -1;
constexpr int kSocketError = -1;

// One UDP socket whose blocking receive can be ended from another thread.
//
// On Linux closing a descriptor does not wake a thread blocked in recvfrom, and the number can be
// handed out again at once, so a receiver would then read someone else's socket. Here a receive waits
// on the socket and a wake descriptor together; the owner calls Wake, joins its receiver and only then
// closes. The handle is never closed while a send is using it.
class DatagramSocket {
 public:
  static constexpr int kWoken = -2;     // ReceiveFrom after Wake
  static constexpr int kTimedOut = -3;  // ReceiveFrom with a time-out that ran out
  struct Waiter;                        // the wake descriptor(s), per system

  DatagramSocket();
  ~DatagramSocket();  // Close
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Creates a UDP socket bound to the address (port 0: an ephemeral port). Closes an earlier handle
  // first. On failure nothing stays open.
  bool Open(const SockAddrIn& local);
  // Takes over an open UDP handle; false (and the handle left alone) when it cannot be waited on.
  bool Adopt(SocketHandle handle);
  bool IsOpen() const { return m_handle.load() != kInvalidSocket; }
  SocketHandle GetHandle() const { return m_handle.load(); }

  bool SetSendBuffer(int bytes);
  bool SetReceiveBuffer(int bytes);
  bool SetTtl(int ttl);          // IP_TTL, 4-byte value
  bool SetTos(uint8_t tos);      // IP_TOS, 1-byte value
  bool GetLocalAddress(SockAddrIn* out) const;

  // Bytes sent, or -1. Safe from several threads at once.
  int SendTo(const void* data, int length, const SockAddrIn& to);
  // One datagram into the buffer (a longer one is cut to size on Linux and fails on Windows): its
  // length, -1 on an error, kWoken once Wake was called, kTimedOut when timeoutMs (real milliseconds,
  // for test fixtures) passed. For one receiving thread at a time.
  int ReceiveFrom(void* buffer, int size, SockAddrIn* from, uint32_t timeoutMs = kInfinite);
  // Waits like ReceiveFrom for a first datagram, then takes what else is already queued, up to count
  // (recvmmsg on Linux; one datagram at a time on Windows). The number of slots filled, or -1,
  // kWoken, kTimedOut as ReceiveFrom. For one receiving thread at a time.
  int ReceiveBatch(DatagramSlot* slots, int count, uint32_t timeoutMs = kInfinite);
  // Sends the datagrams in order (sendmmsg on Linux, a run of equal datagrams to one receiver as one
  // segmented message; one at a time on Windows). The number handed to the system; a datagram the
  // system refuses is skipped, as a lost one. Safe from several threads.
  int SendBatch(const DatagramSlot* slots, int count);
  // Ends a blocked ReceiveFrom and makes every later one return kWoken until the next Open/Adopt.
  void Wake();
  // Wakes any receiver, then closes the handle once no send uses it. Join the receiver before
  // calling this when its thread still runs.
  void Close();
  // Like Close but hands the handle back open instead of closing it (blocking mode restored).
  SocketHandle Detach();

 private:
  void CloseLocked(bool closeHandle);

  std::atomic<SocketHandle> m_handle{kInvalidSocket};
  mutable std::shared_mutex m_lifeLock;  // shared: sends and receives; exclusive: open and close
  Waiter* m_pWaiter = nullptr;  // created with the handle
};

}  // namespace platform
