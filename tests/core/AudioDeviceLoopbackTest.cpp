// Two audio managers over real session sockets on 127.0.0.1, their channels in the device modes: 1
// over the fake wave layer, 2 over the fake DirectSound-like layer. What one side's recorder gives
// arrives in order, byte for byte, in the other side's player, as 480-byte frames on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>

#include "SessionTestKit.h"
#include "audio/EchoCanceller.h"
#include "core/AudioPath.h"
#include "core/Managers.h"
#include "platform/dsound/FakeSoundLayer.h"
#include "platform/wave/FakeWaveLayer.h"

namespace {

using namespace sessiontest;
using Bytes = std::vector<uint8_t>;

constexpr int kFrame = 480;  // 30 ms of 8 kHz 16-bit mono

int NextPort() {
  static std::atomic<int> s_port{[] {
    std::random_device rd;
    return 36000 + static_cast<int>(rd() % 9000) * 2;
  }()};
  return s_port.fetch_add(1);
}

// 16-bit noise, so no frame is silence and no two frames are alike.
Bytes Noise(uint32_t seed, int nAmplitude) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-nAmplitude, nAmplitude);
  Bytes v(kFrame);
  for (int i = 0; i < kFrame; i += 2) {
    const auto s = static_cast<uint16_t>(static_cast<int16_t>(d(rng)));
    v[static_cast<size_t>(i)] = static_cast<uint8_t>(s & 0xFF);
    v[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(s >> 8);
  }
  return v;
}

// The manager's own path, with the stream bytes the session hands it kept: the frames on the wire.
class WireRecordingPath : public CAudioPath {
 public:
  using CAudioPath::CAudioPath;
  void OnStreamData(const uint8_t* pData, int nCount) override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (nCount > 0) m_Wire.insert(m_Wire.end(), pData, pData + nCount);
    }
    CAudioPath::OnStreamData(pData, nCount);
  }
  // The lengths of the frames on the wire, read with the stream's own reader; -1 for a broken stream
  // or a frame cut short.
  std::vector<int> WireFrameLengths() {
    Bytes wire;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      wire = m_Wire;
    }
    std::vector<int> lengths;
    CAudioFrameAssembler reader;
    reader.OnStreamData(wire.data(), static_cast<int>(wire.size()),
                        [&](uint8_t*, int n) { lengths.push_back(n); });
    if (reader.IsBroken() || reader.GetPhase() != 0) lengths.push_back(-1);
    return lengths;
  }

 private:
  std::mutex m_lock;
  Bytes m_Wire;
};

// A calls B; B listens. Each manager's path plays in the mode it was made with.
class DeviceModeLoopback : public ::testing::Test {
 protected:
  void MakePair(int nMode, int bEchoA, int bEchoB) {
    a = Make(nMode, bEchoA, &pathA);
    b = Make(nMode, bEchoB, &pathB);
  }
  void Call() {
    // Other test processes on this machine take ports too: a port that is taken is skipped.
    auto bind = [](CAVSession& s, int nFlags) {
      for (int nTry = 0; nTry < 20; ++nTry) {
        const int nPort = NextPort();
        if (s.CreateSocket(nPort, nFlags) == 1) return nPort;
      }
      return 0;
    };
    const int portB = bind(b->GetSession(), kAVConnectListen | kAVConnectAcceptMessage);
    ASSERT_NE(portB, 0);
    const int portA = bind(a->GetSession(), 0);
    ASSERT_NE(portA, 0);
    a->GetSession().AddActor("bob", "127.0.0.1", portB, 0);
    b->GetSession().AddActor("alice", "127.0.0.1", portA, 0);
    ASSERT_EQ(b->GetSession().Start(), 1);
    ASSERT_EQ(a->GetSession().Start(), 1);
  }
  void TearDown() override {
    a.reset();
    b.reset();
    EXPECT_EQ(CSoundCapture::RunningThreads(), 0);
  }

  WireRecordingPath* pathA = nullptr;
  WireRecordingPath* pathB = nullptr;
  std::unique_ptr<CAudioManager> a, b;

 private:
  static std::unique_ptr<CAudioManager> Make(int nMode, int bEcho, WireRecordingPath** ppPath) {
    // The library's factory keeps mode 3: the path of the device modes comes through the seam.
    GetMediaPathFactories().makeAudio = [=](CAVSession& s) {
      auto p = std::make_unique<WireRecordingPath>(s, nMode, bEcho);
      *ppPath = p.get();
      return p;
    };
    auto m = std::make_unique<CAudioManager>();
    GetMediaPathFactories().Reset();
    return m;
  }
};

// Mode 1: recorders and players over the fake wave layer (one for both managers; handles tell the
// devices apart).
class WaveModeLoopback : public DeviceModeLoopback {
 protected:
  // Both recorders started and both players holding their four silent blocks.
  void WaitForDevices() {
    ASSERT_TRUE(m_layer.WaitUntil(
        [&] { return m_layer.CallCountUnlocked("InStart") == 2 && m_layer.CallCountUnlocked("OutWrite") == 8; },
        std::chrono::seconds(60)));
  }
  // The fake completes the oldest queued block of the recorder with these bytes (on the device thread).
  void Record(CWaveIn& in, const Bytes& block) {
    ASSERT_TRUE(m_layer.WaitUntil([&] { return m_layer.QueuedInputUnlocked(in.GetHandle()) > 0; }));
    ASSERT_TRUE(m_layer.CompleteInput(in.GetHandle(), block));
  }
  // The device plays its oldest block and is given the next (the player's queue, or silence).
  void PlayOne(CWaveOut& out) {
    ASSERT_TRUE(m_layer.CompleteOutput(out.GetHandle()));
    ASSERT_TRUE(m_layer.WaitUntil([&] { return m_layer.QueuedOutputUnlocked(out.GetHandle()) == 4; }));
  }
  // Every block the player's device was given, in order.
  std::vector<Bytes> GivenToDevice(CWaveOut& out) {
    auto given = m_layer.Played(out.GetHandle());
    for (auto& q : m_layer.QueuedOutput(out.GetHandle())) given.push_back(q);
    return given;
  }

  platform::wave::FakeWaveLayer m_layer;
  platform::wave::ScopedWaveLayer m_scope{m_layer};
};

TEST_F(WaveModeLoopback, RecordedBlocksPlayInOrderOnTheOtherSide) {
  MakePair(1, 0, 0);
  ASSERT_NO_FATAL_FAILURE(Call());
  ASSERT_NO_FATAL_FAILURE(WaitForDevices());
  CWaveIn& inA = pathA->GetChannel().GetWaveIn();
  CWaveOut& outB = pathB->GetChannel().GetWaveOut();
  CWaveOut& outA = pathA->GetChannel().GetWaveOut();

  // Bursts of 8 (the player keeps up to 9 waiting): the link and the queue keep the order.
  std::vector<Bytes> sent;
  for (int burst = 0; burst < 3; ++burst) {
    for (int k = 0; k < 8; ++k) {
      sent.push_back(Noise(100 + static_cast<uint32_t>(sent.size()), 12000));
      ASSERT_NO_FATAL_FAILURE(Record(inA, sent.back()));
    }
    ASSERT_TRUE(WaitUntil([&] { return outB.QueuedBlocks() == 8; })) << "burst " << burst;
    for (int k = 0; k < 8; ++k) ASSERT_NO_FATAL_FAILURE(PlayOne(outB));
    EXPECT_EQ(outB.QueuedBlocks(), 0u);
  }

  const auto given = GivenToDevice(outB);
  ASSERT_EQ(given.size(), 4 + sent.size());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(given[i], Bytes(kFrame, 0)) << "the silence the player starts with";
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(given[4 + i], sent[i]) << "frame " << i;
  EXPECT_EQ(pathB->WireFrameLengths(), std::vector<int>(sent.size(), kFrame));
  // Nothing came back to the recording side.
  EXPECT_EQ(outA.QueuedBlocks(), 0u);
  EXPECT_TRUE(pathA->WireFrameLengths().empty());
}

TEST_F(WaveModeLoopback, WithTheEchoFlagTheFarEndsFramesReachTheCanceller) {
  MakePair(1, 0, 1);  // only B cancels
  ASSERT_TRUE(pathB->GetChannel().IsEchoCancelling());
  ASSERT_NO_FATAL_FAILURE(Call());
  ASSERT_NO_FATAL_FAILURE(WaitForDevices());
  CWaveIn& inA = pathA->GetChannel().GetWaveIn();
  CWaveIn& inB = pathB->GetChannel().GetWaveIn();
  CWaveOut& outA = pathA->GetChannel().GetWaveOut();

  // What B must send: its own canceller fed A's frames as the far end, one per frame B sends.
  CEchoCanceller withFar, withoutFar;
  withFar.Init();
  withoutFar.Init();
  std::vector<Bytes> expected;
  int nDifferent = 0;
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; ++i) {
    const Bytes farEnd = Noise(500 + static_cast<uint32_t>(i), 8000);
    const Bytes nearEnd = Noise(900 + static_cast<uint32_t>(i), 4000);
    ASSERT_NO_FATAL_FAILURE(Record(inA, farEnd));
    ASSERT_TRUE(WaitUntil([&] { return pathB->GetEchoQueue().GetCount() == 1; })) << "frame " << i;
    ASSERT_NO_FATAL_FAILURE(Record(inB, nearEnd));
    ASSERT_TRUE(WaitUntil([&] { return outA.QueuedBlocks() == 1; })) << "frame " << i;
    EXPECT_EQ(pathB->GetEchoQueue().GetCount(), 0u) << "each far frame is used once";
    ASSERT_NO_FATAL_FAILURE(PlayOne(outA));

    Bytes out = nearEnd, alone = nearEnd;
    ASSERT_TRUE(EchoCancelFrame(withFar, farEnd.data(), kFrame, out.data(), kFrame));
    ASSERT_TRUE(EchoCancelFrame(withoutFar, nullptr, 0, alone.data(), kFrame));
    nDifferent += out != alone ? 1 : 0;
    expected.push_back(out);
  }
  // Without the far end the output would differ: the comparison below shows the far frames arrived.
  ASSERT_GT(nDifferent, kFrames / 2);
  ASSERT_TRUE(withFar.IsFarActive());

  const auto given = GivenToDevice(outA);
  ASSERT_EQ(given.size(), 4u + kFrames);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(given[4 + static_cast<size_t>(i)], expected[static_cast<size_t>(i)]) << "frame " << i;
  EXPECT_EQ(pathA->WireFrameLengths(), std::vector<int>(kFrames, kFrame));
  EXPECT_EQ(pathB->WireFrameLengths(), std::vector<int>(kFrames, kFrame));
}

TEST(DeviceModeEcho, TheFlagIsRefusedInModeThree) {
  CAVSession session;
  CAudioPath path(session, 3, 1);
  EXPECT_FALSE(path.GetChannel().IsEchoCancelling());
  const Bytes frame = Noise(1, 8000);
  Bytes copy = frame;
  path.GetChannel().ReceiveFrame(copy.data(), kFrame);
  EXPECT_EQ(path.GetEchoQueue().GetCount(), 0u) << "no far end is kept for a canceller";
}

// Mode 2: the duplex devices over the fake DirectSound-like layer.
class DuplexModeLoopback : public DeviceModeLoopback {
 protected:
  struct Ends {
    std::shared_ptr<platform::dsound::FakeCaptureState> capture;
    std::shared_ptr<platform::dsound::FakeRenderState> render;
  };
  static bool Playing(const std::shared_ptr<platform::dsound::FakeRenderState>& r) {
    if (!r) return false;
    std::lock_guard<std::mutex> guard(r->lock);
    return r->playing;
  }
  static Bytes Ring(const std::shared_ptr<platform::dsound::FakeRenderState>& r) {
    std::lock_guard<std::mutex> guard(r->lock);
    return r->ring;
  }
  static bool RingHolds(const std::shared_ptr<platform::dsound::FakeRenderState>& r, size_t offset, const Bytes& v) {
    std::lock_guard<std::mutex> guard(r->lock);
    return offset + v.size() <= r->ring.size() &&
           std::equal(v.begin(), v.end(), r->ring.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  // The capture side moves its cursor by uneven steps; after each the delivered whole frames must
  // sit in the other side's render ring at their running offsets (the last 16 are all still there).
  void Stream(const Ends& from, const Ends& to, uint32_t seed) {
    constexpr int kFrames = 24;  // one and a half times round the 16-frame rings
    std::vector<Bytes> frames;
    Bytes stream;
    for (int i = 0; i < kFrames; ++i) {
      frames.push_back(Noise(seed + static_cast<uint32_t>(i), 12000));
      stream.insert(stream.end(), frames.back().begin(), frames.back().end());
    }
    const Bytes ownRing = Ring(from.render);
    const size_t steps[] = {1200, 720, 480, 1440, 960, 1000, 440};
    size_t fed = 0;
    for (size_t k = 0; fed < stream.size(); ++k) {
      const size_t n = std::min(steps[k % std::size(steps)], stream.size() - fed);
      from.capture->Capture(stream.data() + fed, n);
      fed += n;
      const size_t whole = fed / kFrame;
      const size_t ring = Ring(to.render).size();
      ASSERT_EQ(ring, 16u * kFrame);
      ASSERT_TRUE(WaitUntil([&] { return RingHolds(to.render, (whole - 1) * kFrame % ring, frames[whole - 1]); }))
          << "frame " << whole - 1;
      for (size_t i = whole > 16 ? whole - 16 : 0; i < whole; ++i)
        EXPECT_TRUE(RingHolds(to.render, i * kFrame % ring, frames[i])) << "frame " << i << " after " << fed;
    }
    EXPECT_EQ(Ring(from.render), ownRing) << "nothing plays on the capturing side";
  }

  platform::dsound::FakeSoundLayer m_layer;
  platform::dsound::ScopedSoundLayer m_scope{m_layer};
};

TEST_F(DuplexModeLoopback, CapturedFramesPlayInOrderInTheOtherSidesRing) {
  MakePair(2, 0, 0);
  // The layer's buffers are told apart by the order the devices start in: A's first connection waits
  // in its host window's handler until B's devices run.
  RecordingWindow windowA;
  a->GetSession().SetHostWindow(windowA.Get());
  Ends endA, endB;
  std::atomic<bool> bHeldA{false};
  windowA.onMessage = [&](const Message& m) {
    if (m.command.rfind("_BeginAudio|", 0) != 0) return;
    bHeldA = WaitUntil([&] { return CSoundCapture::RunningThreads() == 1 && Playing(m_layer.LastSecondary()); });
    endB = {m_layer.LastCaptureBuffer(), m_layer.LastSecondary()};
  };
  ASSERT_NO_FATAL_FAILURE(Call());
  ASSERT_TRUE(platform::PumpUntil(
      [&] {
        return bHeldA.load() && CSoundCapture::RunningThreads() == 2 && m_layer.LastSecondary() != endB.render &&
               Playing(m_layer.LastSecondary());
      },
      60000));
  endA = {m_layer.LastCaptureBuffer(), m_layer.LastSecondary()};
  ASSERT_NE(endA.capture, endB.capture);
  for (const Ends* e : {&endA, &endB}) {
    std::lock_guard<std::mutex> guard(e->capture->lock);
    ASSERT_EQ(e->capture->ring.size(), 16u * kFrame);  // the channel's buffers, not the format scan's
  }

  ASSERT_NO_FATAL_FAILURE(Stream(endA, endB, 1000));
  EXPECT_EQ(pathB->WireFrameLengths(), std::vector<int>(24, kFrame));
  ASSERT_NO_FATAL_FAILURE(Stream(endB, endA, 2000));
  EXPECT_EQ(pathA->WireFrameLengths(), std::vector<int>(24, kFrame));
}

}  // namespace
