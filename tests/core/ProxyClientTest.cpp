/*
 * Drives CProxyClient over local sockets, either straight to a recording target (kind 0) or
 * through a fake proxy speaking SOCKS4, SOCKS4 with a host name, SOCKS5 or HTTP CONNECT (kinds 1
 * to 4). The proxy keeps the negotiation bytes and the target keeps what came through, so both
 * ends can be compared with strings built by hand. A client is given its proxy and target, or a
 * resolved server for kind 0, before Connect; then it sends or receives until Close. The line
 * splitter and the reply readers are also tested on plain strings, without a connection.
 */
#include "core/ProxyClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifdef __linux__
#include <dirent.h>
#endif

#include "BaseCls/XDTPResponse.h"
#include "core/ProxyProtocol.h"
#include "platform/Clock.h"
#include "support/FakeTcpProxy.h"

using testsupport::FakeTcpProxy;
using testsupport::ProxyBehaviour;
using testsupport::RecordingTarget;

namespace {

// High byte first, as on the wire: port 8080 is 0x1F90 and gives the bytes 1F 90.
std::string PortBytes(uint16_t port) { return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)}; }

// A target that the fixture proxies resolve to 127.0.0.1.
constexpr char kNamedTarget[] = "target.test";

// Builds the complete byte stream a proxy should have received, independently of the client's own
// code. Kind 0 has no negotiation and gives an empty string.
std::string ExpectedNegotiation(int kind, bool named, bool auth, uint16_t port) {
  const std::string host = named ? kNamedTarget : "127.0.0.1";
  switch (kind) {
    case 1:
    case 2: {
      std::string s = "\x04\x01" + PortBytes(port) + (named ? std::string("\0\0\0\x01", 4) : std::string("\x7F\0\0\x01", 4));
      // SOCKS4 has a field for the user id but none for a password, so only the login is sent,
      // closed by a zero byte.
      s += auth ? std::string("alice") : std::string();
      s += '\0';
      if (named) s += host + '\0';
      return s;
    }
    case 3: {
      // With a login two methods are offered, 0 for none and 2 for user and password; without one,
      // only method 0.
      std::string s = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
      // The name is a separate literal because a hex escape runs on through hex digits: written
      // together, \x05alice would begin with the escape \x05a.
      if (auth) s += std::string("\x01\x05") + "alice" + "\x06" + "s3cret";
      s += std::string("\x05\x01\x00", 3);
      // Address type 3 is a length byte and the name, here 0x0B and the 11 bytes of target.test.
      // Type 1 is the four address bytes.
      s += named ? "\x03" + std::string(1, static_cast<char>(host.size())) + host : std::string("\x01\x7F\0\0\x01", 5);
      return s + PortBytes(port);
    }
    case 4: {
      const std::string authority = host + ":" + std::to_string(port);
      std::string s = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
      if (auth) s += "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n";  // alice:s3cret
      return s + "\r\n";
    }
  }
  return std::string();
}

// Returns the message with one reference, which the caller has to release.
CXDTPResponse* NewMessage(const std::string& command) {
  auto* m = new CXDTPResponse;
  m->AddRef();
  m->SetCommand(command);
  return m;
}

// Owns that one reference and gives it back at the end of the scope, also when an ASSERT returns
// early.
struct MessageRef {
  explicit MessageRef(const std::string& command) : p(NewMessage(command)) {}
  ~MessageRef() { p->Release(); }
  CXDTPResponse* p;
};

TEST(ProxyClient, KindsTargetsAndCredentials) {
  RecordingTarget target;
  ASSERT_TRUE(target.Start());
  // One target serves all the cases, so the number of bytes to wait for grows from case to case.
  size_t expectedBytes = 0;
  for (int kind = 0; kind <= 4; ++kind) {
    for (bool named : {false, true}) {
      for (bool auth : {false, true}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << (named ? " named" : " dotted") << (auth ? " auth" : ""));
        FakeTcpProxy proxy(kind);
        if (auth && kind != 0) proxy.RequireCredentials("alice", "s3cret");
        // Kind 0 connects to the target itself, so its proxy is never started.
        ASSERT_TRUE(kind == 0 || proxy.Start());
        CProxyClient client;
        if (auth) {
          client.SetProxyAuth(kind, "127.0.0.1", proxy.Port(), "alice", "s3cret");
        } else {
          client.SetProxy(kind, "127.0.0.1", proxy.Port());
        }
        client.SetTarget(named ? kNamedTarget : "127.0.0.1", target.Port());
        if (kind == 0) {
          // Kind 0 takes its address from ResolveServer and not from SetTarget. The named case
          // uses localhost, since target.test is known only to the fixture proxies.
          ASSERT_EQ(1, client.ResolveServer(named ? "localhost" : "127.0.0.1", target.Port()));
        }

        const int result = client.Connect();
        // Plain SOCKS4 can carry only an IPv4 address, so Connect refuses a name before it
        // contacts the proxy. The continue also keeps this case out of the byte count.
        if (kind == 1 && named) {
          EXPECT_EQ(0, result);
          EXPECT_EQ(CProxyClient::kErrorNamedTarget, client.GetError());
          EXPECT_EQ(platform::kSockErrInvalid, platform::GetLastSocketError());
          EXPECT_EQ(0, client.IsPending());
          EXPECT_TRUE(proxy.Negotiations().empty()) << "nothing may reach the proxy";
          continue;
        }
        ASSERT_EQ(1, result) << platform::GetLastSocketError();
        EXPECT_EQ(CProxyClient::kErrorNone, client.GetError());
        EXPECT_EQ(kind == 0 ? 0 : 1, client.IsPending());
        if (kind != 0) {
          EXPECT_EQ(named ? kNamedTarget : "127.0.0.1", client.GetConnectedAddress());
          // The port is reported in network byte order, hence the conversion before comparing.
          EXPECT_EQ(platform::HostToNet16(target.Port()), client.GetConnectedPort());
          // A named target reports address 0: the name is left for the proxy to resolve.
          EXPECT_EQ(named ? 0u : platform::ParseIPv4("127.0.0.1"), client.GetTargetAddress());
          ASSERT_TRUE(proxy.WaitForNegotiations(1));
          EXPECT_EQ(ExpectedNegotiation(kind, named, auth, target.Port()), proxy.Negotiations()[0]);
        }
        MessageRef m("AVGOA");
        m.p->SetProperty("Kind", std::to_string(kind));
        ASSERT_TRUE(client.SendXdtp(m.p));
        // Property names are sent in lower case, so Kind arrives as kind. For kind 3 the message
        // is 6 bytes of command line, 7 of property and 2 line feeds, 15 in all.
        expectedBytes += ("AVGOA\nkind: " + std::to_string(kind) + "\n\n").size();
        ASSERT_TRUE(target.WaitForBytes(expectedBytes));
        client.Close();
        EXPECT_EQ(0, client.IsPending());
      }
    }
  }
  const auto connections = target.Connections();
  ASSERT_EQ(18u, connections.size());  // 5 kinds x 4, less the two named SOCKS4 cases
  // rfind with position 0 can match only at the start, so this checks that no negotiation byte
  // leaked into the tunnel ahead of the message.
  for (const auto& c : connections) EXPECT_EQ(0u, c.rfind("AVGOA\nkind: ", 0)) << c;
}

TEST(ProxyClient, SendBareCommandOnce) {
  RecordingTarget target;
  ASSERT_TRUE(target.Start());
  CProxyClient client;
  ASSERT_EQ(1, client.ResolveServer("127.0.0.1", target.Port()));
  ASSERT_EQ(1, client.Connect());
  MessageRef m("AVGOA");
  EXPECT_TRUE(client.SendXdtp(m.p));
  client.Close();
  // Waits for the end of the stream, after which the record is final and a repeated or trailing
  // byte would be seen.
  ASSERT_TRUE(target.WaitForClosed(1));
  ASSERT_EQ(1u, target.Connections().size());
  EXPECT_EQ("AVGOA\n\n", target.Connections()[0]);

  // The same message object sent again goes out whole again.
  ASSERT_EQ(1, client.Connect());
  EXPECT_TRUE(client.SendXdtp(m.p));
  EXPECT_TRUE(client.SendXdtp(m.p));
  client.Close();
  // The count covers the target's whole life, so the second connection is waited for with 2.
  ASSERT_TRUE(target.WaitForClosed(2));
  EXPECT_EQ("AVGOA\n\nAVGOA\n\n", target.Connections()[1]);
}

TEST(ProxyClient, LargeBodyThroughEveryKind) {
  std::string body(1 << 20, '\0');
  // The product alone repeats every 256 bytes. The shifted term adds 1 for each block of 2048, so
  // a lost or swapped block changes the content.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 11));
  for (int kind = 0; kind <= 4; ++kind) {
    SCOPED_TRACE(kind);
    RecordingTarget target;
    ASSERT_TRUE(target.Start());
    FakeTcpProxy proxy(kind);
    ASSERT_TRUE(kind == 0 || proxy.Start());
    CProxyClient client;
    client.SetProxy(kind, "127.0.0.1", proxy.Port());
    client.SetTarget("127.0.0.1", target.Port());
    // Needed by kind 0 only; the other kinds connect to their proxy.
    client.ResolveServer("127.0.0.1", target.Port());
    ASSERT_EQ(1, client.Connect());
    MessageRef m("FILE");
    m.p->SetBody(body.data(), static_cast<int>(body.size()));
    // Set apart from the body, and the source of the content-length line expected below.
    m.p->SetContentLength(static_cast<int>(body.size()));
    ASSERT_TRUE(client.SendXdtp(m.p));
    client.Close();
    ASSERT_TRUE(target.WaitForClosed(1));
    const std::string header = "FILE\ncontent-length: " + std::to_string(body.size()) + "\n\n";
    ASSERT_EQ(header.size() + body.size(), target.Connections()[0].size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of a megabyte each.
    EXPECT_TRUE(target.Connections()[0] == header + body);
  }
}

TEST(ProxyClient, PeerClosingMidMessageFails) {
  // The target answers and hangs up at once; a large message then meets a closed connection.
  RecordingTarget target;
  ASSERT_TRUE(target.Start("bye\n", true));
  CProxyClient client;
  ASSERT_EQ(1, client.ResolveServer("127.0.0.1", target.Port()));
  ASSERT_EQ(1, client.Connect());
  ASSERT_TRUE(target.WaitForClosed(1));
  char buf[16];
  ASSERT_EQ(4, client.Receive(buf, sizeof buf, 0));
  // Receiving 0 means that the peer has ended its side, so the send below starts on a connection
  // known to be closing.
  ASSERT_EQ(0, client.Receive(buf, sizeof buf, 0));
  MessageRef m("BIG");
  // A small message could fit into the local socket buffer and count as sent. With 8 MiB the send
  // has to go on long enough to meet the error.
  std::string body(8 << 20, 'x');
  m.p->SetBody(body.data(), static_cast<int>(body.size()));
  m.p->SetContentLength(static_cast<int>(body.size()));
  EXPECT_FALSE(client.SendXdtp(m.p));
}

TEST(ProxyClient, RefusalsAndBadAnswers) {
  struct Case {
    int kind;
    ProxyBehaviour behaviour;
    bool wrongLogin;
    int error;
  };
  // Two outcomes are kept apart: a proxy that answers with a refusal gives kErrorRefused, while an
  // answer cut short or of the wrong version gives kErrorNoAnswer.
  const Case cases[] = {
      {1, ProxyBehaviour::Refuse, false, CProxyClient::kErrorRefused},        // CD 0x5B
      {2, ProxyBehaviour::Refuse, false, CProxyClient::kErrorRefused},
      {3, ProxyBehaviour::Refuse, false, CProxyClient::kErrorRefused},        // REP 5
      {4, ProxyBehaviour::Refuse, false, CProxyClient::kErrorRefused},        // 403
      {4, ProxyBehaviour::Grant, true, CProxyClient::kErrorRefused},          // 407
      {3, ProxyBehaviour::Grant, true, CProxyClient::kErrorRefused},          // login status 1
      {1, ProxyBehaviour::Short, false, CProxyClient::kErrorNoAnswer},
      {3, ProxyBehaviour::Short, false, CProxyClient::kErrorNoAnswer},
      {4, ProxyBehaviour::Short, false, CProxyClient::kErrorNoAnswer},
      {1, ProxyBehaviour::WrongVersion, false, CProxyClient::kErrorNoAnswer},
      {3, ProxyBehaviour::WrongVersion, false, CProxyClient::kErrorNoAnswer},
      {4, ProxyBehaviour::WrongVersion, false, CProxyClient::kErrorNoAnswer},
  };
  RecordingTarget target;
  ASSERT_TRUE(target.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " behaviour " << static_cast<int>(c.behaviour));
    FakeTcpProxy proxy(c.kind, c.behaviour);
    if (c.wrongLogin) proxy.RequireCredentials("alice", "right");
    ASSERT_TRUE(proxy.Start());
    CProxyClient client;
    if (c.wrongLogin) {
      client.SetProxyAuth(c.kind, "127.0.0.1", proxy.Port(), "alice", "wrong");
    } else {
      client.SetProxy(c.kind, "127.0.0.1", proxy.Port());
    }
    client.SetTarget("127.0.0.1", target.Port());
    EXPECT_EQ(0, client.Connect());
    EXPECT_EQ(c.error, client.GetError());
    // A failed negotiation must leave nothing behind: not pending and the socket closed.
    EXPECT_EQ(0, client.IsPending());
    EXPECT_FALSE(client.GetSocket().IsOpen());
  }
  // Checked once after all rows: no failed negotiation may have led to a connection to the target.
  EXPECT_TRUE(target.Connections().empty());
}

TEST(ProxyClient, SilentProxyEndsAtTheTimeOutOnFakeTime) {
  FakeTcpProxy proxy(3, ProxyBehaviour::Silent);
  ASSERT_TRUE(proxy.Start());
  platform::ScopedFakeClock clock;
  CProxyClient client;
  client.SetProxy(3, "127.0.0.1", proxy.Port());
  client.SetTarget(kNamedTarget, 9);
  client.SetTimeout(5000);
  // -1 stands for a Connect that hasn't returned yet.
  std::atomic<int> result{-1};
  std::atomic<int> lastError{0};
  std::thread t([&] {
    const int r = client.Connect();
    // Read on the connecting thread, as socket errors are usually kept per thread and the main
    // thread would not see this one.
    lastError = platform::GetLastSocketError();
    result = r;
  });
  ASSERT_TRUE(proxy.WaitForNegotiations(0));
  // Advance once the client waits for the answer; it must not end before the bound.
  while (platform::TimedWaiterCount() == 0) std::this_thread::yield();
  // At 4999 ms Connect must still be waiting; the last millisecond reaches the bound of 5000 and
  // ends it with the time-out error.
  clock->Advance(4999);
  EXPECT_EQ(-1, result.load());
  clock->Advance(1);
  t.join();
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(CProxyClient::kErrorNoAnswer, client.GetError());
  EXPECT_EQ(platform::kSockErrTimedOut, lastError.load());
  proxy.Stop();  // its accept loop reads the clock: joined before the fake clock goes
}

TEST(ProxyClient, LocalRefusals) {
  CProxyClient client;
  client.SetProxy(1, "127.0.0.1", 1);
  client.SetTarget("host.example", 80);
  EXPECT_EQ(0, client.Connect());
  EXPECT_EQ(CProxyClient::kErrorNamedTarget, client.GetError());
  EXPECT_EQ(platform::kSockErrInvalid, platform::GetLastSocketError());

  // Kind 3 with a named target and a closed port on 127.0.0.1.
  platform::TcpSocket probe;
  platform::SockAddrIn local;
  // Port 0 lets the system pick a free port. Once the probe is closed nothing listens there, so
  // the connection to the proxy is refused at once.
  ASSERT_TRUE(probe.Listen(platform::MakeSockAddr("127.0.0.1", 0)));
  ASSERT_TRUE(probe.GetLocalAddress(&local));
  probe.Close();
  client.SetProxy(3, "127.0.0.1", platform::GetHostPort(local));
  client.SetTarget("host.example", 80);
  EXPECT_EQ(0, client.Connect());
  // A different error from the one before: SOCKS5 can carry names, so the target is accepted and
  // the failure comes from reaching the proxy.
  EXPECT_EQ(CProxyClient::kErrorProxyConnect, client.GetError());

  // Names that could inject a header or a field never leave the client.
  for (const std::string& bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3),
                                 std::string(256, 'h'), std::string()}) {
    // The name with a zero byte was built with its length, or it would end after the a. The
    // 256-byte name is one more than a SOCKS5 length byte can express, and it's refused for kind 4
    // too.
    client.SetProxy(4, "127.0.0.1", 1);
    client.SetTarget(bad, 80);
    EXPECT_EQ(0, client.Connect());
    EXPECT_EQ(CProxyClient::kErrorNamedTarget, client.GetError());
  }
  // Basic credentials are joined with a colon, so user:x with pw would be read as user "user" with
  // password "x:pw". The client refuses it with the same error as a bad target.
  client.SetProxyAuth(4, "127.0.0.1", 1, "user:x", "pw");
  client.SetTarget("host.example", 80);
  EXPECT_EQ(0, client.Connect());
  EXPECT_EQ(CProxyClient::kErrorNamedTarget, client.GetError());
  // A kind outside 0 to 4 also ends in this error.
  client.SetProxy(9, "127.0.0.1", 1);
  EXPECT_EQ(0, client.Connect());
  EXPECT_EQ(CProxyClient::kErrorNamedTarget, client.GetError());

  // Kind 0 without ResolveServer has nowhere to go.
  CProxyClient direct;
  EXPECT_EQ(0, direct.Connect());
  EXPECT_EQ(platform::kSockErrInvalid, platform::GetLastSocketError());
  EXPECT_EQ(0, direct.ResolveServer("", 80));
}

TEST(ProxyClient, EarlyTunnelBytesGoToReceive) {
  RecordingTarget target;
  ASSERT_TRUE(target.Start("LATE\n"));
  // The proxy sends EARLY together with its answer, so the client may read tunnel bytes along with
  // the reply. Receive has to hand them out before anything that arrives later.
  FakeTcpProxy proxy(4, ProxyBehaviour::EarlyBytes);
  ASSERT_TRUE(proxy.Start());
  CProxyClient client;
  client.SetProxy(4, "127.0.0.1", proxy.Port());
  client.SetTarget(kNamedTarget, target.Port());
  ASSERT_EQ(1, client.Connect());
  std::string got;
  char buf[64];
  // 11 is 6 bytes of EARLY and 5 of LATE, each with its line feed. TCP may deliver them in any
  // pieces, hence the loop.
  while (got.size() < 11) {
    const int n = client.Receive(buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ("EARLY\nLATE\n", got);
}

TEST(ProxyClient, ReadLineKeepsPartialLines) {
  CProxyClient client;
  const char first[] = {'a', '\r', '\n', 'b'};
  int pos = 0;
  EXPECT_TRUE(client.ReadLine(first, 4, pos));
  EXPECT_EQ("a", client.GetLine());
  // The position moves past the line feed, and the carriage return is dropped from the line.
  EXPECT_EQ(3, pos);
  // No line feed follows the b, so the call uses up the input, returns false and keeps b for the
  // next block.
  EXPECT_FALSE(client.ReadLine(first, 4, pos));
  EXPECT_EQ(4, pos);
  EXPECT_EQ("b", client.GetLine());
  EXPECT_FALSE(client.ReadLine(first, 4, pos));  // at the end: nothing looked at
  const char second[] = {'c', '\n'};
  pos = 0;
  EXPECT_TRUE(client.ReadLine(second, 2, pos));
  // The b left from the first block is joined with the c of the second.
  EXPECT_EQ("bc", client.GetLine());
  EXPECT_EQ(2, pos);

  // A line past 1 MiB is cut there; the rest of it is dropped up to its line feed.
  std::string huge(CProxyClient::kMaxLineLength + 10, 'z');
  huge += "\nnext\n";
  pos = 0;
  EXPECT_TRUE(client.ReadLine(huge.data(), static_cast<int>(huge.size()), pos));
  EXPECT_EQ(CProxyClient::kMaxLineLength, client.GetLine().size());
  // The ten extra bytes must not come back as a line of their own; the next call goes straight to
  // the following line.
  EXPECT_TRUE(client.ReadLine(huge.data(), static_cast<int>(huge.size()), pos));
  EXPECT_EQ("next", client.GetLine());
}

#ifdef __linux__
// The count includes the dot entries and the descriptor of the directory being read. Those are the
// same in every call, so only differences mean something.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(ProxyClient, ReconnectsLeakNoDescriptor) {
  RecordingTarget target;
  ASSERT_TRUE(target.Start());
  CProxyClient client;
  ASSERT_EQ(1, client.ResolveServer("127.0.0.1", target.Port()));
  ASSERT_EQ(1, client.Connect());
  // Connecting while already connected replaces the old connection, which the target sees as
  // closed.
  ASSERT_EQ(1, client.ConnectDirect("127.0.0.1", target.Port()));
  ASSERT_TRUE(target.WaitForClosed(1));
  // Taken with one connection open, as after the loop. The target lives in the same process and
  // its sockets count too, so each count waits until the target has seen the replaced connection
  // close.
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1, client.Connect());
    ASSERT_TRUE(target.WaitForClosed(2 + static_cast<size_t>(i)));
  }
  EXPECT_EQ(before, OpenDescriptors());
}
#endif

TEST(ProxyClient, CloseFromAnotherThreadEndsReceive) {
  RecordingTarget target;
  ASSERT_TRUE(target.Start());
  CProxyClient client;
  ASSERT_EQ(1, client.ResolveServer("127.0.0.1", target.Port()));
  ASSERT_EQ(1, client.Connect());
  // Starts at 1, a value the check below rejects, so the test passes only if Receive returned 0 or
  // an error.
  std::atomic<int> got{1};
  std::thread reader([&] {
    char buf[16];
    got = client.Receive(buf, sizeof buf, 0);
  });
  // Wait until the target holds the connection, then close under the blocked reader.
  ASSERT_TRUE(target.WaitForBytes(0));
  // Must wake the reader blocked in Receive, or the join would never return.
  client.Close();
  reader.join();
  EXPECT_LE(got.load(), 0);
}

TEST(ProxyClient, ConstantsAndHandler) {
  CProxyClient client;
  EXPECT_EQ(1, client.SetOptions(1, 2, 3, 4, 5, 6, 7));
  EXPECT_TRUE(client.CheckBuffer());
  auto* handler = new CProxyXDTPHandler;
  // The handler is reference counted: this reference is the one that Release gives back at the
  // end.
  handler->AddRef();
  // The client inside the handler points back to it as its owner.
  EXPECT_EQ(handler, handler->GetClient().m_pOwner);
  EXPECT_EQ(1, handler->OnProcess(42));
  handler->OnNotify(nullptr);
  handler->OnNotifyCode(nullptr, 3);
  EXPECT_EQ(0, handler->Connect());  // kind 0 without an address
  handler->Release();
}

TEST(ProxyProtocol, ReadersOnPartialAndOddAnswers) {
  size_t used = 0;
  int method = -1, status = 0;
  // Two of the eight reply bytes, with a granting code already visible, still aren't an answer.
  EXPECT_EQ(proxyproto::Answer::NeedMore, proxyproto::ReadSocks4Reply(std::string("\0\x5A", 2), &used));
  EXPECT_EQ(proxyproto::Answer::Granted, proxyproto::ReadSocks4Reply(std::string("\0\x5A\0\0\0\0\0\0x", 9), &used));
  // The ninth byte belongs to the tunnel, so it isn't counted as used.
  EXPECT_EQ(8u, used);
  // The flag says whether a login was offered. Choosing method 2 without that offer breaks the
  // protocol, whereas 0xFF is a proper refusal of all methods.
  EXPECT_EQ(proxyproto::Answer::Malformed, proxyproto::ReadSocks5Method("\x05\x02", false, &method, &used));
  EXPECT_EQ(proxyproto::Answer::Refused, proxyproto::ReadSocks5Method("\x05\xFF", true, &method, &used));
  // BND.ADDR read by its ATYP: a name of 3 bytes, then the port.
  EXPECT_EQ(proxyproto::Answer::NeedMore, proxyproto::ReadSocks5ConnectReply(std::string("\x05\0\0\x03\x03" "abc\0", 9), &used));
  // 4 bytes of head, 1 of length, 3 of name and 2 of port make 10; the call before lacked the last
  // one. The literal is split because the escape would otherwise take in abc as hex digits.
  EXPECT_EQ(proxyproto::Answer::Granted, proxyproto::ReadSocks5ConnectReply(std::string("\x05\0\0\x03\x03" "abc\0\x50", 10), &used));
  EXPECT_EQ(10u, used);
  EXPECT_EQ(proxyproto::Answer::Malformed, proxyproto::ReadSocks5ConnectReply(std::string("\x05\0\0\x07", 4), &used));
  // Bare line feeds are accepted as line ends: 15 characters and 2 line feeds make 17 bytes used,
  // and rest stays for the tunnel.
  EXPECT_EQ(proxyproto::Answer::Granted, proxyproto::ReadHttpConnectReply("HTTP/1.0 200 OK\n\nrest", &used, &status));
  EXPECT_EQ(17u, used);
  EXPECT_EQ(proxyproto::Answer::Refused, proxyproto::ReadHttpConnectReply("HTTP/1.1 407 Auth\r\n\r\n", &used, &status));
  EXPECT_EQ(407, status);
  // A status must have exactly three digits, so 2000 isn't read as 200.
  EXPECT_EQ(proxyproto::Answer::Malformed, proxyproto::ReadHttpConnectReply("HTTP/1.1 2000\r\n\r\n", &used, &status));
  // A header that reaches the limit without its empty line is malformed and not NeedMore, which
  // bounds how much a client would collect.
  EXPECT_EQ(proxyproto::Answer::Malformed,
            proxyproto::ReadHttpConnectReply(std::string(proxyproto::kMaxHttpHeader, 'a'), &used, &status));
  EXPECT_EQ("YWxpY2U6czNjcmV0", proxyproto::Base64("alice:s3cret"));
  // One byte gives two characters and two padding signs; the 12 bytes above divide by three and
  // need none.
  EXPECT_EQ("YQ==", proxyproto::Base64("a"));
}

}  // namespace
