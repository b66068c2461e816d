// The audio path's device modes (1: wave devices, 2: the DirectSound-like device) over the fake
// layers, the echo path of those modes, and the manager's operations off the library's roads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SessionTestKit.h"
#include "audio/FakeVengKit.h"
#include "BaseCls/XDTPMessage.h"
#include "core/AudioPath.h"
#include "core/Managers.h"
#include "platform/dsound/FakeSoundLayer.h"
#include "platform/wave/FakeWaveLayer.h"

namespace {

using namespace sessiontest;

std::vector<uint8_t> Pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + static_cast<size_t>(seed) * 7);
  return v;
}

std::vector<uint8_t> Framed(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(4 + payload.size());
  audioframe::Encode(payload.data(), static_cast<int>(payload.size()), out.data());
  return out;
}

// A manager whose path plays in the given mode, connected through an accepted link on a fake transport.
class DeviceModeFixture : public ::testing::Test {
 protected:
  void Make(int nMode, int bEcho, HWND hWnd = nullptr) {
    GetMediaPathFactories().makeAudio = [nMode, bEcho](CAVSession& s) {
      return std::make_unique<CAudioPath>(s, nMode, bEcho);
    };
    manager = std::make_unique<CAudioManager>();
    GetMediaPathFactories().Reset();
    manager->GetSession().SetSocketOps(&ops);
    manager->GetSession().SetHostWindow(hWnd);
    manager->SetHostWindow(hWnd);
    manager->GetSession().AddActor("alice", "", 0, 0);
    manager->GetSession().CreateSocket(0, 0x40);
  }
  void Connect() { manager->GetSession().GetMainSocket().OnAccept(0); }
  CAudioPath& Path() { return *manager->GetAudioPath(); }
  void TearDown() override { manager.reset(); }

  FakeOps ops;  // outlives the manager
  std::unique_ptr<CAudioManager> manager;
};

class WaveModeTest : public DeviceModeFixture {
 protected:
  platform::wave::FakeWaveLayer m_layer;
  platform::wave::ScopedWaveLayer m_scope{m_layer};
};

TEST_F(WaveModeTest, FirstConnectionOpensRecorderAndPlayerAndFramesFlowBothWays) {
  Make(1, 0);
  Connect();
  CWaveIn& in = Path().GetChannel().GetWaveIn();
  CWaveOut& out = Path().GetChannel().GetWaveOut();
  ASSERT_NE(in.GetHandle(), 0u);
  ASSERT_NE(out.GetHandle(), 0u);
  // A recorded block goes out as one frame.
  const int before = ops.sends.load();
  ASSERT_TRUE(m_layer.CompleteInput(in.GetHandle(), Pattern(480, 1)));
  ASSERT_TRUE(WaitUntil([&] { return ops.sends.load() == before + 1; }));
  // A received frame is played after the four silent blocks the device holds.
  const auto frame = Pattern(480, 2);
  const auto bytes = Framed(frame);
  manager->OnStreamData(bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(out.QueuedBlocks(), 1u);
  ASSERT_TRUE(m_layer.CompleteOutput(out.GetHandle()));
  ASSERT_TRUE(WaitUntil([&] { return out.QueuedBlocks() == 0; }));  // not under the layer's lock
  ASSERT_TRUE(m_layer.WaitUntil([&] { return m_layer.CallCountUnlocked("OutWrite") == 5; }));
  EXPECT_EQ(m_layer.QueuedOutput(out.GetHandle()).back(), frame);
  manager->Stop();
  EXPECT_EQ(in.GetHandle(), 0u);
  EXPECT_EQ(out.GetHandle(), 0u);
}

TEST_F(WaveModeTest, FailedOpensTellTheHostEachDevicesCodeAndText) {
  RecordingWindow window;
  m_layer.FailCall("InOpen", 4);
  m_layer.FailCall("OutOpen", 6);
  Make(1, 0, window.Get());
  CActorItem alice("alice", "", 0, 0);
  manager->BeginAudio(alice);
  std::vector<std::string> errors;
  for (const auto& m : window.Messages()) {
    if (m.msg == WM_AV_NOTIFY && m.command.rfind("_Error|", 0) == 0) errors.push_back(m.command);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("Errorcode=4"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("Errorcode=6"), std::string::npos) << errors[1];
  EXPECT_NE(errors[0].find("Error="), std::string::npos);
}

TEST_F(WaveModeTest, EchoPathRunsOnlyInTheDeviceModes) {
  Make(3, 1);
  EXPECT_FALSE(Path().GetChannel().IsEchoCancelling());  // the canceller's frames fit only device PCM
  Make(1, 1);
  ASSERT_TRUE(Path().GetChannel().IsEchoCancelling());
  Connect();
  // Received frames wait as the far end; each frame sent takes the oldest one, once.
  for (int i = 0; i < 3; ++i) {
    const auto bytes = Framed(Pattern(480, 10 + i));
    manager->OnStreamData(bytes.data(), static_cast<int>(bytes.size()));
  }
  EXPECT_EQ(Path().GetEchoQueue().GetCount(), 3u);
  const auto nearFrame = Pattern(480, 20);
  EXPECT_TRUE(Path().GetChannel().SendFrame(nearFrame.data(), 480));
  EXPECT_EQ(Path().GetEchoQueue().GetCount(), 2u);
  std::string oldest;
  ASSERT_TRUE(Path().TakeDueFrame(&oldest));
  EXPECT_EQ(oldest, std::string(reinterpret_cast<const char*>(Pattern(480, 11).data()), 480));
  for (int i = 0; i < 40; ++i) Path().AddFrame(nearFrame.data(), 480);
  EXPECT_EQ(Path().GetEchoQueue().GetCount(), 30u);  // the oldest dropped
}

TEST_F(DeviceModeFixture, ModeTwoStartsTheDuplexDeviceWithTheHostWindow) {
  platform::dsound::FakeSoundLayer layer;
  platform::dsound::ScopedSoundLayer scope(layer);
  RecordingWindow window;
  Make(2, 0, window.Get());
  CActorItem alice("alice", "", 0, 0);
  manager->BeginAudio(alice);
  EXPECT_EQ(layer.LastWindow(), window.Get());
  EXPECT_EQ(CSoundCapture::RunningThreads(), 1);
  manager.reset();  // the device stops and joins its capture thread with the channel
  EXPECT_EQ(CSoundCapture::RunningThreads(), 0);
}

TEST(AudioManagerOffRoad, DeviceEventsAndPlayDone) {
  ScopedFakeEngine engine;
  RecordingWindow window;
  CAudioManager manager;
  manager.SetHostWindow(window.Get());
  for (int type : {13, 14, 16, 99}) manager.OnDeviceEvent(type, 1, 2);
  EXPECT_TRUE(window.Messages().empty());
  manager.SetPlayDoneCountdown(3);
  EXPECT_EQ(manager.GetHostMessage(), 0u);
  manager.SetHostMessage(0x0405);  // a window system may keep message 0 to itself
  OnAudioDeviceEvent(&manager, 15, 1, 77);
  ASSERT_EQ(window.Messages().size(), 1u);
  EXPECT_EQ(window.Messages()[0].msg, 0x0405u);
  EXPECT_EQ(window.Messages()[0].wParam, 9u);
  EXPECT_EQ(window.Messages()[0].lParam, 77);
  EXPECT_EQ(manager.GetPlayDoneCountdown(), 2);
  manager.OnPlayDone(0, 0);  // 1: both wave devices close (never opened: nothing refused)
  EXPECT_EQ(manager.GetPlayDoneCountdown(), 1);
  EXPECT_FALSE(manager.HasDeviceClosePending());
  OnAudioDeviceEvent(nullptr, 25, 0, 0);
  EXPECT_FALSE(manager.GetSession().IsClosing());
  manager.OnDeviceEvent(25, 0, 0);
  EXPECT_TRUE(manager.GetSession().IsClosing());
  manager.AddListedName("bob");
  manager.AddListedName("bob");
  manager.AddListedName("carol");
  manager.RemoveListedName("bob");
  EXPECT_EQ(manager.GetListedNames(), std::vector<std::string>{"carol"});
}

TEST(AudioManagerOffRoad, MessagesReorderByFrameIndexOnlyWithTheFlag) {
  ScopedFakeEngine engine;
  CAudioManager manager;
  CActorItem bob("bob", "", 0, 0);
  manager.BeginAudio(bob);
  engine.fake.Clear();
  auto send = [&](int index, char c) {
    CXDTPMessage m;
    const char body = static_cast<char>(c ^ 0xA5);
    m.SetBody(&body, 1);
    m.SetPropertyInt("FrameIndex", index);
    manager.OnMessage(&m);
  };
  auto rtp = [&] {
    std::string s;
    for (const auto& r : engine.fake.Received())
      if (r.rfind("RTP:", 0) == 0) s += r.substr(4);
    return s;
  };
  send(5, 'x');  // the flag is clear: delivered as it comes
  EXPECT_EQ(rtp(), "x");
  engine.fake.Clear();
  manager.SetReorder(true);
  send(0, 'a');
  send(2, 'c');
  send(1, 'b');
  send(1, 'B');  // late: dropped
  send(4, 'e');
  send(5, 'f');  // the queue is full: the lowest goes, then what follows it
  EXPECT_EQ(rtp(), "abcef");
}

}  // namespace
