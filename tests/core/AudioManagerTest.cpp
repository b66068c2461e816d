// The audio manager with its real path: one voice channel per manager, the stream reassembly's
// reset at each connection, and frames sent while the host stops the session.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "SessionTestKit.h"
#include "audio/FakeVengKit.h"
#include "core/AudioPath.h"
#include "core/Managers.h"
#include "support/FakeAvRelay.h"

namespace {

using namespace sessiontest;

int CountCalls(FakeVengKit& fake, const std::string& name) {
  int n = 0;
  for (const auto& c : fake.Calls()) n += c.rfind(name, 0) == 0 ? 1 : 0;
  return n;
}

TEST(AudioManager, EveryConnectionNotifiesTheHostOneOpensTheVoiceChannel) {
  ScopedFakeEngine engine;
  RecordingWindow window;
  CAudioManager manager;
  manager.GetSession().SetHostWindow(window.Get());
  CActorItem bob("bob", "127.0.0.1", 9, 0);
  manager.BeginAudio(bob);
  manager.BeginAudio(bob);
  EXPECT_EQ(window.Count(WM_AV_NOTIFY), 2);
  EXPECT_EQ(CountCalls(engine.fake, "CreateChannel"), 1);
  auto* path = static_cast<CAudioPath*>(manager.GetPath());
  EXPECT_EQ(path->GetChannel().GetVoiceChannel(), 0);
}

TEST(AudioManager, TwoReportsAtOnceOpenOneVoiceChannel) {
  for (int round = 0; round < 20; ++round) {
    ScopedFakeEngine engine;
    CAudioManager manager;  // no host window: nothing to send, the channel still opens
    CActorItem bob("bob", "127.0.0.1", 9, 0);
    std::atomic<int> go{0};
    auto report = [&] {
      while (go.load() == 0) std::this_thread::yield();
      manager.BeginAudio(bob);
    };
    std::thread a(report), b(report);
    go = 1;
    a.join();
    b.join();
    ASSERT_EQ(CountCalls(engine.fake, "CreateChannel"), 1);
  }
}

TEST(AudioManager, BrokenStreamIsIgnoredOnlyUntilTheNextConnection) {
  ScopedFakeEngine engine;
  CAudioManager manager;
  CActorItem bob("bob", "127.0.0.1", 9, 0);
  manager.BeginAudio(bob);
  engine.fake.Clear();
  const uint8_t bad[] = {0x89, 0x13, 0x00, 0x00, 1, 2, 3};  // 5001
  manager.OnStreamData(bad, sizeof(bad));
  const uint8_t good[] = {0x02, 0x00, 0x00, 0x00, 0xA5 ^ 'h', 0xA5 ^ 'i'};
  manager.OnStreamData(good, sizeof(good));
  EXPECT_TRUE(engine.fake.Received().empty());
  manager.OnLinkStarting(&manager.GetSession());  // a new link
  manager.OnStreamData(good, sizeof(good));
  EXPECT_EQ(engine.fake.Received(), (std::vector<std::string>{"RTP:hi", "RTCP:hi"}));
}

// The peer may send as soon as the link is up, before this side's connection report has been
// handled: a frame split across the report is read whole.
TEST(AudioManager, BytesReadBeforeTheConnectionReportAreKept) {
  ScopedFakeEngine engine;
  CAudioManager manager;
  CActorItem bob("bob", "127.0.0.1", 9, 0);
  manager.OnLinkStarting(&manager.GetSession());
  const uint8_t good[] = {0x02, 0x00, 0x00, 0x00, 0xA5 ^ 'h', 0xA5 ^ 'i'};
  manager.OnStreamData(good, 3);
  manager.BeginAudio(bob);
  manager.OnStreamData(good + 3, sizeof(good) - 3);
  EXPECT_EQ(engine.fake.Received(), (std::vector<std::string>{"RTP:hi", "RTCP:hi"}));
}

TEST(AudioManager, SendDataPassesTheLowByte) {
  ScopedFakeEngine engine;
  CAudioManager manager;
  CActorItem bob("bob", "127.0.0.1", 9, 0);
  manager.BeginAudio(bob);
  engine.fake.Clear();
  manager.EnableSend(0x100);  // low byte 0: stop
  manager.EnableSend(0x101);
  EXPECT_EQ(engine.fake.Calls(), (std::vector<std::string>{"StopSend(0)", "StartSend(0)"}));
}

// The engine's thread keeps sending while the host removes the actor and stops the session: no Send
// runs inside a close, and none follows the stop.
TEST(AudioManager, FramesSentDuringStopNeverReachAClosedSocket) {
  ScopedFakeEngine engine;
  FakeOps ops;
  {
    CAudioManager manager;
    manager.GetSession().SetSocketOps(&ops);
    manager.GetSession().AddActor("alice", "", 0, 0);
    manager.GetSession().CreateSocket(0, 0x40);
    manager.GetSession().GetMainSocket().OnAccept(0);
    auto* path = static_cast<CAudioPath*>(manager.GetPath());
    const uint8_t packet[160] = {0x80};
    ASSERT_TRUE(path->GetChannel().SendFrame(packet, sizeof(packet)));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      while (!stop.load()) path->GetChannel().SendFrame(packet, sizeof(packet));
    });
    ASSERT_TRUE(WaitUntil([&] { return ops.sends.load() > 100; }));
    manager.GetSession().RemoveActor("alice");
    manager.GetSession().AddActor("alice", "", 0, 0);
    manager.Stop();
    const int after = ops.sends.load();
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(path->GetChannel().SendFrame(packet, sizeof(packet)));
    stop = true;
    sender.join();
    EXPECT_EQ(ops.sends.load(), after);
    EXPECT_EQ(ops.closedWhileSending.load(), 0);
  }
}

// A real call through a relay that stalls: while the peer acknowledges nothing, the channel sends
// until more than its limit is unacknowledged, then drops whole frames; once the path clears, the
// count empties, sending resumes and the peer's engine has every frame sent, each whole.
TEST(AudioManager, StalledPeerStopsTheChannelAtItsQueueLimit) {
  ScopedFakeEngine engine;
  testsupport::FakeAvRelay relay;
  ASSERT_TRUE(relay.Start());
  const int portA = 25000 + static_cast<int>(std::random_device()() % 10000) * 2, portB = portA + 1;
  CAudioManager alice, bob;
  for (CAudioManager* m : {&alice, &bob}) m->GetSession().SetAvServer("127.0.0.1", relay.GetPort());
  bob.GetSession().AddActor("alice", "127.0.0.1", portA, 0);
  ASSERT_EQ(bob.GetSession().CreateSocket(portB, kAVConnectListen | 0x80 | kAVConnectRelay), 1);
  ASSERT_EQ(bob.GetSession().Start(), 1);
  alice.GetSession().AddActor("bob", "127.0.0.1", portB, 0);
  ASSERT_EQ(alice.GetSession().CreateSocket(portA, kAVConnectRelay), 1);
  ASSERT_EQ(alice.GetSession().Start(), 1);
  auto* path = static_cast<CAudioPath*>(alice.GetPath());
  auto* peer = static_cast<CAudioPath*>(bob.GetPath());
  ASSERT_TRUE(platform::PumpUntil(
      [&] { return path->GetFirstActorState() == 3 && peer->GetFirstActorState() == 3; }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return path->GetQueuedBytes() == 0; }));
  const int received = CountCalls(engine.fake, "ReceivedRTPPacket");

  testsupport::FaultKnobs stalled;
  stalled.dropPercent = 100;
  relay.SetFaults(stalled);
  CAudioChannel& channel = path->GetChannel();
  const uint8_t packet[300] = {0x80, 0x61};
  int sent = 0;
  while (channel.SendFrame(packet, sizeof(packet))) ASSERT_LT(++sent, 1000);
  EXPECT_GT(path->GetQueuedBytes(), CAudioChannel::kMaxQueuedBytes);
  // Each frame counts its 304 bytes and the transport's header.
  EXPECT_GE(sent * 340, CAudioChannel::kMaxQueuedBytes) << "nothing dropped below the limit";
  EXPECT_LE(sent * 304, CAudioChannel::kMaxQueuedBytes + 340) << "the first frame past the limit is dropped";
  EXPECT_FALSE(channel.SendFrame(packet, sizeof(packet)));
  EXPECT_EQ(channel.GetDroppedFrames(), 2);
  ASSERT_TRUE(WaitUntil([&] { return relay.GetFaultCounts().dropped > 0; })) << "the call runs through the relay";

  relay.SetFaults(testsupport::FaultKnobs{});
  ASSERT_TRUE(WaitUntil([&] { return path->GetQueuedBytes() == 0; }));
  EXPECT_TRUE(channel.SendFrame(packet, sizeof(packet)));
  ASSERT_TRUE(WaitUntil([&] { return CountCalls(engine.fake, "ReceivedRTPPacket") >= received + sent + 1; }));
  EXPECT_EQ(CountCalls(engine.fake, "ReceivedRTPPacket"), received + sent + 1);
  alice.Stop();
  bob.Stop();
}

}  // namespace
