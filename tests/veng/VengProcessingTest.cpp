#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "VengTestKit.h"
#include "platform/Clock.h"
#include "platform/veng/VengDsp.h"
#include "platform/veng/VengRtp.h"

namespace {

using namespace vengtest;
constexpr double kPi = 3.14159265358979323846;

VOICE_CODEC_RECORD Rec(int pt, const char* name, int rate, int packet) {
  VOICE_CODEC_RECORD r;
  std::memset(&r, 0, sizeof(r));
  r.nPayloadType = pt;
  std::strncpy(r.szPayloadName, name, sizeof(r.szPayloadName) - 1);
  r.nSampleRate = rate;
  r.nPacketSize = packet;
  r.nChannels = 1;
  return r;
}

double Energy(const int16_t* x, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i) e += double(x[i]) * x[i];
  return e;
}

// Engine a captures a second of tone on manual devices and sends it to engine b, which plays it.
struct OneWayCall {
  veng::CVengKit a, b;
  std::shared_ptr<ManualFactory> fa = std::make_shared<ManualFactory>(), fb = std::make_shared<ManualFactory>();
  RecordingTransport t;

  explicit OneWayCall(double dToneHz) {
    for (int i = 0; i < 16000; ++i)
      fa->input->push_back(static_cast<int16_t>(6000 * std::sin(2 * kPi * dToneHz * i / 16000)));
    a.SetDeviceFactory(fa);
    b.SetDeviceFactory(fb);
  }
  // Both engines started, configured, joined with the codec and run for 100 blocks of 10 ms.
  void Run(platform::ScopedFakeClock& clock, const VOICE_CODEC_RECORD& rec,
           const std::function<void(veng::CVengKit&)>& configure = nullptr) {
    ASSERT_EQ(0, a.VENG_Init(0, 0, 0, 0, 0, 1));
    ASSERT_EQ(0, b.VENG_Init(0, 0, 0, 0, 0, 1));
    if (configure) {
      configure(a);
      configure(b);
    }
    const int ca = a.VENG_CreateChannel(), cb = b.VENG_CreateChannel();
    t.peer = &b;
    t.peerChannel = cb;
    ASSERT_EQ(0, a.VENG_SetSendTransport(ca, &t));
    ASSERT_EQ(0, a.VENG_SetSendCodec(ca, &rec));
    ASSERT_EQ(0, a.VENG_StartSend(ca));
    ASSERT_EQ(0, b.VENG_StartPlayout(cb));
    for (int i = 0; i < 100; ++i) {
      a.ProcessCaptureBlock();
      b.ProcessPlayoutBlock();
      clock->Advance(10);
    }
  }
};

TEST(VengDsp, CancellerOnlyWithAnAcousticPathAndDenoiseLowersNoise) {
  veng::CVengDsp dsp;
  veng::VengDspConfig c;
  c.bEc = true;
  c.bNr = true;
  c.bAgc = false;
  c.bAcousticPath = false;
  dsp.Configure(c);
  int16_t block[160] = {};
  dsp.ProcessCapture(block);
  EXPECT_FALSE(dsp.CancellerRunning());
  c.bAcousticPath = true;
  dsp.Configure(c);
  EXPECT_FALSE(dsp.CancellerRunning());  // from the next block on
  dsp.ProcessCapture(block);
  EXPECT_TRUE(dsp.CancellerRunning());
  dsp.Playback(block);

  // Stationary white noise loses most of its energy once the denoiser has learnt it.
  veng::CVengDsp nr;
  c.bEc = false;
  c.bAcousticPath = false;
  c.nNrPolicy = 3;
  nr.Configure(c);
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 1000);
  double in = 0, out = 0;
  for (int b = 0; b < 300; ++b) {
    for (int16_t& s : block) s = static_cast<int16_t>(noise(rng));
    const double e = Energy(block, 160);
    nr.ProcessCapture(block);
    if (b >= 200) {
      in += e;
      out += Energy(block, 160);
    }
  }
  EXPECT_LT(out, in / 4);  // more than 6 dB down
  EXPECT_EQ(-25, veng::CVengDsp::SuppressionDbForPolicy(3));
  EXPECT_EQ(0, veng::CVengDsp::SuppressionDbForPolicy(4));
}

TEST(VengSend, MuteSendsSilenceAndHoldSendsNothing) {
  veng::CVengKit e(FakeCodecSet());
  auto f = std::make_shared<ManualFactory>();
  f->input->assign(16000, 0x0101);
  e.SetDeviceFactory(f);
  ASSERT_EQ(0, e.VENG_Init(0, 0, 0, 0, 0, 1));
  const int ch = e.VENG_CreateChannel();
  RecordingTransport t;
  ASSERT_EQ(0, e.VENG_SetSendTransport(ch, &t));
  const VOICE_CODEC_RECORD r = Rec(97, "WBPCM", 16000, 480);
  ASSERT_EQ(0, e.VENG_SetSendCodec(ch, &r));
  ASSERT_EQ(0, e.VENG_StartSend(ch));
  for (int i = 0; i < 3; ++i) e.ProcessCaptureBlock();
  ASSERT_EQ(0, e.VENG_MuteMic(ch, 1));
  for (int i = 0; i < 3; ++i) e.ProcessCaptureBlock();
  ASSERT_EQ(0, e.VENG_PutOnHold(ch, 1));
  for (int i = 0; i < 3; ++i) e.ProcessCaptureBlock();
  const auto p = t.Packets();
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ(0x01, static_cast<uint8_t>(p[0].bytes[12]));  // the fake codec's first byte: the input
  EXPECT_EQ(0x00, static_cast<uint8_t>(p[1].bytes[12]));  // muted: zeros went in

  // A pause in sending: the timestamps keep the microphone's time line (three blocks held, three
  // stopped), and the first packet after it holds only new blocks.
  ASSERT_EQ(0, e.VENG_PutOnHold(ch, 0));
  ASSERT_EQ(0, e.VENG_StopSend(ch));
  for (int i = 0; i < 3; ++i) e.ProcessCaptureBlock();
  ASSERT_EQ(0, e.VENG_StartSend(ch));
  e.ProcessCaptureBlock();
  EXPECT_EQ(2u, t.Count(false));
  e.ProcessCaptureBlock();
  e.ProcessCaptureBlock();
  const auto q = t.Packets();
  ASSERT_EQ(3u, t.Count(false));
  veng::RtpPacketView v1, v2;
  ASSERT_TRUE(veng::ParseRtp(reinterpret_cast<const uint8_t*>(p[1].bytes.data()), static_cast<int>(p[1].bytes.size()), v1));
  ASSERT_TRUE(veng::ParseRtp(reinterpret_cast<const uint8_t*>(q.back().bytes.data()),
                             static_cast<int>(q.back().bytes.size()), v2));
  EXPECT_EQ(480u + 6 * 160u, v2.nTimestamp - v1.nTimestamp);
  EXPECT_EQ(static_cast<uint16_t>(v1.nSequence + 1), v2.nSequence);
  EXPECT_TRUE(v2.bMarker);
}

// The narrowband codecs through two engines: resampled down for sending, up for playout.
TEST(VengTwoEngines, NarrowbandCodecsCarryATone) {
  const VOICE_CODEC_RECORD codecs[] = {Rec(100, "RG711U", 8000, 240), Rec(101, "RG711A", 8000, 240),
                                       Rec(0, "PCMU", 8000, 160), Rec(8, "PCMA", 8000, 480)};
  for (const VOICE_CODEC_RECORD& rec : codecs) {
    SCOPED_TRACE(rec.szPayloadName);
    platform::ScopedFakeClock clock(0);  // time moves as the blocks are played
    OneWayCall call(1000);
    ASSERT_NO_FATAL_FAILURE(call.Run(clock, rec));
    const auto packets = call.t.Packets();
    ASSERT_GE(packets.size(), 2u);
    veng::RtpPacketView v0, v1;
    ASSERT_TRUE(veng::ParseRtp(reinterpret_cast<const uint8_t*>(packets[0].bytes.data()),
                               static_cast<int>(packets[0].bytes.size()), v0));
    ASSERT_TRUE(veng::ParseRtp(reinterpret_cast<const uint8_t*>(packets[1].bytes.data()),
                               static_cast<int>(packets[1].bytes.size()), v1));
    EXPECT_EQ(rec.nPayloadType, v0.nPayloadType);
    EXPECT_EQ(static_cast<uint32_t>(rec.nPacketSize), v1.nTimestamp - v0.nTimestamp);
    // The second half second of playout: a 1-kHz tone, far above its neighbours.
    const std::vector<int16_t>& out = *call.fb->output;
    ASSERT_EQ(16000u, out.size());
    auto band = [&](double f) {
      const double w = 2 * kPi * f / 16000, c = 2 * std::cos(w);
      double s1 = 0, s2 = 0;
      for (size_t i = 8000; i < 16000; ++i) {
        const double s = out[i] + c * s1 - s2;
        s2 = s1;
        s1 = s;
      }
      return s1 * s1 + s2 * s2 - c * s1 * s2;
    };
    EXPECT_GT(band(1000), 100 * band(2500));
    EXPECT_GT(Energy(out.data() + 8000, 8000), 0.25 * 8000 * 3000.0 * 3000.0);
  }
}

// The profile counts the codec and speexdsp stages only while it is on, and changes nothing played.
TEST(VengProfile, CountsOnlyWhileOnAndLeavesThePlayoutUnchanged) {
  std::vector<int16_t> played[2];
  for (int run = 0; run < 2; ++run) {
    platform::ScopedFakeClock clock(0);
    OneWayCall call(700);
    const VOICE_CODEC_RECORD rec = Rec(97, "WBPCM", 16000, 480);
    ASSERT_NO_FATAL_FAILURE(call.Run(clock, rec, [&](veng::CVengKit& e) {
      e.VENG_SetNRStatus(1);
      e.VENG_SetAGCStatus(1);
      e.SetProfiling(run == 1);
    }));
    played[run] = *call.fb->output;
    const veng::VengProfile pa = call.a.GetProfile(), pb = call.b.GetProfile();
    // No engine thread runs with manual devices, so no thread reports its time.
    EXPECT_EQ(0, pa.nSendThreadCpuNs + pa.nPlayoutThreadCpuNs + pb.nSendThreadCpuNs + pb.nPlayoutThreadCpuNs);
    if (run == 0) {
      EXPECT_EQ(0, pa.nCodecNs + pa.nDspNs + pa.nHandOverNs + pb.nCodecNs + pb.nDspNs);
    } else {
#ifndef _WIN32  // Windows counts thread time in scheduler ticks: a second of blocks may show none
      EXPECT_GT(pa.nCodecNs, 0);     // encoding
      EXPECT_GT(pa.nDspNs, 0);       // capture processing
      EXPECT_GT(pa.nHandOverNs, 0);  // the transport's SendPacket
      EXPECT_GT(pb.nCodecNs, 0);     // decoding
#endif
    }
  }
  ASSERT_EQ(16000u, played[0].size());
  EXPECT_EQ(played[0], played[1]);
}

TEST(VengReceive, NewSourceOrByeStartsTheDecoderAfresh) {
  veng::CVengKit e(FakeCodecSet());
  e.SetDeviceFactory(std::make_shared<ManualFactory>());
  ASSERT_EQ(0, e.VENG_Init(0, 0, 0, 0, 0, 1));
  const int ch = e.VENG_CreateChannel();
  {
    std::lock_guard<std::mutex> g(FakeLog().lock);
    FakeLog().calls.clear();
  }
  auto rtp = [&](uint16_t seq, uint32_t ssrc) {
    uint8_t h[15];
    veng::WriteRtpHeader(h, false, 97, seq, 480u * seq, ssrc);
    h[12] = 1;
    h[13] = 2;
    h[14] = 3;
    e.VENG_ReceivedRTPPacket(ch, h, 15);
  };
  auto inits = [&] {
    std::lock_guard<std::mutex> g(FakeLog().lock);
    int n = 0;
    for (auto& c : FakeLog().calls) n += c.kind == 'I';
    return n;
  };
  rtp(1, 10);
  rtp(2, 10);
  EXPECT_EQ(1, inits());
  rtp(3, 11);  // another source
  EXPECT_EQ(2, inits());
  const std::string bye = veng::BuildRtcpCompound(11, nullptr, nullptr, "peer", true);
  e.VENG_ReceivedRTCPPacket(ch, bye.data(), static_cast<int>(bye.size()));
  rtp(4, 11);  // the same SSRC after its BYE: a new source
  EXPECT_EQ(3, inits());
  veng::VengChannelStats st;
  ASSERT_TRUE(e.GetChannelStats(ch, st));
  EXPECT_EQ(1u, st.nRemoteByes);
}

}  // namespace
