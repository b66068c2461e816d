// The address, audio and video exports: answers without managers, log texts, stand-in and fake
// paths, re-entrant and notification-time closes.
#include <gtest/gtest.h>

#include "SessionTestKit.h"
#include "core/AVModuleApp.h"
#include "core/KestroExports.h"
#include "core/Managers.h"
#include "platform/Module.h"

using namespace sessiontest;

namespace {

// Drives the exported audio and video calls against the process-wide app object, which holds at
// most one manager of each kind, and against the shared table of path factories. Both outlive a
// test, so each test begins and ends with the two sides closed and their closes joined. The order
// inside a test matters: replacement factories go in before the InitData call, which builds the
// media path, while fake socket operations go in after it, since they belong to the new manager's
// session. Results are read from return values, the fakes' call lists and the log.
class ExportsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Audio_Close();
    Video_Close();
    // A close may return before its work is done, so what an earlier test left running is joined
    // before this one reads the log or makes a manager.
    GetTheApp().JoinAllCloses();
  }
  void TearDown() override {
    Audio_Close();
    Video_Close();
    GetTheApp().JoinAllCloses();
    // The factories capture locals of the test body by reference, and those are gone by now; a
    // manager made later must not call them.
    GetMediaPathFactories().Reset();
  }
  // Valid only between Audio_InitData and Audio_Close: the manager pointer is null otherwise and
  // is not checked here. VideoSession has the same rule.
  CAVSession& AudioSession() { return GetTheApp().m_pAudioManager->GetSession(); }
  CAVSession& VideoSession() { return GetTheApp().m_pVideoManager->GetSession(); }
};

TEST_F(ExportsFixture, WithoutManagersEveryExportGivesItsAnswerAndLogsOnlyItsFirstLine) {
  // Opened after SetUp, whose own closes also log and would otherwise be counted.
  LogReader log;
  BITMAPINFOHEADER header{};
  header.biSize = 0xABCD;
  int cap[2] = {320, 240}, fr = 15, br = 100;
  AV_SetAvServer("10.1.1.1", 7000);
  AV_SetProxyServer(nullptr, 1080);
  Audio_AddActorItem("bob", "h", 1, 0);
  Audio_Connect(0, 0);
  Audio_RemoveActorItem("bob");
  Audio_SendData(1);
  Video_AddActorItem("bob", "h", 1, 0);
  Video_Connect(0, 0);
  Video_RemoveActorItem("bob");
  struct Row {
    const char* name;
    int got, want;
  };
  // Braced initializers run left to right, so the exports are called in row order and the log list
  // below can rely on it. The wanted 1 from Video_InitCaptureData and Video_SetRemoteActorInfo is
  // their failure answer; a working path gives 0.
  const Row rows[] = {
      {"Audio_Close", Audio_Close(), 0},
      {"Audio_GetActorState", Audio_GetActorState("bob"), 0},
      {"Video_Close", Video_Close(), 0},
      {"Video_GetActorState", Video_GetActorState("bob"), 0},
      {"Video_InitCaptureData",
       Video_InitCaptureData("cam", nullptr, 0, 0, 1, 1, cap, "H264", &fr, &br, &header), 1},
      {"Video_GetCapImgWidth", Video_GetCapImgWidth(), 0},
      {"Video_GetCapImgHeight", Video_GetCapImgHeight(), 0},
      {"Video_SetRemoteActorInfo",
       Video_SetRemoteActorInfo("bob", nullptr, 0, 0, 1, 1, 0, 0, 15, 100, 1, "H264", 2, &header), 1},
      {"Video_SetRemoteVideoDPI", Video_SetRemoteVideoDPI(0, 2), 0},
      {"Video_ShowFullScreen", Video_ShowFullScreen("bob", 1), 0},
      {"Video_ResetCaptureInfo", Video_ResetCaptureInfo(cap, &fr, &br, "H264", &header), 0},
      {"Video_ResetRemoteInfo", Video_ResetRemoteInfo("bob", 15, 100, 0, 0, &header, "H264"), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_EQ(header.biSize, 0xABCDu);  // nothing written
  // Each close logs its "in" line but no "out", as there is nothing to close. Most of the other
  // exports leave no line at all.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"AV_SetAvServer", "AV_SetProxyServer", "Audio_Close in",
                                                   "Video_Close in", "Video_GetCapImgWidth",
                                                   "Video_GetCapImgHeight"}));
}

TEST_F(ExportsFixture, AddressReachesOnlyExistingManagersAndPrecedesBind) {
  AV_SetAvServer("9.9.9.9", 1);  // no manager yet: lost
  EXPECT_EQ(Audio_InitData("alice", nullptr), 1);
  EXPECT_EQ(Audio_InitData("alice2", nullptr), 1);  // one manager
  FakeOps ops;
  AudioSession().SetSocketOps(&ops);
  Audio_Connect(4000, 0x04);
  // The address is set between Socket and Bind on each connect. It shows as ":0", empty with port
  // 0, because the one given before the manager existed was not kept.
  EXPECT_EQ(ops.Calls(), (std::vector<std::string>{"Close(main)", "Socket(3,0)", "SetAvServer(:0)", "Bind(4000)"}));
  ops.Clear();
  AV_SetAvServer("10.1.1.1", 7000);
  Audio_Connect(4000, 0x04);
  // The list was cleared, so index 2 is again the third step of Close, Socket, SetAvServer, Bind.
  EXPECT_EQ(ops.Calls()[2], "SetAvServer(10.1.1.1:7000)");
  // The session holds a pointer to the local ops, so the manager has to go before ops does;
  // TearDown would be too late.
  Audio_Close();
}

TEST_F(ExportsFixture, FailingBindStartsNothing) {
  Audio_InitData("alice", nullptr);
  FakeOps ops;
  // With 0 from Bind no socket is ready, and Audio_Connect must stop there even though an actor is
  // waiting to be called.
  ops.bindResult = 0;
  AudioSession().SetSocketOps(&ops);
  Audio_AddActorItem("bob", "127.0.0.1", 9, 0);
  // Opened after the actor is added, so the exact list below holds only what Audio_Connect writes.
  LogReader log;
  Audio_Connect(4000, 0);
  EXPECT_FALSE(log.Has("Start in"));
  EXPECT_FALSE(log.Has("Audio_Connect out"));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"CreateSocket in", "CreateSocket in2"}));
  Audio_Close();
}

TEST_F(ExportsFixture, ActorsAndStatesThroughTheExports) {
  Audio_InitData("alice", nullptr);
  Audio_AddActorItem("Bob", "10.0.0.1", 1, 0);
  Audio_AddActorItem("BOB", "10.0.0.2", 2, 0);
  // Names are compared without regard to case, so the second add makes no second actor.
  EXPECT_EQ(AudioSession().GetActorCount(), 1u);
  EXPECT_EQ(Audio_GetActorState("bob"), 0);
  AudioSession().FindActor("bob")->SetState(2);
  EXPECT_EQ(Audio_GetActorState("bOb"), 2);
  Audio_RemoveActorItem("BOB");
  // 0 is the answer for an unknown name as well as for a new actor. Setting the state to 2 first
  // is what makes this 0 show the removal.
  EXPECT_EQ(Audio_GetActorState("bob"), 0);
  Audio_Close();
}

TEST_F(ExportsFixture, RealVideoPathWithoutACamera) {
  LogReader log;
  EXPECT_EQ(Video_InitData("alice", nullptr), 1);
  EXPECT_EQ(Video_SetRemoteVideoDPI(0, 2), 0);  // no actor: nothing logged
  Video_AddActorItem("bob", "127.0.0.1", 9, 0);
  BITMAPINFOHEADER h{};
  int cap[2] = {320, 240}, fr = 15, br = 100;
  // The answer is 1 and the header is still filled in, so a caller cannot take 1 to mean an
  // untouched header.
  EXPECT_EQ(Video_InitCaptureData("cam", nullptr, 0, 0, 320, 240, cap, "H264", &fr, &br, &h), 1);
  // The image size is 320 * 240 * 3 = 230400 bytes, three bytes for each 24-bit pixel.
  const uint32_t want[] = {40, 320, 240, 1, 24, BI_RGB, 230400, 0, 0, 0, 0};
  const uint32_t got[] = {h.biSize,        static_cast<uint32_t>(h.biWidth),  static_cast<uint32_t>(h.biHeight),
                          h.biPlanes,      h.biBitCount,                      h.biCompression,
                          h.biSizeImage,   static_cast<uint32_t>(h.biXPelsPerMeter),
                          static_cast<uint32_t>(h.biYPelsPerMeter), h.biClrUsed, h.biClrImportant};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_EQ(Video_InitCaptureData("cam", nullptr, 0, 0, 320, 240, nullptr, "H264", &fr, &br, &h), 1);
  EXPECT_EQ(Video_ResetCaptureInfo(cap, &fr, &br, "H264", &h), 0);
  EXPECT_EQ(Video_GetCapImgWidth(), 320);  // the size asked for, camera or not
  EXPECT_EQ(Video_GetCapImgHeight(), 240);
  EXPECT_EQ(Video_SetRemoteActorInfo("bob", nullptr, 0, 0, 1, 1, 0, 0, 15, 100, 1, "H264", 2, &h), 1);
  EXPECT_EQ(Video_ResetRemoteInfo("bob", 15, 100, 0, 0, &h, "H264"), 0);
  EXPECT_EQ(Video_ShowFullScreen("BOB", 0), 1);
  EXPECT_EQ(Video_ShowFullScreen("carol", 0), 0);
  EXPECT_EQ(Video_SetRemoteVideoDPI(0, 3), 0);
  EXPECT_EQ(Video_GetActorState("bob"), 0);
  Video_RemoveActorItem("bob");
  // The exact list also shows what stays silent: the size getters, which do log without a manager,
  // and one of the two Video_ShowFullScreen calls.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"Video_InitData out", "Video_AddActorItem out", "Video_ResetCaptureInfo",
                                      "Video_ShowFullScreen", "Video_SetRemoteVideoDPI", "Video_GetActorState",
                                      "Video_RemoveActorItem"}));
}

TEST_F(ExportsFixture, FakeVideoPathSuccessAndFailures) {
  PathLog plog;
  FakeVideoPath* pPath = nullptr;
  bool build = false;
  GetMediaPathFactories().makeVideo = [&](CAVSession&) {
    auto p = std::make_unique<FakeVideoPath>(plog);
    // Borrowed pointer: the manager owns the path, so pPath is usable only from Video_InitData to
    // Video_Close.
    pPath = p.get();
    return p;
  };
  // build is captured by reference and read when a graph is made, so changing it later affects the
  // next graph without a new factory.
  GetMediaPathFactories().makeGraph = [&] { return std::make_unique<FakeGraph>(plog, build); };
  Video_InitData("alice", nullptr);
  pPath->succeed = true;
  pPath->decoder = true;
  Video_AddActorItem("bob", "127.0.0.1", 9, 0);
  auto* h = new BITMAPINFOHEADER{};  // exactly 40 bytes on the heap: reading past it is caught
  h->biWidth = 176;
  int cap[2] = {320, 240}, fr = 15, br = 100;
  EXPECT_EQ(Video_InitCaptureData("cam", nullptr, 0, 0, 320, 240, cap, "H264", &fr, &br, h), 0);
  // The codec name as a little-endian four-character code: 0x48 'H', 0x32 '2', 0x36 '6', 0x34 '4'.
  EXPECT_EQ(h->biCompression, 0x34363248u);
  EXPECT_EQ(Video_GetCapImgWidth(), 320);
  EXPECT_EQ(Video_SetRemoteActorInfo("bob", nullptr, 0, 0, 1, 1, 0, 0, 15, 100, 256, "H264", 2, h), 1);  // low byte 0
  EXPECT_EQ(Video_SetRemoteActorInfo("bob", nullptr, 0, 0, 5, 1, 0, 0, 15, 100, 1, "H264", 2, nullptr), 1);
  EXPECT_EQ(Video_SetRemoteActorInfo("bob", nullptr, 0, 0, 5, 1, 0, 0, 15, 100, 1, "H264", 2, h), 1);  // Build fails
  build = true;
  Video_RemoveActorItem("bob");
  Video_AddActorItem("bob", "127.0.0.1", 9, 0);
  EXPECT_EQ(Video_SetRemoteActorInfo("bob", nullptr, 0, 0, 5, 1, 0, 0, 15, 100, 1, "H264", 2, h), 0);
  EXPECT_EQ(Video_ResetRemoteInfo("bob", 15, 100, 0, 0, h, "H264"), 1);
  // Freed before the close on purpose of the check: nothing may keep the caller's header pointer
  // once a call has returned.
  delete h;
  Video_Close();
  const auto ev = plog.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "open H264 320"), 3);  // the two refusals never opened one
  // One graph whose Build failed and one that was built; both must be released by the end of the
  // close.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "graph released"), 2);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "video stop"), 3);  // Close, then the destructor's Close and Stop
}

TEST_F(ExportsFixture, SendDataPassesTheLowByte) {
  PathLog plog;
  GetMediaPathFactories().makeAudio = [&](CAVSession&) { return std::make_unique<FakeAudioPath>(plog); };
  Audio_InitData("alice", nullptr);
  // 0x101 & 0xFF is 1 and enables; 0x100 & 0xFF is 0 and disables, although the whole int is not
  // zero.
  Audio_SendData(0x101);
  Audio_SendData(0x100);
  Audio_Close();
  EXPECT_EQ(plog.Events(), (std::vector<std::string>{"enable 1", "enable 0", "audio stop", "audio stop"}));
}

TEST_F(ExportsFixture, CloseNestedInTheWindowProcedureDoesNothing) {
  RecordingWindow window;
  // Starts at -1 so that a 0 later proves the handler ran and got an answer.
  int nested = -1;
  window.onMessage = [&](const Message& m) {
    if (m.msg == platform::kWmUser + 5) nested = Audio_Close();
  };
  Audio_InitData("alice", window.Get());
  FakeOps ops;
  ops.onConnect = [](CAVSessionSocket&, const char*, int) {
    // Keeps the connect thread busy, so the outer close has something to wait for while the posted
    // message is dispatched.
    platform::SleepMs(100);
    return 0;
  };
  AudioSession().SetSocketOps(&ops);
  Audio_AddActorItem("bob", "127.0.0.1", 9, 0);
  Audio_Connect(0, 0);
  ASSERT_TRUE(WaitUntil([&] { return ops.Count("Connect") == 1; }));
  // Posted rather than sent: it stays in the queue until the close below pumps messages.
  platform::PostHostMessage(window.Get(), platform::kWmUser + 5, 0, 0);
  LogReader log;
  EXPECT_EQ(Audio_Close(), 0);  // its pumping wait dispatches the message
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(GetTheApp().m_pAudioManager, nullptr);
  const auto lines = log.Lines();
  // Both calls write "in", but the nested one turns back there, so only the outer one reaches
  // "out".
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Audio_Close in"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Audio_Close out"), 1);
}

TEST_F(ExportsFixture, CloseFromTheNotificationHandlerReturnsAndFinishesLater) {
  PathLog plog;
  GetMediaPathFactories().makeAudio = [&](CAVSession&) { return std::make_unique<FakeAudioPath>(plog); };
  RecordingWindow window;
  int closed = -1, removedState = -1;
  window.onMessage = [&](const Message& m) {
    if (m.msg != WM_AV_NOTIFY) return;
    Audio_RemoveActorItem("bob");  // the actor being reported goes away under the library
    removedState = Audio_GetActorState("bob");
    closed = Audio_Close();
  };
  Audio_InitData("alice", window.Get());
  FakeOps ops;
  // 1 reports a successful connect, which leads to the notification that the handler above answers
  // by closing.
  ops.onConnect = [](CAVSessionSocket&, const char*, int) { return 1; };
  AudioSession().SetSocketOps(&ops);
  Audio_AddActorItem("bob", "127.0.0.1", 9, 0);
  LogReader log;
  Audio_Connect(0, 0);
  // The handler runs on this thread, so the wait has to pump messages; a plain sleep would never
  // let it run.
  ASSERT_TRUE(platform::PumpUntil([&] { return closed == 0; }, 30000));
  EXPECT_EQ(removedState, 0);
  EXPECT_EQ(GetTheApp().m_pAudioManager, nullptr);
  // The manager pointer is already null when the close returns, but the last log lines come from
  // other threads. They can be checked only after this join.
  GetTheApp().JoinAllCloses();
  EXPECT_TRUE(log.Has("Audio_Close out"));
  EXPECT_TRUE(log.Has("连接成功"));  // written by the connect thread
}

}  // namespace
