// Address keys, the link name and user-data rules, and the forwarder that turns a server link's
// reports into server-sink calls.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pelk/base/AddressHelper.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/endpoint/PelkLink.h"
#include "pelk/base/PelkSettings.h"
#include "platform/Diagnostics.h"

namespace {

// Goes through the production MakeAddr, so the key tests rest on it; MakeAddrAndTrace checks its
// bytes separately.
PelkSockAddr Addr(const char* ip, uint16_t port) {
  PelkSockAddr a;
  CAddressHelper().MakeAddr(ip, port, &a);
  return a;
}

TEST(AddressHelperTest, KeyLayoutAndRoundTrips) {
  CAddressHelper h;
  // Port 0x1234 is stored as the bytes 12 34 and read back little-endian.
  EXPECT_EQ(h.ToKey(Addr("127.0.0.1", 0x1234), 5), int64_t{0x0100007F34120005});

  struct Case {
    const char* ip;
    uint16_t port;
    uint16_t id;
    bool negative;
  };
  const Case cases[] = {
      {"127.0.0.1", 40001, 0, false}, {"0.0.0.0", 0, 0, false},         {"10.1.2.3", 65535, 0xFFFF, false},
      {"128.0.0.0", 1, 1, false},     {"200.1.2.3", 5000, 2, false},    {"255.255.255.255", 80, 7, true},
      {"1.2.3.128", 9, 0, true},      {"192.168.7.200", 40000, 3, true},
  };
  // Keyed by the signed int64_t, so iterating shows the order a container of these keys would
  // have.
  std::map<int64_t, std::string> ordered;
  for (const Case& c : cases) {
    const PelkSockAddr a = Addr(c.ip, c.port);
    const int64_t key = h.ToKey(a, c.id);
    // The address is read little-endian, so its last octet is the key's top byte: from 128 up the
    // key is negative.
    EXPECT_EQ(key < 0, c.negative) << c.ip;
    PelkSockAddr back;
    uint16_t id = 0;
    h.FromKey(key, &back, &id);
    EXPECT_TRUE(back == a) << c.ip;
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(h.ToText(key), std::string(c.ip) + "-" + std::to_string(c.port));
    ordered[key] = c.ip;
  }
  // Signed order: every negative key sorts before every positive one.
  bool seenPositive = false;
  for (const auto& entry : ordered) {
    if (entry.first >= 0) seenPositive = true;
    EXPECT_FALSE(seenPositive && entry.first < 0);
  }
  EXPECT_EQ(ordered.begin()->second, "1.2.3.128");         // 0x80030201...: the most negative
  EXPECT_EQ(ordered.rbegin()->second, "200.1.2.3");  // 0x030201C8...: the largest
}

TEST(AddressHelperTest, MakeAddrAndTrace) {
  CAddressHelper h;
  PelkSockAddr a;
  h.MakeAddr("127.0.0.1", 5000, &a);
  EXPECT_EQ(a.nFamily, 2);
  // Port 5000 is 0x1388. Bytes 2 and 3 of the structure must be 13 88, high byte first, whatever
  // the byte order of the machine.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&a);
  EXPECT_EQ(p[2], 0x13);
  EXPECT_EQ(p[3], 0x88);
  EXPECT_EQ(a.HostAddr(), 0x7F000001u);
  h.MakeAddr("avs.example", 5000, &a);  // no name resolution here
  EXPECT_EQ(a.nAddr, 0xFFFFFFFFu);
  h.MakeAddr(nullptr, 7, &a);
  EXPECT_EQ(a.nAddr, 0u);

  std::vector<std::string> lines;
  platform::SetTraceSink([&](const std::string& t) { lines.push_back(t); });
  h.Trace(Addr("192.168.0.20", 65535));
  // The sink holds a reference to the local vector, so it is removed before the first ASSERT that
  // could leave the test; a later trace would otherwise write into a dead object.
  platform::SetTraceSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "TraceAddr:192.168.0.20-65535\n");
  EXPECT_NE(GetAddressHelper(), nullptr);
  // Two calls must give the same pointer: callers share one helper.
  EXPECT_EQ(GetAddressHelper(), GetAddressHelper());
}

class NamedLink : public CPelkLink {
 public:
  const char* GetName() override { return m_szName; }
  void SetName(const char* p) override { StoreName(m_szName, p); }
  char m_szName[kNameSize];
};

TEST(LinkBuffersTest, NameAndUserDataBoundaries) {
  NamedLink link;
  // The long name goes in first so that the buffer is full of x when "ab" follows. The loop below
  // then shows that StoreName zeroes the whole tail and does not just write one terminator. 1500
  // characters are cut to 1023, leaving room for the final zero.
  link.SetName(std::string(1500, 'x').c_str());
  EXPECT_EQ(std::string(link.GetName()), std::string(1023, 'x'));
  link.SetName("ab");
  EXPECT_STREQ(link.GetName(), "ab");
  for (int i = 2; i < CPelkLink::kNameSize; ++i) ASSERT_EQ(link.m_szName[i], 0) << i;  // all cleared
  link.SetName(std::string(1023, 'y').c_str());
  EXPECT_EQ(strlen(link.GetName()), 1023u);

  CPelkUserDataBuffer buf;
  const int32_t max = GetMaxPayload();
  ASSERT_EQ(max, 1014);
  std::string full(static_cast<size_t>(max), 'u');
  EXPECT_EQ(buf.SetData(full.data(), max), 1);
  EXPECT_EQ(buf.GetLength(), max);
  std::string big(static_cast<size_t>(max + 1), 'v');
  // Both a length one above the limit and a negative one are refused with 0 before anything is
  // copied or cleared.
  EXPECT_EQ(buf.SetData(big.data(), max + 1), 0);
  EXPECT_EQ(buf.SetData(big.data(), -1), 0);
  ASSERT_EQ(buf.GetLength(), max);  // the old contents stay
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.GetData()), static_cast<size_t>(max)), full);
  // Null with length 0 is valid input and is the way to empty the buffer; GetData then returns
  // null, so readers must check the length or the pointer.
  EXPECT_EQ(buf.SetData(nullptr, 0), 1);
  EXPECT_EQ(buf.GetLength(), 0);
  EXPECT_EQ(buf.GetData(), nullptr);
}

// Records every server-sink call as text.
class RecordingServerSink : public CPelkServerSink {
 public:
  // Answers 0 because the forwarder answers 1 when it has no sink: the result shows which of the
  // two decided.
  int32_t OnAcceptRequest(CPelkLink* l, const PelkSockAddr*, const uint8_t*, int32_t n) override {
    Note(l, "accept", n);
    return 0;
  }
  void OnRefused(CPelkLink* l, const PelkSockAddr*, const uint8_t*, int32_t n) override { Note(l, "refused", n); }
  void OnConnectResult(CPelkLink* l, int32_t code, const uint8_t*, int32_t) override { Note(l, "connect", code); }
  void OnChannelReceive(CPelkLink* l, int32_t ch, const uint8_t*, int32_t) override { Note(l, "chrecv", ch); }
  void OnReceive(CPelkLink* l, const uint8_t*, int32_t n) override { Note(l, "recv", n); }
  void OnChannelSent(CPelkLink* l, int32_t ch, const uint8_t*, int32_t) override { Note(l, "chsent", ch); }
  void OnSent(CPelkLink* l, const uint8_t*, int32_t n) override { Note(l, "sent", n); }
  void OnControlReceive(CPelkLink* l, const uint8_t*, int32_t n) override { Note(l, "ctlrecv", n); }
  void OnControlSent(CPelkLink* l, const uint8_t*, int32_t n) override { Note(l, "ctlsent", n); }
  void OnClose(CPelkLink* l) override { Note(l, "close", 0); }
  void OnReservedEx(CPelkLink* l, int32_t a, int32_t, int32_t, int32_t, int32_t) override { Note(l, "resex", a); }
  // 7 here and 9 in OnTransferError are arbitrary, but differ from the 0 returned without a sink,
  // so the table can see the sink's answer being passed through unchanged.
  int32_t OnAskResume(CPelkLink* l, const PelkFileInfo*, int32_t found) override {
    Note(l, "ask", found);
    return 7;
  }
  int32_t OnTransferError(CPelkLink* l, int32_t code) override {
    Note(l, "error", code);
    return 9;
  }
  // A call carrying any link but the expected one gets a prefix, so the plain text comparison in
  // the tests also checks the link argument.
  void Note(CPelkLink* l, const char* what, int32_t v) {
    calls.push_back(std::string(l == expected ? "" : "WRONG-LINK ") + what + ":" + std::to_string(v));
  }
  // Must be set before the first event, or calls that carry a link are marked as wrong.
  CPelkLink* expected = nullptr;
  std::vector<std::string> calls;
};

class ReflexiveLink : public CPelkLink {
 public:
  // Returns a fixed address that no other part of the test uses, so finding it in the hub proves
  // it came from this link.
  PelkSockAddr* GetReflexiveAddress(PelkSockAddr* pOut) override {
    *pOut = Addr("10.9.8.7", 4321);
    return pOut;
  }
};

class OrderedForwarder : public CPelkLinkSinkForwarder {
 public:
  using CPelkLinkSinkForwarder::CPelkLinkSinkForwarder;
  // Points at the sink's own call list, so the file stop and the sink calls land in one sequence.
  // StopFileCore uses it unchecked: set it before OnClose.
  std::vector<std::string>* log = nullptr;

 protected:
  void StopFileCore() override { log->push_back("stopfile"); }
};

struct ForwardCase {
  const char* name;
  // Events without a result return -1 from their lambda, so every row can be compared in the same
  // way.
  std::function<int32_t(CPelkLinkSinkForwarder&)> event;
  int32_t resultNoSink;
  // Change in the hub's connected count for one event. A sink makes no difference to it.
  int32_t countDeltaNoSink;
  const char* call;  // what a sink sees, "" for nothing
  int32_t resultWithSink;
};

TEST(LinkSinkForwarderTest, EventsWithAndWithoutSink) {
  const uint8_t data[3] = {1, 2, 3};
  const PelkSockAddr peer = Addr("127.0.0.1", 9);
  // Only a connect result with code 0 raises the count; codes 3 and 4 are reported but not
  // counted. Three events, "reserved", "send done" and "transfer done", never reach the server
  // sink. The lambdas refer to data and peer, which must outlive the table.
  const std::vector<ForwardCase> cases = {
      {"accept", [&](auto& f) { return f.OnAcceptRequest(&peer, data, 3); }, 1, 0, "accept:3", 0},
      {"reserved", [&](auto& f) { f.OnReserved(&peer, data, 3); return -1; }, -1, 0, "", -1},
      {"refused", [&](auto& f) { f.OnRefused(&peer, data, 2); return -1; }, -1, 0, "refused:2", -1},
      {"connected", [&](auto& f) { f.OnConnectResult(&peer, 0, data, 3); return -1; }, -1, 1, "connect:0", -1},
      {"no answer", [&](auto& f) { f.OnConnectResult(&peer, 3, nullptr, 0); return -1; }, -1, 0, "connect:3", -1},
      {"self", [&](auto& f) { f.OnConnectResult(&peer, 4, nullptr, 0); return -1; }, -1, 0, "connect:4", -1},
      {"receive", [&](auto& f) { f.OnReceive(data, 3); return -1; }, -1, 0, "recv:3", -1},
      {"sent", [&](auto& f) { f.OnSent(data, 1); return -1; }, -1, 0, "sent:1", -1},
      {"control in", [&](auto& f) { f.OnControlReceive(data, 2); return -1; }, -1, 0, "ctlrecv:2", -1},
      {"control acked", [&](auto& f) { f.OnControlSent(data, 3); return -1; }, -1, 0, "ctlsent:3", -1},
      {"close", [&](auto& f) { f.OnClose(); return -1; }, -1, -1, "close:0", -1},
      {"send done", [&](auto& f) { f.OnSendDone(); return -1; }, -1, 0, "", -1},
      {"reserved ex", [&](auto& f) { f.OnReservedEx(5, 0, 0, 0, 0); return -1; }, -1, 0, "resex:5", -1},
      // Without a sink nobody agreed to take a file: refused, found or not.
      {"offer", [&](auto& f) { return f.OnAskResume(nullptr, 0); }, 0, 0, "ask:0", 7},
      {"offer resumable", [&](auto& f) { return f.OnAskResume(nullptr, 1); }, 0, 0, "ask:1", 7},
      {"transfer error", [&](auto& f) { return f.OnTransferError(1); }, 0, 0, "error:1", 9},
      {"transfer done", [&](auto& f) { f.OnTransferDone("x", 1); return -1; }, -1, 0, "", -1},
      {"channel data", [&](auto& f) { f.OnChannelReceive(2, data, 3); return -1; }, -1, 0, "chrecv:2", -1},
      {"channel acked", [&](auto& f) { f.OnChannelSent(3, data, 3); return -1; }, -1, 0, "chsent:3", -1},
  };
  // Each row gets a fresh hub, so the counts start at 0 and no row depends on another.
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.name);
    CPelkLink link;
    CPelkSinkHub hub;
    CPelkLinkSinkForwarder fwd(&link, &hub);
    EXPECT_EQ(c.event(fwd), c.resultNoSink);
    // Counting works without a sink, and the count has no floor: a lone close takes it to -1.
    EXPECT_EQ(hub.GetConnectedCount(), c.countDeltaNoSink);

    RecordingServerSink sink;
    sink.expected = &link;
    // The forwarder was built before this call, so it has to look the sink up in the hub for each
    // event and cannot keep the pointer it saw at construction.
    hub.SetSink(&sink);
    EXPECT_EQ(c.event(fwd), c.resultWithSink);
    // The event has now run twice on the same hub: "connected" stands at 2 and "close" at -2.
    EXPECT_EQ(hub.GetConnectedCount(), 2 * c.countDeltaNoSink);
    if (*c.call) {
      ASSERT_EQ(sink.calls.size(), 1u);
      EXPECT_EQ(sink.calls[0], c.call);
    } else {
      EXPECT_TRUE(sink.calls.empty());
    }
    // A cleared sink stops every report at once.
    hub.SetSink(nullptr);
    // Third run, with the sink cleared: the recorded list must keep the length it had.
    c.event(fwd);
    EXPECT_EQ(sink.calls.size(), *c.call ? 1u : 0u);
  }
}

TEST(LinkSinkForwarderTest, CloseStopsTheFileCoreFirstAndReflexiveRecordFollowsTheFlag) {
  ReflexiveLink link;
  CPelkSinkHub hub;
  OrderedForwarder fwd(&link, &hub);
  RecordingServerSink sink;
  sink.expected = &link;
  fwd.log = &sink.calls;
  hub.SetSink(&sink);

  // The first connect runs with the reflexive record switched off and the second with it on, so
  // only the second may store the link's address.
  fwd.OnConnectResult(nullptr, 0, nullptr, 0);
  PelkSockAddr got;
  EXPECT_EQ(hub.GetReflexive(&got), 0);  // record disabled: nothing stored or reported
  hub.EnableReflexive(true);
  fwd.OnConnectResult(nullptr, 0, nullptr, 0);
  ASSERT_EQ(hub.GetReflexive(&got), 1);
  EXPECT_TRUE(got == Addr("10.9.8.7", 4321));
  fwd.OnClose();
  // The file core has to stop before the sink hears of the close, since a sink may treat the link
  // as finished from then on. Two connects and one close leave the count at 1.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"connect:0", "connect:0", "stopfile", "close:0"}));
  EXPECT_EQ(hub.GetConnectedCount(), 1);
}

}  // namespace
