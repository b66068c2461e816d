/*
 * Builds message bytes and feeds them in chosen pieces, first to the reassembly alone, then to a
 * stream and a server connection without opening sockets. Plain and SetBytes produce the wire
 * form, Feed hands over a piece, and Collector copies every report into a Got that can be checked
 * after the call. A reassembly object keeps unfinished data between calls, so the order of the
 * feeds within a test matters. The endpoint tests feed the same kind of bytes and record which
 * sink methods are called.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelk/message/MessageReassembly.h"
#include "pelk/message/PelkMessageServer.h"
#include "pelk/message/PelkMessageStream.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/PacketSet.h"

namespace {

// One message on the wire: kind word, body length, body.
std::string Frame(uint16_t wKindWord, const std::string& body) {
  // The head is 6 bytes: the kind word in two bytes and the body length in four, both low byte
  // first. The length does not count the head itself.
  std::string f(6, '\0');
  f[0] = static_cast<char>(wKindWord);
  f[1] = static_cast<char>(wKindWord >> 8);
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<char>(n >> (8 * i));
  return f + body;
}
// The body is a part count of 1, the payload size in two bytes, low byte first, and the payload.
// The kind is shifted up by one because the lowest bit of the kind word marks a set. Plain(3,
// "one") has kind word 6 and a body of 1 + 2 + 3 = 6 bytes, so it is 12 bytes in all. The size
// field limits the payload to 65535 bytes.
std::string Plain(int32_t nKind, const std::string& payload) {
  std::string body(1, '\1');
  body += static_cast<char>(payload.size());
  body += static_cast<char>(payload.size() >> 8);
  return Frame(static_cast<uint16_t>(nKind << 1), body + payload);
}
std::string SetBytes(int32_t nKind, const std::vector<std::string>& parts) {
  CPacketSet* pSet = AllocPacketSet();
  pSet->SetKind(nKind);
  for (const std::string& p : parts) pSet->AddPart(p.data(), static_cast<int32_t>(p.size()));
  const uint8_t* e = pSet->Encode(1);
  // Copied into a string before the release, so the result does not depend on the set's lifetime.
  std::string out(reinterpret_cast<const char*>(e), static_cast<size_t>(pSet->GetEncodedSize()));
  pSet->Release();
  return out;
}

struct Got {
  bool bSet;
  int32_t nKind;
  std::string data;               // plain
  std::vector<std::string> parts;  // set
  bool bNullSet = false;
};

struct Collector {
  std::vector<Got> got;
  // The returned function holds a pointer to this Collector, which must therefore outlive every
  // feed that uses it. Data and parts are copied, so a Got stays readable after the report
  // returns.
  CMessageReassembly::Report Fn() {
    return [this](const PelkMessageView& v) {
      Got g{v.bSet != 0, v.nKind, {}, {}, false};
      if (v.bSet) {
        // A set can be reported without an object; this flag tells that apart from a set that has
        // no parts.
        g.bNullSet = v.pSet == nullptr;
        if (v.pSet) {
          for (int32_t i = 0; i < v.pSet->GetPartCount(); ++i) {
            const uint8_t* p = nullptr;
            int32_t n = 0;
            v.pSet->GetPart(i, &p, &n);
            g.parts.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
          }
        }
      } else {
        g.data.assign(reinterpret_cast<const char*>(v.pData), static_cast<size_t>(v.nLength));
      }
      got.push_back(g);
    };
  }
};

// With bAll true one call reports every message the piece completes; with false it reports one at
// most and keeps the rest for the next call. The result is passed through: -1 for a corrupt head,
// 0 for a head that is accepted.
int32_t Feed(CMessageReassembly& r, const std::string& piece, bool bAll, Collector& c) {
  return r.Feed(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<int32_t>(piece.size()), bAll, c.Fn());
}

TEST(MessageReassemblyTest, SplitsAndJoinsPieces) {
  CMessageReassembly r;
  Collector c;
  // Two plain messages in one piece: two reports, in order.
  Feed(r, Plain(3, "one") + Plain(4, "two!"), true, c);
  ASSERT_EQ(c.got.size(), 2u);
  EXPECT_EQ(c.got[0].data, "one");
  EXPECT_EQ(c.got[0].nKind, 3);
  EXPECT_EQ(c.got[1].data, "two!");
  // A head split 5 + 1: nothing before the sixth byte.
  const std::string m = Plain(5, "abcdefgh");
  Feed(r, m.substr(0, 5), true, c);
  EXPECT_FALSE(r.HasHeader());
  Feed(r, m.substr(5, 1), true, c);
  EXPECT_TRUE(r.HasHeader());
  EXPECT_EQ(c.got.size(), 2u);
  // The rest over two more pieces: reported once, at its last byte.
  Feed(r, m.substr(6, 4), true, c);
  EXPECT_EQ(c.got.size(), 2u);
  Feed(r, m.substr(10), true, c);
  ASSERT_EQ(c.got.size(), 3u);
  EXPECT_EQ(c.got[2].data, "abcdefgh");
  // The last message ended exactly with its piece, so nothing may be left over.
  EXPECT_EQ(r.GetBuffered(), 0u);
}

TEST(MessageReassemblyTest, BodiesAndSets) {
  struct Case {
    const char* what;
    std::string bytes;
    // Reports expected from these bytes alone; the valid message that follows adds one more.
    size_t nReports;
    std::string data;
  } cases[] = {
      {"one empty part", Frame(7 << 1, std::string("\1\0\0", 3)), 1, ""},
      {"a table longer than the body", Frame(7 << 1, std::string("\5\0\0", 3)), 0, ""},
      {"an empty body", Frame(7 << 1, ""), 0, ""},
      {"n = 200 and a short body", Frame(7 << 1, std::string("\xC8", 1) + std::string(40, 'x')), 0, ""},
  };
  // Each case gets fresh state, so a failure in one cannot spill into the next. The strings are
  // built with explicit lengths because a plain literal would end at its first zero byte. In the
  // second case a count of 5 with two bytes per size needs 1 + 10 = 11 bytes, and the body has 3.
  // A count byte of 200 must be read as unsigned, since as a signed char it would be -56.
  for (const Case& k : cases) {
    CMessageReassembly r;
    Collector c;
    // The next valid message on the same state still comes through.
    Feed(r, k.bytes + Plain(1, "next"), true, c);
    ASSERT_EQ(c.got.size(), k.nReports + 1) << k.what;
    if (k.nReports) {
      EXPECT_EQ(c.got[0].data, k.data) << k.what;
    }
    EXPECT_EQ(c.got.back().data, "next") << k.what;
  }
  CMessageReassembly r;
  Collector c;
  Feed(r, SetBytes(9, {"abc", "defgh"}), true, c);
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_TRUE(c.got[0].bSet);
  EXPECT_EQ(c.got[0].nKind, 9);
  EXPECT_EQ(c.got[0].parts, (std::vector<std::string>{"abc", "defgh"}));
  // A set whose table runs past its body: a null set.
  Feed(r, Frame(1 | (2 << 1), std::string("\5\1\0", 3)), true, c);
  // A broken set is still reported, with a null pointer, whereas the broken plain bodies above
  // yield no report at all.
  ASSERT_EQ(c.got.size(), 2u);
  EXPECT_TRUE(c.got[1].bNullSet);
}

TEST(MessageReassemblyTest, AcknowledgedDataYieldsOneMessagePerPiece) {
  CMessageReassembly r;
  Collector c;
  Feed(r, Plain(1, "first") + Plain(1, "second"), false, c);
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(c.got[0].data, "first");
  // An empty piece is enough to bring out a message that is already buffered.
  Feed(r, "", false, c);
  ASSERT_EQ(c.got.size(), 2u);
  EXPECT_EQ(c.got[1].data, "second");
}

TEST(MessageReassemblyTest, AHugeHeadIsCorruptAndNothingIsBuffered) {
  CMessageReassembly r;
  Collector c;
  std::string head(6, '\0');
  // Low byte first, the length reads 0xFFFFFFF0, which as a signed 32-bit number would be -16. A
  // check done in signed arithmetic could take it for a small value.
  head[2] = '\xF0';
  head[3] = head[4] = head[5] = '\xFF';
  EXPECT_EQ(Feed(r, head, true, c), -1);
  EXPECT_EQ(r.GetBuffered(), 0u);
  // The largest body the format allows is still taken.
  std::string big(6, '\0');
  const uint32_t n = CMessageReassembly::kMaxBody;
  for (int i = 0; i < 4; ++i) big[2 + i] = static_cast<char>(n >> (8 * i));
  big[0] = 2;
  // Only the head is fed, so the object now waits for the body. It is the same object that has
  // just returned -1, which shows that a corrupt head does not stop it from taking a later one.
  EXPECT_EQ(Feed(r, big, true, c), 0);
  EXPECT_TRUE(r.HasHeader());
}

// ---- the endpoints' reassembly and sink routing, without sockets

struct StreamSink : CPelkMessageSink {
  std::vector<std::string> messages;
  int closes = 0;
  void OnMessage(const uint8_t* p, int32_t n, int32_t) override {
    messages.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  void OnClose() override { ++closes; }
};

// The first message shows that the stream works before the corrupt head arrives. After the head,
// further data must bring neither a message nor a second OnClose.
TEST(MessageStreamTest, ACorruptHeadClosesTheLinkAndBoundsMemory) {
  CPelkMessageStream stream;
  StreamSink sink;
  stream.SetMessageSink(&sink);
  const std::string ok = Plain(1, "fine");
  stream.FeedReceived(0, reinterpret_cast<const uint8_t*>(ok.data()), static_cast<int32_t>(ok.size()));
  ASSERT_EQ(sink.messages.size(), 1u);
  std::string head(6, '\0');
  head[2] = '\xF0';
  head[3] = head[4] = head[5] = '\xFF';
  stream.FeedReceived(0, reinterpret_cast<const uint8_t*>(head.data()), 6);
  EXPECT_EQ(sink.closes, 1);
  // 20 MiB after it: nothing kept, nothing reported.
  const std::string chunk(1 << 20, 'z');
  for (int i = 0; i < 20; ++i) {
    stream.FeedReceived(0, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int32_t>(chunk.size()));
  }
  EXPECT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.closes, 1);
}

struct ServerSink : CPelkMessageServerSink {
  // Both sinks write to this one list, so a size of 1 shows that exactly one of them was called,
  // and an empty list that neither was.
  std::vector<std::string> calls;
  void OnMessage(CPelkMessageLink*, const uint8_t*, int32_t, int32_t) override { calls.push_back("server.OnMessage"); }
  void OnMessageSet(CPelkMessageLink*, CPelkMessage*) override { calls.push_back("server.OnMessageSet"); }
  void OnChannelMessageSet(CPelkMessageLink*, int32_t ch, CPelkMessage*) override {
    calls.push_back("server.OnChannelMessageSet" + std::to_string(ch));
  }
  void OnChannelMessage(CPelkMessageLink*, int32_t ch, const uint8_t*, int32_t, int32_t) override {
    calls.push_back("server.OnChannelMessage" + std::to_string(ch));
  }
  void OnMessageSent(CPelkMessageLink*, const uint8_t*, int32_t, int32_t) override { calls.push_back("server.OnMessageSent"); }
};
struct LinkSink : CPelkMessageLinkSink {
  // Has no default value; it must be set before the sink gets its first callback. This sink does
  // not override the channel form of OnMessageSet, so a set on a channel can be recorded only by
  // the server sink.
  std::vector<std::string>* pCalls;
  void OnMessage(CPelkMessageLink*, const uint8_t*, int32_t, int32_t) override { pCalls->push_back("link.OnMessage"); }
  void OnMessageSet(CPelkMessageLink*, CPelkMessage*) override { pCalls->push_back("link.OnMessageSet"); }
  void OnChannelMessage(CPelkMessageLink*, int32_t ch, const uint8_t*, int32_t, int32_t) override {
    pCalls->push_back("link.OnChannelMessage" + std::to_string(ch));
  }
  void OnMessageSent(CPelkMessageLink*, const uint8_t*, int32_t, int32_t) override { pCalls->push_back("link.OnMessageSent"); }
};

TEST(MessageServerTest, RoutesMessagesToTheLinkOrTheServerSink) {
  CPelkMessageServer server;
  CPelkMessageLink* pLink = server.FindOrCreate(0x7F00000112340000ll);
  ASSERT_NE(pLink, nullptr);
  // FindOrCreate returns the link interface, while the feed methods are called on the connection
  // class; the cast is not checked at run time.
  auto* pConn = static_cast<CPelkMessageConnection*>(pLink);
  ServerSink serverSink;
  LinkSink linkSink;
  linkSink.pCalls = &serverSink.calls;
  const std::string plain = Plain(2, "hi");
  const std::string set = SetBytes(4, {"a", "bc"});
  // bAck chooses between bytes that arrived from the peer and bytes of our own that the peer has
  // acknowledged; the latter end in OnMessageSent.
  auto feed = [&](int32_t ch, bool bChannel, bool bAck, const std::string& m) {
    const auto* p = reinterpret_cast<const uint8_t*>(m.data());
    if (bAck) {
      pConn->FeedAcked(ch, bChannel, p, static_cast<int32_t>(m.size()));
    } else {
      pConn->FeedReceived(ch, bChannel, p, static_cast<int32_t>(m.size()));
    }
  };
  struct Case {
    bool bServerSink, bLinkSink;
    int32_t nChannel;
    bool bChannel, bAck;
    const std::string* pMsg;
    const char* want;  // "" for nobody
  } cases[] = {
      {true, true, 0, false, false, &plain, "link.OnMessage"},
      {true, true, 2, true, false, &set, "server.OnChannelMessageSet2"},
      {true, true, 0, false, false, &set, "link.OnMessageSet"},
      {true, true, 1, true, false, &plain, "link.OnChannelMessage1"},
      {true, false, 0, false, false, &plain, "server.OnMessage"},
      {true, false, 0, false, false, &set, "server.OnMessageSet"},
      {true, false, 3, true, false, &plain, "server.OnChannelMessage3"},
      {true, true, 0, false, true, &plain, "link.OnMessageSent"},
      {true, false, 0, false, true, &plain, "server.OnMessageSent"},
      {false, true, 0, false, false, &plain, ""},  // consumed, reported to nobody
      {false, true, 2, true, false, &set, ""},
  };
  // All cases run on one link, with the sinks exchanged before each feed. The link's sink goes
  // first where it handles the call, otherwise the server's sink gets it. With no server sink the
  // link's sink hears nothing either, as the last two cases show.
  for (const Case& c : cases) {
    serverSink.calls.clear();
    server.SetMessageSink(c.bServerSink ? &serverSink : nullptr);
    pLink->SetMessageSink(c.bLinkSink ? &linkSink : nullptr);
    feed(c.nChannel, c.bChannel, c.bAck, *c.pMsg);
    if (*c.want == '\0') {
      // The list is shared, so this also covers the link's sink.
      EXPECT_TRUE(serverSink.calls.empty()) << c.nChannel;
    } else {
      ASSERT_EQ(serverSink.calls.size(), 1u) << c.want;
      EXPECT_EQ(serverSink.calls[0], c.want);
    }
  }
  // Two acknowledged in one piece: the first at once, the second with the next piece.
  serverSink.calls.clear();
  server.SetMessageSink(&serverSink);
  pLink->SetMessageSink(nullptr);
  feed(0, false, true, plain + plain);
  EXPECT_EQ(serverSink.calls.size(), 1u);
  feed(0, false, true, "");
  EXPECT_EQ(serverSink.calls.size(), 2u);
  // A short plain body (n = 200) is dropped; the link keeps framing.
  serverSink.calls.clear();
  feed(0, false, false, Frame(2, std::string("\xC8", 1) + "xy") + plain);
  ASSERT_EQ(serverSink.calls.size(), 1u);
}

}  // namespace
