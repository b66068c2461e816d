// Message streams and a message server over real UDP on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pelk/PelkFactories.h"
#include "pelk/message/PelkMessageServer.h"
#include "pelk/message/PelkMessageStream.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/PacketSet.h"
#include "platform/Socket.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(60);
// SendAll divides the message count by the set count, so kSets must not be zero or above
// kMessages.
constexpr int kMessages = 300;
constexpr int kSets = 20;
constexpr int kMaxSize = 16384;

// The same seed gives the same list, so sender and checker share one copy made up front. Sizes run
// from 0 to kMaxSize inclusive, which means empty messages can occur, and the bytes take any
// value, zeros included, so lengths must be carried along and never found by a terminator.
std::vector<std::string> MakeMessages(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < kMessages; ++i) {
    std::string m(rng() % (kMaxSize + 1), '\0');
    for (char& c : m) c = static_cast<char>(rng());
    out.push_back(m);
  }
  return out;
}

// Puts each part's length in front of its bytes, so that part borders count in a comparison: the
// parts "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc". A null set gives an empty
// string. The set's kind is not part of the result.
std::string Flatten(CPelkMessage* pSet) {
  std::string s;
  for (int32_t i = 0; pSet != nullptr && i < pSet->GetPartCount(); ++i) {
    const uint8_t* p = nullptr;
    int32_t n = 0;
    pSet->GetPart(i, &p, &n);
    s += std::to_string(n) + ":" + std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  return s;
}

// What one side received and had acknowledged, waited on by the test.
struct Tally {
  // Guards the vectors and the counter below.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> received, acked, sets, setsAcked;
  int32_t nConnected = 0;
  // Runs fn with the lock held and notifies after letting go of it, so a woken waiter does not
  // block at once on the same mutex.
  template <class Fn>
  void Add(Fn fn) {
    {
      std::lock_guard<std::mutex> g(m);
      fn();
    }
    cv.notify_all();
  }
  // The predicate is called with m held and may read the fields directly, but must not lock m
  // itself. Returns false when kLimit passes and the predicate still does not hold.
  template <class Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, kLimit, pred);
  }
  // Takes no lock, so call it from inside a Wait predicate. The counts must match exactly: a
  // surplus delivery makes this false for good, and the wait then runs into its limit.
  bool Done() const {
    return received.size() == size_t(kMessages) && acked.size() == size_t(kMessages) && sets.size() == size_t(kSets) &&
           setsAcked.size() == size_t(kSets);
  }
};

struct StreamTally : CPelkMessageSink {
  Tally t;
  void OnConnectResult(const PelkSockAddr*, int32_t nCode, const uint8_t*, int32_t) override {
    // Other result codes are not counted, so a failed connect shows up as a wait that times out.
    if (nCode == 0) t.Add([&] { ++t.nConnected; });
  }
  void OnMessage(const uint8_t* p, int32_t n, int32_t) override {
    t.Add([&] { t.received.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n)); });
  }
  void OnMessageSent(const uint8_t* p, int32_t n, int32_t) override {
    t.Add([&] { t.acked.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n)); });
  }
  // The set is flattened during the callback and only the text is kept, so no reference to the set
  // has to be taken.
  void OnMessageSet(CPelkMessage* s) override { t.Add([&] { t.sets.push_back(Flatten(s)); }); }
  void OnMessageSetSent(CPelkMessage* s) override { t.Add([&] { t.setsAcked.push_back(Flatten(s)); }); }
};

// Makes sets of 1 to 5 parts, each 0 to 2999 bytes of one letter, 'a' for the first part and up to
// 'e' for the fifth, so swapped parts would show. The expected text of each set is appended to
// pFlat in the same order. The caller owns the returned sets and must release each one.
std::vector<CPacketSet*> MakeSets(uint32_t seed, std::vector<std::string>* pFlat) {
  std::mt19937 rng(seed);
  std::vector<CPacketSet*> sets;
  for (int i = 0; i < kSets; ++i) {
    CPacketSet* s = AllocPacketSet();
    s->SetKind(i + 1);
    const int nParts = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < nParts; ++k) {
      std::string part(rng() % 3000, static_cast<char>('a' + k));
      s->AddPart(part.data(), static_cast<int32_t>(part.size()));
    }
    pFlat->push_back(Flatten(s));
    sets.push_back(s);
  }
  return sets;
}

template <class Sender>
void SendAll(Sender& send, const std::vector<std::string>& messages, const std::vector<CPacketSet*>& sets) {
  // Spreads the sets among the messages: with 300 messages and 20 sets the step is 15, so set 0
  // follows message 0, set 1 follows message 15 and set 19 follows message 285. A failed ASSERT
  // leaves only this function; the calling test goes on.
  for (size_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(send.Message(messages[i]), 1) << i;
    // The second condition matters when the division leaves a remainder: 10 messages and 3 sets
    // give a step of 3, and message 9 would ask for set 3, one past the end.
    if (i % (messages.size() / sets.size()) == 0 && i / (messages.size() / sets.size()) < sets.size()) {
      ASSERT_EQ(send.Set(sets[i / (messages.size() / sets.size())]), 1);
    }
  }
}

struct StreamSender {
  CPelkMessageStream& s;
  int32_t Message(const std::string& m) { return s.SendMessage(m.data(), static_cast<int32_t>(m.size()), 7); }
  int32_t Set(CPacketSet* p) { return s.SendSet(p); }
};

// Here t is the sender's tally, used for its acknowledgements, while got and gotSets come from the
// receiver's. The vectors are read without a lock, and both tests call this only after closing
// their endpoints. Messages and sets are compared as separate lists, so their order relative to
// each other is not checked.
void ExpectExchange(Tally& t, const std::vector<std::string>& sent, const std::vector<std::string>& sentSets,
                    const std::vector<std::string>& got, const std::vector<std::string>& gotSets) {
  EXPECT_TRUE(got == sent);
  EXPECT_TRUE(gotSets == sentSets);
  EXPECT_TRUE(t.acked == sent);  // each send acknowledged once, in order
  EXPECT_TRUE(t.setsAcked == sentSets);
}

TEST(MessageLoopbackTest, TwoStreamsExchangeMessagesAndSets) {
  platform::ScopedLocalIp localIp("127.0.0.1");
  CPelkMessageStream a, b;
  StreamTally ta, tb;
  a.SetMessageSink(&ta);
  b.SetMessageSink(&tb);
  ASSERT_TRUE(a.Open("127.0.0.1", 0));
  ASSERT_TRUE(b.Open("127.0.0.1", 0));
  PelkSockAddr local;
  // Port 0 leaves the choice of port to the system, so the real one has to be asked for before a
  // can connect to it.
  b.GetLocalAddress(&local);
  ASSERT_EQ(a.Connect("127.0.0.1", local.HostPort(), 1), 1);
  // Waits on the side that did not call Connect, because b sends too and needs the link up first.
  ASSERT_TRUE(tb.t.Wait([&] { return tb.t.nConnected == 1; }));
  const std::vector<std::string> ma = MakeMessages(1), mb = MakeMessages(2);
  std::vector<std::string> fa, fb;
  std::vector<CPacketSet*> sa = MakeSets(3, &fa), sb = MakeSets(4, &fb);
  StreamSender senderA{a}, senderB{b};
  SendAll(senderA, ma, sa);
  SendAll(senderB, mb, sb);
  // Each tally covers what its side received and what the other side acknowledged, so both waits
  // are needed to cover both directions.
  ASSERT_TRUE(ta.t.Wait([&] { return ta.t.Done(); }));
  ASSERT_TRUE(tb.t.Wait([&] { return tb.t.Done(); }));
  a.Close();
  b.Close();
  ExpectExchange(ta.t, ma, fa, tb.t.received, tb.t.sets);
  ExpectExchange(tb.t, mb, fb, ta.t.received, ta.t.sets);
  // The test has held its own references since MakeSets; they are dropped once everything has been
  // acknowledged and compared.
  for (CPacketSet* s : sa) s->Release();
  for (CPacketSet* s : sb) s->Release();
}

// The server side: one tally per link.
struct ServerTally : CPelkMessageServerSink {
  // Guards byLink and links only; the contents of each tally are under that tally's own mutex.
  std::mutex m;
  std::map<CPelkMessageLink*, StreamTally*> byLink;
  std::vector<CPelkMessageLink*> links;
  std::condition_variable cv;
  StreamTally tallies[2];
  // The first callback from a link, whichever it is, assigns the next tally, so links[i] and
  // tallies[i] belong together. The pointer stays usable after the lock is gone because the
  // tallies sit in a fixed array. A third link would share tallies[0].
  StreamTally* For(CPelkMessageLink* l) {
    std::lock_guard<std::mutex> g(m);
    auto it = byLink.find(l);
    if (it != byLink.end()) return it->second;
    StreamTally* t = &tallies[byLink.size() % 2];
    byLink[l] = t;
    links.push_back(l);
    cv.notify_all();
    return t;
  }
  void OnConnectResult(CPelkMessageLink* l, int32_t nCode, const uint8_t* p, int32_t n) override {
    // The address is passed as null since StreamTally does not look at it.
    For(l)->OnConnectResult(nullptr, nCode, p, n);
  }
  void OnMessage(CPelkMessageLink* l, const uint8_t* p, int32_t n, int32_t k) override { For(l)->OnMessage(p, n, k); }
  void OnMessageSent(CPelkMessageLink* l, const uint8_t* p, int32_t n, int32_t k) override {
    For(l)->OnMessageSent(p, n, k);
  }
  void OnMessageSet(CPelkMessageLink* l, CPelkMessage* s) override { For(l)->OnMessageSet(s); }
  void OnMessageSetSent(CPelkMessageLink* l, CPelkMessage* s) override { For(l)->OnMessageSetSent(s); }
};

TEST(MessageLoopbackTest, AMessageServerWithTwoClientStreams) {
  platform::ScopedLocalIp localIp("127.0.0.1");
  CPelkMessageServerApi* api = CreatePelkMessageServer();
  ASSERT_NE(api, nullptr);
  ServerTally st;
  api->SetMessageSink(&st);
  ASSERT_EQ(api->GetServer()->Open("127.0.0.1", 0), 1);
  PelkSockAddr local;
  api->GetServer()->GetLocalAddress(&local);
  CPelkMessageStream c[2];
  StreamTally tc[2];
  for (int i = 0; i < 2; ++i) {
    c[i].SetMessageSink(&tc[i]);
    ASSERT_TRUE(c[i].Open("127.0.0.1", 0));
    ASSERT_EQ(c[i].Connect("127.0.0.1", local.HostPort(), 1), 1);
  }
  {
    std::unique_lock<std::mutex> lock(st.m);
    // Links are listed in the order of their first callbacks, which need not be the order in which
    // the clients connected.
    ASSERT_TRUE(st.cv.wait_for(lock, kLimit, [&] { return st.links.size() == 2; }));
  }
  ASSERT_TRUE(st.tallies[0].t.Wait([&] { return st.tallies[0].t.nConnected == 1; }));
  ASSERT_TRUE(st.tallies[1].t.Wait([&] { return st.tallies[1].t.nConnected == 1; }));
  EXPECT_EQ(api->GetServer()->GetConnectedCount(), 2);
  // Which client is which link: by the local port each link's peer has.
  std::vector<std::string> toServer[2], fromServer[2], fTo[2], fFrom[2];
  std::vector<CPacketSet*> sTo[2], sFrom[2];
  for (int i = 0; i < 2; ++i) {
    toServer[i] = MakeMessages(10 + i);
    fromServer[i] = MakeMessages(20 + i);
    sTo[i] = MakeSets(30 + i, &fTo[i]);
    sFrom[i] = MakeSets(40 + i, &fFrom[i]);
  }
  struct LinkSender {
    CPelkMessageLink* l;
    int32_t Message(const std::string& m) { return l->SendMessage(m.data(), static_cast<int32_t>(m.size()), 7); }
    int32_t Set(CPacketSet* p) { return l->SendSet(p); }
  };
  // Maps client i to its index in links and tallies. Everything runs on one address, so the port
  // alone tells the clients apart.
  int linkOf[2];
  for (int i = 0; i < 2; ++i) {
    PelkSockAddr mine, peer;
    c[i].GetLocalAddress(&mine);
    st.links[0]->GetLink()->GetPeerAddress(&peer);
    // Only link 0 is looked at; a client that does not match it is taken to be link 1.
    linkOf[i] = peer.HostPort() == mine.HostPort() ? 0 : 1;
  }
  // Catches the case where neither client matches link 0, which would give both of them index 1.
  ASSERT_NE(linkOf[0], linkOf[1]);
  for (int i = 0; i < 2; ++i) {
    StreamSender s{c[i]};
    SendAll(s, toServer[i], sTo[i]);
    LinkSender ls{st.links[linkOf[i]]};
    SendAll(ls, fromServer[i], sFrom[i]);
  }
  for (int i = 0; i < 2; ++i) {
    StreamTally& server = st.tallies[linkOf[i]];
    ASSERT_TRUE(tc[i].t.Wait([&] { return tc[i].t.Done(); }));
    ASSERT_TRUE(server.t.Wait([&] { return server.t.Done(); }));
  }
  for (int i = 0; i < 2; ++i) c[i].Close();
  api->Release();
  for (int i = 0; i < 2; ++i) {
    // The server's tally is the receiver for the first check and the sender, with its
    // acknowledgements, for the second.
    StreamTally& server = st.tallies[linkOf[i]];
    ExpectExchange(tc[i].t, toServer[i], fTo[i], server.t.received, server.t.sets);
    ExpectExchange(server.t, fromServer[i], fFrom[i], tc[i].t.received, tc[i].t.sets);
    for (CPacketSet* s : sTo[i]) s->Release();
    for (CPacketSet* s : sFrom[i]) s->Release();
  }
}

}  // namespace
