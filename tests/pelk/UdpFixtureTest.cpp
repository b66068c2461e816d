// The loopback fixtures that the UDP and endpoint tests stand on: the fault knobs, the fake AV relay
// and the fake SOCKS5 proxy. A fixture that lies would hide faults in the code under test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Clock.h"
#include "support/FakeAvRelay.h"
#include "support/FakeSocks5Relay.h"
#include "support/StrangerSocket.h"

using testsupport::Datagram;
using testsupport::FakeUdpNode;

namespace {

// Everything b received, as texts, once the raw sentinel "end" (sent past the knobs) came.
std::vector<std::string> ReceivedUntilEnd(FakeUdpNode& from, FakeUdpNode& to) {
  // The sentinel leaves after everything the knobs let through, so once it is the last entry in
  // the list, whatever is absent was dropped or is still held back. This gives a definite end to
  // wait for, where a missing datagram would otherwise need a time-out.
  from.SendRaw(to.GetAddress(), "end");
  std::vector<std::string> texts;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    const auto got = to.Received();
    return !got.empty() && got.back().bytes == "end";
  }));
  for (const Datagram& d : to.Received())
    if (d.bytes != "end") texts.push_back(d.bytes);
  // Emptied so that the next case on the same pair of nodes starts from nothing.
  to.ClearReceived();
  return texts;
}

}  // namespace

TEST(UdpFixtureTest, FaultKnobsShapeWhatANodeSends) {
  struct Case {
    const char* what;
    testsupport::FaultKnobs knobs;
    std::vector<std::string> expected;
  };
  testsupport::FaultKnobs dropEvery2, dup3, reorder;
  dropEvery2.dropEvery = 2;
  dup3.duplicateEvery = 3;
  reorder.reorder = true;
  const Case cases[] = {
      {"drop every 2nd", dropEvery2, {"1", "3", "5"}},
      {"duplicate every 3rd", dup3, {"1", "2", "3", "3", "4", "5", "6", "6"}},
      {"reorder by holding one", reorder, {"2", "1", "4", "3", "6", "5"}},
  };
  FakeUdpNode a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a.SetFaults(c.knobs);
    // Six sends suit every case: the 2nd, 4th and 6th are dropped, the 3rd and 6th are doubled,
    // and reordering swaps three full pairs, so no datagram is still held when the sentinel goes
    // out.
    for (int i = 1; i <= 6; ++i) a.Output(b.GetAddress(), std::to_string(i));
    EXPECT_EQ(ReceivedUntilEnd(a, b), c.expected);
  }

  // A share dropped by a seeded generator is the same share every run.
  testsupport::FaultKnobs half;
  half.dropPercent = 50;
  half.seed = 7;
  std::vector<std::string> runs[2];
  for (auto& run : runs) {
    // The knobs are set again before each run, and the equality below holds only if that starts
    // the seeded sequence over.
    a.SetFaults(half);
    for (int i = 1; i <= 40; ++i) a.Output(b.GetAddress(), std::to_string(i));
    run = ReceivedUntilEnd(a, b);
  }
  EXPECT_EQ(runs[0], runs[1]);
  // Loose bounds around the expected 20 of 40: they show that some datagrams are dropped and some
  // pass, without tying the test to one generator's exact output.
  EXPECT_GT(runs[0].size(), 5u);
  EXPECT_LT(runs[0].size(), 35u);
}

// Delays count on the process clock, so a test releases them by moving a fake clock.
TEST(UdpFixtureTest, DelayedDatagramsWaitForTheClock) {
  platform::ScopedFakeClock clock(1000);
  FakeUdpNode a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  testsupport::FaultKnobs delay;
  delay.delayMs = 100;
  a.SetFaults(delay);
  a.Output(b.GetAddress(), "late1");
  a.Output(b.GetAddress(), "late2");
  // Sent at 1000 with a delay of 100, both are due at 1100. At 1099 an explicit release must still
  // send nothing, and only the sentinel arrives.
  clock->Advance(99);
  a.ReleaseDue();
  EXPECT_TRUE(ReceivedUntilEnd(a, b).empty());
  // No ReleaseDue call follows this step: reaching 1100 must be enough to send both, in their
  // original order.
  clock->Advance(1);
  ASSERT_TRUE(b.WaitForReceived(2));
  EXPECT_EQ(b.Received()[0].bytes, "late1");
  EXPECT_EQ(b.Received()[1].bytes, "late2");
  EXPECT_EQ(a.GetFaultCounts().delayed, 2);
}

TEST(UdpFixtureTest, RelayReaderIsStrictAboutTheForm) {
  struct Case {
    const char* what;
    std::string message;
    bool ok;
  };
  // Lines end in a bare LF, an empty line closes the header, and content-length must equal the
  // body size exactly: 3 passes for "abc", while 2 and 4 fail. The second case shows that the
  // reader accepts a message without toport.
  const Case cases[] = {
      {"as the library writes it", "AVSNS\ncontent-length: 3\ntoaddr: 127.0.0.1\ntoport: 5\n\nabc", true},
      {"names in any case", "AVSNS\nContent-Length:3\nTOADDR: 1.2.3.4\n\nabc", true},
      {"CR LF lines", "AVSNS\r\ncontent-length: 3\r\n\r\nabc", false},
      {"no content-length", "AVSNS\ntoaddr: 1.2.3.4\n\nabc", false},
      {"body shorter", "AVSNS\ncontent-length: 4\n\nabc", false},
      {"body longer", "AVSNS\ncontent-length: 2\n\nabc", false},
      {"line without colon", "AVSNS\ncontent-length 3\n\nabc", false},
      {"no header end", "AVSNS\ncontent-length: 3\nabc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::RelayMessage m;
    EXPECT_EQ(testsupport::ParseRelayMessage(c.message, &m), c.ok);
    if (c.ok) {
      EXPECT_EQ(m.body, "abc");
    }
  }
  const auto reply = testsupport::MakeRelayReply(platform::MakeSockAddr("10.0.0.9", 4000), "xyz");
  EXPECT_EQ(reply, "AVSNR\nfromaddr: 10.0.0.9\nfromport: 4000\ncontent-length: 3\n\nxyz");
}

TEST(UdpFixtureTest, FakeRelayForwardsWrappedOrRaw) {
  testsupport::FakeAvRelay relay;
  testsupport::StrangerSocket sender, wrapped, raw;
  // The list type is spelled out because the elements point to different classes, from which no
  // common type could be deduced.
  for (FakeUdpNode* n : std::initializer_list<FakeUdpNode*>{&relay, &sender, &wrapped, &raw}) ASSERT_TRUE(n->Start());
  relay.DeliverRawTo(raw.GetAddress());
  auto avsns = [](const FakeUdpNode& to, const std::string& body) {
    return "AVSNS\ncontent-length: " + std::to_string(body.size()) + "\ntoaddr: 127.0.0.1\ntoport: " +
           std::to_string(to.GetPort()) + "\n\n" + body;
  };
  sender.Send(relay.GetAddress(), "AVSNS\nno header end");
  sender.Send(relay.GetAddress(), avsns(wrapped, "one"));
  sender.Send(relay.GetAddress(), avsns(raw, "two"));
  ASSERT_TRUE(wrapped.WaitForReceived(1));
  ASSERT_TRUE(raw.WaitForReceived(1));
  // The original sender appears only in the reply's header; the UDP source address is the relay's
  // own, as the next check shows.
  EXPECT_EQ(wrapped.Received()[0].bytes, testsupport::MakeRelayReply(sender.GetAddress(), "one"));
  EXPECT_TRUE(platform::SameEndpoint(wrapped.Received()[0].from, relay.GetAddress()));
  EXPECT_EQ(raw.Received()[0].bytes, "two");
  // The malformed message was sent first from the same socket, so it has been handled by the time
  // both later ones have arrived.
  ASSERT_EQ(relay.Rejected().size(), 1u);
  EXPECT_EQ(relay.ForwardedCount(), 2u);
}

TEST(UdpFixtureTest, FakeProxyWrapsBothWaysAndChainsProxies) {
  testsupport::FakeSocks5Relay proxy, otherProxy;
  testsupport::StrangerSocket client, far, otherClient;
  for (FakeUdpNode* n : std::initializer_list<FakeUdpNode*>{&proxy, &otherProxy, &client, &far, &otherClient})
    ASSERT_TRUE(n->Start());
  // Each proxy serves one client address: what comes from it is unwrapped and sent on, and what
  // comes from elsewhere is wrapped and sent to it.
  proxy.SetClient(client.GetAddress());
  otherProxy.SetClient(otherClient.GetAddress());
  const std::string toFar = testsupport::Socks5Header(far.GetAddress());

  client.Send(proxy.GetAddress(), "\1\0\0\1bad header");
  client.Send(proxy.GetAddress(), toFar + "out");
  ASSERT_TRUE(far.WaitForReceived(1));
  EXPECT_EQ(far.Received()[0].bytes, "out");
  EXPECT_TRUE(platform::SameEndpoint(far.Received()[0].from, proxy.GetAddress()));
  EXPECT_EQ(proxy.FromClient().size(), 1u);
  EXPECT_EQ(proxy.Rejected().size(), 1u);

  far.Send(proxy.GetAddress(), "back");
  ASSERT_TRUE(client.WaitForReceived(1));
  // The same header serves both ways: it names the destination on the way out and the source on
  // the way back, and here both are far.
  EXPECT_EQ(client.Received()[0].bytes, toFar + "back");
  EXPECT_TRUE(platform::SameEndpoint(client.Received()[0].from, proxy.GetAddress()));

  // A destination behind another proxy is reached through that proxy and sees the first proxy.
  client.Send(proxy.GetAddress(), testsupport::Socks5Header(otherClient.GetAddress()) + "chained");
  // The path is client, proxy, otherProxy, otherClient. The header therefore names proxy as the
  // source, while the UDP source is otherProxy.
  ASSERT_TRUE(otherClient.WaitForReceived(1));
  EXPECT_EQ(otherClient.Received()[0].bytes, testsupport::Socks5Header(proxy.GetAddress()) + "chained");
  EXPECT_TRUE(platform::SameEndpoint(otherClient.Received()[0].from, otherProxy.GetAddress()));
}

TEST(UdpFixtureTest, TransportDatagramBuilderMatchesTheHeaderCheck) {
  // Ten zero bytes with info 0x14 (a close) check to 0xFFEB; info 0x04 with seq 1 to 0xFFFA.
  EXPECT_EQ(testsupport::TransportCheck(std::string(9, '\0') + "\x14"), 0xFFEB);
  const std::string d = testsupport::MakeTransportDatagram(0, 1, 0x04);
  // The check is stored low byte first at offsets 1 and 2. It is the complement of the sum: 1 + 4
  // = 5 gives 0xFFFA. The unsigned casts stop a byte above 0x7F from being sign-extended and
  // setting the upper bits.
  EXPECT_EQ(static_cast<unsigned char>(d[1]) | static_cast<unsigned char>(d[2]) << 8, 0xFFFA);
  // The last argument asks for a wrong check, so only the two check bytes are compared with those
  // of the good datagram.
  const std::string bad = testsupport::MakeTransportDatagram(0, 1, 0x04, "", 0, false);
  EXPECT_NE(bad.substr(1, 2), d.substr(1, 2));
}
