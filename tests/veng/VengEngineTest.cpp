#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "VengTestKit.h"
#include "codec/SpeechCodec.h"
#include "platform/Clock.h"
#include "platform/veng/VengRtp.h"

namespace {

using namespace vengtest;
using veng::CVengKit;

constexpr double kPi = 3.14159265358979323846;

VOICE_CODEC_RECORD Rec(int pt, const char* name, int rate, int packet, int ch, int bps) {
  VOICE_CODEC_RECORD r;
  std::memset(&r, 0, sizeof(r));
  r.nPayloadType = pt;
  std::strncpy(r.szPayloadName, name, sizeof(r.szPayloadName) - 1);
  r.nSampleRate = rate;
  r.nPacketSize = packet;
  r.nChannels = ch;
  r.nRate = bps;
  return r;
}

const VOICE_CODEC_RECORD kSend480 = Rec(97, "WBPCM", 16000, 480, 1, 80000);

std::string Rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, uint8_t pt, const std::string& payload) {
  uint8_t h[12];
  veng::WriteRtpHeader(h, false, pt, seq, ts, ssrc);
  return std::string(reinterpret_cast<char*>(h), 12) + payload;
}

// Bursts of 1 kHz and 6 kHz, 200 ms each, with 100 ms gaps, so denoise never takes them for noise.
std::vector<int16_t> TwoTone(int samples) {
  std::vector<int16_t> v(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const int phase = (i / 1600) % 6;  // 100-ms steps
    double f = 0;
    if (phase == 0 || phase == 1) f = 1000;
    if (phase == 3 || phase == 4) f = 6000;
    v[static_cast<size_t>(i)] = f == 0 ? 0 : static_cast<int16_t>(8000 * std::sin(2 * kPi * f * i / 16000));
  }
  return v;
}

double Goertzel(const int16_t* x, int n, double f) {
  const double w = 2 * kPi * f / 16000, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int i = 0; i < n; ++i) {
    const double s = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// An engine on the manual device pair, initialised, with one channel.
struct ManualEngine {
  explicit ManualEngine(const veng::VengCodecSet& codecs = veng::DefaultCodecSet()) : engine(codecs) {
    engine.SetDeviceFactory(factory);
    EXPECT_EQ(0, engine.VENG_Init(0, 0, 0, 0, 0, 1));
    ch = engine.VENG_CreateChannel();
    EXPECT_EQ(0, ch);
  }
  std::shared_ptr<ManualFactory> factory = std::make_shared<ManualFactory>();
  CVengKit engine;
  int ch = -1;
};

TEST(VengCodecTable, RecordsAndSendCodecChoices) {
  CVengKit e;
  VOICE_CODEC_RECORD r;
  const VOICE_CODEC_RECORD expected[5] = {Rec(97, "WBPCM", 16000, 320, 1, 80000), Rec(100, "RG711U", 8000, 240, 1, 80000),
                                          Rec(101, "RG711A", 8000, 240, 1, 80000), Rec(0, "PCMU", 8000, 160, 1, 64000),
                                          Rec(8, "PCMA", 8000, 160, 1, 64000)};
  for (int i = 0; i < 5; ++i) {
    std::memset(&r, 0x5A, sizeof(r));
    ASSERT_EQ(0, e.VENG_GetCodec(i, &r));
    EXPECT_EQ(0, std::memcmp(&r, &expected[i], sizeof(r))) << i;  // zero-filled name included
  }
  EXPECT_EQ(-1, e.VENG_GetCodec(5, &r));
  EXPECT_EQ(-1, e.VENG_GetCodec(-1, &r));
  EXPECT_EQ(-1, e.VENG_GetCodec(0, nullptr));

  ManualEngine m;
  struct Row {
    VOICE_CODEC_RECORD rec;
    int result;
  } rows[] = {
      {Rec(97, "WBPCM", 16000, 160, 1, 80000), 0},  {Rec(97, "WBPCM", 16000, 480, 1, 80000), 0},
      {Rec(97, "WBPCM", 16000, 640, 1, 80000), 0},  {Rec(97, "WBPCM", 16000, 240, 1, 80000), -1},
      {Rec(97, "WBPCM", 16000, 800, 1, 80000), -1}, {Rec(97, "RG711U", 16000, 480, 1, 80000), -1},
      {Rec(100, "RG711U", 8000, 320, 1, 0), 0},     {Rec(101, "RG711A", 8000, 80, 1, 0), 0},
      {Rec(100, "RG711U", 8000, 400, 1, 0), -1},    {Rec(0, "PCMU", 8000, 480, 1, 0), 0},
      {Rec(8, "PCMA", 8000, 80, 1, 0), 0},          {Rec(8, "PCMA", 8000, 120, 1, 0), -1},
      {Rec(8, "PCMA", 8000, 560, 1, 0), -1},        {Rec(106, "audio/telephone-event", 8000, 1600, 0, 0), -1},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.result, m.engine.VENG_SetSendCodec(m.ch, &row.rec))
        << row.rec.szPayloadName << " " << row.rec.nPacketSize;
  EXPECT_EQ(-1, m.engine.VENG_SetSendCodec(m.ch, nullptr));
}

TEST(VengLifecycle, ResultsBeforeAndAfterSetUp) {
  auto factory = std::make_shared<ManualFactory>();
  CVengKit e;
  e.SetDeviceFactory(factory);
  RecordingTransport t;
  EXPECT_EQ(-1, e.VENG_CreateChannel());
  EXPECT_EQ(-1, e.VENG_CheckIfAudioIsAvailable(1, 1));
  EXPECT_EQ(0, e.VENG_Terminate());  // idempotent when never set up
  ASSERT_EQ(0, e.VENG_Init(0, 0, 0, 0, 0, 1));
  EXPECT_EQ(0, e.VENG_CheckIfAudioIsAvailable(1, 1));
  EXPECT_EQ(0, e.VENG_SetNetworkStatus(0));
  EXPECT_EQ(0, e.VENG_GetAGCStatus());
  EXPECT_EQ(0, e.VENG_SetAGCStatus(1));
  EXPECT_EQ(1, e.VENG_GetAGCStatus());
  EXPECT_EQ(0, e.VENG_SetECType(0));
  EXPECT_EQ(-1, e.VENG_SetECType(1));
  for (int p = 0; p < 4; ++p) EXPECT_EQ(0, e.VENG_SetNRpolicy(p));
  EXPECT_EQ(-1, e.VENG_SetNRpolicy(4));
  EXPECT_EQ(-1, e.VENG_SetNRpolicy(-1));

  const int c0 = e.VENG_CreateChannel();
  EXPECT_EQ(0, c0);
  EXPECT_EQ(0, e.VENG_Init(0, 0, 0, 0, 0, 1));  // already set up: the channel stays
  EXPECT_EQ(1, e.VENG_CreateChannel());
  // No device opens and no thread starts before StartPlayout / StartSend.
  EXPECT_EQ(0, factory->opens.load() - 2);  // the two probes of CheckIfAudioIsAvailable
  EXPECT_EQ(-1, e.VENG_StartSend(c0));        // no transport yet
  EXPECT_EQ(-1, e.VENG_SetSendTransport(c0, nullptr));
  // Every channel argument is checked.
  for (int bad : {-1, 2, 1000}) {
    const uint8_t b[12] = {0x80, 97};
    EXPECT_EQ(-1, e.VENG_SetSendTransport(bad, &t));
    EXPECT_EQ(-1, e.VENG_StartSend(bad));
    EXPECT_EQ(-1, e.VENG_StartPlayout(bad));
    EXPECT_EQ(-1, e.VENG_StopSend(bad));
    EXPECT_EQ(-1, e.VENG_EnableRTCP(bad, 1));
    EXPECT_EQ(-1, e.VENG_SetSendCodec(bad, &kSend480));
    EXPECT_EQ(-1, e.VENG_ReceivedRTPPacket(bad, b, 12));
    EXPECT_EQ(-1, e.VENG_ReceivedRTCPPacket(bad, b, 12));
    EXPECT_EQ(-1, e.VENG_MuteMic(bad, 1));
    EXPECT_EQ(-1, e.VENG_PutOnHold(bad, 1));
  }
  EXPECT_EQ(0, e.VENG_SetSendTransport(c0, &t));
  EXPECT_EQ(0, e.VENG_StartSend(c0));
  EXPECT_EQ(0, e.VENG_StartSend(c0));  // already sending
  EXPECT_FALSE(e.ThreadsRunning());    // the manual pair runs no thread
  EXPECT_EQ(0, e.VENG_Terminate());
  EXPECT_FALSE(e.IsInitialized());
  EXPECT_EQ(0, e.VENG_Terminate());
  ASSERT_EQ(0, e.VENG_Init(0, 0, 0, 0, 0, 1));
  EXPECT_EQ(0, e.VENG_CreateChannel());  // numbering starts again
}

TEST(VengLifecycle, FailingDevicesAreReportedNotHidden) {
  auto factory = std::make_shared<ManualFactory>();
  factory->failOpen = true;
  CVengKit e;
  e.SetDeviceFactory(factory);
  ASSERT_EQ(0, e.VENG_Init(0, 0, 0, 0, 0, 1));
  EXPECT_NE(0, e.VENG_CheckIfAudioIsAvailable(1, 1));
  const int c = e.VENG_CreateChannel();
  RecordingTransport t;
  ASSERT_EQ(0, e.VENG_SetSendTransport(c, &t));
  EXPECT_EQ(-1, e.VENG_StartPlayout(c));
  EXPECT_EQ(-1, e.VENG_StartSend(c));
}

TEST(VengLifecycle, MissingCaptureFileFailsTheProbe) {
  TempDir dir;
  CVengKit e;
  e.SetDeviceFactory(std::make_shared<platform::sound::CSoundDeviceFactory>(
      platform::sound::DeviceChoice::FromText(dir.File("missing.wav")), platform::sound::DeviceChoice::FromText("null")));
  ASSERT_EQ(0, e.VENG_Init(0, 0, 0, 0, 0, 1));
  EXPECT_NE(0, e.VENG_CheckIfAudioIsAvailable(1, 1));
  EXPECT_EQ(0, e.VENG_CheckIfAudioIsAvailable(1, 0));
}

TEST(VengSend, RtpHeadersOnePacketPerThreeBlocks) {
  ManualEngine m;
  *m.factory->input = TwoTone(16000);
  RecordingTransport t;
  ASSERT_EQ(0, m.engine.VENG_SetSendTransport(m.ch, &t));
  ASSERT_EQ(0, m.engine.VENG_SetSendCodec(m.ch, &kSend480));
  ASSERT_EQ(0, m.engine.VENG_StartSend(m.ch));
  for (int i = 0; i < 30; ++i) {
    m.engine.ProcessCaptureBlock();
    EXPECT_EQ(static_cast<size_t>((i + 1) / 3), t.Count(false)) << i;
  }
  const auto packets = t.Packets();
  ASSERT_EQ(10u, packets.size());
  veng::RtpPacketView first;
  ASSERT_TRUE(veng::ParseRtp(reinterpret_cast<const uint8_t*>(packets[0].bytes.data()),
                             static_cast<int>(packets[0].bytes.size()), first));
  EXPECT_NE(0u, first.nSsrc);
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::string& b = packets[i].bytes;
    veng::RtpPacketView v;
    ASSERT_TRUE(veng::ParseRtp(reinterpret_cast<const uint8_t*>(b.data()), static_cast<int>(b.size()), v));
    EXPECT_EQ(0x80, static_cast<uint8_t>(b[0]));
    EXPECT_EQ(97, v.nPayloadType);
    EXPECT_EQ(i == 0, v.bMarker);
    EXPECT_EQ(static_cast<uint16_t>(first.nSequence + i), v.nSequence);
    EXPECT_EQ(first.nTimestamp + 480u * i, v.nTimestamp);
    EXPECT_EQ(first.nSsrc, v.nSsrc);
    EXPECT_LE(b.size(), 12u + 606u);
    EXPECT_EQ(m.ch, packets[i].nChannel);
  }
}

// Packet n is sent at 30 n ms; the schedule below is their arrival, 10-ms blocks played as time goes.
// 2 comes after 3 (30 ms late) and twice; 5 is missing when its slot comes and arrives late.
// Output blocks from t = 90: 1, 2, 3, 4 (three blocks each), the concealed slot of 5, then 6 and 7.
TEST(VengJitter, OrderDuplicatesConcealmentAndLatePackets) {
  for (int lateSamples : {0, 160}) {
    SCOPED_TRACE(lateSamples);
    platform::ScopedFakeClock clock(0);
    ManualEngine m(FakeCodecSet());
    ASSERT_EQ(0, m.engine.VENG_StartPlayout(m.ch));
    {
      std::lock_guard<std::mutex> g(FakeLog().lock);
      FakeLog().calls.clear();
      FakeLog().lateSamples = lateSamples;
      FakeLog().misaligned = false;
    }
    auto feed = [&](uint16_t seq) {
      // An odd payload length: the copy is padded, and the stored packet must survive the scribbling.
      const std::string p = Rtp(seq, 480u * seq, 0x1234, 97, std::string{char(seq), 'x', 'y'});
      EXPECT_EQ(0, m.engine.VENG_ReceivedRTPPacket(m.ch, p.data(), static_cast<int>(p.size())));
    };
    const std::multimap<uint32_t, uint16_t> arrivals = {{30, 1}, {90, 3}, {90, 2}, {90, 2},
                                                        {120, 4}, {180, 6}, {210, 7}, {220, 5}};
    for (uint32_t t = 30; t <= 320; t += 10) {
      clock->Set(t);
      for (auto it = arrivals.lower_bound(t); it != arrivals.upper_bound(t); ++it) feed(it->second);
      if (t >= 90) {
        ASSERT_TRUE(m.engine.ProcessPlayoutBlock());  // playing starts once 2 is here
      }
    }
    const std::vector<int16_t>& out = *m.factory->output;
    const int expect[] = {1001, 1002, 1003, 1004, 7};
    for (int slot = 0; slot < 5; ++slot)
      for (int k = 0; k < 480; ++k) ASSERT_EQ(expect[slot], out[static_cast<size_t>(slot * 480 + k)]) << slot << " " << k;
    veng::VengChannelStats st;
    ASSERT_TRUE(m.engine.GetChannelStats(m.ch, st));
    // Three late packets stay within the 1 % of a full window that the target leaves above it, so the
    // target stays at its floor. Early in the call a missing packet is waited for (here three blocks,
    // nothing being held); 6's arrival then conceals 5's slot.
    EXPECT_EQ(3u, st.jitter.nGrowBlocks);
    EXPECT_EQ(10, st.jitter.nTargetMs);
    EXPECT_EQ(1006, out[5 * 480]);

    std::vector<FakeCodecLog::Call> calls;
    bool misaligned;
    {
      std::lock_guard<std::mutex> g(FakeLog().lock);
      calls = FakeLog().calls;
      misaligned = FakeLog().misaligned;
    }
    std::string kinds;
    for (auto& c : calls) kinds += c.kind;
    // After 7 the stream ends: the slots that fall due from then on are concealed.
    const std::string head = lateSamples > 0 ? "IDDDDCLDD" : "IDDDDCDD";
    ASSERT_GE(kinds.size(), head.size());
    EXPECT_EQ(head, kinds.substr(0, head.size()));
    const size_t trailing = kinds.size() - head.size();
    EXPECT_EQ(std::string(trailing, 'C'), kinds.substr(head.size()));
    const std::string want = lateSamples > 0 ? std::string{1, 2, 3, 4, 0, 5, 6, 7} : std::string{1, 2, 3, 4, 0, 6, 7};
    for (size_t i = 1; i < calls.size(); ++i) {
      if (calls[i].kind == 'C') continue;
      EXPECT_EQ(std::string({want[i - 1], 'x', 'y'}), calls[i].payload) << i;
    }
    EXPECT_FALSE(misaligned);
    EXPECT_EQ(1u, st.jitter.nDuplicates);
    EXPECT_EQ(1u + trailing, st.jitter.nConcealed);
    EXPECT_EQ(lateSamples > 0 ? 1u : 0u, st.jitter.nLateAdded);
  }
}

// An in-order transport holds every packet behind a lost datagram until it is re-sent. After 100
// packets on time (the target has learnt a clean path), 101, 102 and 103 arrive together after 101's
// slot was due: the slot is concealed on time (no pause, no new buffering), 102 and 103 play in their
// own slots right after it, and 101 goes to the codec's late-packet path. Early in a call the buffer
// waits up to 100 ms for a missing packet instead, so the same stall conceals nothing.
TEST(VengJitter, HeadOfLineStallConcealsTheOverdueSlotAndKeepsTheDelay) {
  struct Case {
    uint16_t nOnTime;  // packets before the stall
    int lateSamples;
    const char* tail;  // codec calls from the stall on
    uint32_t nConcealed;
  };
  for (const Case& c : {Case{100, 0, "CDD", 1}, Case{100, 160, "CLDD", 1}, Case{4, 0, "DDD", 0}}) {
    SCOPED_TRACE(c.nOnTime);
    SCOPED_TRACE(c.lateSamples);
    platform::ScopedFakeClock clock(0);
    ManualEngine m(FakeCodecSet());
    ASSERT_EQ(0, m.engine.VENG_StartPlayout(m.ch));
    {
      std::lock_guard<std::mutex> g(FakeLog().lock);
      FakeLog().calls.clear();
      FakeLog().lateSamples = c.lateSamples;
    }
    // Packet n is sent at 30 n ms and arrives then; the three after the last on-time one arrive 30 ms
    // after the first of them was sent.
    std::multimap<uint32_t, uint16_t> arrivals;
    for (uint16_t seq = 1; seq <= c.nOnTime; ++seq) arrivals.emplace(30u * seq, seq);
    const uint16_t stalled = static_cast<uint16_t>(c.nOnTime + 1);
    for (uint16_t seq = stalled; seq <= stalled + 2; ++seq) arrivals.emplace(30u * stalled + 30u, seq);
    size_t firstAfter = 0;
    const uint32_t end = 30u * (stalled + 2) + 30u;  // the slot after the last packet is not due yet
    for (uint32_t t = 30; t <= end; t += 10) {
      clock->Set(t);
      for (auto it = arrivals.lower_bound(t); it != arrivals.upper_bound(t); ++it) {
        const uint16_t seq = it->second;
        const std::string p = Rtp(seq, 480u * seq, 0x1234, 97, std::string{char(seq), 'x'});
        ASSERT_EQ(0, m.engine.VENG_ReceivedRTPPacket(m.ch, p.data(), static_cast<int>(p.size())));
      }
      if (t == 30u * stalled) {
        std::lock_guard<std::mutex> g(FakeLog().lock);
        firstAfter = FakeLog().calls.size();
      }
      if (t >= 40) {
        ASSERT_TRUE(m.engine.ProcessPlayoutBlock());
      }
    }
    std::string kinds;
    {
      std::lock_guard<std::mutex> g(FakeLog().lock);
      for (size_t i = firstAfter; i < FakeLog().calls.size(); ++i) kinds += FakeLog().calls[i].kind;
    }
    EXPECT_EQ(c.tail, kinds);
    veng::VengChannelStats st;
    ASSERT_TRUE(m.engine.GetChannelStats(m.ch, st));
    EXPECT_EQ(c.nConcealed, st.jitter.nConcealed);
    EXPECT_EQ(0u, st.jitter.nRebuffers);
    if (c.nConcealed > 0) {
      // No block waited: the packets behind the concealed slot play at once, 1000 + their number.
      EXPECT_EQ(0u, st.jitter.nUnderrunBlocks);
      const std::vector<int16_t>& out = *m.factory->output;
      const size_t slot = static_cast<size_t>(c.nOnTime + 1) * 480;
      ASSERT_GE(out.size(), slot + 480);
      EXPECT_EQ(1000 + (stalled + 1) % 256, out[slot]);
      EXPECT_EQ(1000 + (stalled + 2) % 256, out[slot + 480]);
    }
  }
}

TEST(VengJitter, HoldsAtMostFiftyPackets) {
  ManualEngine m(FakeCodecSet());
  for (uint16_t s = 0; s < 200; ++s) {
    const std::string p = Rtp(s, 480u * s, 7, 97, "abc");
    m.engine.VENG_ReceivedRTPPacket(m.ch, p.data(), static_cast<int>(p.size()));
  }
  veng::VengChannelStats st;
  ASSERT_TRUE(m.engine.GetChannelStats(m.ch, st));
  EXPECT_EQ(150u, st.jitter.nOverflow);
}

TEST(VengRtcp, SenderReportsMatchWhatWasSentAndStopSendSaysBye) {
  platform::ScopedFakeClock clock(5000);
  ManualEngine m;
  *m.factory->input = TwoTone(16000 * 8);
  RecordingTransport t;
  ASSERT_EQ(0, m.engine.VENG_SetSendTransport(m.ch, &t));
  ASSERT_EQ(0, m.engine.VENG_EnableRTCP(m.ch, 1));
  ASSERT_EQ(0, m.engine.VENG_SetSendCodec(m.ch, &kSend480));
  ASSERT_EQ(0, m.engine.VENG_StartSend(m.ch));
  for (int i = 0; i < 700; ++i) {
    m.engine.ProcessCaptureBlock();
    clock->Advance(10);
  }
  uint32_t rtp = 0, octets = 0;
  int reports = 0;
  for (const Handed& h : t.Packets()) {
    if (!h.bRtcp) {
      rtp++;
      octets += static_cast<uint32_t>(h.bytes.size() - 12);
      continue;
    }
    veng::RtcpParsed r;
    ASSERT_TRUE(veng::ParseRtcpCompound(reinterpret_cast<const uint8_t*>(h.bytes.data()), static_cast<int>(h.bytes.size()), r));
    ASSERT_TRUE(r.bHasSenderInfo);
    EXPECT_EQ(rtp, r.sender.nPacketCount);
    EXPECT_EQ(octets, r.sender.nOctetCount);
    EXPECT_EQ(m.engine.CName(), r.cname);
    EXPECT_TRUE(r.byeSsrcs.empty());
    reports++;
  }
  EXPECT_GE(reports, 1);
  EXPECT_EQ(0, m.engine.CName().rfind("kestro-", 0));
  EXPECT_EQ(15u, m.engine.CName().size());

  t.Clear();
  ASSERT_EQ(0, m.engine.VENG_StopSend(m.ch));
  auto after = t.Packets();
  ASSERT_EQ(1u, after.size());
  EXPECT_TRUE(after[0].bRtcp);
  EXPECT_EQ(std::this_thread::get_id(), after[0].thread);
  veng::RtcpParsed bye;
  ASSERT_TRUE(veng::ParseRtcpCompound(reinterpret_cast<const uint8_t*>(after[0].bytes.data()),
                                      static_cast<int>(after[0].bytes.size()), bye));
  ASSERT_EQ(1u, bye.byeSsrcs.size());
  for (int i = 0; i < 30; ++i) m.engine.ProcessCaptureBlock();
  EXPECT_EQ(1u, t.Packets().size());  // nothing after StopSend
  EXPECT_EQ(0, m.engine.VENG_StopSend(m.ch));
  EXPECT_EQ(1u, t.Packets().size());
}

// The receiving side's report about a stream with a known drop schedule.
TEST(VengRtcp, ReceiverReportCountsLossAndJitter) {
  platform::ScopedFakeClock clock(1000);
  ManualEngine m(FakeCodecSet());
  RecordingTransport t;
  ASSERT_EQ(0, m.engine.VENG_SetSendTransport(m.ch, &t));
  ASSERT_EQ(0, m.engine.VENG_EnableRTCP(m.ch, 1));
  std::mt19937 rng(7);
  int lost = 0;
  for (uint16_t s = 0; s < 200; ++s) {
    const bool drop = s > 5 && rng() % 20 == 0;  // about 5 %
    // Arrival jitter: every packet 0 or 20 ms late on a 30-ms cadence.
    clock->Set(1000 + 30u * s + (s % 2 ? 20u : 0u));
    if (drop) {
      lost++;
      continue;
    }
    const std::string p = Rtp(s, 480u * s, 99, 97, "abc");
    m.engine.VENG_ReceivedRTPPacket(m.ch, p.data(), static_cast<int>(p.size()));
  }
  ASSERT_EQ(0, m.engine.VENG_StartSend(m.ch));
  ASSERT_EQ(0, m.engine.VENG_StopSend(m.ch));  // the final report carries the block
  auto packets = t.Packets();
  ASSERT_EQ(1u, packets.size());
  veng::RtcpParsed r;
  ASSERT_TRUE(veng::ParseRtcpCompound(reinterpret_cast<const uint8_t*>(packets[0].bytes.data()),
                                      static_cast<int>(packets[0].bytes.size()), r));
  EXPECT_FALSE(r.bHasSenderInfo);  // nothing sent: RR
  ASSERT_EQ(1u, r.blocks.size());
  EXPECT_EQ(99u, r.blocks[0].nSsrc);
  EXPECT_EQ(lost, r.blocks[0].nCumulativeLost);
  EXPECT_EQ(199u & 0xFFFF, r.blocks[0].nExtendedMaxSeq & 0xFFFF);
  // |D| alternates 20 ms = 320 units; the estimate converges toward it from below.
  EXPECT_GT(r.blocks[0].nJitter, 250u);
  EXPECT_LE(r.blocks[0].nJitter, 320u);
}

TEST(VengReceive, MalformedInputIsIgnored) {
  ManualEngine m(FakeCodecSet());
  const std::string good = Rtp(1, 480, 5, 97, "abcd");
  std::string v1 = good;
  v1[0] = 0x40;
  std::string cc15 = Rtp(1, 480, 5, 97, "abcdefgh");
  cc15[0] = static_cast<char>(0x8F);
  std::string pad = good;
  pad[0] = static_cast<char>(0xA0);
  pad.back() = 9;  // more padding than payload
  std::string ext = Rtp(1, 480, 5, 97, std::string("\x00\x01\x00\x40zz", 6));
  ext[0] = static_cast<char>(0x90);
  const std::string pt50 = Rtp(1, 480, 5, 50, "abcd");
  const std::string big = Rtp(1, 480, 5, 97, std::string(808 - 12, 'q'));
  veng::RtcpSenderInfo si;
  const std::string sr = veng::BuildRtcpCompound(77, &si, nullptr, "x", false);
  std::string srBadLen = sr;
  srBadLen[3] = static_cast<char>(srBadLen[3] + 1);
  std::string byeFirst = sr.substr(28);  // SDES first: not a valid compound
  struct Row {
    const char* name;
    const void* p;
    int n;
    bool rtcpEntry;
  } rows[] = {
      {"null, 0", nullptr, 0, false},     {"null, 0 rtcp", nullptr, 0, true},
      {"808 bytes", big.data(), 808, false}, {"V=1", v1.data(), static_cast<int>(v1.size()), false},
      {"CC=15 on 20 bytes", cc15.data(), 20, false}, {"padding", pad.data(), static_cast<int>(pad.size()), false},
      {"extension", ext.data(), static_cast<int>(ext.size()), false},
      {"unregistered PT", pt50.data(), static_cast<int>(pt50.size()), false},
      {"RTCP to RTP", sr.data(), static_cast<int>(sr.size()), false},
      {"RTP to RTCP", good.data(), static_cast<int>(good.size()), true},
      {"RTCP wrong length", srBadLen.data(), static_cast<int>(srBadLen.size()), true},
      {"RTCP SDES first", byeFirst.data(), static_cast<int>(byeFirst.size()), true},
      {"RTCP 3 bytes", sr.data(), 3, true},
  };
  for (const Row& r : rows) {
    const int res = r.rtcpEntry ? m.engine.VENG_ReceivedRTCPPacket(m.ch, r.p, r.n)
                                : m.engine.VENG_ReceivedRTPPacket(m.ch, r.p, r.n);
    EXPECT_EQ(0, res) << r.name;
  }
  veng::VengChannelStats st;
  ASSERT_TRUE(m.engine.GetChannelStats(m.ch, st));
  EXPECT_EQ(0u, st.nRtpReceived);
  EXPECT_EQ(0u, st.nRtcpReceived);
  EXPECT_EQ(8u, st.nRtpIgnored);
  EXPECT_EQ(5u, st.nRtcpIgnored);
  // A valid packet of each kind still gets through afterwards.
  m.engine.VENG_ReceivedRTPPacket(m.ch, good.data(), static_cast<int>(good.size()));
  m.engine.VENG_ReceivedRTCPPacket(m.ch, sr.data(), static_cast<int>(sr.size()));
  ASSERT_TRUE(m.engine.GetChannelStats(m.ch, st));
  EXPECT_EQ(1u, st.nRtpReceived);
  EXPECT_EQ(1u, st.nRtcpReceived);
  EXPECT_EQ(1u, st.nRemotePacketCount + 1);  // the SR said 0 packets
}

// Two engines, processing off, each one's transport feeding the other: on a clean path the output
// is the codec-only decode of the input, sample for sample.
TEST(VengTwoEngines, CleanPathEqualsCodecOnlyDecode) {
  platform::ScopedFakeClock clock(0);
  ManualEngine a, b;
  const std::vector<int16_t> input = TwoTone(16000 * 2);
  *a.factory->input = input;
  RecordingTransport ta, tb;
  ta.peer = &b.engine;
  ta.peerChannel = b.ch;
  tb.peer = &a.engine;
  tb.peerChannel = a.ch;
  for (ManualEngine* m : {&a, &b}) {
    RecordingTransport* t = m == &a ? &ta : &tb;
    ASSERT_EQ(0, m->engine.VENG_SetSendTransport(m->ch, t));
    ASSERT_EQ(0, m->engine.VENG_EnableRTCP(m->ch, 1));
    ASSERT_EQ(0, m->engine.VENG_SetSendCodec(m->ch, &kSend480));
    ASSERT_EQ(0, m->engine.VENG_StartPlayout(m->ch));
    ASSERT_EQ(0, m->engine.VENG_StartSend(m->ch));
  }
  const int blocks = static_cast<int>(input.size()) / 160;
  for (int i = 0; i < blocks; ++i) {
    a.engine.ProcessCaptureBlock();
    b.engine.ProcessCaptureBlock();
    a.engine.ProcessPlayoutBlock();
    b.engine.ProcessPlayoutBlock();
    clock->Advance(10);
  }
  // The codec alone.
  WBPCM_Inst* enc = nullptr;
  WBPCM_Inst* dec = nullptr;
  ASSERT_EQ(0, WBPCM_10MS16B_create(&enc));
  ASSERT_EQ(0, WBPCM_10MS16B_create(&dec));
  WBPCM_10MS16B_EncoderInit(enc, 480);
  WBPCM_10MS16B_DecoderInit(dec);
  std::vector<int16_t> ref;
  for (int i = 0; i < blocks; ++i) {
    int16_t payload[404];
    int16_t len = 0;
    WBPCM_10MS16B_Encoder(enc, &input[static_cast<size_t>(i) * 160], payload, &len);
    if (len > 0) {
      int16_t out[640];
      int16_t type = 0;
      const int n = WBPCM_10MS16B_Decoder(dec, reinterpret_cast<uint16_t*>(payload), len, out, &type);
      ref.insert(ref.end(), out, out + (n > 0 ? n : 0));
    }
  }
  WBPCM_10MS16B_free(enc);
  WBPCM_10MS16B_free(dec);

  const std::vector<int16_t>& out = *b.factory->output;
  ASSERT_GT(out.size(), ref.size() / 2);
  int lag = -1;
  for (int l = 0; l < 1600 && lag < 0; ++l) {
    bool same = true;
    for (size_t i = 0; i < ref.size() - 1600 && same; ++i) same = out[i + static_cast<size_t>(l)] == ref[i];
    if (same) lag = l;
  }
  ASSERT_GE(lag, 0) << "output is not the codec's decode";
  EXPECT_LE(lag, 480);  // 10 ms of buffering before the first packet's slot

  // The 6-kHz bursts came through in the high band.
  const int16_t* burst = &out[static_cast<size_t>(lag) + 2 * 9600 + 5600];  // inside the third 6-kHz burst
  EXPECT_GT(Goertzel(burst, 800, 6000), 100 * Goertzel(burst, 800, 3000));

  veng::VengChannelStats st;
  ASSERT_TRUE(b.engine.GetChannelStats(b.ch, st));
  EXPECT_EQ(0u, st.jitter.nConcealed);
  EXPECT_EQ(0u, st.jitter.nShrinkDrops);
  EXPECT_EQ(0u, st.jitter.nGrowBlocks);
  // Packets of one SSRC, + 1 and + 480.
  uint16_t seq = 0;
  uint32_t ts = 0, ssrc = 0;
  int n = 0;
  for (const Handed& h : ta.Packets()) {
    if (h.bRtcp) continue;
    veng::RtpPacketView v;
    ASSERT_TRUE(veng::ParseRtp(reinterpret_cast<const uint8_t*>(h.bytes.data()), static_cast<int>(h.bytes.size()), v));
    if (n++ > 0) {
      EXPECT_EQ(static_cast<uint16_t>(seq + 1), v.nSequence);
      EXPECT_EQ(ts + 480, v.nTimestamp);
      EXPECT_EQ(ssrc, v.nSsrc);
    }
    seq = v.nSequence;
    ts = v.nTimestamp;
    ssrc = v.nSsrc;
  }
  EXPECT_EQ(blocks / 3, n);
}

// With 5 % of the hand-overs lost and the rest delayed 40 to 120 ms (seeded), concealment and late
// packets happen and the output keeps a floor of the clean output's level.
TEST(VengTwoEngines, LossAndDelayConcealWithAFloor) {
  platform::ScopedFakeClock clock(0);
  ManualEngine a, b;
  const std::vector<int16_t> input = TwoTone(16000 * 6);
  *a.factory->input = input;
  struct Delayed {
    uint32_t due;
    std::string bytes;
  };
  std::deque<Delayed> queue;  // one thread: no lock
  std::mt19937 rng(1234);
  RecordingTransport ta;
  ta.onHandOver = nullptr;
  class Lossy : public IVoiceTransport {
   public:
    std::function<void(const void*, int)> take;
    int SendPacket(int, const void* p, int n) override {
      take(p, n);
      return 0;
    }
    int SendRTCPPacket(int, const void* p, int n) override {
      take(p, n);
      return 0;
    }
  } lossy;
  lossy.take = [&](const void* p, int n) {
    if (rng() % 20 == 0) return;
    const uint32_t delay = 40 + rng() % 81;
    queue.push_back({clock->NowMs() + delay, std::string(static_cast<const char*>(p), static_cast<size_t>(n))});
  };
  ASSERT_EQ(0, a.engine.VENG_SetSendTransport(a.ch, &lossy));
  ASSERT_EQ(0, a.engine.VENG_SetSendCodec(a.ch, &kSend480));
  ASSERT_EQ(0, a.engine.VENG_StartSend(a.ch));
  ASSERT_EQ(0, b.engine.VENG_StartPlayout(b.ch));
  const int blocks = static_cast<int>(input.size()) / 160;
  for (int i = 0; i < blocks + 30; ++i) {
    a.engine.ProcessCaptureBlock();
    for (auto it = queue.begin(); it != queue.end();) {
      if (static_cast<int32_t>(clock->NowMs() - it->due) >= 0) {
        b.engine.VENG_ReceivedRTPPacket(b.ch, it->bytes.data(), static_cast<int>(it->bytes.size()));
        b.engine.VENG_ReceivedRTCPPacket(b.ch, it->bytes.data(), static_cast<int>(it->bytes.size()));
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
    b.engine.ProcessPlayoutBlock();
    clock->Advance(10);
  }
  veng::VengChannelStats st;
  ASSERT_TRUE(b.engine.GetChannelStats(b.ch, st));
  EXPECT_GT(st.jitter.nConcealed, 0u);
  EXPECT_GT(st.jitter.nLateAdded + st.jitter.nLateDropped, 0u);
  EXPECT_GE(st.jitter.nTargetMs, 60);
  // The level of the second half of the output against the input's.
  const std::vector<int16_t>& out = *b.factory->output;
  double ein = 0, eout = 0;
  for (size_t i = input.size() / 2; i < input.size(); ++i) ein += double(input[i]) * input[i];
  for (size_t i = out.size() / 2; i < out.size() && i < input.size(); ++i) eout += double(out[i]) * out[i];
  const double ratio = eout / ein;
  std::printf("loss and delay: %u concealed, %u late added, %u late dropped, %u underrun blocks, %u shrink drops, "
              "target %d ms, output/input energy %.3f\n",
              st.jitter.nConcealed, st.jitter.nLateAdded, st.jitter.nLateDropped, st.jitter.nUnderrunBlocks,
              st.jitter.nShrinkDrops, st.jitter.nTargetMs, ratio);
  EXPECT_GT(ratio, 0.8);  // measured 0.86 with this seed
}

// The chain the engine must never close: a thread holding the link lock waits for the delivery
// thread, which needs the channel lock, while an RTCP hand-over waits for the link lock.
TEST(VengLocks, NoChannelLockHeldDuringHandOver) {
  ManualEngine m(FakeCodecSet());
  std::mutex link;
  std::mutex flagLock;
  std::condition_variable flagCv;
  bool entered = false;
  RecordingTransport t;
  t.onHandOver = [&](bool rtcp) {
    if (!rtcp) return;
    {
      std::lock_guard<std::mutex> g(flagLock);
      entered = true;
    }
    flagCv.notify_all();
    std::lock_guard<std::mutex> g(link);  // the stream socket's link lock
  };
  ASSERT_EQ(0, m.engine.VENG_SetSendTransport(m.ch, &t));
  ASSERT_EQ(0, m.engine.VENG_EnableRTCP(m.ch, 1));
  ASSERT_EQ(0, m.engine.VENG_StartSend(m.ch));
  for (int i = 0; i < 6; ++i) m.engine.ProcessCaptureBlock();
  veng::RtcpSenderInfo si;
  const std::string sr = veng::BuildRtcpCompound(5, &si, nullptr, "peer", false);

  std::unique_lock<std::mutex> linkHeld(link);
  std::thread stopper([&] { m.engine.VENG_StopSend(m.ch); });
  {
    std::unique_lock<std::mutex> g(flagLock);
    ASSERT_TRUE(flagCv.wait_for(g, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::atomic<bool> delivered{false};
  std::thread delivery([&] {
    m.engine.VENG_ReceivedRTCPPacket(m.ch, sr.data(), static_cast<int>(sr.size()));
    delivered = true;
    flagCv.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(flagLock);
    flagCv.wait_for(g, std::chrono::seconds(10), [&] { return delivered.load(); });
  }
  EXPECT_TRUE(delivered.load());
  delivery.join();  // the closer waits for the delivery thread while holding the link lock
  linkHeld.unlock();
  stopper.join();
}

// Real threads on the paced null devices.
TEST(VengThreads, TerminateWhileSendingJoinsBothThreads) {
  CVengKit e;
  e.SetDeviceFactory(std::make_shared<platform::sound::CSoundDeviceFactory>(
      platform::sound::DeviceChoice::FromText("null"), platform::sound::DeviceChoice::FromText("null")));
  RecordingTransport t;
  std::atomic<int> fromCallback{1};
  std::atomic<bool> tried{false};
  t.onHandOver = [&](bool) {
    if (!tried.exchange(true)) fromCallback = e.VENG_Terminate();
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(0, e.VENG_Init(0, 0, 0, 0, 0, 1));
    const int c = e.VENG_CreateChannel();
    ASSERT_EQ(0, e.VENG_SetSendTransport(c, &t));
    ASSERT_EQ(0, e.VENG_StartPlayout(c));
    ASSERT_EQ(0, e.VENG_StartSend(c));
    EXPECT_TRUE(e.ThreadsRunning());
    ASSERT_TRUE(t.WaitRtp(3));
    ASSERT_EQ(0, e.VENG_Terminate());
    EXPECT_FALSE(e.ThreadsRunning());
    const size_t n = t.Packets().size();
    EXPECT_FALSE(e.ProcessCaptureBlock());
    EXPECT_EQ(n, t.Packets().size());
    t.Clear();
  }
  EXPECT_EQ(-1, fromCallback.load());  // not from one of its own threads
}

}  // namespace
