/*
 * Computes the check of a transport header and builds datagrams for tests, with a right or a wrong
 * check.
 */
#include "support/StrangerSocket.h"

namespace testsupport {

StrangerSocket::~StrangerSocket() { Stop(); }

uint16_t TransportCheck(const std::string& d) {
  auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(d.at(i))); };
  const unsigned sum = (b(3) | b(4) << 8) + (b(5) | b(6) << 8) + (b(7) | b(8) << 8) + b(9);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

std::string MakeTransportDatagram(uint8_t flags, uint32_t seq, uint8_t info, const std::string& payload,
                                  uint16_t clock, bool validCheck) {
  std::string d(10, '\0');
  d[0] = static_cast<char>(flags);
  d[3] = static_cast<char>(clock & 0xFF);
  d[4] = static_cast<char>(clock >> 8);
  for (int i = 0; i < 4; ++i) d[static_cast<size_t>(5 + i)] = static_cast<char>((seq >> (8 * i)) & 0xFF);
  d[9] = static_cast<char>(info);
  // Bytes 3 to 9 must be filled before this line, because the check covers them; flags and payload
  // lie outside it. With seq 1, clock 0 and info 0 the sum is 1, so the check is 0xFFFE, or 0xFFFF
  // when broken.
  const uint16_t check = static_cast<uint16_t>(TransportCheck(d) + (validCheck ? 0 : 1));
  d[1] = static_cast<char>(check & 0xFF);
  d[2] = static_cast<char>(check >> 8);
  return d + payload;
}

}  // namespace testsupport
