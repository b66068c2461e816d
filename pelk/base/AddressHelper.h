// IPv4 socket addresses as the 64-bit keys of a server's tables, and their text and trace forms.
//
// Key layout: bits 63-32 are the four address bytes as they stand in the socket address (network
// order) read as a little-endian 32-bit number, bits 31-16 the two port bytes read the same way,
// bits 15-0 a 16-bit id. Keys compare as signed 64-bit numbers, so addresses from 128.0.0.0 up
// give negative keys.
#pragma once
#include <cstdint>
#include <string>

#include "pelk/base/PelkAddress.h"
#include "platform/Socket.h"

class CAddressHelper {
 public:
  CAddressHelper() = default;
  CAddressHelper(const CAddressHelper&) = delete;
  CAddressHelper& operator=(const CAddressHelper&) = delete;

  // Family 2, the dotted text's address (any address for null; INADDR_NONE for a host name, as
  // inet_addr gives) and the host-order port in network order.
  virtual void MakeAddr(const char* pszIp, int32_t nPort, PelkSockAddr* pOut);
  virtual int64_t ToKey(const PelkSockAddr& addr, uint16_t nId = 0);
  // The inverse of ToKey: family 2, address and port from the key, the padding zero.
  virtual void FromKey(int64_t nKey, PelkSockAddr* pOut, uint16_t* pId = nullptr);
  // "a.b.c.d-port", the port in host order.
  virtual std::string ToText(int64_t nKey);
  // "TraceAddr:a.b.c.d-port\n" to the debugger output.
  virtual void Trace(const PelkSockAddr& addr);
  virtual ~CAddressHelper() = default;

  int64_t ToKey(const platform::SockAddrIn& addr, uint16_t nId = 0) { return ToKey(FromPlatform(addr), nId); }
  void Trace(const platform::SockAddrIn& addr) { Trace(FromPlatform(addr)); }

  // The two address records have one layout; these copy field by field.
  static PelkSockAddr FromPlatform(const platform::SockAddrIn& a);
  static platform::SockAddrIn ToPlatform(const PelkSockAddr& a);
  // The same key with its id replaced.
  static int64_t WithId(int64_t nKey, uint16_t nId) {
    return static_cast<int64_t>((static_cast<uint64_t>(nKey) & ~uint64_t{0xFFFF}) | nId);
  }
};

CAddressHelper* GetAddressHelper();
