// A mode-1 manager over the target's own wave layer: winmm on Windows (under Wine without a sound
// card), the no-device stand-in on Linux. A recorder that cannot open is reported to the host window.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SessionTestKit.h"
#include "core/AudioPath.h"
#include "core/Managers.h"

namespace {

using namespace sessiontest;

class NoOwner : public IWaveInOwner {
 public:
  void OnWaveInData(CAudioBlock*) override {}
};

TEST(SystemWaveModeOne, FailedRecorderOpenSendsTheHostWindowAnError) {
  // What the system says when a recorder is opened here.
  NoOwner owner;
  CWaveIn probe(&owner);
  if (probe.Open()) {
    probe.Close();
    GTEST_SKIP() << "the system has a recorder";
  }
  const std::string strCode = std::to_string(probe.GetLastResult());
  std::vector<std::string> names, values;
  CNotifyMessage::ParsePairs("Error=" + probe.GetErrorText(), names, values, ';');
  ASSERT_EQ(values.size(), 1u);
  const std::string strText = values[0];  // as the host reads it back
  ASSERT_FALSE(strText.empty());
  EXPECT_TRUE(probe.Close());

  RecordingWindow window;
  GetMediaPathFactories().makeAudio = [](CAVSession& s) { return std::make_unique<CAudioPath>(s, 1, 0); };
  auto manager = std::make_unique<CAudioManager>();
  GetMediaPathFactories().Reset();
  ASSERT_NE(manager->GetAudioPath(), nullptr);
  manager->GetSession().SetHostWindow(window.Get());

  // The first connection comes on a session thread: every notification waits for the window's pump.
  CActorItem alice("alice", "127.0.0.1", 9, 0);
  std::atomic<bool> bDone{false};
  std::thread connect([&] {
    manager->BeginAudio(alice);
    bDone = true;
  });
  const bool bReturned = platform::PumpUntil([&] { return bDone.load(); }, 60000);
  connect.join();
  ASSERT_TRUE(bReturned);

  std::vector<Message> errors;
  for (const auto& m : window.Messages()) {
    if (m.msg == WM_AV_NOTIFY && m.command.rfind("_Error|", 0) == 0) errors.push_back(m);
  }
  ASSERT_GE(errors.size(), 1u);
  CNotifyMessage::ParsePairs(errors[0].command.substr(7), names, values, ';');
  ASSERT_EQ(names, (std::vector<std::string>{"Errorcode", "Error"})) << errors[0].command;
  EXPECT_EQ(values[0], strCode);
  EXPECT_EQ(values[1], strText);
  EXPECT_EQ(errors[0].thread, std::this_thread::get_id()) << "dispatched by the window's own pump";
  std::cout << "recorder: " << errors[0].command << "\n";
  // The player follows with its own report when it cannot open either.
  CWaveOut& out = manager->GetAudioPath()->GetChannel().GetWaveOut();
  EXPECT_EQ(errors.size(), out.GetHandle() == 0 ? 2u : 1u);
  if (errors.size() == 2) std::cout << "player: " << errors[1].command << "\n";
  CWaveIn& in = manager->GetAudioPath()->GetChannel().GetWaveIn();
  EXPECT_EQ(in.GetHandle(), 0u);

  // The failed devices' threads wait for the stop, which ends them.
  manager->Stop();
  EXPECT_FALSE(in.HasThread());
  EXPECT_FALSE(out.HasThread());
  manager.reset();
}

}  // namespace
