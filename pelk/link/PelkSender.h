// What the connection core needs of the endpoint below it: a way to put datagrams on the wire, a
// way to wake the endpoint's send pump, and (on a single-link endpoint) the relay and proxy settings
// of its UDP port. The endpoint implements it; the core knows nothing else of the UDP host.
#pragma once
#include <cstdint>

#include "pelk/base/PelkAddress.h"

class CUdpSocket;

class CPelkSender {
 public:
  virtual ~CPelkSender() = default;
  // One complete datagram through the given socket (null: the endpoint's current one). Returns the
  // socket's send result.
  virtual int32_t SendTo(CUdpSocket* pSocket, const PelkSockAddr& to, const void* pData, int32_t nLength) = 0;
  // Cuts the worker's idle wait short; the core calls it with (1, 1) after queueing.
  virtual void Wake(int32_t bFlag, int32_t nValue) = 0;
  // The AV-server relay and SOCKS5 proxy of the UDP port behind this sender: 1 when set, 0 when the
  // sender has no port of its own (a server, whose own operations set them).
  virtual int32_t SetRelay(int32_t /*bEnable*/, const char* /*pszIp*/, int32_t /*nPort*/) { return 0; }
  virtual int32_t SetProxy(int32_t /*bEnable*/, const char* /*pszIp*/, int32_t /*nPort*/) { return 0; }
};
