// Address helpers both socket back ends share. They take the system's sockaddr_in and addrinfo as
// template arguments, so this header needs no system include.
#pragma once
#include <cstdint>
#include <cstring>

#include "platform/Socket.h"

namespace platform::internal {

// The socket options the layer sets; each back end maps them to its system's numbers, which differ
// (IP_TTL is 2 on Linux and 4 on Windows).
enum class SocketOption { SendBuffer, ReceiveBuffer, Ttl, Tos };
bool SetSocketOption(SocketHandle h, SocketOption option, const void* value, int size);

// SockAddrIn is sockaddr_in byte for byte; only the family is forced.
template <typename NativeAddr>
NativeAddr ToNative(SockAddrIn a) {
  static_assert(sizeof(NativeAddr) == sizeof(SockAddrIn));
  a.sin_family = kAfInet;
  NativeAddr s;
  std::memcpy(static_cast<void*>(&s), &a, sizeof s);
  return s;
}

template <typename NativeAddr>
SockAddrIn FromNative(const NativeAddr& s) {
  static_assert(sizeof(NativeAddr) == sizeof(SockAddrIn));
  SockAddrIn a;
  std::memcpy(static_cast<void*>(&a), &s, sizeof a);
  a.sin_family = kAfInet;
  std::memset(a.sin_zero, 0, sizeof a.sin_zero);
  return a;
}

// The first IPv4 address of a getaddrinfo list, in network order.
template <typename AddrInfo>
bool FirstIPv4(const AddrInfo* list, uint32_t* netAddr) {
  for (const AddrInfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == kAfInet && ai->ai_addrlen >= sizeof(SockAddrIn)) {
      SockAddrIn a;
      std::memcpy(static_cast<void*>(&a), ai->ai_addr, sizeof a);
      if (netAddr) *netAddr = a.sin_addr;
      return true;
    }
  }
  return false;
}

}  // namespace platform::internal
