// The UDP socket's four forms on loopback (direct, AV-server relay, SOCKS5 proxy, both), the receive
// paths against hostile input, and the socket's lifetime: Close of a blocked receive, Bind failures.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "pelk/wire/SmartBuff.h"
#include "pelk/net/UdpHost.h"
#include "pelk/net/UdpSocket.h"
#include "platform/Socket.h"
#include "support/FakeAvRelay.h"
#include "support/FakeSocks5Relay.h"
#include "support/StrangerSocket.h"

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

using platform::SockAddrIn;
using testsupport::MakeTransportDatagram;

namespace {

PelkSockAddr ToPelk(const SockAddrIn& s) {
  PelkSockAddr a;
  std::memcpy(static_cast<void*>(&a), &s, sizeof a);
  return a;
}

SockAddrIn ToPlatform(const PelkSockAddr& a) {
  SockAddrIn s;
  std::memcpy(static_cast<void*>(&s), &a, sizeof s);
  return s;
}

PelkSockAddr Addr(const char* ip, uint16_t port) { return ToPelk(platform::MakeSockAddr(ip, port)); }

std::string Text(const PelkSockAddr& a) { return platform::EndpointText(ToPlatform(a)); }

// A valid stream datagram whose sequence number tells it apart.
std::string Datagram(uint32_t seq, const std::string& payload = "") {
  return MakeTransportDatagram(0, seq, 0x1C, payload);
}

// A SOCKS5 header naming 10.1.2.3 whose port is chosen so that the header's own first ten bytes
// pass the transport check: the same bytes then reach the host both wrapped and unwrapped.
std::string SelfCheckingSocks5Header(PelkSockAddr* pNamed) {
  std::string h = testsupport::Socks5Header(platform::MakeSockAddr("10.1.2.3", 0));
  auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(h[i])); };
  const unsigned partial = (b(3) | b(4) << 8) + (b(5) | b(6) << 8) + b(7);
  const uint16_t port = static_cast<uint16_t>(0xFFFFu - (partial & 0xFFFF));
  h = testsupport::Socks5Header(platform::MakeSockAddr("10.1.2.3", port));
  EXPECT_EQ(testsupport::TransportCheck(h), 0) << "header must read as a valid datagram";
  if (pNamed) *pNamed = Addr("10.1.2.3", port);
  return h;
}

struct Delivered {
  std::string bytes;
  PelkSockAddr from;
  CUdpSocket* pSocket;
};

class RecordingSink : public CPelkPacketSink {
 public:
  void OnPacket(CPelkPacket* p) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_got.push_back({std::string(reinterpret_cast<const char*>(p->GetData()), static_cast<size_t>(p->GetLength())),
                     p->m_Address, p->m_pSocket});
    m_changed.notify_all();
  }
  // Waits for a datagram with this sequence number and returns everything delivered up to it.
  std::vector<Delivered> UntilSeq(uint32_t seq) {
    std::unique_lock<std::mutex> lock(m_lock);
    const bool found = m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const Delivered& d : m_got)
        if (HasSeq(d, seq)) return true;
      return false;
    });
    EXPECT_TRUE(found) << "sentinel " << seq << " never arrived";
    std::vector<Delivered> out = m_got;
    m_got.clear();
    return out;
  }
  static bool HasSeq(const Delivered& d, uint32_t seq) {
    if (d.bytes.size() < 10) return false;
    uint32_t s = 0;
    for (int i = 3; i >= 0; --i) s = s << 8 | static_cast<unsigned char>(d.bytes[static_cast<size_t>(5 + i)]);
    return s == seq;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Delivered> m_got;
};

class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { host.SetPacketSink(&sink); }
  void OpenHost() {
    ASSERT_EQ(host.Open("127.0.0.1", 0), 1);
    hostAddr = host.GetLocalAddress();
    ASSERT_EQ(Text(hostAddr).rfind("127.0.0.1:", 0), 0u) << Text(hostAddr);
    ASSERT_NE(hostAddr.HostPort(), 0);
  }
  PelkSockAddr NodeAddr(const testsupport::FakeUdpNode& n) { return ToPelk(n.GetAddress()); }

  platform::ScopedLocalIp pin{"127.0.0.1"};
  RecordingSink sink;
  CUdpHost host;  // after the sink: its worker stops before the sink goes
  PelkSockAddr hostAddr;
  testsupport::StrangerSocket stranger;
};

std::string ExpectedAvsns(const std::string& body, const char* toAddr, int toPort) {
  return "AVSNS\ncontent-length: " + std::to_string(body.size()) + "\ntoaddr: " + toAddr +
         "\ntoport: " + std::to_string(toPort) + "\n\n" + body;
}

}  // namespace

// The relay form byte for byte, alone and behind the SOCKS5 header.
TEST_F(UdpSocketTest, RelaySendIsExactlyTheAvsnsMessage) {
  testsupport::FakeAvRelay relay;
  testsupport::FakeSocks5Relay proxy;
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(proxy.Start());
  testsupport::FaultKnobs dropAll;
  dropAll.dropEvery = 1;  // 127.0.0.1:40001 is not ours: forward nothing
  relay.SetFaults(dropAll);
  host.SetRelay(1, NodeAddr(relay));
  OpenHost();
  proxy.SetClient(ToPlatform(hostAddr));
  CUdpSocket* pSocket = host.GetCurrentSocket();
  ASSERT_NE(pSocket, nullptr);

  const std::string body = Datagram(7, std::string(26, 'd'));
  ASSERT_EQ(body.size(), 36u);
  const std::string expected = ExpectedAvsns(body, "127.0.0.1", 40001);
  ASSERT_EQ(expected.size(), 94u);
  const std::string header = expected.substr(0, expected.size() - body.size());
  EXPECT_EQ(header.find('\r'), std::string::npos);
  EXPECT_EQ(header.find('\0'), std::string::npos);

  EXPECT_EQ(pSocket->Send(Addr("127.0.0.1", 40001), body.data(), 36), 94);
  ASSERT_TRUE(relay.WaitForReceived(1));
  EXPECT_EQ(relay.Received()[0].bytes, expected);
  EXPECT_EQ(ToPelk(relay.Received()[0].from).nPort, hostAddr.nPort);

  host.SetProxy(1, NodeAddr(proxy));
  EXPECT_EQ(pSocket->Send(Addr("127.0.0.1", 40001), body.data(), 36), 104);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return proxy.FromClient().size() == 1; }));
  const std::string wrapped = proxy.FromClient()[0].bytes;
  ASSERT_EQ(wrapped.size(), 104u);
  const uint16_t relayPort = relay.GetPort();
  const std::string socksHeader = {0, 0, 0, 1, 0x7F, 0, 0, 1, static_cast<char>(relayPort >> 8),
                                   static_cast<char>(relayPort & 0xFF)};
  EXPECT_EQ(wrapped.substr(0, 10), socksHeader);
  EXPECT_EQ(wrapped.substr(10), expected);
  // The proxy passes the message on to the relay unchanged.
  ASSERT_TRUE(relay.WaitForReceived(2));
  EXPECT_EQ(relay.Received()[1].bytes, expected);
  EXPECT_TRUE(platform::SameEndpoint(relay.Received()[1].from, proxy.GetAddress()));
  EXPECT_TRUE(relay.Rejected().empty());
}

// A datagram whose relay message cannot be finished in the 5000-byte buffer is not sent cut short.
TEST_F(UdpSocketTest, RelayMessageThatDoesNotFitIsNotSent) {
  testsupport::FakeAvRelay relay;
  ASSERT_TRUE(relay.Start());
  testsupport::FaultKnobs dropAll;
  dropAll.dropEvery = 1;
  relay.SetFaults(dropAll);
  host.SetRelay(1, NodeAddr(relay));
  OpenHost();
  CUdpSocket* pSocket = host.GetCurrentSocket();
  const std::string tooLong(4990, 'x');
  EXPECT_EQ(pSocket->Send(Addr("127.0.0.1", 40001), tooLong.data(), 4990), -1);
  const std::string longest(4940, 'y');  // 60 header bytes + 4940 = 5000 exactly
  EXPECT_EQ(pSocket->Send(Addr("127.0.0.1", 40001), longest.data(), 4940), 5000);
  ASSERT_TRUE(relay.WaitForReceived(1));
  // Loopback keeps the order of one sender, so a cut first message would be here first.
  EXPECT_EQ(relay.Received()[0].bytes, ExpectedAvsns(longest, "127.0.0.1", 40001));
  EXPECT_TRUE(relay.Rejected().empty());
}

// Through the fake relay a reply arrives from the sender it names; the same reply forged by anyone
// but the AV server is not taken.
TEST_F(UdpSocketTest, RelayedReplyComesOnlyFromTheAvServer) {
  testsupport::FakeAvRelay relay;
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(stranger.Start());
  host.SetRelay(1, NodeAddr(relay));
  OpenHost();

  const std::string forged = testsupport::MakeRelayReply(platform::MakeSockAddr("10.0.0.9", 4000), Datagram(1));
  ASSERT_GT(stranger.Send(ToPlatform(hostAddr), forged), 0);
  // The stranger asks the relay to carry a datagram to the host: that one is genuine.
  const std::string viaRelay = ExpectedAvsns(Datagram(2, "hello"), "127.0.0.1", hostAddr.HostPort());
  ASSERT_GT(stranger.Send(relay.GetAddress(), viaRelay), 0);

  const std::vector<Delivered> got = sink.UntilSeq(2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, Datagram(2, "hello"));
  EXPECT_EQ(Text(got[0].from), platform::EndpointText(stranger.GetAddress()));
  EXPECT_EQ(got[0].pSocket, host.GetCurrentSocket());
}

// With the proxy on, what comes from the proxy loses its header and takes the header's source;
// the very same bytes from anyone else arrive as they are, and a short or unusable header is dropped.
TEST_F(UdpSocketTest, ProxyUnwrapsOnlyWhatComesFromTheProxy) {
  testsupport::FakeSocks5Relay proxy;
  ASSERT_TRUE(proxy.Start());
  ASSERT_TRUE(stranger.Start());
  host.SetProxy(1, NodeAddr(proxy));
  OpenHost();
  proxy.SetClient(ToPlatform(hostAddr));
  const SockAddrIn to = ToPlatform(hostAddr);

  const std::string named = testsupport::Socks5Header(platform::MakeSockAddr("10.1.2.3", 5000));
  proxy.SendRaw(to, named + Datagram(1));
  auto got = sink.UntilSeq(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, Datagram(1));
  EXPECT_EQ(Text(got[0].from), "10.1.2.3:5000");

  PelkSockAddr selfNamed;
  const std::string selfChecking = SelfCheckingSocks5Header(&selfNamed);
  stranger.Send(to, selfChecking + Datagram(2));
  stranger.Send(to, Datagram(102));
  got = sink.UntilSeq(102);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, selfChecking + Datagram(2));
  EXPECT_EQ(Text(got[0].from), platform::EndpointText(stranger.GetAddress()));

  proxy.SendRaw(to, selfChecking + Datagram(3));
  got = sink.UntilSeq(3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, Datagram(3));
  EXPECT_EQ(Text(got[0].from), Text(selfNamed));

  const std::string unusable[] = {
      named + Datagram(10).substr(0, 9),                  // 19 bytes: 9 bytes of payload
      named.substr(0, 9),                                 // shorter than the header
      std::string("\0\0\1\1", 4) + named.substr(4) + Datagram(11),  // FRAG 1
      std::string("\1\0\0\1", 4) + named.substr(4) + Datagram(12),  // RSV not 0
      std::string("\0\0\0\3", 4) + named.substr(4) + Datagram(13),  // ATYP domain name
      std::string("\0\0\0\4", 4) + named.substr(4) + Datagram(14),  // ATYP IPv6
  };
  for (const std::string& d : unusable) proxy.SendRaw(to, d);
  proxy.SendRaw(to, named + Datagram(15));
  got = sink.UntilSeq(15);
  ASSERT_EQ(got.size(), 1u) << "an unusable proxy datagram was delivered";
  EXPECT_EQ(got[0].bytes, Datagram(15));
}

// A sender that shares the proxy's port but not its address is not the proxy.
TEST_F(UdpSocketTest, ProxyIsKnownByAddressAndPort) {
  ASSERT_TRUE(stranger.Start());
  // The proxy is configured at 127.0.0.2 with the stranger's port; nothing is ever sent to it.
  host.SetProxy(1, Addr("127.0.0.2", stranger.GetPort()));
  OpenHost();
  PelkSockAddr named;
  const std::string spoof = SelfCheckingSocks5Header(&named) + Datagram(4);
  stranger.Send(ToPlatform(hostAddr), spoof);
  stranger.Send(ToPlatform(hostAddr), Datagram(5));
  const auto got = sink.UntilSeq(5);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, spoof) << "stripped as if it came from the proxy";
  EXPECT_EQ(Text(got[0].from), platform::EndpointText(stranger.GetAddress()));
}

// Direct mode: the receive loop passes on only whole datagrams with a valid check, and a datagram
// flagged with a relay header only when the header is there.
TEST_F(UdpSocketTest, DirectDatagramsAreCheckedBeforeTheyReachTheHost) {
  ASSERT_TRUE(stranger.Start());
  OpenHost();
  struct Case {
    const char* what;
    std::string bytes;
    bool delivered;
  };
  const Case cases[] = {
      {"9 bytes", Datagram(20).substr(0, 9), false},
      {"10 bytes, valid check", Datagram(21), true},
      {"wrong check", MakeTransportDatagram(0, 22, 0x1C, "", 0, false), false},
      {"relay flag, 12 bytes", MakeTransportDatagram(0x08, 23, 0x1C, "ab"), false},
      {"relay flag, relay header present", MakeTransportDatagram(0x08, 24, 0x1C, std::string(10, 'r')), true},
      {"flags and payload outside the check", MakeTransportDatagram(0x01, 25, 0x1C, "payload"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stranger.Send(ToPlatform(hostAddr), c.bytes);
    stranger.Send(ToPlatform(hostAddr), Datagram(99));
    const auto got = sink.UntilSeq(99);
    ASSERT_EQ(got.size(), c.delivered ? 2u : 1u);
    if (c.delivered) {
      EXPECT_EQ(got[0].bytes, c.bytes);
      EXPECT_EQ(Text(got[0].from), platform::EndpointText(stranger.GetAddress()));
    }
  }
}

// What a stranger can throw at a relayed socket: forged replies, a huge Content-Length, short
// flagged datagrams, bare transport datagrams. None of it reaches the host.
TEST_F(UdpSocketTest, HostileInputFromAStrangerNeverReachesTheHost) {
  testsupport::FakeAvRelay relay;
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(stranger.Start());
  host.SetRelay(1, NodeAddr(relay));
  OpenHost();
  const SockAddrIn to = ToPlatform(hostAddr);
  std::string huge = "AVSNR\nfromaddr: 10.0.0.9\nfromport: 4000\ncontent-length: 2000000000\n\n";
  huge += std::string(70 - huge.size(), 'z');
  const std::string hostile[] = {
      testsupport::MakeRelayReply(platform::MakeSockAddr("10.0.0.9", 4000), Datagram(30)),
      testsupport::MakeRelayReply(relay.GetAddress(), Datagram(31)),
      huge,
      MakeTransportDatagram(0x08, 32, 0x1C, "ab"),
      Datagram(33),
  };
  for (const std::string& d : hostile) stranger.Send(to, d);
  // Then a genuine relayed datagram from the stranger through the relay.
  stranger.Send(relay.GetAddress(), ExpectedAvsns(Datagram(34), "127.0.0.1", hostAddr.HostPort()));
  const auto got = sink.UntilSeq(34);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, Datagram(34));
}

// The receive paths' decisions, one datagram per row.
TEST(UdpSocketParseTest, RelayedMessagesDeliverOnlyWhenWhole) {
  const PelkSockAddr relay = Addr("127.0.0.1", 7000);
  CUdpRouting routing;
  routing.bRelay = 1;
  routing.relayAddr = relay;
  const std::string d10 = Datagram(1);
  const std::string d = d10;
  struct Case {
    const char* what;
    std::string message;
    PelkSockAddr from;
    int length;  // 0: nothing delivered
    const char* source;
  };
  const Case cases[] = {
      {"CR LF lines, mixed-case names",
       "X\r\nFromPort: 4000\r\nfromaddr:10.0.0.9\r\nCONTENT-LENGTH: 10\r\n\r\n" + d, relay, 10, "10.0.0.9:4000"},
      {"the relay's own form", testsupport::MakeRelayReply(platform::MakeSockAddr("10.0.0.9", 4000), d), relay, 10,
       "10.0.0.9:4000"},
      {"blanks before the values", "A\nfromaddr: \t10.0.0.9\nfromport:   4000\ncontent-length:\t10\n\n" + d, relay, 10,
       "10.0.0.9:4000"},
      {"no FromPort: port 0", "A\nfromaddr: 10.0.0.9\ncontent-length: 10\n\n" + d, relay, 10, "10.0.0.9:0"},
      {"bytes behind the body", "A\nfromaddr: 10.0.0.9\nfromport: 1\ncontent-length: 10\n\n" + d + "tail", relay, 10,
       "10.0.0.9:1"},
      {"Content-Length 0", "A\nfromaddr: 10.0.0.9\nfromport: 4000\ncontent-length: 0\n\n" + d, relay, 0, ""},
      {"Content-Length 11, 10 body bytes", "A\nfromaddr: 10.0.0.9\nfromport: 4000\ncontent-length: 11\n\n" + d, relay,
       0, ""},
      {"Content-Length 2000000000", "A\nfromaddr: 10.0.0.9\nfromport: 4000\ncontent-length: 2000000000\n\n" + d,
       relay, 0, ""},
      {"Content-Length 65537", "A\nfromaddr: 10.0.0.9\nfromport: 4000\ncontent-length: 65537\n\n" + d, relay, 0, ""},
      {"Content-Length not a number", "A\nfromaddr: 10.0.0.9\ncontent-length: ten\n\n" + d, relay, 0, ""},
      {"no Content-Length", "A\nfromaddr: 10.0.0.9\nfromport: 4000\n\n" + d, relay, 0, ""},
      {"no LF at all", "AVSNR fromaddr 10.0.0.9" + d, relay, 0, ""},
      {"header never ends", "A\nfromaddr: 10.0.0.9\ncontent-length: 10\n" + d, relay, 0, ""},
      {"empty start line", "\nfromaddr: 10.0.0.9\ncontent-length: 10\n\n" + d, relay, 0, ""},
      {"property line without colon", "A\nfromaddr 10.0.0.9\ncontent-length: 10\n\n" + d, relay, 0, ""},
      {"no FromAddr", "A\nfromport: 4000\ncontent-length: 10\n\n" + d, relay, 0, ""},
      {"FromAddr not an address", "A\nfromaddr: relay.example\ncontent-length: 10\n\n" + d, relay, 0, ""},
      {"FromAddr 255.255.255.255", "A\nfromaddr: 255.255.255.255\nfromport: 1\ncontent-length: 10\n\n" + d, relay, 0,
       ""},
      {"FromPort past 65535", "A\nfromaddr: 10.0.0.9\nfromport: 70000\ncontent-length: 10\n\n" + d, relay, 0, ""},
      {"from someone but the AV server",
       "A\nfromaddr: 10.0.0.9\nfromport: 4000\ncontent-length: 10\n\n" + d, Addr("127.0.0.1", 7001), 0, ""},
      {"from the AV server's port on another address",
       "A\nfromaddr: 10.0.0.9\nfromport: 4000\ncontent-length: 10\n\n" + d, Addr("127.0.0.2", 7000), 0, ""},
  };
  std::vector<uint8_t> out(65536);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PelkSockAddr from = c.from;
    const int n = CUdpSocket::ParseReceived(routing, reinterpret_cast<const uint8_t*>(c.message.data()),
                                            static_cast<int32_t>(c.message.size()), &from, out.data(),
                                            static_cast<int32_t>(out.size()));
    ASSERT_EQ(n, c.length);
    if (n > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n)), d10);
      EXPECT_EQ(Text(from), c.source);
    }
  }
}

TEST(UdpSocketParseTest, ProxyHeaderIsTakenOnlyFromTheProxyAndOnlyWhole) {
  const PelkSockAddr proxy = Addr("127.0.0.1", 1080);
  const PelkSockAddr relay = Addr("127.0.0.1", 7000);
  const std::string named = testsupport::Socks5Header(platform::MakeSockAddr("10.1.2.3", 5000));
  const std::string header = testsupport::Socks5Header(platform::MakeSockAddr("127.0.0.1", 7000));
  const std::string reply =
      testsupport::MakeRelayReply(platform::MakeSockAddr("10.0.0.9", 4000), Datagram(1));
  struct Case {
    const char* what;
    int32_t bRelay;
    std::string bytes;
    PelkSockAddr from;
    std::string delivered;  // empty: nothing
    const char* source;
  };
  const Case cases[] = {
      {"from the proxy", 0, named + "payload", proxy, "payload", "10.1.2.3:5000"},
      {"header only", 0, named, proxy, "", ""},
      {"nine bytes", 0, named.substr(0, 9), proxy, "", ""},
      {"FRAG 1", 0, std::string("\0\0\1\1", 4) + named.substr(4) + "payload", proxy, "", ""},
      {"from another port", 0, named + "payload", Addr("127.0.0.1", 1081), named + "payload", "127.0.0.1:1081"},
      {"from the proxy's port elsewhere", 0, named + "payload", Addr("127.0.0.3", 1080), named + "payload",
       "127.0.0.3:1080"},
      {"relay behind the proxy", 1, header + reply, proxy, Datagram(1), "10.0.0.9:4000"},
      {"relay reply the proxy got from elsewhere", 1, named + reply, proxy, "", ""},
      {"relay reply around the proxy, from the AV server", 1, reply, relay, Datagram(1), "10.0.0.9:4000"},
  };
  std::vector<uint8_t> out(65536);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CUdpRouting routing;
    routing.bProxy = 1;
    routing.proxyAddr = proxy;
    routing.bRelay = c.bRelay;
    routing.relayAddr = relay;
    PelkSockAddr from = c.from;
    const int n = CUdpSocket::ParseReceived(routing, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                            static_cast<int32_t>(c.bytes.size()), &from, out.data(),
                                            static_cast<int32_t>(out.size()));
    ASSERT_EQ(n, static_cast<int>(c.delivered.size()));
    if (n > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n)), c.delivered);
      EXPECT_EQ(Text(from), c.source);
    }
  }
  // A datagram from elsewhere is cut to the caller's buffer; the proxy's payload too.
  CUdpRouting routing;
  routing.bProxy = 1;
  routing.proxyAddr = proxy;
  PelkSockAddr from = proxy;
  const std::string big = named + std::string(100, 'p');
  EXPECT_EQ(CUdpSocket::UnwrapSocks5(routing, reinterpret_cast<const uint8_t*>(big.data()),
                                     static_cast<int32_t>(big.size()), &from, out.data(), 40),
            40);
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KESTRO_ADDRESS_LIMIT_TEST 1
namespace {
// Runs in a child whose address space has room for little more than it already uses.
[[noreturn]] void ParseHugeContentLengthUnderAddressLimit() {
  std::string huge = "AVSNR\nfromaddr: 10.0.0.9\nfromport: 4000\ncontent-length: 2000000000\n\n";
  huge += std::string(70 - huge.size(), 'z');
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
  const rlimit rl{limit, limit};
  setrlimit(RLIMIT_AS, &rl);
  CUdpRouting routing;
  routing.bRelay = 1;
  routing.relayAddr = Addr("127.0.0.1", 7000);
  PelkSockAddr from = routing.relayAddr;
  std::vector<uint8_t> out(65536);
  const int n = CUdpSocket::ParseReceived(routing, reinterpret_cast<const uint8_t*>(huge.data()),
                                          static_cast<int32_t>(huge.size()), &from, out.data(), 65536);
  std::_Exit(n == 0 ? 0 : 1);
}
}  // namespace

// A relayed message announcing 2000000000 body bytes in a 70-byte datagram is dropped without any
// large allocation.
#endif
TEST(UdpSocketParseDeathTest, HugeContentLengthAllocatesNothingLarge) {
#ifdef KESTRO_ADDRESS_LIMIT_TEST
  EXPECT_EXIT(ParseHugeContentLengthUnderAddressLimit(), ::testing::ExitedWithCode(0), "");
#else
  GTEST_SKIP() << "needs a Linux address-space limit without a sanitizer's shadow memory";
#endif
}

// Close returns while the receive thread waits for a datagram that never comes, with the thread
// ended; close-on-stop only decides whether the handle is closed or handed over.
TEST(UdpSocketLifetimeTest, CloseEndsABlockedReceiveWhateverCloseOnStop) {
  platform::ScopedLocalIp pin("127.0.0.1");
  for (const int32_t closeOnStop : {1, 0}) {
    SCOPED_TRACE(closeOnStop);
    const int threadsBefore = testsupport::CountThreads();
    const int fdsBefore = testsupport::CountOpenDescriptors();
    CUdpHost idleHost;  // never opened: it only collects what the socket receives
    auto pSocket = std::make_unique<CUdpSocket>(&idleHost);
    ASSERT_EQ(pSocket->Bind("127.0.0.1", 0), 1);
    const PelkSockAddr addr = pSocket->GetLocalAddress();
    // A datagram taken makes sure the receive thread has gone round once and waits again.
    platform::DatagramSocket peer;
    ASSERT_TRUE(peer.Open(platform::MakeSockAddr("127.0.0.1", 0)));
    const std::string d = Datagram(1);
    ASSERT_EQ(peer.SendTo(d.data(), 10, ToPlatform(addr)), 10);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return idleHost.GetPendingCount() == 1; }));
    const platform::SocketHandle h = pSocket->GetHandle();
    pSocket->SetCloseOnStop(closeOnStop);

    ASSERT_TRUE(pSocket->IsReceiving());
    std::atomic<bool> returned{false};
    std::thread closer([&] {
      pSocket->Close();
      returned = true;
    });
    if (!testsupport::WaitUntil([&] { return returned.load(); })) {
      ADD_FAILURE() << "Close waits for a datagram";
      peer.SendTo(d.data(), 10, ToPlatform(addr));  // unstick it
    }
    closer.join();
    EXPECT_FALSE(pSocket->IsReceiving()) << "the receive thread was not joined";
    EXPECT_TRUE(pSocket->IsClosed());
    EXPECT_EQ(pSocket->GetHandle(), platform::kInvalidSocket);
    if (threadsBefore >= 0) {
      // A joined thread can linger in /proc for a moment, so the count may settle late.
      EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::CountThreads() <= threadsBefore; }));
    }
    if (!closeOnStop) {
      // The handle stayed open and nobody reads it any more.
      platform::DatagramSocket taken;
      ASSERT_TRUE(taken.Adopt(h));
      ASSERT_EQ(peer.SendTo("abc", 3, ToPlatform(addr)), 3);
      char buf[16];
      EXPECT_EQ(taken.ReceiveFrom(buf, sizeof buf, nullptr, 10000), 3);
    }
    pSocket.reset();
    peer.Close();
    if (fdsBefore >= 0) {
      EXPECT_EQ(testsupport::CountOpenDescriptors(), fdsBefore);
    }
  }
  KESTRO_SKIP_UNLESS_COUNTED(testsupport::CountThreads(), "threads");
  KESTRO_SKIP_UNLESS_COUNTED(testsupport::CountOpenDescriptors(), "open descriptors");
}

TEST(UdpSocketLifetimeTest, BindOnAPortInUseGivesZeroAndLeaksNothing) {
  platform::ScopedLocalIp pin("127.0.0.1");
  platform::DatagramSocket holder;
  ASSERT_TRUE(holder.Open(platform::MakeSockAddr("127.0.0.1", 0)));
  SockAddrIn used;
  ASSERT_TRUE(holder.GetLocalAddress(&used));
  const int fdsBefore = testsupport::CountOpenDescriptors();
  const int threadsBefore = testsupport::CountThreads();
  CUdpSocket s(nullptr);
  EXPECT_EQ(s.Bind("127.0.0.1", platform::GetHostPort(used)), 0);
  EXPECT_EQ(s.Bind("not an address", 0), 0);
  EXPECT_TRUE(s.IsClosed());
  EXPECT_EQ(s.GetHandle(), platform::kInvalidSocket);
  EXPECT_EQ(s.Send(ToPelk(used), "x", 1), -1);
  const int fdsAfter = testsupport::CountOpenDescriptors();
  const int threadsAfter = testsupport::CountThreads();
  // The same object binds once a port is free.
  EXPECT_EQ(s.Bind("127.0.0.1", 0), 1);
  s.Close();
  KESTRO_SKIP_UNLESS_COUNTED(fdsBefore, "open descriptors");
  KESTRO_SKIP_UNLESS_COUNTED(threadsBefore, "threads");
  EXPECT_EQ(fdsAfter, fdsBefore);
  EXPECT_LE(threadsAfter, threadsBefore);
}

// The local address keeps the bound port and takes the machine's address in place of the bound one
// (or keeps the bound one when the machine's cannot be had).
TEST(UdpSocketLifetimeTest, LocalAddressTakesTheMachineAddress) {
  struct Case {
    const char* hook;  // null: the hook fails
    const char* expectedIp;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"10.9.8.7", "10.9.8.7"}, {nullptr, "127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook ? c.hook : "failing hook");
    const char* text = c.hook;
    platform::SetLocalIpHook([text](std::string* out) {
      if (!text) return false;
      *out = text;
      return true;
    });
    CUdpSocket s(nullptr);
    ASSERT_EQ(s.Bind("127.0.0.1", 0), 1);
    const PelkSockAddr local = s.GetLocalAddress();
    EXPECT_EQ(platform::FormatIPv4(local.nAddr), c.expectedIp);
    EXPECT_NE(local.HostPort(), 0);
    EXPECT_EQ(local.nFamily, PelkSockAddr::kFamilyInet);
  }
  platform::SetLocalIpHook(nullptr);

  platform::ScopedLocalIp pin("10.9.8.7");
  char buf[16];
  EXPECT_EQ(CUdpSocket::GetLocalIpText(buf, 8), 0);  // no room for the terminator
  ASSERT_EQ(CUdpSocket::GetLocalIpText(buf, 9), 1);
  EXPECT_STREQ(buf, "10.9.8.7");
  EXPECT_EQ(CUdpSocket::GetLocalIpText(nullptr, 16), 0);
  EXPECT_EQ(CUdpSocket::GetLocalIpText(buf, 0), 0);
  ASSERT_EQ(CUdpSocket::GetLocalIpText(buf, 16), 1);
  EXPECT_STREQ(buf, "10.9.8.7");
}
