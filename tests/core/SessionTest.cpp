// The session on a scripted transport: actor list, connect thread, accept decision, stop path.
#include <gtest/gtest.h>

#include "SessionTestKit.h"
#include "core/Managers.h"
#include "platform/Text.h"

using namespace sessiontest;

namespace {

// Runs sessions against a scripted transport and compares three records: the calls that reach
// FakeOps, the messages posted to a RecordingWindow, and the reports made to the sink. A test adds
// actors, calls CreateSocket, and then either starts the connect thread or plays the transport
// itself by calling OnAcceptRequest, OnAccept or OnReceive. Posted messages reach the window only
// when the test's own thread pumps, so checks on them follow a Drain or a PumpUntil. The fixture
// declares ops and sink before session, so both outlive it, and its destructor stops the session
// while all three still exist.
class SessionFixture : public ::testing::Test {
 protected:
  SessionFixture() : session(&sink, false) { session.SetSocketOps(&ops); }
  ~SessionFixture() override { session.Stop(); }
  FakeOps ops;
  RecordingSink sink;
  CAVSession session;
};

TEST_F(SessionFixture, ActorListIsCaseBlindKeepsFirstAddressAndOrder) {
  session.AddActor("Bob", "10.0.0.1", 1, 0);
  session.AddActor("BOB", "10.0.0.2", 2, 0);
  ASSERT_EQ(session.GetActorCount(), 1u);
  std::string addr;
  int port = 0;
  session.FindActor("bob")->GetAddress(&addr, &port);
  EXPECT_EQ(addr, "10.0.0.1");
  EXPECT_EQ(port, 1);
  session.AddActor("carol", "c", 3, 0);
  session.AddActor("dave", "d", 4, 0);
  EXPECT_TRUE(session.RemoveActor("CAROL"));
  EXPECT_FALSE(session.RemoveActor("nobody"));
  // Taking carol out of the middle must leave Bob in front and dave still reachable behind the
  // gap.
  EXPECT_EQ(session.GetFirstActor()->m_strLogin, "Bob");
  EXPECT_NE(session.FindActor("dave"), nullptr);
  EXPECT_EQ(session.GetActorCount(), 2u);
  EXPECT_EQ(session.AddActor(nullptr, nullptr, 0, 0)->m_strLogin, "");  // a null text reads as ""
}

TEST(ActorList, TrailBytesOfCodePage936AreNotFolded) {
  const unsigned saved = platform::GetAnsiCodePage();
  platform::SetAnsiCodePage(936);
  {
    // In code page 936 the byte 0x81 opens a two-byte character, so the 0x61 and 0x41 after it are
    // not the letters a and A. Folding byte by byte would merge the two logins and leave a count
    // of 1.
    CAVSession session;
    session.AddActor("\x81\x61", "a", 1, 0);
    session.AddActor("\x81\x41", "b", 2, 0);  // differs only in a trail byte's case
    EXPECT_EQ(session.GetActorCount(), 2u);
  }
  platform::SetAnsiCodePage(saved);
}

// Walks one actor from 0 to 3 to 2. State 1 is refused from 0, and 0 is refused from 2. A repeated
// 3 answers 0 while a repeated 2 answers 1, so the result does not simply mean that the state
// changed.
TEST(ActorItem, SetStateTable) {
  CActorItem a("x", "", 0, 0);
  EXPECT_EQ(a.SetState(1), 0);
  EXPECT_EQ(a.GetState(), 0);
  EXPECT_EQ(a.SetState(3), 1);
  EXPECT_EQ(a.SetState(3), 0);
  EXPECT_EQ(a.SetState(2), 1);
  EXPECT_EQ(a.SetState(2), 1);
  EXPECT_EQ(a.SetState(0), 0);
  EXPECT_EQ(a.GetState(), 2);
}

TEST_F(SessionFixture, CreateSocketCallOrderPerFlags) {
  session.SetAvServer("10.1.1.1", 7000);
  session.SetProxyServer("10.2.2.2", 1080);
  ASSERT_EQ(session.CreateSocket(5000, 0x0C), 1);
  EXPECT_EQ(ops.Calls(), (std::vector<std::string>{"Close(main)", "Socket(3,0)", "SetAvServer(10.1.1.1:7000)",
                                                   "SetProxyServer(10.2.2.2:1080)", "Bind(5000)"}));
  ops.Clear();
  // Both servers are still set here. Their calls are missing because these flags lack 0x0C, so the
  // flags decide, not the stored addresses.
  ASSERT_EQ(session.CreateSocket(5002, 0x40), 1);
  EXPECT_EQ(ops.Calls(), (std::vector<std::string>{"Close(main)", "Socket(3,1)", "Bind(5002)", "Listen(5)"}));
  session.AddActor("bob", "h", 1, 0);
  ASSERT_EQ(session.Start(), 1);
  session.Stop();  // joins the thread, which returned at once: it listens
  EXPECT_EQ(ops.Count("Connect"), 0);
  ops.bindResult = 0;
  EXPECT_EQ(session.CreateSocket(5004, 0), 0);
}

TEST_F(SessionFixture, ThreeAttemptsInTheSessionsLifeAndNothingPosted) {
  RecordingWindow window;
  session.SetHostWindow(window.Get());
  auto bob = session.AddActor("bob", "127.0.0.1", 9, 0);
  ASSERT_EQ(session.CreateSocket(0, 0), 1);
  ASSERT_EQ(session.Start(), 1);
  // FakeOps::Connect answers 0 when no hook is set, so each attempt fails at once and the thread
  // runs through all three.
  ASSERT_TRUE(WaitUntil([&] { return ops.Count("Connect") == 3 && session.GetAttemptCount() == 3; }));
  // The count can reach 3 before the connect thread has ended, so Start is repeated until it
  // answers 1. Stop then joins the thread, which makes the count checked after it final.
  ASSERT_TRUE(WaitUntil([&] { return session.Start() == 1 && ops.Count("Connect") == 3; }));
  session.Stop();
  EXPECT_EQ(ops.Count("Connect"), 3);  // a later start finds the count used up
  EXPECT_EQ(bob->GetState(), kActorConnecting);
  EXPECT_EQ(session.GetActiveSocket(), nullptr);
  window.Drain();
  EXPECT_TRUE(window.Messages().empty());
  EXPECT_EQ(sink.connected.load(), 0);
}

TEST_F(SessionFixture, ConnectSuccessPostsThenMarksThenCallsOwner) {
  RecordingWindow window;
  session.SetHostWindow(window.Get());
  ops.onConnect = [](CAVSessionSocket&, const char*, int) { return 1; };
  auto bob = session.AddActor("bob", "127.0.0.1", 9, 0);
  // The sink raises its connected counter only after this hook returns, so once the wait below
  // sees 1 the value has been written. The initial -1 would show a hook that never ran.
  int stateSeenByOwner = -1;
  sink.onConnected = [&](CActorItem& a) { stateSeenByOwner = a.GetState(); };
  session.CreateSocket(0, 0);
  session.Start();
  ASSERT_TRUE(platform::PumpUntil([&] { return sink.connected.load() == 1 && window.Count(WM_AV_CONNECTED) == 1; },
                                  60000));
  EXPECT_EQ(stateSeenByOwner, kActorConnected);
  EXPECT_EQ(session.GetActiveSocket(), &session.GetMainSocket());
  EXPECT_EQ(window.Messages()[0].wParam, 0u);
  EXPECT_EQ(window.Messages()[0].lParam, 0);
}

TEST_F(SessionFixture, AcceptPostsAcceptedBeforeConnectedOnlyWithFlag80) {
  struct Case {
    int flags;
    std::vector<platform::UINT> ids;
  };
  // With 0x40 | 0x80 the host hears of the accept and then of the connection; with 0x40 alone it
  // hears only of the connection.
  const Case cases[] = {{0x40 | 0x80, {WM_AV_ACCEPTED, WM_AV_CONNECTED}}, {0x40, {WM_AV_CONNECTED}}};
  for (const Case& c : cases) {
    FakeOps caseOps;
    RecordingSink caseSink;
    CAVSession s(&caseSink, false);
    s.SetSocketOps(&caseOps);
    RecordingWindow window;
    s.SetHostWindow(window.Get());
    auto alice = s.AddActor("alice", "", 0, 0);
    ASSERT_EQ(s.CreateSocket(0, c.flags), 1);
    EXPECT_EQ(s.GetMainSocket().OnAcceptRequest(), 1);
    s.GetMainSocket().OnAccept(0);
    window.Drain();
    EXPECT_EQ(window.Ids(), c.ids);
    for (const auto& m : window.Messages()) {
      EXPECT_EQ(m.wParam, 0u);
      EXPECT_EQ(m.lParam, 0);
    }
    EXPECT_EQ(alice->GetState(), kActorConnected);
    EXPECT_EQ(s.GetActiveSocket(), &s.GetAcceptedSocket());
    EXPECT_EQ(caseSink.connected.load(), 1);
    // At the end of the scope the window is destroyed before the session, so the session is
    // stopped while its host window still exists.
    s.Stop();
  }
}

TEST_F(SessionFixture, AcceptWithNoActorPostsButCallsNoOwner) {
  RecordingWindow window;
  session.SetHostWindow(window.Get());
  session.CreateSocket(0, 0x40);
  session.GetMainSocket().OnAccept(0);
  window.Drain();
  EXPECT_EQ(window.Ids(), (std::vector<platform::UINT>{WM_AV_CONNECTED}));
  EXPECT_EQ(sink.connected.load(), 0);
  EXPECT_EQ(session.GetActiveSocket(), &session.GetAcceptedSocket());
  // The live link belongs to no actor, and one added afterwards does not inherit it: it starts as
  // new.
  EXPECT_EQ(session.AddActor("late", "", 0, 0)->GetState(), kActorNew);
}

TEST_F(SessionFixture, TakeoverIsRefusedWhileALinkLivesOrWhenNotListening) {
  RecordingWindow window;
  session.SetHostWindow(window.Get());
  session.AddActor("alice", "", 0, 0);
  session.CreateSocket(0, 0);  // connecting side: takes no caller
  EXPECT_EQ(session.GetMainSocket().OnAcceptRequest(), 0);
  session.GetMainSocket().OnAccept(0);  // a link that completed in a race
  EXPECT_EQ(ops.Count("CloseFirstWaiting"), 1);
  EXPECT_EQ(ops.Count("Accept"), 0);

  session.CreateSocket(0, 0x40 | 0x80);
  // FakeOps::Accept sets its connected flag, so from here on the accepted socket counts as a live
  // link. The next caller is therefore dropped through CloseFirstWaiting, which brings that count
  // from 1 to 2 while Accept stays at 1.
  session.GetMainSocket().OnAccept(0);
  EXPECT_EQ(sink.connected.load(), 1);
  EXPECT_EQ(session.GetMainSocket().OnAcceptRequest(), 0);  // a live link: the stranger is refused
  session.GetMainSocket().OnAccept(0);
  EXPECT_EQ(ops.Count("CloseFirstWaiting"), 2);
  EXPECT_EQ(ops.Count("Accept"), 1);
  window.Drain();
  EXPECT_EQ(window.Ids(), (std::vector<platform::UINT>{WM_AV_ACCEPTED, WM_AV_CONNECTED}));
  EXPECT_EQ(sink.connected.load(), 1);

  ops.connected = 0;  // the call ended: the next caller is taken
  EXPECT_EQ(session.GetMainSocket().OnAcceptRequest(), 1);
  session.GetMainSocket().OnAccept(0);
  EXPECT_EQ(ops.Count("Accept"), 2);
  EXPECT_EQ(sink.connected.load(), 2);
}

TEST_F(SessionFixture, AcceptDuringStopIsRefused) {
  RecordingWindow window;
  session.SetHostWindow(window.Get());
  session.AddActor("alice", "", 0, 0);
  session.CreateSocket(0, 0x40 | 0x80);
  int refused = -1;
  // Installed after CreateSocket, which closes the main socket too and would fire the hook early.
  // Joining inside the hook holds Stop in its close until both handlers return, so the test would
  // hang if they waited for something Stop holds.
  ops.onClose = [&](CAVSessionSocket& s) {
    if (&s != &session.GetMainSocket()) return;
    // The delivery thread reports an accept while the endpoint closes.
    std::thread delivery([&] {
      refused = session.GetMainSocket().OnAcceptRequest();
      session.GetMainSocket().OnAccept(0);
    });
    delivery.join();
  };
  session.Stop();
  // The fixture's destructor calls Stop again after this function has returned, and the hook
  // refers to the local variable refused, so it must not stay installed.
  ops.onClose = nullptr;
  window.Drain();
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(window.Messages().empty());
  EXPECT_EQ(ops.Count("Accept"), 0);
  EXPECT_EQ(ops.Count("CloseFirstWaiting"), 0);
  EXPECT_EQ(sink.connected.load(), 0);
}

TEST_F(SessionFixture, ReceivePassesCountsUnchangedFrom5000ByteReads) {
  // The fake returns these counts without filling the buffer, so only the counts are compared. An
  // empty read and a failed one must reach the owner just as 7 does.
  ops.receiveResults = {0, -1, 7};
  for (int i = 0; i < 3; ++i) session.GetAcceptedSocket().OnReceive(0);
  EXPECT_EQ(sink.Counts(), (std::vector<int>{0, -1, 7}));
  EXPECT_EQ(ops.Count("Receive(5000)"), 3);
}

TEST_F(SessionFixture, StopServesTheOwnersSendToTheCallingThreadsWindow) {
  PathLog log;
  GetMediaPathFactories().makeAudio = [&](CAVSession&) { return std::make_unique<FakeAudioPath>(log); };
  {
    FakeOps mops;  // outlives the manager, whose destructor still closes its sockets
    CAudioManager manager;
    mops.onConnect = [](CAVSessionSocket&, const char*, int) { return 1; };
    manager.GetSession().SetSocketOps(&mops);
    RecordingWindow window;
    manager.GetSession().SetHostWindow(window.Get());
    manager.GetSession().AddActor("bob", "127.0.0.1", 9, 0);
    manager.GetSession().CreateSocket(0, 0);
    manager.GetSession().Start();
    // WaitUntil yields but never pumps, so the notification stays undelivered and its sender
    // blocked until Stop runs. Stop has to serve that send on this thread; if it only waited for
    // the connect thread, neither could go on.
    ASSERT_TRUE(WaitUntil([&] { return manager.IsNotifying(); }));  // blocked in the send to our window
    manager.Stop();
    EXPECT_EQ(window.Count(WM_AV_NOTIFY), 1);
    for (const auto& m : window.Messages()) EXPECT_EQ(m.thread, std::this_thread::get_id());
    int notifies = 0;
    for (const auto& m : window.Messages()) {
      if (m.msg == WM_AV_NOTIFY) {
        EXPECT_EQ(m.command, "_BeginAudio|LoginName=bob");
        ++notifies;
      }
    }
    EXPECT_EQ(notifies, 1);
  }
  // The factory holds a reference to log, so it is removed before log goes out of scope.
  GetMediaPathFactories().Reset();
  // The stop began while the host handled the notification: the stopping path is not started.
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"audio stop", "audio stop"}));
}

TEST_F(SessionFixture, QuitTakenDuringStopIsPostedAgainAfterTheThreadEnded) {
  std::atomic<bool> ended{false};
  ops.onConnect = [&](CAVSessionSocket&, const char*, int) {
    platform::SleepMs(300);  // a connect that does not end with the close
    ended = true;
    return 0;
  };
  session.AddActor("bob", "127.0.0.1", 9, 0);
  session.CreateSocket(0, 0);
  session.Start();
  // FakeOps records the call before it runs the hook, so a count of 1 means the thread has entered
  // Connect and the 300 ms sleep is running or about to begin.
  ASSERT_TRUE(WaitUntil([&] { return ops.Count("Connect") == 1; }));
  platform::PostQuit(42);
  session.Stop();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(ops.Count("Connect"), 1);  // closing: no further attempt
  int code = 0;
  // Waiting for the thread may take the quit message off this thread's queue. It must be there
  // again with its code, or the host's own message loop would never learn that it should end.
  EXPECT_EQ(platform::PumpOne(&code), platform::PumpResult::Quit);
  EXPECT_EQ(code, 42);
}

TEST_F(SessionFixture, SendOnActiveSocketNeverRunsInsideAClose) {
  EXPECT_EQ(session.SendOnActiveSocket("x", 1), -1);  // no active socket
  session.AddActor("alice", "", 0, 0);
  session.CreateSocket(0, 0x40);
  session.GetMainSocket().OnAccept(0);
  EXPECT_EQ(session.SendOnActiveSocket("abc", 3), 3);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) session.SendOnActiveSocket("abcd", 4);
  });
  // More than 100 sends show that the sender is well into its loop before the closes begin;
  // otherwise the rounds below could finish without meeting a single send.
  ASSERT_TRUE(WaitUntil([&] { return ops.sends.load() > 100; }));
  for (int i = 0; i < 50; ++i) {
    session.RemoveActor("alice");
    session.AddActor("alice", "", 0, 0);
    session.CreateSocket(0, 0x40);
  }
  session.Stop();
  // The flag is set only after Stop returns, so the sender keeps calling throughout Stop and its
  // closes are tested against sends as well.
  stop = true;
  sender.join();
  EXPECT_EQ(ops.closedWhileSending.load(), 0);
  EXPECT_EQ(session.SendOnActiveSocket("x", 1), -1);  // closing
}

}  // namespace
