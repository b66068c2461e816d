// The parts of the socket layer that need no system call: byte order, address text, the local
// address hook, and the life cycle of DatagramSocket around its per-system Wake and CloseLocked.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "platform/internal/CallCount.h"
#include "platform/internal/SocketCore.h"

namespace platform {

// The count orders no other memory access, so a relaxed load is enough.
uint64_t GetSystemCallCount() { return internal::g_systemCalls.load(std::memory_order_relaxed); }

namespace {
struct HandleRegistry {
  std::mutex lock;
  std::vector<intptr_t> handles;
};
HandleRegistry& Handles() {
  static HandleRegistry* s_registry = new HandleRegistry;  // never destroyed: sockets close at exit
  return *s_registry;
}
}  // namespace

void internal::RegisterDatagramHandle(intptr_t handle) {
  HandleRegistry& r = Handles();
  std::lock_guard<std::mutex> guard(r.lock);
  r.handles.push_back(handle);
}

void internal::UnregisterDatagramHandle(intptr_t handle) {
  HandleRegistry& r = Handles();
  std::lock_guard<std::mutex> guard(r.lock);
  // Removes one entry per call, so a handle registered twice needs two calls; an unknown handle is
  // ignored.
  for (auto it = r.handles.begin(); it != r.handles.end(); ++it) {
    if (*it == handle) {
      r.handles.erase(it);
      return;
    }
  }
}

bool AnyDatagramWaiting() {
  HandleRegistry& r = Handles();
  // Held for the whole scan, so no handle can be unregistered between being read from the list and
  // being queried.
  std::lock_guard<std::mutex> guard(r.lock);
  for (intptr_t h : r.handles) {
    if (internal::PendingDatagramBytes(h) > 0) return true;
  }
  return false;
}

uint16_t HostToNet16(uint16_t v) {
  // Shifts put the high byte first whatever the host's byte order: 0x1234 is stored as the bytes
  // 12 34.
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  uint16_t r;
  std::memcpy(&r, b, 2);
  return r;
}
uint16_t NetToHost16(uint16_t v) {
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
uint32_t HostToNet32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  uint32_t r;
  std::memcpy(&r, b, 4);
  return r;
}
uint32_t NetToHost32(uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Stores the address only once the whole text has been accepted, so a failed parse leaves netAddr
// untouched. A null netAddr just checks the text.
bool TryParseIPv4(std::string_view text, uint32_t* netAddr) {
  uint8_t octets[4];
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const size_t start = pos;
    unsigned value = 0;
    // Stopping at three digits keeps value at 999 or less. A fourth digit stays unread and fails
    // the following dot or end check: "1.2.3.1234" stops after 123 with the 4 left over.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    // Refuses an empty octet, "256" and "01", but lets a lone "0" through.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    octets[i] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return false;
  // The octets are already in network order, so they are copied as bytes without a swap.
  if (netAddr) std::memcpy(netAddr, octets, 4);
  return true;
}

uint32_t ParseIPv4(std::string_view text) {
  uint32_t a;
  return TryParseIPv4(text, &a) ? a : kInaddrNone;
}

std::string FormatIPv4(uint32_t netAddr) {
  uint8_t b[4];
  std::memcpy(b, &netAddr, 4);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

SockAddrIn MakeSockAddr(uint32_t netAddr, uint16_t hostPort) {
  SockAddrIn a;
  a.sin_family = kAfInet;
  a.sin_port = HostToNet16(hostPort);
  a.sin_addr = netAddr;
  return a;
}

SockAddrIn MakeSockAddr(std::string_view dotted, uint16_t hostPort) {
  return MakeSockAddr(ParseIPv4(dotted), hostPort);
}

std::string EndpointText(const SockAddrIn& a) {
  return FormatIPv4(a.sin_addr) + ":" + std::to_string(GetHostPort(a));
}

namespace {

std::mutex g_hookLock;
LocalIpHook g_localIpHook;

bool DefaultLocalIpText(std::string* text) {
  std::string name;
  uint32_t addr = 0;
  // Each step runs only if the one before it succeeded, and text is written only when all of them
  // did.
  if (!text || !GetLocalHostName(&name) || !ResolveIPv4(name, &addr)) return false;
  *text = FormatIPv4(addr);
  return true;
}

}  // namespace

bool GetLocalIpText(std::string* text) {
  LocalIpHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    // Calling a copy outside the lock lets a slow hook run without blocking SetLocalIpHook, and
    // lets a hook replace itself.
    hook = g_localIpHook;
  }
  if (hook) return hook(text);
  return DefaultLocalIpText(text);
}

void SetLocalIpHook(LocalIpHook hook) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_localIpHook = std::move(hook);
}

ScopedLocalIp::ScopedLocalIp(std::string text) {
  // The hook owns its copy of the text, so a call still running when this object is destroyed does
  // not depend on it.
  SetLocalIpHook([text](std::string* out) {
    if (!out) return false;
    *out = text;
    return true;
  });
}

// Goes back to the default lookup, not to a hook that was set before this object.
ScopedLocalIp::~ScopedLocalIp() { SetLocalIpHook(nullptr); }

DatagramSocket::DatagramSocket() = default;

DatagramSocket::~DatagramSocket() { Close(); }

void DatagramSocket::Close() {
  // Wake has to come before the lock: a blocked receiver holds m_lifeLock shared, so waiting for
  // exclusive access first could last until a datagram arrived.
  Wake();
  std::unique_lock<std::shared_mutex> lock(m_lifeLock);
  CloseLocked(true);
}

SocketHandle DatagramSocket::Detach() {
  Wake();
  std::unique_lock<std::shared_mutex> lock(m_lifeLock);
  // Read under the exclusive lock and before CloseLocked gives the handle up; a socket that was
  // never opened yields kInvalidSocket.
  const SocketHandle h = m_handle.load();
  CloseLocked(false);
  return h;
}

bool DatagramSocket::SetSendBuffer(int bytes) {
  // Shared access keeps the handle from being closed during the call while sends and receives
  // carry on. The other option setters do the same.
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  return internal::SetSocketOption(m_handle.load(), internal::SocketOption::SendBuffer, &bytes, sizeof bytes);
}

bool DatagramSocket::SetReceiveBuffer(int bytes) {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  return internal::SetSocketOption(m_handle.load(), internal::SocketOption::ReceiveBuffer, &bytes, sizeof bytes);
}

bool DatagramSocket::SetTtl(int ttl) {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  return internal::SetSocketOption(m_handle.load(), internal::SocketOption::Ttl, &ttl, sizeof ttl);
}

bool DatagramSocket::SetTos(uint8_t tos) {
  std::shared_lock<std::shared_mutex> lock(m_lifeLock);
  return internal::SetSocketOption(m_handle.load(), internal::SocketOption::Tos, &tos, sizeof tos);
}

}  // namespace platform
