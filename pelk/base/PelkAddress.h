// A 16-byte IPv4 socket address laid out as the Windows and BSD sockaddr_in: family (host order),
// port and address in network byte order, eight zero bytes. It can be copied to and from a
// sockaddr_in on both targets. Handshake datagrams carry it serialised explicitly (see Write/Read).
#pragma once
#include <cstdint>
#include <cstring>

struct PelkSockAddr {
  uint16_t nFamily = 0;  // 2 for IPv4
  uint16_t nPort = 0;    // network byte order
  uint32_t nAddr = 0;    // network byte order
  uint8_t zero[8] = {};

  static constexpr uint16_t kFamilyInet = 2;

  // From a host-order address (a.b.c.d as 0xAABBCCDD) and a host-order port.
  static PelkSockAddr FromHost(uint32_t dwHostAddr, uint16_t nHostPort) {
    PelkSockAddr a;
    a.nFamily = kFamilyInet;
    const uint8_t ab[4] = {uint8_t(dwHostAddr >> 24), uint8_t(dwHostAddr >> 16), uint8_t(dwHostAddr >> 8),
                           uint8_t(dwHostAddr)};
    std::memcpy(&a.nAddr, ab, 4);
    const uint8_t pb[2] = {uint8_t(nHostPort >> 8), uint8_t(nHostPort)};
    std::memcpy(&a.nPort, pb, 2);
    return a;
  }
  uint32_t HostAddr() const {
    uint8_t b[4];
    std::memcpy(b, &nAddr, 4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  }
  uint16_t HostPort() const {
    uint8_t b[2];
    std::memcpy(b, &nPort, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
  }

  // The 16-byte wire form: family little-endian, port and address big-endian, 8 zeros.
  void Write(uint8_t* p) const {
    p[0] = static_cast<uint8_t>(nFamily);
    p[1] = static_cast<uint8_t>(nFamily >> 8);
    std::memcpy(p + 2, &nPort, 2);
    std::memcpy(p + 4, &nAddr, 4);
    std::memset(p + 8, 0, 8);
  }
  static PelkSockAddr Read(const uint8_t* p) {
    PelkSockAddr a;
    a.nFamily = static_cast<uint16_t>(p[0] | (p[1] << 8));
    std::memcpy(&a.nPort, p + 2, 2);
    std::memcpy(&a.nAddr, p + 4, 4);
    return a;
  }

  bool operator==(const PelkSockAddr& o) const {
    return nFamily == o.nFamily && nPort == o.nPort && nAddr == o.nAddr;
  }
};
static_assert(sizeof(PelkSockAddr) == 16, "socket address must stay 16 bytes");
