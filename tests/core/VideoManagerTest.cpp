// The video manager: framing behind the 60-byte header, the send loop, reassembly, the gate, and two
// managers joined in memory, over the real codec registry with an identity codec.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "BaseCls/XDTPMessage.h"
#include "SessionTestKit.h"
#include "core/Managers.h"
#include "core/VideoFrameHeader.h"
#include "platform/Module.h"
#include "platform/filtergraph/TestPattern.h"
#include "video/H264Codec.h"
#include "video/VideoCodec.h"
#include "../video/VideoTestKit.h"
#include "video/VideoFormat.h"

using namespace sessiontest;

namespace {

// Copies the picture: what goes in comes out, under the name "TEST".
class IdentityEncoder : public CVideoEncoder {
 public:
  // A key frame is reported on calls 1, 11, 21 and so on, since the count is raised before the
  // modulo. The result points into m_out, so it holds only until the next Encode call.
  const void* Encode(const void* p, int n, int* pOutLen, int* pKeyFrame) override {
    m_out.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    *pOutLen = n;
    *pKeyFrame = ++m_count % 10 == 1 ? 1 : 0;
    return m_out.data();
  }
  std::vector<uint8_t> m_out;
  int m_count = 0;
};

class IdentityDecoder : public CVideoDecoder {
 public:
  // The key flag is ignored: each packet is a whole picture, so none depends on an earlier one. As
  // with the encoder, the returned pointer is good until the next call.
  const void* Decode(const void* p, int n, int, int* pOutLen) override {
    m_out.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    *pOutLen = n;
    return m_out.data();
  }
  std::vector<uint8_t> m_out;
};

// The capture side over the real registry; capture itself is the test calling OnCaptureFrame.
class RegistryPath : public IVideoPath {
 public:
  // Only the encoder takes the given name; the decoder stays "TEST". The encoder's name travels in
  // the frame header, so a sender must be named "TEST" for a receiver built this way to find its
  // decoder by name.
  RegistryPath(PathLog& log, const std::string& name) : m_log(log) {
    auto* e = new IdentityEncoder;
    e->m_strName = name;
    m_registry.AddEncoder(e);
    auto* d = new IdentityDecoder;
    d->m_strName = "TEST";
    m_registry.AddDecoder(d);
  }
  // Over the codecs given (the registry owns them).
  RegistryPath(PathLog& log, CVideoEncoder* pEncoder, CVideoDecoder* pDecoder) : m_log(log) {
    m_registry.AddEncoder(pEncoder);
    m_registry.AddDecoder(pDecoder);
  }
  // Keeps the manager's sink so that a test can play the capture device and push pictures through
  // it.
  void InitData(CVideoCaptureSink* pSink) override { sink = pSink; }
  bool InitCaptureData(const char*, HWND, int, int, int, int, int, int, const char*, int*, int*,
                       BITMAPINFOHEADER*) override {
    return false;
  }
  bool ResetCaptureInfo(int*, int*, int*, const char*, BITMAPINFOHEADER*) override { return false; }
  int GetCapImgWidth() override { return 0; }
  int GetCapImgHeight() override { return 0; }
  bool OpenDecoder(const char*, int, int, const BITMAPINFOHEADER&) override { return false; }
  bool GetDecoderFormat(BITMAPINFOHEADER*) override { return false; }
  // The picture is encoded first, then reported to onEncoded, and only then may dropThis discard
  // it. So the encoder's state moves on even for a lost frame, and the hook sees the key flag of
  // frames that never leave.
  const void* Encode(const void* p, int n, int* pOutLen, int* pKey) override {
    ++encodes;
    const void* bits = m_registry.Encode(p, n, pOutLen, pKey);
    if (onEncoded) onEncoded(*pOutLen, *pKey);
    if (dropThis && dropThis()) {
      *pOutLen = 0;  // encoded, then lost whole before it is sent: the decoder misses its reference
      return nullptr;
    }
    return bits;
  }
  const void* Decode(const void* p, int n, int key, int* pOutLen, const std::string& name) override {
    return m_registry.Decode(p, n, key, pOutLen, name);
  }
  // A side built without an encoder has no current one, and then the name is empty.
  std::string GetEncoderName() override {
    CVideoEncoder* e = m_registry.CurrentEncoder();
    return e ? e->m_strName : "";
  }
  int StartCapture() override {
    m_log.Add("start capture");
    return 1;
  }
  void CloseCapture() override { m_log.Add("close capture"); }
  void SetCaptureSize(int, int) override {}

  // Counts pictures that got as far as the encoder, dropped ones included. A count that stays the
  // same shows that the gate held a picture back before encoding.
  std::atomic<int> encodes{0};
  CVideoCaptureSink* sink = nullptr;
  std::function<void(int nLength, int nKeyFrame)> onEncoded;
  std::function<bool()> dropThis;

 private:
  // Held by reference, so the log must outlive the path. End declares its log ahead of the manager
  // for this.
  PathLog& m_log;
  CVideoCodecRegistry m_registry;
};

class PushGraph : public IRemoteVideoGraph {
 public:
  explicit PushGraph(PathLog& log) : m_log(log) {}
  void SetOwner(HWND, const RECT&) override {}
  bool Build(const BITMAPINFOHEADER&, int) override { return true; }
  bool Reset(const BITMAPINFOHEADER&) override { return true; }
  void ToggleFullScreen(int) override {}
  void SetLayoutMode(int) override {}
  bool Show() override {
    m_log.Add("show");
    return true;
  }
  // The bytes are copied because the caller's buffer is reused: IdentityDecoder overwrites its
  // output on the next Decode.
  bool PushFrame(const void* p, int n) override {
    std::lock_guard<std::mutex> g(m_lock);
    frames.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return true;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    frames.clear();
  }
  // Returns a copy taken under the lock, so a test can compare it while pictures may still be
  // arriving.
  std::vector<std::vector<uint8_t>> Frames() {
    std::lock_guard<std::mutex> g(m_lock);
    return frames;
  }

 private:
  PathLog& m_log;
  std::mutex m_lock;
  std::vector<std::vector<uint8_t>> frames;
};

// A link that takes at most 7 bytes a call and nothing every other call; or hands what it takes to
// another manager's reassembly.
class LinkOps : public FakeOps {
 public:
  // The default is larger than any buffer sent here, so a call takes everything unless a test
  // lowers it.
  int maxTake = 1 << 30;
  bool zeroEveryOther = false;
  bool alwaysZero = false;
  CVideoManager* peer = nullptr;
  std::string sent;
  // Every call is counted, also one that takes nothing. Bytes that are taken go to the peer within
  // the same call, so by the time the sender returns the peer has already handled them.
  int Send(CAVSessionSocket&, const void* p, int n) override {
    ++sends;
    if (alwaysZero) return 0;
    // The first call takes bytes, the second returns 0, the third takes again. The counter only
    // advances while the flag is set.
    if (zeroEveryOther && (m_calls++ % 2 == 1)) return 0;
    const int take = std::min(n, maxTake);
    sent.append(static_cast<const char*>(p), static_cast<size_t>(take));
    if (peer) peer->OnStreamData(static_cast<const uint8_t*>(p), take);
    return take;
  }

 private:
  int m_calls = 0;
};

// The 60 bytes are a 4-byte size, a 4-byte key flag and a 52-byte name. The string is built with
// an explicit length because the header contains zero bytes.
std::string Header(int32_t size, int32_t key, const std::string& name) {
  uint8_t h[60];
  videowire::WriteHeader(h, size, key, name);
  return std::string(reinterpret_cast<char*>(h), 60);
}

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// One end of a call: a manager with its fake link, path and graph. The path and graph pointers are
// borrowed from objects handed over through the factories, so they must not be used once the
// manager is gone.
struct End {
  PathLog log;
  RegistryPath* path = nullptr;
  PushGraph* graph = nullptr;
  LinkOps ops;
  std::unique_ptr<CVideoManager> manager;
  std::shared_ptr<CActorItem> actor;

  using MakePath = std::function<std::unique_ptr<RegistryPath>(PathLog&)>;
  explicit End(const std::string& encoderName = "H264", HWND hWnd = nullptr, MakePath makePath = nullptr) {
    // The factories are global and these lambdas capture this constructor's arguments by
    // reference. They are therefore installed just before the manager is built and reset before
    // the constructor returns, which also lets a second End install its own.
    GetMediaPathFactories().makeVideo = [&](CAVSession&) {
      auto p = makePath ? makePath(log) : std::make_unique<RegistryPath>(log, encoderName);
      path = p.get();
      return p;
    };
    GetMediaPathFactories().makeGraph = [&] {
      auto g = std::make_unique<PushGraph>(log);
      graph = g.get();
      return g;
    };
    manager = std::make_unique<CVideoManager>();
    manager->GetSession().SetSocketOps(&ops);
    manager->GetSession().SetHostWindow(hWnd);
    actor = manager->GetSession().AddActor("bob", "127.0.0.1", 9, 0);
    GetMediaPathFactories().Reset();
  }
  // The destructor body runs before any member is destroyed, so the manager goes while the log,
  // the link and the actor still exist.
  ~End() { manager.reset(); }
  // The listening side takes a caller: the actor is connected and video begins.
  void Connect() {
    // A failed ASSERT leaves only this method, not the test that called it.
    ASSERT_EQ(manager->GetSession().CreateSocket(0, kAVConnectListen), 1);
    manager->GetSession().OnAccept(manager->GetSession().GetMainSocket());
    ASSERT_EQ(actor->GetState(), kActorConnected);
  }
};

TEST(VideoManager, HeaderLayoutAndNames) {
  const std::string h = Header(100, 1, "H264");
  ASSERT_EQ(h.size(), 60u);
  // 100 is 0x64, stored low byte first. The length 8 must be given, or the literal would end at
  // its first zero byte.
  EXPECT_EQ(std::string(h.data(), 8), std::string("\x64\0\0\0\x01\0\0\0", 8));
  EXPECT_EQ(h.substr(8, 4), "H264");
  EXPECT_EQ(h.substr(12), std::string(48, '\0'));
  // A 60-character name is cut to 51, which leaves the last byte of the field, 8 + 51 = 59, as the
  // terminator.
  const std::string longName(60, 'n');
  const std::string hl = Header(5, 0, longName);
  EXPECT_EQ(hl.substr(8, 51), std::string(51, 'n'));
  EXPECT_EQ(hl[59], '\0');
  // No NUL within the 52 bytes: the name stops at the field's end.
  std::string raw = Header(5, 0, "");
  // Fills bytes 8 to 59, the whole name field, so a reader that looked for a terminator would run
  // past the header.
  std::memset(&raw[8], 'x', 52);
  const VIDEO_FRAME_HEADER parsed = videowire::ReadHeader(reinterpret_cast<const uint8_t*>(raw.data()));
  EXPECT_EQ(videowire::FormatName(parsed), std::string(52, 'x'));
  EXPECT_EQ(parsed.nFrameSize, 5);
}

TEST(VideoManager, SendLoopResendsPartialTakesAndWaitsOutNothingTaken) {
  // The second name is too long for the header field, so the loop also covers a cut name on the
  // sending path.
  for (const std::string& name : {std::string("H264"), std::string(60, 'c')}) {
    End a(name);
    a.ops.maxTake = 7;
    // The frame is 60 + 100 = 160 bytes. At 7 bytes a take it needs at least 23 takes, with calls
    // that take nothing in between.
    a.ops.zeroEveryOther = true;
    std::vector<uint8_t> payload = Bytes(100, 1);
    EXPECT_FALSE(a.manager->SendVideoFrame(payload.data(), 100, 1));  // no connected actor
    a.Connect();
    // Empty and negative sizes are refused even with a connected actor. They must not emit a
    // header either, as the comparison below expects exactly one frame on the link.
    EXPECT_FALSE(a.manager->SendVideoFrame(payload.data(), 0, 1));
    EXPECT_FALSE(a.manager->SendVideoFrame(payload.data(), -3, 1));
    ASSERT_TRUE(a.manager->SendVideoFrame(payload.data(), 100, 1));
    const std::string expectName = name.size() > 51 ? name.substr(0, 51) : name;
    // Comparing the whole stream catches a byte sent twice or skipped after a partial take.
    EXPECT_EQ(a.ops.sent, Header(100, 1, expectName) + std::string(payload.begin(), payload.end()));
  }
}

// With a link that never takes anything the send cannot finish, so only Stop can end its waiting.
TEST(VideoManager, CongestedSendGivesUpWhenStopped) {
  End a;
  a.Connect();
  a.ops.alwaysZero = true;
  std::vector<uint8_t> payload = Bytes(1000, 2);
  // -1 means the sender has not returned yet, which keeps it apart from a refused send, 0.
  std::atomic<int> result{-1};
  std::thread sender([&] { result = a.manager->SendVideoFrame(payload.data(), 1000, 0) ? 1 : 0; });
  // Three calls show that the sender is already retrying, so Stop meets it in the middle of the
  // loop and not before it began.
  ASSERT_TRUE(WaitUntil([&] { return a.ops.sends.load() >= 3; }));
  a.manager->Stop();
  sender.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(VideoManager, ReassemblyGivesTheSameFramesWhateverTheSplits) {
  std::string stream;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 3; ++i) {
    // The pictures are 50, 81 and 112 bytes, so with three headers the stream is 423 bytes long.
    frames.push_back(Bytes(static_cast<size_t>(50 + 31 * i), 10 + i));
    stream += Header(static_cast<int32_t>(frames.back().size()), i == 0, "TEST");
    stream.append(frames.back().begin(), frames.back().end());
  }
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  const int n = static_cast<int>(stream.size());
  End b;
  // Both ends are included, so one of the two pieces is empty at split 0 and at split n. The same
  // manager serves all splits, so each pass must also leave the reassembly at a frame boundary.
  for (int split = 0; split <= n; ++split) {
    b.graph->Clear();
    b.manager->OnStreamData(p, split);
    b.manager->OnStreamData(p + split, n - split);
    ASSERT_EQ(b.graph->Frames(), frames) << split;
  }
  b.graph->Clear();
  // One byte a call puts a break at every position of every header and picture.
  for (int i = 0; i < n; ++i) b.manager->OnStreamData(p + i, 1);
  EXPECT_EQ(b.graph->Frames(), frames);
  // 20 + 40 header bytes, then the frame; a frame with 17 bytes of the next header.
  End c;
  c.manager->OnStreamData(p, 20);
  c.manager->OnStreamData(p + 20, 40);
  EXPECT_TRUE(c.graph->Frames().empty());
  // Completes the first picture and leaves 17 bytes of the second header, which must be kept until
  // the next call brings the other 43.
  c.manager->OnStreamData(p + 60, 50 + 17);
  ASSERT_EQ(c.graph->Frames().size(), 1u);
  c.manager->OnStreamData(p + 60 + 50 + 17, n - (60 + 50 + 17));
  EXPECT_EQ(c.graph->Frames(), frames);
  // Nothing to read.
  c.manager->OnStreamData(p, 0);
  c.manager->OnStreamData(p, -1);
  EXPECT_EQ(c.graph->Frames().size(), 3u);
}

TEST(VideoManager, SizeOutOfBoundsBreaksTheStreamUntilTheNextConnection) {
  const std::vector<uint8_t> good = Bytes(40, 3);
  const std::string goodFrame = Header(40, 1, "TEST") + std::string(good.begin(), good.end());
  // The accepted sizes run from 1 to 0x3FFFFF. These are the two sides just outside that range, a
  // negative size and the largest 32-bit value.
  for (int32_t size : {0, -5, 0x400000, 0x7FFFFFFF}) {
    End b;
    LogReader log;
    b.manager->OnStreamData(reinterpret_cast<const uint8_t*>(goodFrame.data()), static_cast<int>(goodFrame.size()));
    // A good frame follows the bad header in the same call and another comes in a call of its own.
    // Neither may be shown, because after a bad size the next frame boundary is unknown.
    const std::string bad = Header(size, 0, "TEST") + goodFrame;
    b.manager->OnStreamData(reinterpret_cast<const uint8_t*>(bad.data()), static_cast<int>(bad.size()));
    b.manager->OnStreamData(reinterpret_cast<const uint8_t*>(goodFrame.data()), static_cast<int>(goodFrame.size()));
    EXPECT_EQ(b.graph->Frames().size(), 1u) << size;  // the frames after the bad header are ignored
    EXPECT_TRUE(b.manager->IsStreamBroken());
    EXPECT_EQ(log.Count("out of bounds: stream dropped until the next connection"), 1);
    b.Connect();  // BeginVideo starts a clean reassembly
    EXPECT_FALSE(b.manager->IsStreamBroken());
    b.manager->OnStreamData(reinterpret_cast<const uint8_t*>(goodFrame.data()), static_cast<int>(goodFrame.size()));
    EXPECT_EQ(b.graph->Frames().size(), 2u) << size;
  }
  // The largest frame a header may announce is read.
  End b;
  // 0x3FFFFF is 4194303 bytes, fed below as 838 pieces of 5000 and a last one of 4303.
  const std::vector<uint8_t> largest(0x3FFFFF, 0x5A);
  const std::string h = Header(0x3FFFFF, 1, "TEST");
  b.manager->OnStreamData(reinterpret_cast<const uint8_t*>(h.data()), 60);
  for (size_t off = 0; off < largest.size(); off += 5000)
    b.manager->OnStreamData(largest.data() + off, static_cast<int>(std::min<size_t>(5000, largest.size() - off)));
  ASSERT_EQ(b.graph->Frames().size(), 1u);
  EXPECT_EQ(b.graph->Frames()[0], largest);
}

// The calling side: the peer accepts and sends at once, so its first bytes can be read while this
// side's connect thread still waits for the host to take the connection report. They are kept.
TEST(VideoManager, CallerKeepsThePeersBytesReadBeforeItsConnectionReport) {
  RecordingWindow window;
  End a("H264", window.Get());
  const std::vector<uint8_t> f1 = Bytes(500, 8), f2 = Bytes(70, 9);
  const std::string stream = Header(500, 1, "TEST") + std::string(f1.begin(), f1.end()) + Header(70, 0, "TEST") +
                             std::string(f2.begin(), f2.end());
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  const int early = 60 + 200;  // the header and part of the first picture
  // The hook runs inside the connect call, so these 260 bytes reach the manager before the
  // connection can be reported as made.
  a.ops.onConnect = [&](CAVSessionSocket&, const char*, int) {
    a.manager->OnStreamData(p, early);
    return 1;
  };
  ASSERT_EQ(a.manager->GetSession().CreateSocket(0, 0), 1);
  a.manager->Start();
  // Messages must be pumped here, because the connect thread waits for the window on this thread
  // to take its report.
  ASSERT_TRUE(platform::PumpUntil([&] { return a.manager->HasBegunVideoWith("bob"); }, 60000));
  // The remaining 430 bytes start in the middle of the first picture. Had beginning the video
  // cleared the reassembly, they would be read as a header.
  a.manager->OnStreamData(p + early, static_cast<int>(stream.size()) - early);
  EXPECT_FALSE(a.manager->IsStreamBroken());
  ASSERT_EQ(a.graph->Frames().size(), 2u);
  EXPECT_TRUE(a.graph->Frames() == (std::vector<std::vector<uint8_t>>{f1, f2}));
}

TEST(VideoManager, CodecNameChoosesTheDecoder) {
  End b;
  LogReader log;
  const std::vector<uint8_t> f = Bytes(30, 4);
  // The unknown name comes first, so the two later frames also show that it costs only its own
  // picture and leaves the stream in step.
  for (const char* name : {"NOPE", "", "TEST"}) {
    const std::string s = Header(30, 1, name) + std::string(f.begin(), f.end());
    b.manager->OnStreamData(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
  }
  EXPECT_EQ(b.graph->Frames().size(), 2u);  // "" is the current decoder
  EXPECT_EQ(log.Count("DeCodeVideoDataSize NULL"), 1);
}

TEST(VideoManager, GateAndBeginVideoTwice) {
  RecordingWindow window;
  End a("H264", window.Get());
  const std::vector<uint8_t> pic = Bytes(64, 5);
  // Nobody is connected yet, so the picture must be stopped before the encoder.
  a.path->sink->OnCaptureFrame(pic.data(), 64);
  EXPECT_EQ(a.path->encodes.load(), 0);
  a.Connect();
  a.path->sink->OnCaptureFrame(pic.data(), 64);
  EXPECT_EQ(a.path->encodes.load(), 1);
  // One header of 60 bytes and the 64-byte picture, sent once.
  EXPECT_EQ(a.ops.sent.size(), 124u);
  // Connecting has already begun the video. The second call must not start the capture or show the
  // window again, but it does notify the host again, hence two messages below.
  a.manager->BeginVideo(*a.actor);
  const auto ev = a.log.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "start capture"), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "show"), 1);
  window.Drain();
  int begun = 0;
  for (const auto& m : window.Messages()) begun += m.command.rfind("_BeginVideo", 0) == 0 ? 1 : 0;
  EXPECT_EQ(begun, 2);
  EXPECT_TRUE(a.manager->IsCaptureActive());
  a.manager->Stop();
  EXPECT_FALSE(a.manager->IsCaptureActive());
  a.path->sink->OnCaptureFrame(pic.data(), 64);
  EXPECT_EQ(a.path->encodes.load(), 1);
  // Stop and Close again and again.
  for (int i = 0; i < 4; ++i) {
    // Repeated calls in either order must be harmless, including the destruction of the manager
    // that follows.
    a.manager->Stop();
    a.manager->Close();
  }
}

TEST(VideoManager, TwoManagersJoinedInMemoryDeliverEveryFrameInOrder) {
  // The sender is named "TEST" to match the decoder registered on the receiving side.
  End a("TEST"), b;
  a.ops.peer = b.manager.get();
  a.ops.maxTake = 1300;  // partial takes, as a datagram link hands them over
  a.Connect();
  std::vector<std::vector<uint8_t>> sent;
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    // The first picture is a single byte and the second 60000, the two ends of the range; the
    // others are random sizes between them.
    const size_t n = i == 0 ? 1 : i == 1 ? 60000 : 1 + rng() % 60000;
    sent.push_back(Bytes(n, 100 + i));
    // Encoding, sending, reassembly, decoding and showing all happen within this call, so the
    // comparison after the loop needs no waiting.
    a.path->sink->OnCaptureFrame(sent.back().data(), static_cast<long>(n));
  }
  EXPECT_EQ(b.graph->Frames(), sent);
}

// The real H.264 pair between two managers, with 5% of the frames lost whole before sending: from the
// first IDR after a loss until the next loss every picture is shown and reads correctly.
TEST(VideoManager, H264FramesLostWholeRecoverAtTheNextIdr) {
  constexpr int kW = 320, kH = 240, kFrames = 300;
  videotest::ScopedCodecFolder folder{videotest::RealCodecDir()};
  auto* enc = new CH264Encoder;
  ASSERT_NE(enc->m_Dll.m_hModule, nullptr) << "codec libraries in " << videotest::RealCodecDir();
  // This name goes into each header and must equal the decoder's, or the receiver would not find
  // it.
  enc->m_strName = "H264";
  enc->SetSize(kW, kH);
  ASSERT_EQ(enc->Init(0), 1);
  auto* dec = new CH264Decoder;
  dec->m_strName = "H264";
  BITMAPINFOHEADER bi;
  InitBitmapInfoHeader(&bi, kW, kH, 24);
  dec->SetFormat(&bi);
  ASSERT_EQ(dec->Init(0), 1);
  // Each side gets only the codec it uses. The registries own the two codecs from here on, so the
  // test does not delete them.
  End a("H264", nullptr, [&](PathLog& l) { return std::make_unique<RegistryPath>(l, enc, nullptr); });
  End b("H264", nullptr, [&](PathLog& l) { return std::make_unique<RegistryPath>(l, nullptr, dec); });
  a.ops.peer = b.manager.get();
  a.ops.maxTake = 1014;
  a.Connect();
  b.Connect();

  std::mt19937 rng(16);
  std::vector<bool> dropped(kFrames), key(kFrames);
  int n = 0;
  // Both hooks read the loop counter n by reference to know which frame they are called for. The
  // key flag is recorded before the drop is decided, and the seeded generator drops the same
  // frames on each run.
  a.path->onEncoded = [&](int, int k) { key[static_cast<size_t>(n)] = k != 0; };
  a.path->dropThis = [&] { return dropped[static_cast<size_t>(n)] = rng() % 100 < 5; };
  std::vector<int> shownAfter(kFrames, -1);  // the counter of the picture shown for each frame, if any
  for (n = 0; n < kFrames; ++n) {
    // The frame number is drawn into the picture, so reading it back tells which frame was really
    // shown.
    const std::vector<uint8_t> src = platform::fg::MakeTestPattern(kW, kH, static_cast<uint32_t>(n));
    const size_t before = b.graph->Frames().size();
    a.path->sink->OnCaptureFrame(src.data(), static_cast<long>(src.size()));
    const auto frames = b.graph->Frames();
    // Only one new picture of full size counts as shown; otherwise the entry stays -1 and cannot
    // match a frame number.
    if (frames.size() == before + 1 && frames.back().size() == src.size())
      shownAfter[static_cast<size_t>(n)] = platform::fg::ReadTestPattern(frames.back().data(), kW, kH).counter;
    b.graph->Clear();
  }
  int drops = 0, checked = 0;
  bool clean = true;  // no loss since the last IDR that arrived
  for (int i = 0; i < kFrames; ++i) {
    const size_t k = static_cast<size_t>(i);
    // A lost frame skips the key test below, so a lost IDR does not count as recovery. With a loss
    // at frame 20 and the next IDR arriving at 30, frames 21 to 29 are not judged and checking
    // resumes at 30.
    if (dropped[k]) {
      ++drops;
      clean = false;
      continue;
    }
    if (key[k]) clean = true;
    if (!clean) continue;
    ++checked;
    EXPECT_EQ(shownAfter[k], i) << "frame " << i << " (key " << key[k] << ")";
  }
  // These floors keep the test from passing with nothing tested: about 15 losses are expected in
  // 300 frames, and at least 150 frames must have been checked.
  EXPECT_GE(drops, 5);
  EXPECT_GE(checked, kFrames / 2);
}

TEST(VideoManager, OffTheRoadOperations) {
  End a;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(a.manager->NextFrameIndex(), i);
  EXPECT_EQ(a.manager->GetErrorText(), ErrorCodeText(0));
  EXPECT_EQ(ErrorCodeText(10), ErrorCodeText(1000));
  // Frames in messages, out of order, one in two packages: shown in index order.
  End b;
  LogReader log;
  auto message = [&](int index, int count, int package, const std::vector<uint8_t>& body, int size) {
    CXDTPMessage m;
    m.SetPropertyInt("FrameIndex", index);
    m.SetPropertyInt("PackageCount", count);
    m.SetPropertyInt("PackageIndex", package);
    m.SetPropertyInt("FrameSize", size);
    m.SetPropertyInt("KeyFrame", 0);
    m.SetProperty("FormatID", "TEST");
    m.SetBody(body.data(), static_cast<int>(body.size()));
    b.manager->OnMessage(&m);
  };
  const auto f1 = Bytes(100, 1), f3 = Bytes(80, 3);
  const auto f2 = Bytes(1500, 2);
  // Frame 3 comes first and must wait for frames 1 and 2.
  message(3, 1, 0, f3, 80);
  // A package count of 0 is taken as a single package, so frame 1 is shown at once.
  message(1, 0, 0, f1, 100);
  // The second package carries the last 476 of 1500 bytes, from offset 1024, and arrives before
  // the first.
  message(2, 2, 1, std::vector<uint8_t>(f2.begin() + 1024, f2.end()), 1500);
  EXPECT_EQ(b.graph->Frames().size(), 1u);
  // Completes frame 2, which also releases the waiting frame 3.
  message(2, 2, 0, std::vector<uint8_t>(f2.begin(), f2.begin() + 1024), 1500);
  EXPECT_EQ(b.graph->Frames(), (std::vector<std::vector<uint8_t>>{f1, f2, f3}));
  message(2, 1, 0, f1, 100);  // already shown
  EXPECT_EQ(b.graph->Frames().size(), 3u);
  EXPECT_EQ(log.Count("nFrameIndex(3):nPackageCount(1):nPackageIndex(0)"), 1);
}

}  // namespace
