// The session socket's own frame readers over a scripted link, with fake time for their polls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SessionTestKit.h"
#include "audio/AudioFrameStream.h"
#include "core/AVSession.h"
#include "core/VideoFrameHeader.h"
#include "platform/Clock.h"

namespace {

// A link that hands out scripted reads: bytes (as much as asked, the rest kept), "nothing yet" (0)
// or a failed read (-1). Once the script is used up it answers 0, and IsConnected says `connected`.
class ScriptedLinkOps : public sessiontest::FakeOps {
 public:
  struct Step {
    std::string bytes;
    int result = 0;  // used when bytes is empty: 0 or -1
  };
  void AddBytes(const std::string& b) { m_script.push_back({b, 0}); }
  void AddNothing() { m_script.push_back({{}, 0}); }
  void AddFailure() { m_script.push_back({{}, -1}); }
  std::atomic<int> connected{1};
  std::atomic<int> zeroReads{0};

  int Receive(CAVSessionSocket&, void* pBuffer, int nLength) override {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_script.empty()) return Nothing();
    Step& step = m_script.front();
    if (step.bytes.empty()) {
      const int n = step.result;
      m_script.pop_front();
      return n == 0 ? Nothing() : n;
    }
    const int n = std::min<int>(nLength, static_cast<int>(step.bytes.size()));
    std::memcpy(pBuffer, step.bytes.data(), static_cast<size_t>(n));
    step.bytes.erase(0, static_cast<size_t>(n));
    if (step.bytes.empty()) m_script.pop_front();
    return n;
  }
  int IsConnected(CAVSessionSocket&) override { return connected.load(); }
  bool ScriptDone() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_script.empty();
  }

 private:
  int Nothing() {
    ++zeroReads;
    return 0;
  }
  std::mutex m_lock;
  std::deque<Step> m_script;
};

class RecordingOwner : public CAVSessionSink {
 public:
  void OnAudioFrame(const uint8_t* pData, int nLength) override {
    std::lock_guard<std::mutex> g(m);
    audio.emplace_back(reinterpret_cast<const char*>(pData), static_cast<size_t>(nLength));
  }
  void OnVideoFrame(const std::string& strFormat, const uint8_t* pData, int nSize, int nKeyFrame) override {
    std::lock_guard<std::mutex> g(m);
    video.push_back(strFormat + "/" + std::to_string(nKeyFrame) + "/" +
                    std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(nSize)));
  }
  std::mutex m;
  std::vector<std::string> audio;
  std::vector<std::string> video;
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xFF);
  return s;
}

std::string AudioFrame(const std::string& body) {
  std::string out(audioframe::kPrefixBytes + body.size(), '\0');
  audioframe::Encode(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int>(body.size()),
                     reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string VideoFrame(const std::string& body, int nKeyFrame, const std::string& strFormat) {
  std::string out(videowire::kHeaderSize, '\0');
  videowire::WriteHeader(reinterpret_cast<uint8_t*>(out.data()), static_cast<int32_t>(body.size()), nKeyFrame,
                         strFormat);
  return out + body;
}

class SessionFrameReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session.SetSocketOps(&ops);
    session.SetOwner(&owner);
  }
  void TearDown() override { session.SetOwner(nullptr); }

  // A reader inside its poll's sleep that no clock change has woken yet: one advance per sleep.
  static bool ReaderSleeps() { return platform::TimedWaiterCount() > 0 && platform::BlockedThreadCount() > 0; }

  // Runs the reader on its own thread and moves fake time 10 ms whenever it waits; returns the
  // milliseconds that passed.
  uint32_t RunReader(void (CAVSessionSocket::*reader)()) {
    const uint32_t start = platform::NowMs();
    std::atomic<bool> done{false};
    std::thread t([&] {
      (session.GetMainSocket().*reader)();
      done = true;
    });
    const bool ended = sessiontest::WaitUntil([&] {
      if (done.load()) return true;
      if (ReaderSleeps()) clock->Advance(CAVSessionSocket::kPollMs);
      return false;
    });
    if (!ended) session.MarkClosing();
    t.join();
    EXPECT_TRUE(ended) << "the reader never ended";
    return platform::NowMs() - start;
  }

  platform::ScopedFakeClock clock{5000};
  ScriptedLinkOps ops;
  RecordingOwner owner;
  CAVSession session{nullptr, false};
};

// Frames cut anywhere, with empty polls between the pieces, arrive whole and in order; the reader
// polls once per 10 ms while nothing is there and ends when the link is gone.
TEST_F(SessionFrameReaderTest, AudioFramesCutAnywhereArriveWholeThenALostLinkEndsTheReader) {
  const std::vector<std::string> bodies = {"", Pattern(1, 1), Pattern(1014, 2), Pattern(5000, 3)};
  std::string stream;
  for (const auto& b : bodies) stream += AudioFrame(b);
  const size_t cuts[] = {1, 3, 4, 5, 9, 700, 1100, 2000, 6000};
  size_t pos = 0;
  for (size_t cut : cuts) {
    ops.AddBytes(stream.substr(pos, cut - pos));
    ops.AddNothing();
    pos = cut;
  }
  ops.AddBytes(stream.substr(pos));
  std::thread gone([&] {
    sessiontest::WaitUntil([&] { return ops.ScriptDone(); });
    ops.connected = 0;
  });
  const uint32_t elapsed = RunReader(&CAVSessionSocket::ReadAudioFrame);
  gone.join();
  EXPECT_EQ(owner.audio, bodies);
  EXPECT_TRUE(session.IsClosing());
  EXPECT_EQ(elapsed, static_cast<uint32_t>(ops.zeroReads.load() - 1) * CAVSessionSocket::kPollMs)
      << "one poll per 10 ms; the last empty read finds the link gone and waits no more";
}

// What ends a reader and what it leaves delivered: each case marks the session closing.
TEST_F(SessionFrameReaderTest, BrokenStreamsEndTheReaderWithoutAPartialFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    bool failAfter;
    size_t delivered;
  };
  std::string tooLong(4, '\0');
  tooLong[0] = static_cast<char>(5001 & 0xFF);
  tooLong[1] = static_cast<char>(5001 >> 8);
  std::string negative = "\xFF\xFF\xFF\xFF";
  const std::string whole = AudioFrame(Pattern(20, 4));
  const Case cases[] = {
      {"length above 5000", whole + tooLong + Pattern(5001, 5), false, 1},
      {"negative length", whole + negative, false, 1},
      {"read fails inside a frame", whole + AudioFrame(Pattern(300, 6)).substr(0, 100), true, 1},
      {"read fails inside a prefix", whole + std::string("\x10\x00", 2), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLinkOps linkOps;  // outlives the session, whose destructor still closes through it
    CAVSession s(nullptr, false);
    RecordingOwner rec;
    s.SetSocketOps(&linkOps);
    s.SetOwner(&rec);
    linkOps.AddBytes(c.bytes);
    if (c.failAfter) linkOps.AddFailure();
    std::thread t([&] { s.GetMainSocket().ReadAudioFrame(); });
    const bool ended = sessiontest::WaitUntil([&] {
      if (s.IsClosing()) return true;
      if (ReaderSleeps()) clock->Advance(CAVSessionSocket::kPollMs);
      return false;
    });
    if (!ended) s.MarkClosing();
    t.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(rec.audio.size(), c.delivered);
    if (!rec.audio.empty()) {
      EXPECT_EQ(rec.audio[0], Pattern(20, 4));
    }
    s.SetOwner(nullptr);
  }
}

// A session closed from elsewhere ends a reader that waits for data; the link stays up meanwhile.
TEST_F(SessionFrameReaderTest, StopEndsAReaderThatWaits) {
  ops.AddBytes(AudioFrame(Pattern(10, 7)).substr(0, 6));
  std::thread stopper([&] {
    sessiontest::WaitUntil([&] { return ops.zeroReads.load() >= 3; });
    session.Stop();
  });
  RunReader(&CAVSessionSocket::ReadAudioFrame);
  stopper.join();
  EXPECT_TRUE(owner.audio.empty());
}

TEST_F(SessionFrameReaderTest, VideoFramesCarryTheirFormatAndKeyFlagAndASizeOutOfBoundsEndsTheStream) {
  const std::string a = Pattern(3000, 8), b = Pattern(1, 9);
  const std::string stream = VideoFrame(a, 1, "H264") + VideoFrame(b, 0, "XVID");
  ops.AddBytes(stream.substr(0, 59));
  ops.AddNothing();
  ops.AddBytes(stream.substr(59, 2000));
  ops.AddNothing();
  ops.AddBytes(stream.substr(2059));
  // A header announcing no bytes at all is no frame a sender writes.
  ops.AddBytes(VideoFrame("", 0, "H264"));
  RunReader(&CAVSessionSocket::ReadVideoFrame);
  EXPECT_EQ(owner.video, (std::vector<std::string>{"H264/1/" + a, "XVID/0/" + b}));
  EXPECT_TRUE(session.IsClosing());
}

}  // namespace
