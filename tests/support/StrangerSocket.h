// A socket on 127.0.0.1 for hostile input: it sends whatever bytes a test gives it and logs what it
// receives. Also builds transport datagrams with a valid or broken check.
#pragma once
#include <string>

#include "support/FakeUdpNode.h"

namespace testsupport {

class StrangerSocket : public FakeUdpNode {
 public:
  ~StrangerSocket() override;
  int Send(const platform::SockAddrIn& to, const std::string& bytes) { return SendRaw(to, bytes); }
};

// The check of a transport datagram: ~(w3 + w5 + w7 + b9) over the little-endian words at 3, 5, 7
// and the byte at 9, a plain 16-bit sum. Needs 10 bytes.
uint16_t TransportCheck(const std::string& datagram);
// A 10-byte header (flags, check, clock, seq, info; little-endian) and the payload. With
// validCheck false the check is off by one.
std::string MakeTransportDatagram(uint8_t flags, uint32_t seq, uint8_t info,
                                  const std::string& payload = "", uint16_t clock = 0,
                                  bool validCheck = true);

}  // namespace testsupport
