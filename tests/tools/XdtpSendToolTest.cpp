// The command-line tool end to end: through the fixture proxies everywhere processes run, and through
// real proxy servers (danted for SOCKS4 and SOCKS5, tinyproxy for HTTP CONNECT) when installed.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/TcpSocket.h"
#include "support/FakeTcpProxy.h"
#include "support/ServerProcess.h"

using testsupport::FakeTcpProxy;
using testsupport::RecordingTarget;
using testsupport::FreePort;
using testsupport::ServerProcess;

namespace {

// What the target must receive for the arguments AVGOA and Name=kestro: the key arrives in lower
// case and an empty line ends the message. It is 20 bytes long, and ExpectDelivered counts
// deliveries in multiples of that.
const std::string kMessage = "AVGOA\nname: kestro\n\n";
// Mixes a CRLF line, an LF line and a last line without an end, so that one answer covers the
// three cases. The tool has to print each of them ending in a plain LF.
const std::string kAnswer = "first line\r\nsecond line\nunfinished";

struct ToolRun {
  int exitCode = -1;
  std::string output;
};

ToolRun RunTool(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), KESTRO_XDTP_SEND);
  ToolRun r;
  r.exitCode = platform::RunProcess(args, env, &r.output, 30000);
  return r;
}

// The target is shared by the runs of one test, so index is the number of deliveries before this
// one. Waiting for the running total, 60 bytes at index 2, keeps the look at Connections from
// racing the target. A failed ASSERT leaves only this helper; the calling test goes on.
void ExpectDelivered(const ToolRun& run, const RecordingTarget& target, size_t index) {
  EXPECT_EQ(0, run.exitCode) << run.output;
  ASSERT_TRUE(target.WaitForBytes(kMessage.size() * (index + 1)));
  ASSERT_GT(target.Connections().size(), index);
  EXPECT_EQ(kMessage, target.Connections()[index]);
  EXPECT_EQ("first line\nsecond line\nunfinished\n", run.output);
}

class XdtpSendTool : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!platform::ProcessesAvailable()) GTEST_SKIP() << "child processes are run on Linux only";
    ASSERT_TRUE(m_target.Start(kAnswer, true, kMessage.size()));
  }
  // googletest builds a new fixture for each test, so the connection indices start at 0 in each.
  RecordingTarget m_target;
};

TEST_F(XdtpSendTool, DirectAndThroughFixtureProxies) {
  const std::string port = std::to_string(m_target.Port());
  ExpectDelivered(RunTool({"127.0.0.1", port, "AVGOA", "Name=kestro"}), m_target, 0);

  FakeTcpProxy socks4a(2);
  ASSERT_TRUE(socks4a.Start());
  ExpectDelivered(RunTool({"localhost", port, "AVGOA", "Name=kestro", "--proxy",
                           "socks4a:127.0.0.1:" + std::to_string(socks4a.Port())}),
                  m_target, 1);

  FakeTcpProxy socks5(3);
  socks5.RequireCredentials("alice", "from-env");
  ASSERT_TRUE(socks5.Start());
  // The proxy kind is given as the number 3 here and as socks5 in the refused run below, against
  // the same proxy, so both spellings are covered.
  ExpectDelivered(RunTool({"localhost", port, "AVGOA", "Name=kestro", "--proxy",
                           "3:127.0.0.1:" + std::to_string(socks5.Port()), "--user", "alice"},
                          {"KESTRO_PROXY_PASSWORD=from-env"}),
                  m_target, 2);

  // Same proxy and user as the run before, only the password differs, so the failure can only come
  // from the credentials. This run has no index, as nothing is expected at the target.
  const ToolRun refused = RunTool({"localhost", port, "AVGOA", "--proxy",
                                   "socks5:127.0.0.1:" + std::to_string(socks5.Port()), "--user", "alice"},
                                  {"KESTRO_PROXY_PASSWORD=wrong"});
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_NE(std::string::npos, refused.output.find("connect failed: error 2,")) << refused.output;
  // Searches the whole output for the password's text, so a tool message that used this ordinary
  // word for another reason would fail here too.
  EXPECT_EQ(std::string::npos, refused.output.find("wrong")) << "the password is never shown";

  // 99999 does not fit a 16-bit port. Bad arguments must give exit code 2, apart from the 1 of a
  // failed connection.
  const ToolRun usage = RunTool({"localhost", "99999", "AVGOA"});
  EXPECT_EQ(2, usage.exitCode);
}

TEST_F(XdtpSendTool, ThroughDanted) {
  std::string danted;
  if (!platform::FindProgram("danted", &danted)) GTEST_SKIP() << "danted (package dante-server) is not installed";
  if (!platform::RunningAsRoot()) GTEST_SKIP() << "danted's configuration here needs root";
  // The port has to be known before the server starts, since it is written into the configuration
  // and is also the one handed to Start.
  const uint16_t p = FreePort();
  const std::string config = testsupport::DantedConfig(p);
  ServerProcess server;
  ASSERT_TRUE(server.Start(danted, config, {"-f", "@CONF", "-p", "@PID"}, p)) << server.Log();
  const std::string port = std::to_string(m_target.Port());
  // The target is given as a numeric address because a plain SOCKS4 request holds an IPv4 address;
  // the run with a name comes last and must fail.
  ExpectDelivered(RunTool({"127.0.0.1", port, "AVGOA", "Name=kestro", "--proxy", "socks4:127.0.0.1:" + std::to_string(p)}),
                  m_target, 0);
  ExpectDelivered(RunTool({"127.0.0.1", port, "AVGOA", "Name=kestro", "--proxy", "socks5:127.0.0.1:" + std::to_string(p)}),
                  m_target, 1);
  ExpectDelivered(RunTool({"localhost", port, "AVGOA", "Name=kestro", "--proxy", "socks5:127.0.0.1:" + std::to_string(p)}),
                  m_target, 2);
  // SOCKS4 has no names: refused by the client before anything is sent.
  const ToolRun named = RunTool({"localhost", port, "AVGOA", "--proxy", "socks4:127.0.0.1:" + std::to_string(p)});
  // Error 7 tells this local refusal from error 2, which the tests with wrong credentials expect.
  EXPECT_EQ(1, named.exitCode);
  EXPECT_NE(std::string::npos, named.output.find("error 7,")) << named.output;
}

TEST_F(XdtpSendTool, ThroughTinyproxyWithBasicAuth) {
  std::string tinyproxy;
  if (!platform::FindProgram("tinyproxy", &tinyproxy)) GTEST_SKIP() << "tinyproxy is not installed";
  const uint16_t p = FreePort();
  // ConnectPort limits CONNECT to the listed port, so it must be the target's own; SetUp has
  // already started the target, which makes the port known here.
  const std::string config = "Port " + std::to_string(p) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n" +
                             "ConnectPort " + std::to_string(m_target.Port()) + "\nBasicAuth kestro s3cret\n";
  ServerProcess server;
  ASSERT_TRUE(server.Start(tinyproxy, config, {"-d", "-c", "@CONF"}, p)) << server.Log();
  const std::string port = std::to_string(m_target.Port());
  const std::string proxy = "http:127.0.0.1:" + std::to_string(p);
  ExpectDelivered(RunTool({"127.0.0.1", port, "AVGOA", "Name=kestro", "--proxy", proxy, "--user", "kestro"},
                          {"KESTRO_PROXY_PASSWORD=s3cret"}),
                  m_target, 0);
  ExpectDelivered(RunTool({"localhost", port, "AVGOA", "Name=kestro", "--proxy", proxy, "--user", "kestro"},
                          {"KESTRO_PROXY_PASSWORD=s3cret"}),
                  m_target, 1);
  // Wrong credentials must give the same error 2 over HTTP CONNECT as over SOCKS5, so a caller
  // need not know the proxy kind to understand it.
  const ToolRun refused = RunTool({"127.0.0.1", port, "AVGOA", "--proxy", proxy, "--user", "kestro"},
                                  {"KESTRO_PROXY_PASSWORD=nope"});
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_NE(std::string::npos, refused.output.find("error 2,")) << refused.output;
}

}  // namespace
