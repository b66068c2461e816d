// The audio channel over a fake session link, and the stream's frame reassembly.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioFrameStream.h"
#include "FakeVengKit.h"

namespace {

// The length is passed in, so zero bytes inside a frame are kept instead of ending the string.
std::string Bytes(const uint8_t* p, int n) { return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)); }

// The session as the channel sees it. Send results are scripted; what is taken is kept.
class FakeLink : public IAudioSessionLink {
 public:
  // Starts at 3, the one state in these tests in which SendFrame sends; 2 and -1 make it refuse
  // before it reaches the link.
  std::atomic<int> actorState{3};
  std::atomic<bool> closing{false};
  std::atomic<int64_t> queued{0};
  std::vector<int> results;  // popped front; then the whole length is taken
  // When set, this answers in place of results, before m_lock is taken and without adding to sent.
  // A hook called from several threads therefore has to do its own locking.
  std::function<int(const uint8_t*, int)> onSend;
  std::atomic<int> sendCalls{0};
  std::atomic<int> waits{0};

  int GetFirstActorState() override { return actorState.load(); }
  bool IsClosing() override { return closing.load(); }
  int SendOnActiveSocket(const uint8_t* p, int n) override {
    ++sendCalls;
    if (onSend) return onSend(p, n);
    std::lock_guard<std::mutex> g(m_lock);
    int r = n;
    if (!results.empty()) {
      r = results.front();
      results.erase(results.begin());
    }
    // A scripted 0 or -1 leaves no trace in sent. With results {0, 0, 0} and n = 44, three calls
    // go unrecorded and the fourth adds one 44-byte entry.
    if (r == n) sent.push_back(Bytes(p, n));
    return r;
  }
  int64_t GetQueuedBytes() override { return queued.load(); }
  // Returns at once, so a retry loop in the channel runs through its whole bound without real
  // waiting.
  void WaitWritable(int) override { ++waits; }

  std::vector<std::string> sent;

 private:
  std::mutex m_lock;
};

// Byte i is (7i + 31 * seed) mod 256, so seed 1 starts 31, 38, 45. Neighbours always differ, which
// makes a lost or shifted byte show up in a comparison.
std::string Pattern(int n, int seed) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + seed * 31) & 0xFF);
  return s;
}

// The pointer borrows the string's storage: the string must stay alive and unchanged while it is
// in use.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(AudioChannel, ConstructionValues) {
  // Declared before the channel, so the channel is destroyed first, while the fake is still the
  // installed engine.
  ScopedFakeEngine engine;
  CAudioChannel channel;
  EXPECT_EQ(channel.GetPlayMode(), 3);
  EXPECT_EQ(channel.GetVoiceChannel(), -1);
  EXPECT_EQ(channel.GetServer(), "");
  EXPECT_EQ(channel.GetServerPort(), 5003);
  // The 7 is a marker: a getter that has no value must return false and leave the caller's
  // variable alone.
  int v = 7;
  EXPECT_FALSE(channel.GetExtraValue(&v));
  EXPECT_EQ(v, 7);
  channel.SetUserValue(9);
  EXPECT_TRUE(channel.GetUserValue(&v));
  EXPECT_EQ(v, 9);
  channel.SetServer("", 0);  // a port of 0 before any other keeps the default
  EXPECT_EQ(channel.GetServerPort(), 5003);
  channel.SetServer("10.0.0.1", 6000);
  // Once a real server is set, an empty name with port 0 changes neither of the two.
  channel.SetServer("", 0);
  EXPECT_EQ(channel.GetServer(), "10.0.0.1");
  EXPECT_EQ(channel.GetServerPort(), 6000);
  channel.StopWaveDevices();  // devices never opened: nothing
  EXPECT_TRUE(engine.fake.Calls().empty());
}

TEST(AudioChannel, SendFrameWritesPrefixAndPacketInOneSendOnlyWhenConnected) {
  ScopedFakeEngine engine;
  const std::string packet = Pattern(300, 1);
  struct Case {
    const char* name;
    int state;
    bool closing;
    int length;
    bool sent;
  };
  // Each refused row departs from the first one in a single condition, so a failing row points at
  // the check that went missing.
  const Case cases[] = {
      {"connected", 3, false, 300, true},   {"connecting", 2, false, 300, false},
      {"no actor", -1, false, 300, false},  {"closing", 3, true, 300, false},
      {"empty frame", 3, false, 0, false},  {"above 5000", 3, false, 5001, false},
  };
  // Backs the 5001 row with that many real bytes, so even a channel that read them all would stay
  // inside the buffer.
  const std::string big = Pattern(5001, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh link and channel for each row keep sendCalls and sent from carrying over.
    FakeLink link;
    link.actorState = c.state;
    link.closing = c.closing;
    CAudioChannel channel;
    channel.SetManager(&link);
    const std::string& data = c.length > 300 ? big : packet;
    EXPECT_EQ(channel.SendFrame(U(data), c.length), c.sent);
    if (c.sent) {
      ASSERT_EQ(link.sent.size(), 1u);
      // 300 is 0x12C, so the length prefix is 2C 01 00 00, low byte first. The explicit 4 keeps
      // its two zero bytes in the string.
      EXPECT_EQ(link.sent[0], std::string("\x2C\x01\x00\x00", 4) + packet);
    } else {
      EXPECT_EQ(link.sendCalls.load(), 0);
    }
  }
}

TEST(AudioChannel, SocketThatTakesNothingIsRetriedBoundedAndFailureIsFinal) {
  ScopedFakeEngine engine;
  const std::string packet = Pattern(40, 3);
  {
    FakeLink link;
    // Three refusals, then the list is empty and the fourth attempt is taken whole: 4 calls and
    // one send of 4 + 40 = 44 bytes.
    link.results = {0, 0, 0};
    CAudioChannel channel;
    channel.SetManager(&link);
    EXPECT_TRUE(channel.SendFrame(U(packet), 40));
    EXPECT_EQ(link.sendCalls.load(), 4);
    ASSERT_EQ(link.sent.size(), 1u);  // one copy, no prefix sent twice
    EXPECT_EQ(link.sent[0].size(), 44u);
  }
  {
    FakeLink link;
    // A negative result is an error, unlike 0, so there must be no second attempt.
    link.results = {-1};
    CAudioChannel channel;
    channel.SetManager(&link);
    EXPECT_FALSE(channel.SendFrame(U(packet), 40));
    EXPECT_EQ(link.sendCalls.load(), 1);
    EXPECT_TRUE(link.sent.empty());
  }
  {
    FakeLink link;
    link.onSend = [](const uint8_t*, int) { return 0; };
    CAudioChannel channel;
    channel.SetManager(&link);
    EXPECT_FALSE(channel.SendFrame(U(packet), 40));  // dropped whole after the bound
    // The first attempt comes on top of the retries, hence the + 1.
    EXPECT_EQ(link.sendCalls.load(), CAudioChannel::kZeroRetries + 1);
    EXPECT_EQ(channel.GetDroppedFrames(), 1);
  }
  {
    // The closing flag is looked at before every attempt.
    FakeLink link;
    // Closing begins during the first attempt. Since that attempt returns 0 the channel would
    // normally try again, so a single call proves the flag was read anew.
    link.onSend = [&](const uint8_t*, int) {
      link.closing = true;
      return 0;
    };
    CAudioChannel channel;
    channel.SetManager(&link);
    EXPECT_FALSE(channel.SendFrame(U(packet), 40));
    EXPECT_EQ(link.sendCalls.load(), 1);
  }
}

TEST(AudioChannel, FullSendQueueDropsTheWholeFrameBeforeAnyByte) {
  ScopedFakeEngine engine;
  FakeLink link;
  CAudioChannel channel;
  channel.SetManager(&link);
  const std::string packet = Pattern(100, 4);
  // The limit itself still passes: one byte above it refuses the frame, exactly kMaxQueuedBytes
  // lets it through. The refused frame is the one GetDroppedFrames counts at the end.
  link.queued = CAudioChannel::kMaxQueuedBytes + 1;
  EXPECT_FALSE(channel.SendFrame(U(packet), 100));
  EXPECT_EQ(link.sendCalls.load(), 0);
  link.queued = CAudioChannel::kMaxQueuedBytes;
  EXPECT_TRUE(channel.SendFrame(U(packet), 100));
  EXPECT_EQ(channel.GetDroppedFrames(), 1);
}

// Two senders into a link that refuses at random; what it takes is fed, cut at random, into the
// reassembly: every frame arrives whole and in each sender's order.
TEST(AudioChannel, TwoSendersFramesArriveWholeThroughReassembly) {
  ScopedFakeEngine engine;
  FakeLink link;
  std::mutex streamLock;
  std::string stream;
  // Both sender threads draw from this generator through the hook, so it is used under streamLock.
  // The seed is fixed, but which sender gets which draw depends on scheduling.
  std::mt19937 rng(7);
  link.onSend = [&](const uint8_t* p, int n) {
    std::lock_guard<std::mutex> g(streamLock);
    // About one call in four takes nothing. No byte is appended then, so the channel's retry has
    // to offer prefix and packet again from the start.
    if (rng() % 4 == 0) return 0;
    stream.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return n;
  };
  CAudioChannel channel;
  channel.SetManager(&link);
  constexpr int kFrames = 2000;
  auto sender = [&](int id) {
    // Seeding with the sender's id lets the check below work out the same lengths again without
    // sharing anything with this thread.
    std::mt19937 lengths(static_cast<unsigned>(id));
    for (int i = 0; i < kFrames; ++i) {
      const int n = 1 + static_cast<int>(lengths() % 5000);
      std::string f = Pattern(n, i);
      f[0] = static_cast<char>(id);
      // For n = 1 the index 1 % n is 0, so the id is written over itself; for longer frames byte 1
      // gets the low byte of the frame number.
      f[1 % n] = n > 1 ? static_cast<char>(i & 0xFF) : f[0];
      // SendFrame may give a frame up after its retry bound. Offering it again until it is taken
      // is what makes the final count exact.
      while (!channel.SendFrame(U(f), n)) {
      }
    }
  };
  std::thread a(sender, 1), b(sender, 2);
  // After both joins nothing writes to stream any more, so the code below reads it without the
  // lock.
  a.join();
  b.join();
  std::vector<std::string> got;
  CAudioFrameAssembler assembler;
  size_t pos = 0;
  std::mt19937 cuts(11);
  while (pos < stream.size()) {
    // Pieces are 1 to 5000 bytes long and ignore frame borders: one may end inside a length prefix
    // or hold several small frames. The last is cut to what remains.
    const size_t n = std::min(stream.size() - pos, static_cast<size_t>(1 + cuts() % 5000));
    assembler.OnStreamData(U(stream) + pos, static_cast<int>(n), [&](uint8_t* p, int len) { got.push_back(Bytes(p, len)); });
    pos += n;
  }
  ASSERT_EQ(got.size(), 2u * kFrames);
  // Indexed by sender id, 1 or 2; entry 0 stays unused.
  int next[3] = {0, 0, 0};
  for (const std::string& f : got) {
    const int id = f[0];
    ASSERT_TRUE(id == 1 || id == 2);
    std::mt19937 lengths(static_cast<unsigned>(id));
    int n = 0;
    // Draws again from the start up to frame next[id], so the last draw is this frame's length.
    // That is about two million draws per sender over the whole check.
    for (int k = 0; k <= next[id]; ++k) n = 1 + static_cast<int>(lengths() % 5000);
    std::string want = Pattern(n, next[id]);
    want[0] = static_cast<char>(id);
    want[1 % n] = n > 1 ? static_cast<char>(next[id] & 0xFF) : want[0];
    ASSERT_EQ(f, want) << "sender " << id << " frame " << next[id];
    ++next[id];
  }
}

TEST(AudioChannel, ReceiveFrameUnscramblesToTheEngineAsRtpAndRtcp) {
  ScopedFakeEngine engine;
  CAudioChannel channel;
  EXPECT_EQ(channel.OpenVoiceChannel(), 0);
  // Drops the calls made while opening, so the log holds just what ReceiveFrame causes.
  engine.fake.Clear();
  std::string frame = "\x80\x61RTP";
  // The scrambling is an XOR with 0xA5 and so undoes itself: 0x80 becomes 0x25 here and 0x80 again
  // on the way to the engine.
  for (char& c : frame) c = static_cast<char>(c ^ 0xA5);
  channel.ReceiveFrame(reinterpret_cast<uint8_t*>(frame.data()), static_cast<int>(frame.size()));
  EXPECT_EQ(engine.fake.Received(), (std::vector<std::string>{"RTP:\x80\x61RTP", "RTCP:\x80\x61RTP"}));
  EXPECT_EQ(engine.fake.Calls(), (std::vector<std::string>{"ReceivedRTPPacket(0,5)", "ReceivedRTCPPacket(0,5)"}));
  uint8_t none = 0;
  channel.ReceiveFrame(&none, 0);  // an empty frame is taken silently
}

// An engine whose sending thread hands packets over until Terminate joins it.
class SendingFakeEngine : public FakeVengKit {
 public:
  // Destroying a std::thread that is still joinable ends the process, so the thread is joined even
  // when Terminate was not called.
  ~SendingFakeEngine() override { Join(); }
  int VENG_StartSend(int c) override {
    FakeVengKit::VENG_StartSend(c);
    // A second StartSend keeps the running thread; assigning over a joinable thread would end the
    // process.
    if (!m_thread.joinable()) {
      m_thread = std::thread([this, c] {
        const uint8_t packet[32] = {0x80, 97};
        while (!m_stop.load()) {
          // The session sets the transport before it starts sending, so the new thread sees the
          // pointer without a lock.
          if (transport != nullptr) transport->SendPacket(c, packet, sizeof(packet));
          ++handed;
        }
      });
    }
    return 0;
  }
  int VENG_Terminate() override {
    // Joined before the call returns, so no SendPacket can still be inside the channel once
    // Terminate is done.
    Join();
    return FakeVengKit::VENG_Terminate();
  }
  std::atomic<int> handed{0};

 private:
  void Join() {
    // The flag must be set before the join, or the loop would never end. A repeated call finds
    // nothing to join and returns.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The channel ends the engine's threads before its own members go, so a hand-over in flight never
// meets a destroyed send lock (ASan, TSan).
TEST(AudioChannel, DestructionEndsTheEngineBeforeTheChannelsMembers) {
  SendingFakeEngine engine;
  SetVengKit(&engine);
  // Engine and link live outside the inner block and outlast the channel, whose destructor is what
  // the test is about.
  FakeLink link;
  {
    CAudioChannel channel;
    channel.SetManager(&link);
    ASSERT_EQ(channel.OpenVoiceChannel(), 0);
    while (engine.handed.load() < 100) std::this_thread::yield();
  }
  const int after = engine.handed.load();
  SetVengKit(nullptr);
  EXPECT_EQ(engine.handed.load(), after);  // joined: nothing is handed over any more
  // Every hand-over reaches the link at least once, and the block was left only after 100 of them.
  EXPECT_GE(link.sendCalls.load(), 100);
}

// ---- reassembly ----------------------------------------------------------------------------------

std::string Frame(const std::string& payload) {
  // Four bytes of length prefix, then the payload: Frame("abc") is 7 bytes long.
  std::string out(4 + payload.size(), '\0');
  audioframe::Encode(U(payload), static_cast<int>(payload.size()), reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// The cuts are offsets from the start of the stream, in rising order. The piece after the last cut
// is fed too, and it is empty when that cut is the end.
std::vector<std::string> Feed(CAudioFrameAssembler& a, const std::string& stream, const std::vector<size_t>& cuts) {
  std::vector<std::string> got;
  size_t pos = 0;
  auto deliver = [&](uint8_t* p, int n) { got.push_back(Bytes(p, n)); };
  for (size_t cut : cuts) {
    a.OnStreamData(U(stream) + pos, static_cast<int>(cut - pos), deliver);
    pos = cut;
  }
  a.OnStreamData(U(stream) + pos, static_cast<int>(stream.size() - pos), deliver);
  return got;
}

TEST(AudioFrameAssembler, FourFramesInEverySplitGiveTheSameFrames) {
  // An empty frame, the smallest, a middle one and the largest allowed: 6015 payload bytes and
  // four prefixes give a stream of 6031 bytes.
  const std::vector<std::string> payloads = {"", Pattern(1, 1), Pattern(1014, 2), Pattern(5000, 3)};
  std::string stream;
  for (const auto& p : payloads) stream += Frame(p);
  // Both ends are included, so an empty first piece and an empty second piece are tried as well.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    CAudioFrameAssembler a;
    ASSERT_EQ(Feed(a, stream, {cut}), payloads) << "cut at " << cut;
  }
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  CAudioFrameAssembler a;
  EXPECT_EQ(Feed(a, stream, everyByte), payloads);
}

TEST(AudioFrameAssembler, HeldLengthBytesCompleteAcrossCalls) {
  const std::string s = Frame(Pattern(10, 1)) + Frame(Pattern(20, 2)) + Frame(Pattern(30, 3));
  // The third frame starts at (4 + 10) + (4 + 20) = 38.
  const size_t third = Frame(Pattern(10, 1)).size() + Frame(Pattern(20, 2)).size();
  CAudioFrameAssembler a;
  std::vector<std::string> got;
  auto deliver = [&](uint8_t* p, int n) { got.push_back(Bytes(p, n)); };
  a.OnStreamData(U(s), static_cast<int>(third + 3), deliver);  // two frames and 3 length bytes
  EXPECT_EQ(got.size(), 2u);
  // The fourth length byte completes the value 30, but no payload byte has come yet, so nothing
  // may be delivered.
  a.OnStreamData(U(s) + third + 3, 1, deliver);
  EXPECT_EQ(got.size(), 2u);
  a.OnStreamData(U(s) + third + 4, 30, deliver);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], Pattern(30, 3));
  // Zero and negative lengths are ignored and leave the assembler as it was.
  a.OnStreamData(U(s), 0, deliver);
  a.OnStreamData(U(s), -1, deliver);
  EXPECT_EQ(got.size(), 3u);
}

TEST(AudioFrameAssembler, LengthOutside0To5000BreaksTheStreamUntilReset) {
  for (int32_t bad : {5001, -1, 0x7FFFFFFF}) {
    SCOPED_TRACE(bad);
    std::string s(4, '\0');
    // Written low byte first, through an unsigned value so that -1 shifts cleanly: 5001 is 0x1389
    // and gives 89 13 00 00.
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(bad) >> (8 * i)) & 0xFF);
    // A good frame follows the bad length. It must not come out, because the assembler does not
    // search for the next frame border.
    s += Pattern(100, 1) + Frame("abc");
    CAudioFrameAssembler a;
    std::vector<std::string> got;
    auto deliver = [&](uint8_t* p, int n) { got.push_back(Bytes(p, n)); };
    a.OnStreamData(U(s), static_cast<int>(s.size()), deliver);
    EXPECT_TRUE(a.IsBroken());
    EXPECT_EQ(a.GetFrameCapacity(), 0u);  // nothing allocated
    const std::string next = Frame("xyz");
    // The broken state outlasts the call: even a piece that starts with a good frame is ignored.
    a.OnStreamData(U(next), static_cast<int>(next.size()), deliver);
    EXPECT_TRUE(got.empty());
    a.Reset();  // the next connection
    a.OnStreamData(U(next), static_cast<int>(next.size()), deliver);
    EXPECT_EQ(got, (std::vector<std::string>{"xyz"}));
  }
}

}  // namespace
