// Sessions over the real transport on 127.0.0.1: a call, its byte stream, and a caller that tries to
// take the call over.
#include <gtest/gtest.h>

#include <random>

#include "SessionTestKit.h"

using namespace sessiontest;

namespace {

int NextPort() {
  static std::atomic<int> s_port{[] {
    std::random_device rd;
    return 23000 + static_cast<int>(rd() % 12000) * 2;
  }()};
  return s_port.fetch_add(3);
}

TEST(SessionLoopback, CallCarriesTheStreamAndRefusesATakeover) {
  const int portA = NextPort(), portB = portA + 1, portC = portA + 2;
  RecordingWindow windowA, windowB, windowC;
  RecordingSink sinkA, sinkB, sinkC;
  CAVSession a(&sinkA, false), b(&sinkB, false), c(&sinkC, false);
  a.SetHostWindow(windowA.Get());
  b.SetHostWindow(windowB.Get());
  c.SetHostWindow(windowC.Get());
  a.AddActor("bob", "127.0.0.1", portB, 0);
  b.AddActor("alice", "127.0.0.1", portA, 0);
  c.AddActor("bob", "127.0.0.1", portB, 0);
  ASSERT_EQ(b.CreateSocket(portB, 0x40 | 0x80), 1);
  ASSERT_EQ(b.Start(), 1);
  ASSERT_EQ(a.CreateSocket(portA, 0), 1);
  ASSERT_EQ(a.Start(), 1);
  ASSERT_TRUE(platform::PumpUntil(
      [&] {
        return sinkA.connected.load() == 1 && sinkB.connected.load() == 1 && windowA.Count(WM_AV_CONNECTED) == 1 &&
               windowB.Count(WM_AV_CONNECTED) == 1;
      },
      30000));
  windowA.Drain();
  windowB.Drain();
  EXPECT_EQ(windowB.Ids(), (std::vector<platform::UINT>{WM_AV_ACCEPTED, WM_AV_CONNECTED}));
  EXPECT_EQ(a.FindActor("BOB")->GetState(), kActorConnected);
  EXPECT_EQ(b.FindActor("ALICE")->GetState(), kActorConnected);

  // A third party that knows B's port is refused at the handshake: every attempt fails at once.
  ASSERT_EQ(c.CreateSocket(portC, 0), 1);
  ASSERT_EQ(c.Start(), 1);
  ASSERT_TRUE(platform::PumpUntil([&] { return c.GetAttemptCount() == 3; }, 60000));
  c.Stop();
  windowC.Drain();
  EXPECT_EQ(windowC.Count(WM_AV_CONNECTED), 0);
  EXPECT_EQ(sinkC.connected.load(), 0);

  // The call goes on: 3000 bytes sent at once arrive whole, in transport blocks.
  std::string payload(3000, '\0');
  std::mt19937 rng(7);
  for (auto& ch : payload) ch = static_cast<char>(rng());
  ASSERT_EQ(a.SendOnActiveSocket(payload.data(), static_cast<int>(payload.size())), 3000);
  ASSERT_TRUE(platform::PumpUntil([&] { return sinkB.Bytes().size() >= payload.size(); }, 30000));
  EXPECT_EQ(sinkB.Bytes(), payload);
  for (int n : sinkB.Counts()) EXPECT_LE(n, 1014);
  windowB.Drain();
  EXPECT_EQ(windowB.Count(WM_AV_CONNECTED), 1);  // nothing more was posted
  EXPECT_EQ(sinkB.connected.load(), 1);

  a.Stop();
  b.Stop();
}

TEST(SessionLoopback, StopDuringConnectToSilentPortEndsPromptly) {
  RecordingWindow window;
  CAVSession s;
  s.SetHostWindow(window.Get());
  const int port = NextPort();
  s.AddActor("nobody", "127.0.0.1", port + 1, 0);  // nothing listens there
  ASSERT_EQ(s.CreateSocket(port, 0), 1);
  ASSERT_EQ(s.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return s.GetAttemptCount() == 1; }));
  s.Stop();  // the attempt ends as failed; the loop counts once more, sees the close and tries no more
  EXPECT_LE(s.GetAttemptCount(), 2);
  window.Drain();
  EXPECT_EQ(window.Count(WM_AV_CONNECTED), 0);
}

}  // namespace
