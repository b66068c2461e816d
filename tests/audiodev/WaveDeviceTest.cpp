// The play-mode-1 recorder and player over the fake wave layer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "audio/WaveDevice.h"
#include "platform/wave/FakeWaveLayer.h"

using namespace platform::wave;

namespace {

// Drives the recorder and the player by hand through a fake wave layer. A test completes a buffer,
// the device's own thread reacts to it, and the test waits until the layer or the owner shows the
// expected state before it takes the next step. The fixture installs the layer and supplies a
// RecorderOwner that keeps copies of the recorded frames and the thread ids they came on. The last
// test exercises the thread message queue by itself. This limit bounds the waits for recorded
// frames.
constexpr auto kWait = std::chrono::seconds(10);

// Fills the block from a linear congruential generator with 32-bit wraparound, taking the top byte
// of each state, so equal arguments give equal bytes. Seed 1 steps to 1015568748, whose top byte
// is 60. Seeds 2 and 3 also start with 60, so the first byte alone does not tell neighbouring
// seeds apart.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

// Stands in for the audio channel: keeps every recorded block it is handed.
class RecorderOwner : public IWaveInOwner {
 public:
  // The hook runs before the lock is taken and before the frame is stored, so once WaitFrames sees
  // a frame, the hook for it has finished. The bytes are copied because the recorder gives the
  // same block back to the device for the next recording.
  void OnWaveInData(CAudioBlock* pBlock) override {
    if (onData) onData();
    std::lock_guard<std::mutex> guard(m_lock);
    m_frames.emplace_back(pBlock->m_pData, pBlock->m_pData + pBlock->m_nLength);
    m_threads.push_back(CurrentThreadId());
    m_changed.notify_all();
  }
  // Counts frames since construction, so a frame that arrived before the call satisfies it at
  // once. Returns false on timeout.
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, kWait, [&] { return m_frames.size() >= n; });
  }
  // Returns a copy made under the lock, since the device thread may append while the caller reads.
  std::vector<std::vector<uint8_t>> Frames() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frames;
  }
  std::vector<uint32_t> Threads() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threads;
  }
  // Not covered by the lock: set it before the recorder starts, or when no callback can be
  // running.
  std::function<void()> onData;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::vector<uint8_t>> m_frames;
  std::vector<uint32_t> m_threads;
};

class WaveDeviceTest : public ::testing::Test {
 protected:
  // Waits until the player's device holds n buffers again after w writes in all.
  bool WaitOutput(WaveOutHandle h, size_t n, int writes) {
    // The queue length alone could match before the device thread has reacted, so the write count
    // proves the refill took place. That count covers the whole layer, not one handle, so this
    // helper suits tests with a single player.
    return m_layer.WaitUntil(
        [&] { return m_layer.QueuedOutputUnlocked(h) == n && m_layer.CallCountUnlocked("OutWrite") == writes; });
  }
  FakeWaveLayer m_layer;
  // Must follow m_layer: members are destroyed in reverse order, so the scope ends while the layer
  // it refers to still exists.
  ScopedWaveLayer m_scope{m_layer};
  RecorderOwner m_owner;
};

TEST(WaveDevicePresets, TableOverTypesZeroToTen) {
  struct Row {
    int type;
    bool applies;
    uint16_t tag, channels;
    // In the rows with 320 samples per block, the byte rate is rate / 320 * align: 8000 / 320 * 65
    // = 1625. In the 16-bit rows it is rate * align: 22050 * 2 = 44100.
    uint32_t rate, bytesPerSec;
    uint16_t align, bits, cbSize, samplesPerBlock;
    int blockSize;
  };
  // From the constructor's type 7: samples per block 0, block size 480.
  const Row rows[] = {
      {0, false, 1, 1, 8000, 16000, 2, 16, 0, 0, 480},     {1, true, 49, 1, 8000, 1625, 65, 0, 2, 320, 480},
      {2, true, 49, 1, 11200, 2275, 65, 0, 2, 320, 480},   {3, true, 49, 1, 22080, 4485, 65, 0, 2, 320, 480},
      {4, true, 49, 1, 44160, 8970, 65, 0, 2, 320, 480},   {5, true, 20, 1, 11200, 2275, 65, 0, 2, 0, 480},
      {6, true, 49, 1, 22080, 4485, 65, 0, 2, 320, 480},   {7, true, 1, 1, 8000, 16000, 2, 16, 0, 0, 480},
      {8, true, 1, 1, 22050, 44100, 2, 16, 0, 0, 1000},    {9, true, 1, 1, 8000, 16000, 2, 16, 0, 0, 480},
      {10, false, 1, 1, 8000, 16000, 2, 16, 0, 0, 480},
  };
  for (const Row& r : rows) {
    // A new device for each row, so that the refused types 0 and 10 show the constructor's format
    // and not what an earlier row left behind.
    CWaveOut device;
    EXPECT_EQ(device.SetFormat(r.type), r.applies) << "type " << r.type;
    const WaveFormatExtra& f = *device.GetFormat();
    // Unary plus passes a promoted copy, so the macro binds its reference to a temporary and not
    // to the struct field.
    EXPECT_EQ(+f.wfx.wFormatTag, r.tag) << "type " << r.type;
    EXPECT_EQ(+f.wfx.nChannels, r.channels) << "type " << r.type;
    EXPECT_EQ(+f.wfx.nSamplesPerSec, r.rate) << "type " << r.type;
    EXPECT_EQ(+f.wfx.nAvgBytesPerSec, r.bytesPerSec) << "type " << r.type;
    EXPECT_EQ(+f.wfx.nBlockAlign, r.align) << "type " << r.type;
    EXPECT_EQ(+f.wfx.wBitsPerSample, r.bits) << "type " << r.type;
    EXPECT_EQ(+f.wfx.cbSize, r.cbSize) << "type " << r.type;
    EXPECT_EQ(+f.wSamplesPerBlock, r.samplesPerBlock) << "type " << r.type;
    EXPECT_EQ(device.GetBlockSize(), r.blockSize) << "type " << r.type;
  }
}

TEST_F(WaveDeviceTest, CloseOnDevicesNeverOpenedMakesNoCall) {
  {
    CWaveIn in(&m_owner);
    CWaveOut out;
    EXPECT_TRUE(in.Close());
    EXPECT_TRUE(out.Close());
    EXPECT_TRUE(in.Stop());
    EXPECT_TRUE(out.Pause());
    EXPECT_EQ(in.GetErrorText(), "");
  }
  // Checked after the scope has ended, so the destructors are held to making no call either.
  EXPECT_TRUE(m_layer.Calls().empty());
}

TEST_F(WaveDeviceTest, RecorderRotatesFourBlocksThroughTheDevice) {
  CWaveIn in(&m_owner);
  ASSERT_TRUE(in.Open());
  ASSERT_TRUE(in.Start());
  const WaveInHandle h = in.GetHandle();
  auto queued = m_layer.QueuedInput(h);
  ASSERT_EQ(queued.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // The device records straight into the recorder's own blocks, so the queued headers must point
    // at them in order.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(queued[i]->lpData), in.GetBlock(i).m_pData) << "block " << i;
    EXPECT_EQ(queued[i]->dwBufferLength, 480u);
  }
  std::vector<std::vector<uint8_t>> sent;
  // Eight rounds take the four blocks around twice; in round k = 5, for example, block 1 is filled
  // and must return to the back of the queue.
  for (int k = 0; k < 8; ++k) {
    sent.push_back(Pattern(480, k + 1));
    ASSERT_TRUE(m_layer.CompleteInput(h, sent.back()));
    ASSERT_TRUE(m_owner.WaitFrames(k + 1));
    // The block goes back to the device, after the three still there.
    ASSERT_TRUE(m_layer.WaitUntil([&] { return m_layer.QueuedInputUnlocked(h) == 4; }));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(m_layer.QueuedInput(h).back()->lpData), in.GetBlock(k % 4).m_pData);
  }
  EXPECT_EQ(m_owner.Frames(), sent);
  for (uint32_t id : m_owner.Threads()) EXPECT_EQ(id, in.GetThreadId());  // on the device thread

  const int added = m_layer.CallCount("InAddBuffer");
  ASSERT_TRUE(in.Reset());
  EXPECT_TRUE(m_layer.QueuedInput(h).empty());
  // Eight headers were unprepared after recording, and the reset hands back the four still queued,
  // which makes twelve. Those four must not be added again, hence the add count taken before the
  // reset.
  ASSERT_TRUE(m_layer.WaitUntil([&] { return m_layer.CallCountUnlocked("InUnprepareHeader") == 8 + 4; }));
  ASSERT_TRUE(in.Close());  // the device thread has handled everything before it
  EXPECT_EQ(m_layer.CallCount("InAddBuffer"), added);
  EXPECT_EQ(m_owner.Frames().size(), 8u);  // the returned empty blocks are not frames
}

TEST_F(WaveDeviceTest, DestructorAfterStartMakesNoCallOnceTheThreadEnded) {
  uint32_t deviceThread = 0;
  {
    CWaveIn in(&m_owner);
    ASSERT_TRUE(in.Open());
    ASSERT_TRUE(in.Start());
    deviceThread = in.GetThreadId();
    ASSERT_TRUE(m_layer.CompleteInput(in.GetHandle(), Pattern(480, 9)));
    ASSERT_TRUE(m_owner.WaitFrames(1));
  }
  auto calls = m_layer.Calls();
  ASSERT_GE(calls.size(), 2u);
  // With the reset and the close as the last two calls, and neither made on the device thread, the
  // blocks handed back by the reset cause no later call into the layer.
  EXPECT_EQ(calls.back().name, "InClose");
  EXPECT_EQ(calls[calls.size() - 2].name, "InReset");
  for (size_t i = calls.size() - 2; i < calls.size(); ++i) EXPECT_NE(calls[i].threadId, deviceThread);
  EXPECT_EQ(CWaveIn::OpenRecorders(), 0);
}

TEST_F(WaveDeviceTest, CloseFromTheDeviceThreadIsRefusedAtOnce) {
  CWaveIn in(&m_owner);
  std::atomic<int> result{-1};
  // Closing has to wait for the device thread to end, which could not finish on that thread
  // itself, so the call must return false. The initial -1 would show that the hook did not run.
  m_owner.onData = [&] { result = in.Close() ? 1 : 0; };
  ASSERT_TRUE(in.Open());
  ASSERT_TRUE(in.Start());
  ASSERT_TRUE(m_layer.CompleteInput(in.GetHandle(), Pattern(480, 3)));
  ASSERT_TRUE(m_owner.WaitFrames(1));
  EXPECT_EQ(result.load(), 0);
  // The hook refers to locals while m_owner outlives them, and it must not call Close again during
  // the real close below.
  m_owner.onData = nullptr;
  EXPECT_TRUE(in.Close());
  EXPECT_FALSE(in.HasThread());
}

TEST_F(WaveDeviceTest, PlayerWritesAreDroppedWhileStoppingAndFlushedAtTen) {
  CWaveOut out;
  const auto frame = Pattern(480, 1);
  // A dropped frame still reports success; only the queue count shows that it was not kept.
  EXPECT_TRUE(out.Write(frame.data(), 480));  // stopping since construction
  EXPECT_EQ(out.QueuedBlocks(), 0u);

  ASSERT_TRUE(out.Open());
  ASSERT_TRUE(out.Start());
  const WaveOutHandle h = out.GetHandle();
  // The device already holds the four blocks written by Start and nothing completes them yet, so
  // these ten frames stay in the player's queue.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(out.Write(Pattern(480, 100 + i).data(), 480));
  EXPECT_EQ(out.QueuedBlocks(), 10u);
  const auto eleventh = Pattern(480, 111);
  EXPECT_TRUE(out.Write(eleventh.data(), 480));
  // A write that finds ten frames waiting discards them and then queues its own, so the count goes
  // from 10 to 1.
  EXPECT_EQ(out.QueuedBlocks(), 1u);
  ASSERT_TRUE(m_layer.CompleteOutput(h));
  // Five writes are the four from Start plus the eleventh frame, which takes the place of the
  // completed block.
  ASSERT_TRUE(WaitOutput(h, 4, 5));
  EXPECT_EQ(m_layer.QueuedOutput(h).back(), eleventh);
  EXPECT_EQ(out.QueuedBlocks(), 0u);
}

TEST_F(WaveDeviceTest, StarvedPlayerKeepsFourSilentBlocksThenPlaysInOrder) {
  CWaveOut out;
  ASSERT_TRUE(out.Open());
  ASSERT_TRUE(out.Start());
  const WaveOutHandle h = out.GetHandle();
  const std::vector<uint8_t> silence(480, 0);
  // Start has already written four silent blocks; each completion below must lead to exactly one
  // more write.
  int writes = 4;
  ASSERT_TRUE(WaitOutput(h, 4, writes));
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(m_layer.CompleteOutput(h));
    ASSERT_TRUE(WaitOutput(h, 4, ++writes));
    for (const auto& b : m_layer.QueuedOutput(h)) ASSERT_EQ(b, silence);
  }
  // A 100-byte frame is given to the device as a whole block of zeros after the data.
  const auto a = Pattern(480, 1), b = Pattern(100, 2), c = Pattern(960, 3);
  out.Write(a.data(), 480);
  out.Write(b.data(), 100);
  out.Write(c.data(), 960);
  // Four silent blocks are still ahead of the three frames, so seven completions are needed to
  // play them out. With the six before, that gives 13 played blocks: silence at 0 to 9, then the
  // frames at 10 to 12.
  for (int k = 0; k < 7; ++k) {
    ASSERT_TRUE(m_layer.CompleteOutput(h));
    ASSERT_TRUE(WaitOutput(h, 4, ++writes));
  }
  auto played = m_layer.Played(h);
  ASSERT_EQ(played.size(), 13u);
  std::vector<uint8_t> paddedB = b;
  paddedB.resize(480, 0);
  EXPECT_EQ(played[10], a);
  EXPECT_EQ(played[11], paddedB);
  // A frame longer than the 480-byte block size is played as one 960-byte block, neither cut nor
  // split.
  EXPECT_EQ(played[12], c);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(played[k], silence) << k;
  EXPECT_TRUE(out.Close());
}

TEST_F(WaveDeviceTest, NoDeviceFailsOpenWithItsTextAndClosesCleanly) {
  NoDeviceWaveLayer none;
  // Replaces the fixture's layer for this test; it is declared before the devices, so it is still
  // in place when they are destroyed.
  ScopedWaveLayer scope(none);
  CWaveIn in(&m_owner);
  CWaveOut out;
  EXPECT_FALSE(in.Open());
  EXPECT_EQ(in.GetLastResult(), kMmNoDriver);
  EXPECT_EQ(in.GetErrorText(), "No wave device driver is present on this system.");
  EXPECT_FALSE(out.Open());
  EXPECT_EQ(out.GetErrorText(), "No wave device driver is present on this system.");
  EXPECT_TRUE(in.HasThread());  // the thread started before the open failed
  EXPECT_TRUE(in.Close());
  EXPECT_TRUE(out.Close());
  EXPECT_FALSE(in.HasThread());
  EXPECT_FALSE(out.HasThread());
  EXPECT_EQ(IsMixerAbsent(), 1);
}

TEST_F(WaveDeviceTest, FailuresAreReportedWithTheirCode) {
  m_layer.FailCall("InAddBuffer", kMmNoMemory);
  CWaveIn in(&m_owner);
  ASSERT_TRUE(in.Open());
  EXPECT_FALSE(in.Start());
  EXPECT_EQ(in.GetLastResult(), kMmNoMemory);
  EXPECT_EQ(m_layer.CallCount("InStart"), 1);  // a failed add restarts the device
  EXPECT_EQ(in.GetErrorText(), "The wave device could not get the memory it needs.");
  m_layer.FailCall("OutWrite");
  CWaveOut out;
  ASSERT_TRUE(out.Open());
  EXPECT_FALSE(out.Start());
  EXPECT_EQ(m_layer.CallCount("OutRestart"), 1);
  // The block whose write failed must be unprepared again, and a count of one means that Start
  // undid a single block.
  EXPECT_EQ(m_layer.CallCount("OutUnprepareHeader"), 1);
  m_layer.SetMixerCount(0);
  EXPECT_EQ(IsMixerAbsent(), 1);
  m_layer.SetMixerCount(2);
  EXPECT_EQ(IsMixerAbsent(), 0);
}

TEST_F(WaveDeviceTest, RecordersAndPlayersRunTogether) {
  RecorderOwner owner2;
  CWaveIn in1(&m_owner), in2(&owner2);
  CWaveOut out1, out2;
  for (CWaveIn* in : {&in1, &in2}) ASSERT_TRUE(in->Open() && in->Start());
  for (CWaveOut* out : {&out1, &out2}) ASSERT_TRUE(out->Open() && out->Start());
  constexpr int kRounds = 40;
  std::thread recorders([&] {
    for (int k = 0; k < kRounds; ++k) {
      for (CWaveIn* in : {&in1, &in2}) {
        const WaveInHandle h = in->GetHandle();
        // Waits for a queued buffer first, because the device thread needs time to give back the
        // one completed in the previous round.
        m_layer.WaitUntil([&] { return m_layer.QueuedInputUnlocked(h) > 0; });
        m_layer.CompleteInput(h, Pattern(480, k));
      }
    }
  });
  std::thread players([&] {
    for (int k = 0; k < kRounds; ++k) {
      for (CWaveOut* out : {&out1, &out2}) {
        out->Write(Pattern(480, k).data(), 480);
        const WaveOutHandle h = out->GetHandle();
        m_layer.WaitUntil([&] { return m_layer.QueuedOutputUnlocked(h) > 0; });
        m_layer.CompleteOutput(h);
      }
    }
  });
  recorders.join();
  players.join();
  // Taken before the close, since the handles are needed afterwards to look up what was played.
  const WaveOutHandle h1 = out1.GetHandle(), h2 = out2.GetHandle();
  // Joining the helper threads ends the completions, but the device threads may still be
  // delivering the last frames, so the totals have to be waited for.
  EXPECT_TRUE(m_owner.WaitFrames(kRounds));
  EXPECT_TRUE(owner2.WaitFrames(kRounds));
  for (CWaveIn* in : {&in1, &in2}) EXPECT_TRUE(in->Close());
  for (CWaveOut* out : {&out1, &out2}) EXPECT_TRUE(out->Close());
  // One block is played per completion, 40 for each player; blocks still queued at the close must
  // not add to it.
  EXPECT_EQ(m_layer.Played(h1).size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(m_layer.Played(h2).size(), static_cast<size_t>(kRounds));
}

TEST(ThreadMessages, PostedToAThreadArriveInOrderOnIt) {
  std::promise<uint32_t> idPromise;
  std::vector<ThreadMessage> got;
  std::thread t([&] {
    // The queue must exist before the id is published, as a message posted to a thread without one
    // can be refused.
    EnsureMessageQueue();
    idPromise.set_value(CurrentThreadId());
    ThreadMessage m;
    while (GetThreadMessage(&m) && m.message != CWaveDevice::kQuitMessage) got.push_back(m);
  });
  const uint32_t id = idPromise.get_future().get();
  EXPECT_TRUE(PostThreadMsg(id, kMmWimData, 1, 2));
  EXPECT_TRUE(PostThreadMsg(id, kMmWomDone, 3, 4));
  EXPECT_TRUE(PostThreadMsg(id, CWaveDevice::kQuitMessage, 0, 0));
  // The join comes before got is read, so the vector needs no lock. The quit message ends the loop
  // without being stored, which leaves two entries.
  t.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, kMmWimData);
  EXPECT_EQ(got[0].lParam, 2);
  EXPECT_EQ(got[1].message, kMmWomDone);
  EXPECT_EQ(got[1].wParam, 3u);
}

}  // namespace
