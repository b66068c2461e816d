// Outside servers for tests and benchmarks (a real proxy), started as child processes with a
// generated configuration and stopped by their id; and loopback ports for them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A loopback port that was free a moment ago.
uint16_t FreePort();
// The server's readiness: its port accepts a connection (bounded; an outside program gives no other
// signal).
bool WaitForPort(uint16_t port, uint32_t realMs = 15000);

class ServerProcess {
 public:
  ~ServerProcess() { Stop(); }
  // "@CONF" and "@PID" in args stand for the written configuration and a pid file.
  bool Start(const std::string& program, const std::string& config, const std::vector<std::string>& args,
             uint16_t port);
  void Stop();
  std::string Log() const;

 private:
  int64_t m_pid = 0;
  std::filesystem::path m_dir;
};

// danted's configuration for SOCKS4 and SOCKS5 without authentication on 127.0.0.1:port.
std::string DantedConfig(uint16_t port);

}  // namespace testsupport
