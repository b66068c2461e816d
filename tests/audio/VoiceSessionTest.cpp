/*
 * Drives the voice session against a fake engine and compares the text of the engine calls, so
 * both their order and their arguments count. Where a channel is needed, OpenChannel comes first:
 * it sets the engine up, creates the channel and hands over the transport through which the tests
 * then act as the engine. Outgoing packets go from that transport, scrambled, to a recording link;
 * incoming ones go through OnRecvPacket to the fake engine. The fake is declared before the
 * session, so it also sees what the destructor calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeVengKit.h"
#include "audio/VoiceSession.h"

namespace {

// Made once per session, before its first channel; a second OpenChannel starts straight at
// CreateChannel.
const std::vector<std::string> kInitCalls = {
    "Init(0,0,0,0,0,1)", "CheckIfAudioIsAvailable(1,1)", "SetNetworkStatus(0)", "GetAGCStatus()",
    "SetAGCStatus(1)",   "SetECStatus(1)",               "GetECStatus()",       "SetECType(0)",
    "SetNRStatus(1)",    "SetNRpolicy(1)",
};
// The transport is set before sending starts, so the engine has somewhere to put its first packet.
// The send codec is the record from GetCodec with its packet size changed from 320 to 480.
const std::vector<std::string> kChannelCalls = {
    "CreateChannel()",
    "SetDTMFPayloadType(0,106)",
    "SetRecPayloadType(0,{106,audio/telephone-event,8000,1600,0,0})",
    "EnableRTCP(0,1)",
    "SetSendTransport(0,t)",
    "GetCodec(0,{0,,0,0,0,0})",  // zero-filled before the engine fills it
    "SetSendCodec(0,{97,WBPCM,16000,480,1,80000})",
    "StartPlayout(0)",
    "StartSend(0)",
};

// The first list is taken by value, so appending to it leaves the shared constant as it is.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Frames handed to the session link, whole, in order of arrival.
class RecordingLink : public IAudioFrameLink {
 public:
  bool SendFrame(const uint8_t* p, int n) override {
    // Two threads may send at once. The bytes are copied, since the pointer is good only for the
    // length of the call.
    std::lock_guard<std::mutex> g(lock);
    frames.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n > 0 ? n : 0));
    return result;
  }
  std::mutex lock;
  std::vector<std::string> frames;
  // The answer given to the session: false makes the transport call return 0.
  bool result = true;
};

TEST(VoiceSession, OpenChannelCallsInOrder) {
  ScopedFakeEngine e;
  CNetVoiceSession s;
  EXPECT_TRUE(e.fake.Calls().empty());  // the constructor calls nothing
  EXPECT_EQ(0, s.OpenChannel());
  EXPECT_EQ(Concat(kInitCalls, kChannelCalls), e.fake.Calls());
  EXPECT_EQ(std::vector<int>{0}, s.Channels());
  EXPECT_EQ("", s.GetLastError());
  // A second channel: the engine is already set up.
  e.fake.Clear();
  EXPECT_EQ(1, s.OpenChannel());
  // The first call being CreateChannel shows that none of the set-up calls was repeated.
  EXPECT_EQ("CreateChannel()", e.fake.Calls().front());
}

TEST(VoiceSession, FailureTable) {
  struct Row {
    const char* op;
    int failWith;
    int channel;           // OpenChannel's result
    const char* error;
    size_t listed;         // channels in the list afterwards
    bool terminates;       // the destructor ends the engine
  } rows[] = {
      {"Init", -1, -1, "Init failed.", 0, false},
      {"CheckIfAudioIsAvailable", 1, -1, "Audio device error", 0, false},
      {"SetNetworkStatus", 1, -1, "Set network failed.", 0, false},
      {"GetAGCStatus", 0xFFFF, 0, "AGC functionality is not available.", 1, true},
      {"CreateChannel", -1, -1, "Create channel failed.", 0, false},
      {"SetSendTransport", -1, -1, "Set Transport error.", 1, false},
      {"GetCodec", -1, 0, "Get codec failed.", 1, true},
      {"SetSendCodec", -1, 0, "Set codec failed.", 1, true},
      {"StartPlayout", 1, 0, "Start playout failed.", 1, true},
      {"StartSend", 1, 0, "Start send failed.", 1, true},
  };
  // The rows show three outcomes. A failed set-up step or CreateChannel gives -1 and no channel; a
  // failed SetSendTransport gives -1 but leaves the channel listed; the others record an error and
  // still return channel 0.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    ScopedFakeEngine e;
    e.fake.Fail(row.op, row.failWith);
    {
      CNetVoiceSession s;
      EXPECT_EQ(row.channel, s.OpenChannel());
      EXPECT_EQ(row.error, s.GetLastError());
      EXPECT_EQ(row.listed, s.Channels().size());
      // Cleared just before the session goes out of scope, so the log then holds the destructor's
      // calls alone.
      e.fake.Clear();
    }
    const auto after = e.fake.Calls();
    EXPECT_EQ(row.terminates, after == std::vector<std::string>{"Terminate()"});
    if (!row.terminates) {
      // The comparison above is also false for a log with other calls in it, so an empty log is
      // checked separately.
      EXPECT_TRUE(after.empty());
    }
  }
  // A failed Init is tried again by the next OpenChannel.
  ScopedFakeEngine e;
  e.fake.Fail("Init");
  CNetVoiceSession s;
  EXPECT_EQ(-1, s.OpenChannel());
  e.fake.Fail("Init", 0);
  e.fake.Clear();
  EXPECT_EQ(0, s.OpenChannel());
  EXPECT_EQ("Init(0,0,0,0,0,1)", e.fake.Calls().front());
}

TEST(VoiceSession, StopAndTerminateFailuresAndTheUnusedOperations) {
  ScopedFakeEngine e;
  // Held by pointer so that the destructor can be run at a chosen moment, while the fake is still
  // there to record it.
  auto s = std::make_unique<CNetVoiceSession>();
  ASSERT_EQ(0, s->OpenChannel());
  // Two channels are needed to see that the loops below reach beyond the first one.
  ASSERT_EQ(1, s->OpenChannel());
  e.fake.Clear();
  s->EnableSend(false);
  EXPECT_EQ((std::vector<std::string>{"StopSend(0)", "StopSend(1)"}), e.fake.Calls());
  e.fake.Fail("StopSend", 1);
  e.fake.Clear();
  s->EnableSend(false);
  EXPECT_EQ(2u, e.fake.Calls().size());  // the loop goes on
  EXPECT_EQ("Stop send failed for channel 0.", s->GetLastError());
  e.fake.Fail("StartSend", 1);
  s->EnableSend(true);
  EXPECT_EQ("Start send failed.", s->GetLastError());
  e.fake.Fail("StopPlayout", 1);
  e.fake.Clear();
  // Gives 1 although each stop fails, and for each channel playout is stopped before sending.
  EXPECT_EQ(1, s->StopAll());
  EXPECT_EQ((std::vector<std::string>{"StopPlayout(0)", "StopSend(0)", "StopPlayout(1)", "StopSend(1)"}), e.fake.Calls());
  EXPECT_EQ("Stop send failed for channel 0.", s->GetLastError());
  e.fake.Clear();
  EXPECT_EQ(1, s->SetMute(1));
  // The 5 reaches the engine as 1.
  EXPECT_EQ(1, s->SetHold(5));
  EXPECT_EQ((std::vector<std::string>{"MuteMic(0,1)", "MuteMic(1,1)", "PutOnHold(0,1)", "PutOnHold(1,1)"}), e.fake.Calls());
  EXPECT_EQ(1, s->HasChannel(1));
  EXPECT_EQ(0, s->HasChannel(2));
  e.fake.Fail("Terminate");
  // The engine's error is kept as text, yet the session counts as ended, which the silent
  // destructor below confirms.
  EXPECT_EQ(0, s->Terminate());
  EXPECT_EQ("VENG_Terminate returned an error.", s->GetLastError());
  e.fake.Clear();
  s.reset();  // the channel was ended: no second Terminate
  EXPECT_TRUE(e.fake.Calls().empty());
}

TEST(VoiceSession, NothingToCallWithoutAChannel) {
  ScopedFakeEngine e;
  {
    CNetVoiceSession s;
    s.EnableSend(false);
    s.EnableSend(true);
    // With an empty channel list there is nothing to stop, and that counts as success.
    EXPECT_EQ(1, s.StopAll());
  }
  EXPECT_TRUE(e.fake.Calls().empty());
}

TEST(VoiceSession, ScrambledHandOverAndUnscrambledDelivery) {
  ScopedFakeEngine e;
  CNetVoiceSession s;
  RecordingLink link;
  // The session does not go through a real channel here; the link sees exactly the bytes it would
  // be asked to send.
  s.m_pAudioChannel = &link;
  ASSERT_EQ(0, s.OpenChannel());
  ASSERT_NE(nullptr, e.fake.transport);
  std::string b = "\x80\x61packet bytes";
  const std::string original = b;
  EXPECT_EQ(1, e.fake.transport->SendPacket(0, b.data(), static_cast<int>(b.size())));
  EXPECT_EQ(original, b);  // the engine's packet is not changed
  // The expected frame is worked out here by hand and not with Scramble, so a change of the
  // scrambling shows up.
  std::string scrambled = original;
  for (char& c : scrambled) c = static_cast<char>(c ^ 0xA5);
  ASSERT_EQ(1u, link.frames.size());
  EXPECT_EQ(scrambled, link.frames[0]);

  // The peer's side: unscrambled in place, then offered as RTP and as RTCP.
  ScopedFakeEngine peerEngine;
  CNetVoiceSession peer;
  std::string frame = link.frames[0];
  // The peer has opened no channel, and the packet is delivered all the same.
  peer.OnRecvPacket(3, reinterpret_cast<uint8_t*>(frame.data()), static_cast<int>(frame.size()));
  EXPECT_EQ(original, frame);
  EXPECT_EQ((std::vector<std::string>{"RTP:" + original, "RTCP:" + original}), peerEngine.fake.Received());
  // An empty frame and channel -1 pass through silently.
  peer.OnRecvPacket(-1, nullptr, 0);
  uint8_t one = 1;
  // With channel -1 the byte must not even be unscrambled.
  peer.OnRecvPacket(-1, &one, 0);
  EXPECT_EQ(1, one);

  link.frames.clear();
  std::string big(5000, 'x');
  // 5000 bytes is the largest packet passed on. One more is dropped, but the engine is still told
  // 1, so the return value does not show the loss.
  EXPECT_EQ(1, s.OnTransportSend(0, reinterpret_cast<const uint8_t*>(big.data()), 5000));
  EXPECT_EQ(1u, link.frames.size());
  big.push_back('x');
  EXPECT_EQ(1, s.OnTransportSend(0, reinterpret_cast<const uint8_t*>(big.data()), 5001));
  EXPECT_EQ(1u, link.frames.size());  // dropped, still 1
  link.result = false;
  EXPECT_EQ(0, e.fake.transport->SendRTCPPacket(0, b.data(), static_cast<int>(b.size())));
}

TEST(VoiceSession, ScrambleTwiceRestores) {
  uint8_t buf[256];
  // Covers each byte value once. XOR with 0xA5 turns 0 into 0xA5 and a second pass turns it back.
  for (int i = 0; i < 256; ++i) buf[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(256, CVoiceSession::Scramble(buf, 256));
  EXPECT_EQ(0xA5, buf[0]);
  EXPECT_EQ(256, CVoiceSession::Scramble(buf, 256));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(i, buf[i]);
  EXPECT_EQ(0, CVoiceSession::Scramble(buf, 0));
  // Zero and negative lengths give 0 and touch nothing, which the last line checks on byte 0.
  EXPECT_EQ(0, CVoiceSession::Scramble(buf, -3));
  EXPECT_EQ(0, buf[0]);
}

// RTP from the engine's thread and RTCP from the host's thread at once: every frame is its own
// packet scrambled, never another's bytes.
TEST(VoiceSession, OverlappingHandOversScrambleIntoTheirOwnStorage) {
  ScopedFakeEngine e;
  CNetVoiceSession s;
  RecordingLink link;
  s.m_pAudioChannel = &link;
  ASSERT_EQ(0, s.OpenChannel());
  IVoiceTransport* t = e.fake.transport;
  constexpr int kPackets = 10000;
  auto run = [&](bool rtcp) {
    std::string p;
    for (int i = 0; i < kPackets; ++i) {
      // Lengths run from 1 to 900. The 11 sets the two kinds apart: packet 0 has 1 byte as RTP and
      // 12 as RTCP.
      const int len = 1 + (i * 37 + (rtcp ? 11 : 0)) % 900;
      // RTCP fills with 0x40 to 0x7F and RTP with 0x80 to 0xBF. The ranges do not meet, so a byte
      // from the other thread's packet is recognised at once.
      p.assign(static_cast<size_t>(len), static_cast<char>(rtcp ? 0x40 | (i & 0x3F) : 0x80 | (i & 0x3F)));
      p[0] = rtcp ? 'C' : 'P';
      if (rtcp)
        t->SendRTCPPacket(0, p.data(), len);
      else
        t->SendPacket(0, p.data(), len);
    }
  };
  std::thread a(run, false), b(run, true);
  a.join();
  b.join();
  ASSERT_EQ(2u * kPackets, link.frames.size());
  int seen[2] = {0, 0};
  for (const std::string& f : link.frames) {
    std::string p = f;
    CVoiceSession::Scramble(reinterpret_cast<uint8_t*>(p.data()), static_cast<int>(p.size()));
    const bool rtcp = p[0] == 'C';
    ASSERT_TRUE(rtcp || p[0] == 'P');
    // Packets of one kind come from one thread and keep their order, so the count so far is the
    // packet's number, from which length and fill follow.
    const int i = seen[rtcp]++;
    const int len = 1 + (i * 37 + (rtcp ? 11 : 0)) % 900;
    ASSERT_EQ(static_cast<size_t>(len), p.size());
    const char fill = static_cast<char>(rtcp ? 0x40 | (i & 0x3F) : 0x80 | (i & 0x3F));
    // Starts at 1 because byte 0 holds the letter that tells the kinds apart.
    for (size_t k = 1; k < p.size(); ++k) ASSERT_EQ(fill, p[k]);
  }
}

}  // namespace
