// Two engines in real time on WAV devices, each one's transport feeding the other's receive entry
// points: what one side plays is what the other side's microphone file held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "VengTestKit.h"
#include "platform/sound/RiffFile.h"
#include "platform/veng/VengRtp.h"

namespace {

using namespace vengtest;
using namespace platform::sound;
constexpr double kPi = 3.14159265358979323846;

std::vector<int16_t> TwoTone(int samples) {
  std::vector<int16_t> v(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const int phase = (i / 3200) % 3;  // 1 kHz, 6 kHz, pause: 200 ms each
    const double f = phase == 0 ? 1000 : phase == 1 ? 6000 : 0;
    v[static_cast<size_t>(i)] = f == 0 ? 0 : static_cast<int16_t>(8000 * std::sin(2 * kPi * f * i / 16000));
  }
  return v;
}

// The best normalised correlation of out[from + lag ...] with ref[from ...] over n samples and lags
// 0..maxLag (a coarse pass in steps of 4, then the neighbourhood); returns the peak.
double PeakCorrelation(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, size_t from, size_t n,
                       int maxLag, int& bestLag) {
  if (from + n > ref.size() || from + n + static_cast<size_t>(maxLag) > out.size()) return -1;
  double er = 0;
  for (size_t i = from; i < from + n; ++i) er += double(ref[i]) * ref[i];
  auto at = [&](int lag) {
    double c = 0, eo = 0;
    for (size_t i = from; i < from + n; ++i) {
      const double o = out[i + static_cast<size_t>(lag)];
      c += ref[i] * o;
      eo += o * o;
    }
    return er > 0 && eo > 0 ? c / std::sqrt(er * eo) : 0.0;
  };
  double best = -1;
  for (int lag = 0; lag <= maxLag; lag += 4) {
    const double r = at(lag);
    if (r > best) {
      best = r;
      bestLag = lag;
    }
  }
  const int coarse = bestLag;
  for (int lag = std::max(0, coarse - 3); lag <= std::min(maxLag, coarse + 3); ++lag) {
    const double r = at(lag);
    if (r > best) {
      best = r;
      bestLag = lag;
    }
  }
  return best;
}

// Peaks of four half-second windows; a single scheduling stall of a loaded machine may spoil one.
double MedianWindowPeak(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, int& worstLag) {
  std::vector<double> peaks;
  worstLag = 0;
  for (int w = 0; w < 4; ++w) {
    int lag = 0;
    peaks.push_back(PeakCorrelation(ref, out, static_cast<size_t>(w) * 8000, 8000, 3200, lag));
    std::printf("  window %d: peak %.3f at %d ms\n", w, peaks.back(), lag / 16);
    worstLag = std::max(worstLag, lag);
  }
  std::sort(peaks.begin(), peaks.end());
  return (peaks[1] + peaks[2]) / 2;
}

// The recording moved onto the microphone's time line: sample i of the result played i samples after
// the microphone's sample 0 was captured, so a lag is the mouth-to-ear delay alone, whatever time the
// set-up between opening the playout and the capture took on a loaded machine.
std::vector<int16_t> OnCaptureTimeLine(const std::vector<int16_t>& out, const std::string& mic, const std::string& rec) {
  const int64_t t0Mic = ReadTimeLine(mic), t0Rec = ReadTimeLine(rec);
  if (t0Mic < 0 || t0Rec < 0) return out;
  const long long shift = (t0Mic - t0Rec) * 16000 / 1000000000LL;  // recording samples before the capture began
  if (shift >= static_cast<long long>(out.size())) return {};
  if (shift >= 0) return std::vector<int16_t>(out.begin() + static_cast<long>(shift), out.end());
  std::vector<int16_t> v(static_cast<size_t>(-shift), 0);
  v.insert(v.end(), out.begin(), out.end());
  return v;
}

double BandEnergy(const std::vector<int16_t>& x, size_t from, size_t n, double f) {
  const double w = 2 * kPi * f / 16000, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < from + n && i < x.size(); ++i) {
    const double s = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

TEST(VengWavCall, TwoEnginesThreeSecondsEachWay) {
  TempDir dir;
  WavAudio speech;
  ASSERT_TRUE(ReadWavFile(SpeechPath(), speech));
  const std::string toneIn = dir.File("tone.wav");
  {
    CRiffWavWriter w;
    ASSERT_TRUE(w.Open(toneIn, 16000, 1));
    const std::vector<int16_t> t = TwoTone(16000 * 5);
    w.Write(t.data(), t.size());
  }
  // A copy of the speech: the capture device writes its time line next to its file.
  const std::string speechIn = dir.File("speech.wav");
  std::filesystem::copy_file(SpeechPath(), speechIn);
  const std::string aOut = dir.File("a_hears.wav"), bOut = dir.File("b_hears.wav");
  veng::CVengKit a, b;
  a.SetDeviceFactory(std::make_shared<CSoundDeviceFactory>(DeviceChoice::FromText(speechIn), DeviceChoice::FromText(aOut)));
  b.SetDeviceFactory(std::make_shared<CSoundDeviceFactory>(DeviceChoice::FromText(toneIn), DeviceChoice::FromText(bOut)));
  RecordingTransport ta, tb;
  ta.peer = &b;
  tb.peer = &a;
  VOICE_CODEC_RECORD rec;
  ASSERT_EQ(0, a.VENG_GetCodec(0, &rec));
  rec.nPacketSize = 480;
  for (veng::CVengKit* e : {&a, &b}) {
    ASSERT_EQ(0, e->VENG_Init(0, 0, 0, 0, 0, 1));
    ASSERT_EQ(0, e->VENG_CheckIfAudioIsAvailable(1, 1));
    ASSERT_EQ(0, e->VENG_CreateChannel());
    ASSERT_EQ(0, e->VENG_EnableRTCP(0, 1));
    ASSERT_EQ(0, e->VENG_SetSendTransport(0, e == &a ? &ta : &tb));
    ASSERT_EQ(0, e->VENG_SetSendCodec(0, &rec));
    ASSERT_EQ(0, e->VENG_StartPlayout(0));
  }
  ASSERT_EQ(0, a.VENG_StartSend(0));
  ASSERT_EQ(0, b.VENG_StartSend(0));
  // 3 s of audio each way: 100 packets of 30 ms.
  ASSERT_TRUE(ta.WaitRtp(100));
  ASSERT_TRUE(tb.WaitRtp(100));
  ASSERT_EQ(0, a.VENG_Terminate());
  ASSERT_EQ(0, b.VENG_Terminate());

  WavAudio heardByB, heardByA;
  ASSERT_TRUE(ReadWavFile(bOut, heardByB));
  ASSERT_TRUE(ReadWavFile(aOut, heardByA));
  ASSERT_GT(heardByB.samples.size(), 16000u * 2);
  heardByB.samples = OnCaptureTimeLine(heardByB.samples, speechIn, bOut);
  heardByA.samples = OnCaptureTimeLine(heardByA.samples, toneIn, aOut);

  // Speech one way: the recording correlates with the source at a lag under 200 ms.
  int lag = 0;
  std::printf("speech:\n");
  EXPECT_GT(MedianWindowPeak(speech.samples, heardByB.samples, lag), 0.9);
  EXPECT_LT(lag, 3200);

  // The tone the other way: the 6-kHz bursts are there (the high band, not a narrowband fallback).
  const std::vector<int16_t> tone = TwoTone(16000 * 3);
  int toneLag = 0;
  std::printf("tone:\n");
  EXPECT_GT(MedianWindowPeak(tone, heardByA.samples, toneLag), 0.9);
  PeakCorrelation(tone, heardByA.samples, 9600, 9600, 3200, toneLag);
  const size_t burst = static_cast<size_t>(toneLag) + 3200 * 4 + 800;  // inside the second 6-kHz burst
  EXPECT_GT(BandEnergy(heardByA.samples, burst, 1600, 6000), 100 * BandEnergy(heardByA.samples, burst, 1600, 3000));

  // The wire: V=2, PT 97, +1, +480, one SSRC.
  uint16_t seq = 0;
  uint32_t ts = 0, ssrc = 0;
  int n = 0;
  for (const Handed& h : ta.Packets()) {
    if (h.bRtcp) continue;
    veng::RtpPacketView v;
    ASSERT_TRUE(veng::ParseRtp(reinterpret_cast<const uint8_t*>(h.bytes.data()), static_cast<int>(h.bytes.size()), v));
    EXPECT_EQ(97, v.nPayloadType);
    if (n++ > 0) {
      EXPECT_EQ(static_cast<uint16_t>(seq + 1), v.nSequence);
      EXPECT_EQ(ts + 480, v.nTimestamp);
      EXPECT_EQ(ssrc, v.nSsrc);
    }
    seq = v.nSequence;
    ts = v.nTimestamp;
    ssrc = v.nSsrc;
  }
}

}  // namespace
