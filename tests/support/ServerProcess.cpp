/*
 * Runs an outside server as a child process in a scratch directory named after the program and the
 * port. Start writes the configuration there, launches the program with its output logged beside
 * it and returns once the port accepts a connection. Stop ends the process and deletes the
 * directory, so Log has to be read before Stop.
 */
#include "support/ServerProcess.h"

#include <fstream>
#include <iterator>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/TcpSocket.h"

namespace testsupport {

namespace {
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

// Listening on port 0 makes the system choose a free port, which is then read back. Returns 0 when
// either step fails.
uint16_t FreePort() {
  platform::TcpSocket s;
  platform::SockAddrIn a;
  if (!s.Listen(platform::MakeSockAddr("127.0.0.1", 0)) || !s.GetLocalAddress(&a)) return 0;
  return platform::GetHostPort(a);
}

// The limit is tested only between attempts, so the last attempt can run past realMs. The unsigned
// subtraction stays correct when the clock value wraps.
bool WaitForPort(uint16_t port, uint32_t realMs) {
  const uint32_t start = platform::NowMs();
  while (platform::NowMs() - start < realMs) {
    platform::TcpSocket s;
    if (s.Open() && s.Connect(platform::MakeSockAddr("127.0.0.1", port), 1000)) return true;
    platform::SleepMs(20);
  }
  return false;
}

bool ServerProcess::Start(const std::string& program, const std::string& config,
                        const std::vector<std::string>& args, uint16_t port) {
  m_dir = std::filesystem::temp_directory_path() /
          ("kestro-" + std::filesystem::path(program).filename().string() + "-" + std::to_string(port));
  std::filesystem::create_directories(m_dir);
  std::ofstream(m_dir / "server.conf") << config;
  std::vector<std::string> argv{program};
  for (const auto& a : args) {
    if (a == "@CONF") {
      argv.push_back((m_dir / "server.conf").string());
    } else if (a == "@PID") {
      argv.push_back((m_dir / "server.pid").string());
    } else {
      argv.push_back(a);
    }
  }
  // When either step fails the directory stays, so Log can still be read until Stop or the
  // destructor removes it.
  if (!platform::StartProcess(argv, (m_dir / "server.log").string(), &m_pid)) return false;
  return WaitForPort(port);
}

void ServerProcess::Stop() {
  if (m_pid > 0) platform::StopProcess(m_pid);
  m_pid = 0;
  if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  m_dir.clear();
}

std::string ServerProcess::Log() const { return ReadFile(m_dir / "server.log"); }

std::string DantedConfig(uint16_t port) {
  return "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
         "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
         "user.privileged: root\nuser.unprivileged: nobody\n"
         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp }\n";
}

}  // namespace testsupport
