// The UDP socket's receive paths on arbitrary datagrams: the SOCKS5 header, the relayed XDTP message,
// and both together. The first input byte picks the routing and the sender:
//   bit 0 relay on, bit 1 proxy on, bits 2-3 sender: 0 the AV server, 1 the proxy, 2 someone else.
// The rest is the datagram as it came off the wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pelk/net/UdpSocket.h"

namespace {

PelkSockAddr Loopback(uint16_t port) { return PelkSockAddr::FromHost(0x7F000001u, port); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  const uint8_t mode = data[0];
  CUdpRouting routing;
  routing.bRelay = mode & 1;
  routing.relayAddr = Loopback(7000);
  routing.bProxy = (mode >> 1) & 1;
  routing.proxyAddr = Loopback(1080);
  const int sender = (mode >> 2) & 3;
  const PelkSockAddr senderAddr = sender == 0 ? routing.relayAddr : sender == 1 ? routing.proxyAddr : Loopback(9999);

  const int32_t length = static_cast<int32_t>(size - 1);
  // An exact-size copy, so that reading past the datagram shows.
  std::vector<uint8_t> datagram(data + 1, data + size);
  static std::vector<uint8_t> out(CUdpSocket::kReceiveBufferSize);
  PelkSockAddr from = senderAddr;
  const int32_t n = CUdpSocket::ParseReceived(routing, datagram.data(), length, &from, out.data(),
                                              static_cast<int32_t>(out.size()));
  if (n < 0 || n > static_cast<int32_t>(out.size()) || n > length) std::abort();
  // A datagram from anyone but the proxy and without the relay comes through untouched.
  const bool fromProxy = routing.bProxy && sender == 1;
  if (!routing.bRelay && !fromProxy && n != length) std::abort();
  if (!routing.bRelay && !fromProxy && n > 0 && std::memcmp(out.data(), datagram.data(), static_cast<size_t>(n)) != 0)
    std::abort();
  // The relay speaks only for datagrams that came from it.
  if (routing.bRelay && n > 0 && !routing.bProxy && sender != 0) std::abort();
  return 0;
}
