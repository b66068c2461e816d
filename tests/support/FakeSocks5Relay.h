// A stand-in for a SOCKS5 proxy's UDP relay as the library uses it: the 10-byte UDP request header
// on every datagram, with no TCP negotiation and no UDP ASSOCIATE (a real SOCKS5 server would drop
// these datagrams). One proxy serves one client:
//  - from the client: requires 00 00 00 01, sends bytes 10.. to the address and port in bytes 4-9;
//  - from anyone else X: sends 00 00 00 01 | X address | X port | datagram to the client.
// Both leave from the proxy's own socket, since the client knows the proxy by its address and port.
#pragma once
#include <string>
#include <vector>

#include "support/FakeUdpNode.h"

namespace testsupport {

// 00 00 00 01, the IPv4 address and the port as stored (network order).
std::string Socks5Header(const platform::SockAddrIn& addr);

class FakeSocks5Relay : public FakeUdpNode {
 public:
  ~FakeSocks5Relay() override;
  void SetClient(const platform::SockAddrIn& client);
  // Exactly what the client sent, header included, in order.
  std::vector<Datagram> FromClient() const;
  // Client datagrams without a usable header.
  std::vector<Datagram> Rejected() const;

 protected:
  void OnDatagram(const Datagram& d) override;

 private:
  mutable std::mutex m_proxyLock;
  bool m_hasClient = false;
  platform::SockAddrIn m_client{};
  std::vector<Datagram> m_fromClient;
  std::vector<Datagram> m_rejected;
};

}  // namespace testsupport
