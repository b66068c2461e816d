// Helpers shared by the transfer benchmarks.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace bench {

// Transfer size in bytes from a MiB count in the environment, so CI can run a short pass.
inline int64_t SizeFromEnv(const char* name, int64_t defaultMiB) {
  const char* env = std::getenv(name);
  const int64_t mib = env ? std::atoll(env) : defaultMiB;
  return (mib > 0 ? mib : defaultMiB) << 20;
}

// User plus system CPU of the whole process: both ends of a transfer run in it.
inline double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A socket of the type bound to an ephemeral loopback port; *pAddr gets the bound address.
inline int BindLoopback(int nType, sockaddr_in* pAddr) {
  const int s = socket(AF_INET, nType, 0);
  *pAddr = sockaddr_in{};
  pAddr->sin_family = AF_INET;
  pAddr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(pAddr), sizeof *pAddr);
  socklen_t len = sizeof *pAddr;
  getsockname(s, reinterpret_cast<sockaddr*>(pAddr), &len);
  return s;
}

}  // namespace bench
