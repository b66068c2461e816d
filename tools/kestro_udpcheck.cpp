// A small UDP client for the program tests: sends one datagram given in hex and prints the
// answers it gets (hex, one line each) until the time-out.
//   kestro_udpcheck HOST:PORT HEX [--wait MS] [--count N] [--from-port P]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Socket.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kestro_udpcheck HOST:PORT HEX [--wait MS] [--count N] [--from-port P]\n");
    return 2;
  }
  const std::string target = argv[1];
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return 2;
  uint32_t nAddr = 0;
  if (!platform::ResolveIPv4(target.substr(0, colon), &nAddr)) return 2;
  const uint16_t nPort = static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1));
  const std::string hex = argv[2];
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  uint32_t nWait = 2000;
  int nCount = 1;
  uint16_t nFrom = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--wait") nWait = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (a == "--count") nCount = std::atoi(argv[i + 1]);
    if (a == "--from-port") nFrom = static_cast<uint16_t>(std::atoi(argv[i + 1]));
  }
  platform::SocketStartup();
  platform::DatagramSocket s;
  if (!s.Open(platform::MakeSockAddr("127.0.0.1", nFrom))) {
    std::fprintf(stderr, "cannot bind\n");
    return 1;
  }
  s.SendTo(bytes.data(), static_cast<int>(bytes.size()), platform::MakeSockAddr(nAddr, nPort));
  int nGot = 0;
  char buf[2048];
  while (nGot < nCount) {
    platform::SockAddrIn from;
    const int n = s.ReceiveFrom(buf, sizeof buf, &from, nWait);
    if (n < 0) break;
    for (int i = 0; i < n; ++i) std::printf("%02x", static_cast<unsigned char>(buf[i]));
    std::printf("\n");
    std::fflush(stdout);
    ++nGot;
  }
  std::fflush(stdout);
  return nGot > 0 ? 0 : 1;
}
