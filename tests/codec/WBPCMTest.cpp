#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <vector>

#include "CodecTestSupport.h"
#include "codec/CodecJitterBuffer.h"
#include "codec/G711.h"
#include "codec/WBPCM.h"

using namespace codec;
using namespace codectest;

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

struct WbpcmDeleter {
  void operator()(WBPCM_Inst* p) const { WBPCM_10MS16B_free(p); }
};
using WbpcmPtr = std::unique_ptr<WBPCM_Inst, WbpcmDeleter>;

WbpcmPtr NewWbpcm() {
  WBPCM_Inst* p = nullptr;
  EXPECT_EQ(WBPCM_10MS16B_create(&p), 0);
  return WbpcmPtr(p);
}

struct EncBlock {
  int gain;
  std::vector<uint8_t> lpc;
  std::vector<int16_t> v, low, high;
};
struct DecFrame {
  int type;
  std::vector<int16_t> x, high, low;
};

// Records what the encoder quantised and what the decoder rebuilt while it is installed.
struct TraceRecorder {
  std::vector<EncBlock> enc;
  std::vector<DecFrame> dec;
  WbpcmTrace trace{};
  TraceRecorder() {
    trace.pUser = this;
    trace.OnEncodeBlock = [](void* u, int gain, const uint8_t* lpc, const int16_t* v, const int16_t* low,
                             const int16_t* high) {
      static_cast<TraceRecorder*>(u)->enc.push_back({gain, {lpc, lpc + 5}, {v, v + 80}, {low, low + 80}, {high, high + 80}});
    };
    trace.OnDecodeFrame = [](void* u, int type, const int16_t* x, const int16_t* high, const int16_t* low) {
      static_cast<TraceRecorder*>(u)->dec.push_back({type, {x, x + 80}, {high, high + 80}, {low, low + 80}});
    };
    WbpcmSetTrace(&trace);
  }
  ~TraceRecorder() { WbpcmSetTrace(nullptr); }
};

// A decoder behind the jitter-buffer emulator, 30-ms slots.
struct Receiver {
  WbpcmPtr inst = NewWbpcm();
  CCodecJitterBuffer jb;
  explicit Receiver(int frames = 3) : jb(WbpcmDecoderRecord(inst.get()), 160 * frames) { jb.Reset(); }
  std::vector<int16_t> Play(const std::vector<uint8_t>* p, int16_t* res = nullptr) {
    std::vector<int16_t> out(static_cast<size_t>(jb.PacketSamples()));
    const int16_t r = p ? jb.PlaySlot(p->data(), static_cast<int>(p->size()), out.data()) : jb.PlaySlot(nullptr, 0, out.data());
    if (res) *res = r;
    return out;
  }
};

std::vector<int16_t> DecodeAll(const Packets& p, const std::vector<bool>& lost, int frames = 3) {
  Receiver rx(frames);
  std::vector<int16_t> out;
  for (size_t k = 0; k < p.size(); ++k) {
    const std::vector<int16_t> o = rx.Play(lost.empty() || !lost[k] ? &p[k] : nullptr);
    out.insert(out.end(), o.begin(), o.end());
  }
  return out;
}

// Amplitude of a tone of frequency f in x (Hann window).
double ToneAmplitude(const std::vector<int16_t>& x, size_t from, size_t n, double f, double rate) {
  std::complex<double> acc = 0;
  double wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * kPi * double(i) / double(n));
    acc += w * double(x[from + i]) * std::polar(1.0, -2 * kPi * f * double(i) / rate);
    wsum += w;
  }
  return 2 * std::abs(acc) / wsum;
}

double Energy(const std::vector<int16_t>& v) {
  double e = 0;
  for (int16_t s : v) e += double(s) * s;
  return e;
}

// Band powers (dB) of 320-sample frames from bin lo to bin hi, 50 Hz apart.
std::vector<double> BandSpectrum(const int16_t* x, int lo, int hi) {
  std::vector<double> p;
  for (int k = lo; k <= hi; ++k) {
    std::complex<double> acc = 0;
    for (int n = 0; n < 320; ++n) {
      const double w = 0.5 - 0.5 * std::cos(2 * kPi * n / 320.0);
      acc += w * double(x[n]) * std::polar(1.0, -2 * kPi * k * n / 320.0);
    }
    p.push_back(10 * std::log10(std::norm(acc) + 1.0));
  }
  return p;
}

}  // namespace

// The filter bank alone keeps tones from 100 to 7900 Hz within +-0.05 dB and puts their image at
// 8000 - f at least 70 dB down.
TEST(WBPCMFilterBank, FlatAndAliasFree) {
  for (double f = 100; f < 8000; f += 200) {
    const std::vector<int16_t> in = Sine(16000, f, 16000, 10000);
    const std::vector<int16_t> out = FilterBankOnly(in);
    const double a = ToneAmplitude(in, 1600, 14400, f, 16000);
    const double b = ToneAmplitude(out, 1600, 14400, f, 16000);
    const double image = ToneAmplitude(out, 1600, 14400, 8000 - f, 16000);
    EXPECT_NEAR(20 * std::log10(b / a), 0.0, 0.05) << f << " Hz";
    EXPECT_LE(20 * std::log10(image / b), -70.0) << f << " Hz";
  }
}

// With consecutive packets the decoder gets back exactly the values the encoder quantised, all 80 per
// block, and its high band equals the encoder's own reconstruction (g' v through 1/A(z)) bit for bit.
TEST(WBPCMHighBand, DecoderRebuildsTheEncodersValuesExactly) {
  const std::vector<int16_t> sig = MixedSignal(16000 * 20, 16000);
  for (int frames : {1, 3, 4}) {
    TraceRecorder tr;
    const Packets p = EncodeWbpcm(sig, frames);
    DecodeAll(p, {}, frames);
    ASSERT_EQ(tr.dec.size(), p.size() * static_cast<size_t>(frames));
    int16_t yHist[5] = {};
    int16_t lHist[5] = {};
    for (size_t j = static_cast<size_t>(frames); j < tr.dec.size(); ++j) {
      const EncBlock& e = tr.enc[j - static_cast<size_t>(frames)];
      const DecFrame& d = tr.dec[j];
      ASSERT_EQ(d.type, 0);
      const int32_t g = HbGain(e.gain);
      const int32_t gp = g - ((3276 * g + 32768) >> 16);
      int16_t x[80];
      for (int n = 0; n < 80; ++n) x[n] = Sat16(gp * e.v[static_cast<size_t>(n)]);
      int16_t az[6];
      int16_t y[80];
      HbAz(e.lpc.data(), az);
      HbSynthesise(yHist, lHist, az, x, y);
      for (int n = 0; n < 80; ++n) {
        ASSERT_EQ(d.x[static_cast<size_t>(n)], x[n]) << "F " << frames << " frame " << j << " sample " << n;
        ASSERT_EQ(d.high[static_cast<size_t>(n)], y[n]) << "F " << frames << " frame " << j << " sample " << n;
      }
    }
  }
}

// The gain search returns the largest index with 80 G[i]^2 <= E (0 when none); silence gives index
// 0 and all-zero values in mode 0; an energy above 1.44e9 gives 124 and up.
TEST(WBPCMHighBand, GainIndexOracle) {
  auto oracle = [](const int16_t* r) {
    int64_t e = 0;
    for (int n = 0; n < 80; ++n) e += int64_t(r[n]) * r[n];
    int best = 0;
    for (int i = 0; i < 128; ++i)
      if (80 * int64_t(HbGain(i)) * HbGain(i) <= e) best = i;
    return best;
  };
  int16_t r[80];
  for (int i = 0; i <= 123; ++i) {  // exactly on each threshold, and just below it
    for (auto& x : r) x = HbGain(i);
    EXPECT_EQ(HbGainIndex(r), i);
    r[0] = static_cast<int16_t>(HbGain(i) - 1);
    EXPECT_EQ(HbGainIndex(r), std::max(0, i - 1)) << i;
  }
  std::mt19937 rng(4);
  for (int trial = 0; trial < 20000; ++trial) {
    const int amp = 1 + static_cast<int>(rng() % 4200);
    for (auto& x : r) x = static_cast<int16_t>(static_cast<int>(rng() % (2 * amp + 1)) - amp);
    int64_t e = 0;
    for (int16_t x : r) e += int64_t(x) * x;
    if (e > 1440000000) continue;
    ASSERT_EQ(HbGainIndex(r), oracle(r)) << trial;
  }
  std::memset(r, 0, sizeof(r));
  EXPECT_EQ(HbGainIndex(r), 0);
  int16_t v[80];
  HbNormalise(r, 0, v);
  for (int16_t x : v) EXPECT_EQ(x, 0);
  EXPECT_EQ(HbChooseMode(v), 0);
  for (auto& x : r) x = 4300;  // 1.479e9
  EXPECT_EQ(HbGainIndex(r), 124);
  for (auto& x : r) x = 32767;  // the 32-bit sum wraps 19 times
  EXPECT_EQ(HbGainIndex(r), 127);
}

// A lone spike of 26800 at gain index 123 normalises to +15, not to a sign-flipped -16; noise with
// outliers falls back to a raw frame that decodes back to the same values.
TEST(WBPCMHighBand, SpikeAndRawFallback) {
  int16_t r[80] = {};
  r[0] = 26800;
  const int gain = HbGainIndex(r);
  EXPECT_EQ(gain, 123);
  int16_t v[80];
  HbNormalise(r, gain, v);
  EXPECT_EQ(v[0], 15);
  EXPECT_EQ(HbChooseMode(v), 3);
  r[0] = -26800;
  HbNormalise(r, gain, v);
  EXPECT_EQ(v[0], -15);

  std::mt19937 rng(8);
  int raw = 0;
  for (int trial = 0; trial < 200; ++trial) {
    HbFrame f{};
    f.nGain = static_cast<uint8_t>(rng() % 128);
    f.nMode = 3;
    for (int i = 0; i < 5; ++i) f.nLpc[i] = static_cast<uint8_t>(rng() % 8);
    for (auto& x : f.nValue) x = static_cast<int8_t>(static_cast<int>(rng() % 31) - 15);
    uint8_t buf[kHbRawFrameBytes + 8];
    std::memset(buf, 0xA5, sizeof(buf));
    const int len = HbEncodeFrame(f, buf);
    raw += len == kHbRawFrameBytes;
    HbFrame g{};
    ASSERT_EQ(HbDecodeFrame(buf, static_cast<int>(sizeof(buf)), g), len);
    EXPECT_EQ(g.nGain, f.nGain);
    EXPECT_EQ(0, std::memcmp(g.nLpc, f.nLpc, 5));
    EXPECT_EQ(0, std::memcmp(g.nValue, f.nValue, sizeof(f.nValue)));
  }
  EXPECT_EQ(raw, 200);  // uniform values over -15..15 never fit 22 bytes
}

// The first packet carries F default part-B frames behind the high-band header (EF 7A for F = 3);
// a default frame decodes to gain index 0, LPC indices 16 17 8 8 4 and forty zeros.
TEST(WBPCMPayload, FirstPacketCarriesDefaultPartB) {
  const std::vector<int16_t> sig(Speech16k().begin() + 16000, Speech16k().begin() + 16000 + 160 * 12);
  for (int frames = 1; frames <= 4; ++frames) {
    const Packets p = EncodeWbpcm(sig, frames);
    Rg711PacketInfo info;
    ASSERT_TRUE(Rg711ParsePacket(p[0].data(), static_cast<int>(p[0].size()), info));
    const uint8_t* hb = p[0].data() + info.nExpected;
    HbPartInfo part;
    ASSERT_TRUE(HbParsePart(hb, static_cast<int>(p[0].size()) - info.nExpected, frames, part));
    if (frames == 3) {
      EXPECT_EQ(hb[0], 0xEF);
      EXPECT_EQ(hb[1], 0x7A);
    }
    for (int i = 0; i < frames; ++i) {
      EXPECT_EQ(part.nBLen[i], 29);
      const uint8_t* f = hb + part.nHeaderBytes + 29 * i;
      const uint8_t head[4] = {0x00, 0x84, 0x62, 0x20};
      EXPECT_EQ(0, std::memcmp(f, head, 4));
      HbFrame d{};
      ASSERT_EQ(HbDecodeFrame(f, 29, d), 29);
      EXPECT_EQ(d.nGain, 0);
      const uint8_t lpc[5] = {16, 17, 8, 8, 4};
      EXPECT_EQ(0, std::memcmp(d.nLpc, lpc, 5));
      for (int8_t x : d.nValue) EXPECT_EQ(x, 0);
    }
  }
}

// A payload that ends exactly after its RG711 part latches the decoder into narrowband: later full
// payloads still play narrowband, with the band above 4.5 kHz at least 40 dB down; DecoderInit
// restores wideband.
TEST(WBPCMDecoder, NarrowbandLatch) {
  const std::vector<int16_t> sig = WhiteNoise(16000 * 2, 12000, 3);
  const Packets p = EncodeWbpcm(sig, 3);
  Receiver rx;
  auto ratioDb = [](const std::vector<int16_t>& out) {
    double lo = 0;
    double hi = 0;
    for (size_t at = 0; at + 320 <= out.size(); at += 320) {
      const std::vector<double> low = BandSpectrum(&out[at], 4, 70);     // 200-3500 Hz
      const std::vector<double> high = BandSpectrum(&out[at], 90, 156);  // 4500-7800 Hz
      for (double d : low) lo += std::pow(10.0, d / 10);
      for (double d : high) hi += std::pow(10.0, d / 10);
    }
    return 10 * std::log10(hi / lo);
  };
  for (int k = 0; k < 5; ++k) rx.Play(&p[static_cast<size_t>(k)]);
  std::vector<int16_t> wide;
  for (int k = 5; k < 10; ++k) {
    const std::vector<int16_t> o = rx.Play(&p[static_cast<size_t>(k)]);
    wide.insert(wide.end(), o.begin(), o.end());
  }
  EXPECT_GT(ratioDb(wide), -10.0);

  Rg711PacketInfo info;
  ASSERT_TRUE(Rg711ParsePacket(p[10].data(), static_cast<int>(p[10].size()), info));
  const std::vector<uint8_t> lowOnly(p[10].begin(), p[10].begin() + info.nExpected);
  int16_t res = 0;
  rx.Play(&lowOnly, &res);
  EXPECT_EQ(res, 480);
  std::vector<int16_t> narrow;
  for (int k = 11; k < 20; ++k) {
    const std::vector<int16_t> o = rx.Play(&p[static_cast<size_t>(k)], &res);
    EXPECT_EQ(res, 480);
    if (k > 11) narrow.insert(narrow.end(), o.begin(), o.end());
  }
  EXPECT_LE(ratioDb(narrow), -40.0);

  rx.jb.Reset();
  std::vector<int16_t> again;
  for (int k = 20; k < 30; ++k) {
    const std::vector<int16_t> o = rx.Play(&p[static_cast<size_t>(k)]);
    if (k > 21) again.insert(again.end(), o.begin(), o.end());
  }
  EXPECT_GT(ratioDb(again), -10.0);
}

// An isolated loss: the lost packet's blocks come from part B of the next packet alone, placed at the
// even positions (odd excitation zero), with a high-band energy 0 to 4 dB below the lossless decode.
TEST(WBPCMDecoder, IsolatedLossUsesPartBAlone) {
  const std::vector<int16_t>& sig = Speech16k();
  const Packets p = EncodeWbpcm(sig, 3);
  std::vector<DecFrame> lossless;
  {
    TraceRecorder tr;
    DecodeAll(p, {});
    lossless = tr.dec;
  }
  double eLoss = 0;
  double eRef = 0;
  for (size_t lostAt = 20; lostAt + 2 < p.size(); lostAt += 37) {
    TraceRecorder tr;
    std::vector<bool> lost(p.size(), false);
    lost[lostAt] = true;
    DecodeAll(p, lost);
    // Slot lostAt conceals from part A (3 frames); slot lostAt + 1 plays part B alone.
    for (size_t j = 3 * (lostAt + 1); j < 3 * (lostAt + 2); ++j) {
      ASSERT_EQ(tr.dec[j].type, 1);
      for (size_t n = 1; n < 80; n += 2) ASSERT_EQ(tr.dec[j].x[n], 0);
      eLoss += Energy(tr.dec[j].high);
      eRef += Energy(lossless[j].high);
    }
  }
  const double db = 10 * std::log10(eLoss / eRef);
  EXPECT_LE(db, 0.0);
  EXPECT_GE(db, -4.0);
}

struct BadHighBand {
  const char* name;
  int frames;
  int kind;  // 0: high band one byte over the limit; 1: part A of 121 bytes; 2: sum + 2
};

// High-band parts a peer could use to overflow a buffer are refused with 2050: 60 bytes for F = 1, a
// 121-byte part A for F = 3, and "sum + 2" for F = 4 (whose header is 3 bytes). The decoded values
// are exact again from the second good packet.
TEST(WBPCMDecoder, OversizedHighBandIsRefused) {
  const BadHighBand cases[] = {{"60 bytes, F = 1", 1, 0}, {"part A 121, F = 3", 3, 1}, {"sum + 2, F = 4", 4, 2}};
  const std::vector<int16_t>& sig = Speech16k();
  for (const BadHighBand& c : cases) {
    TraceRecorder tr;
    const Packets p = EncodeWbpcm(sig, c.frames);
    std::vector<uint8_t> bad = p[30];
    Rg711PacketInfo info;
    ASSERT_TRUE(Rg711ParsePacket(bad.data(), static_cast<int>(bad.size()), info));
    HbPartInfo hb;
    ASSERT_TRUE(HbParsePart(bad.data() + info.nExpected, static_cast<int>(bad.size()) - info.nExpected, c.frames, hb));
    if (c.kind == 0) bad.resize(static_cast<size_t>(info.nExpected + 60), 0x00);
    if (c.kind == 1) bad.resize(static_cast<size_t>(info.nExpected + hb.nHeaderBytes + hb.nBTotal + 121), 0x11);
    if (c.kind == 2) bad.resize(static_cast<size_t>(info.nExpected + 2 + hb.nBTotal));
    Receiver rx(c.frames);
    for (size_t k = 0; k < 30; ++k) rx.Play(&p[k]);
    int16_t res = 0;
    const std::vector<int16_t> out = rx.Play(&bad, &res);
    EXPECT_EQ(res, -1) << c.name;
    EXPECT_EQ(WBPCM_10MS16B_GetErrorCode(rx.inst.get()), 2050) << c.name;
    for (int16_t s : out) ASSERT_EQ(s, 0);
    const size_t mark = tr.dec.size();
    rx.Play(&p[31]);
    rx.Play(&p[32]);
    // The second good packet's frames carry the values of packet 31 exactly.
    const size_t f = static_cast<size_t>(c.frames);
    ASSERT_EQ(tr.dec.size(), mark + 2 * f);
    for (size_t j = 0; j < f; ++j) {
      const DecFrame& d = tr.dec[mark + f + j];
      EXPECT_EQ(d.type, 0) << c.name;
      const EncBlock& e = tr.enc[31 * f + j];
      const int32_t g = HbGain(e.gain);
      const int32_t gp = g - ((3276 * g + 32768) >> 16);
      for (size_t n = 0; n < 80; ++n) {
        ASSERT_EQ(d.x[n], Sat16(gp * e.v[n])) << c.name;
        ASSERT_EQ(d.low[n], ULawIndexToLinear(LinearToULawIndex(e.low[n]))) << c.name;
      }
    }
  }
}

namespace {

struct BandQuality {
  double lowSnr;
  double highSnr;
  double outSnr;
  double lsd;
  double meanBytes;
  size_t maxBytes;
};

BandQuality MeasureQuality(const std::vector<int16_t>& sig) {
  TraceRecorder tr;
  const Packets p = EncodeWbpcm(sig, 3);
  const std::vector<int16_t> out = DecodeAll(p, {});
  const std::vector<int16_t> ref = FilterBankOnly(sig);
  BandQuality q{};
  std::vector<int16_t> encLow, decLow, encHigh, decHigh;
  for (size_t j = 3; j < tr.dec.size(); ++j) {
    const EncBlock& e = tr.enc[j - 3];
    encLow.insert(encLow.end(), e.low.begin(), e.low.end());
    encHigh.insert(encHigh.end(), e.high.begin(), e.high.end());
    decLow.insert(decLow.end(), tr.dec[j].low.begin(), tr.dec[j].low.end());
    decHigh.insert(decHigh.end(), tr.dec[j].high.begin(), tr.dec[j].high.end());
  }
  q.lowSnr = SnrDb(encLow.data(), decLow.data(), encLow.size());
  q.highSnr = SnrDb(encHigh.data(), decHigh.data(), encHigh.size());
  const size_t n = std::min(ref.size(), out.size() - 480);
  q.outSnr = SnrDb(ref.data(), out.data() + 480, n);
  // Log-spectral distance over 4-8 kHz on frames with some energy.
  double lsdSum = 0;
  int frames = 0;
  for (size_t at = 0; at + 320 <= n; at += 320) {
    const std::vector<double> a = BandSpectrum(&ref[at], 80, 159);
    double mean = 0;
    for (double d : a) mean += d / double(a.size());
    if (mean < 60.0) continue;  // the band is near silence in this frame
    const std::vector<double> b = BandSpectrum(&out[at + 480], 80, 159);
    // Eight 500-Hz bands, each the power sum of its ten bins.
    double d2 = 0;
    for (size_t band = 0; band < 8; ++band) {
      double pa = 0;
      double pb = 0;
      for (size_t k = 10 * band; k < 10 * band + 10; ++k) {
        pa += std::pow(10.0, a[k] / 10);
        pb += std::pow(10.0, b[k] / 10);
      }
      const double dd = 10 * std::log10(pa / pb);
      d2 += dd * dd;
    }
    lsdSum += std::sqrt(d2 / 8);
    ++frames;
  }
  q.lsd = frames ? lsdSum / frames : 0;
  double sum = 0;
  for (const auto& pk : p) {
    sum += double(pk.size());
    q.maxBytes = std::max(q.maxBytes, pk.size());
  }
  q.meanBytes = sum / double(p.size());
  return q;
}

}  // namespace

// Fidelity measured in the bands, on speech and pink noise, against the filter bank alone (sample
// SNR against the input is meaningless for an all-pass bank). The log-spectral distance is taken over
// eight 500-Hz bands of 4-8 kHz per 20-ms frame where that band is not near silence. Floors calibrated
// on the first working build (speech: low 37.3, high 11.3, output 25.7 dB, LSD 0.9 dB; pink noise:
// 37.3, 10.5, 21.7 dB, 0.8 dB) and pinned about 1 dB below. A 30-ms payload stays within 606 bytes.
TEST(WBPCMQuality, BandFloors) {
  struct Case {
    const char* name;
    std::vector<int16_t> sig;
    double low, high, out, lsd;
  };
  const Case cases[] = {
      {"speech", Speech16k(), 36.3, 10.3, 24.7, 1.5},
      {"pink noise", PinkNoise(16000 * 8, 16000, 12), 36.3, 9.5, 20.7, 1.5},
  };
  for (const Case& c : cases) {
    const BandQuality q = MeasureQuality(c.sig);
    std::cout << "[ quality ] " << c.name << ": low " << q.lowSnr << " dB, high " << q.highSnr << " dB, output "
              << q.outSnr << " dB, LSD 4-8 kHz " << q.lsd << " dB, payload mean " << q.meanBytes << " max "
              << q.maxBytes << " bytes per 30 ms\n";
    EXPECT_GE(q.lowSnr, c.low) << c.name;
    EXPECT_GE(q.highSnr, c.high) << c.name;
    EXPECT_GE(q.outSnr, c.out) << c.name;
    EXPECT_LE(q.lsd, c.lsd) << c.name;
    EXPECT_LE(q.maxBytes, 606u) << c.name;
  }
}

// Random loss of 5, 10 and 20 % and bursts of 2 and 3: no error code on a well-formed stream, every
// slot 480 samples, the decoded values exact from the second packet after a loss and the output
// bit-exact to the lossless decode once the filter states have met again (within three packets).
TEST(WBPCMQuality, LossCurves) {
  const std::vector<int16_t>& sig = Speech16k();
  const Packets p = EncodeWbpcm(sig, 3);
  const std::vector<int16_t> ref = DecodeAll(p, {});
  struct Pattern {
    const char* name;
    double rate;
    int burst;
  };
  const Pattern patterns[] = {{"5%", 0.05, 1}, {"10%", 0.10, 1}, {"20%", 0.20, 1}, {"burst 2", 0.03, 2}, {"burst 3", 0.03, 3}};
  std::mt19937 rng(99);
  for (const Pattern& pat : patterns) {
    std::vector<bool> lost(p.size(), false);
    for (size_t k = 2; k + 6 < p.size(); ++k)
      if (std::uniform_real_distribution<double>(0, 1)(rng) < pat.rate)
        for (int b = 0; b < pat.burst && k < p.size() - 6; ++b) lost[k++] = true;
    Receiver rx;
    std::vector<int16_t> out;
    size_t lastLost = 0;
    double segSum = 0;
    int segs = 0;
    for (size_t k = 0; k < p.size(); ++k) {
      int16_t res = 0;
      const std::vector<int16_t> o = rx.Play(lost[k] ? nullptr : &p[k], &res);
      ASSERT_EQ(o.size(), 480u);
      if (!lost[k]) {
        EXPECT_EQ(res, 480) << pat.name << " slot " << k;
        EXPECT_EQ(WBPCM_10MS16B_GetErrorCode(rx.inst.get()), 0) << pat.name << " slot " << k;
      } else {
        lastLost = k;
      }
      if (k > lastLost + 3 || lastLost == 0) {
        for (size_t n = 0; n < 480; ++n) ASSERT_EQ(o[n], ref[480 * k + n]) << pat.name << " slot " << k;
      }
      if (Energy(std::vector<int16_t>(ref.begin() + static_cast<long>(480 * k), ref.begin() + static_cast<long>(480 * k + 480))) > 480.0 * 30 * 30) {
        segSum += std::min(SnrDb(&ref[480 * k], o.data(), 480), 60.0);
        ++segs;
      }
    }
    std::cout << "[ loss ] " << pat.name << ": segmental SNR against the lossless decode " << segSum / segs << " dB\n";
  }
}

// Late packets in both bands: refused with 2060 while the newest packet is wholly pending, taken after
// concealment. A late packet whose high band is malformed is refused with 2050 and clears the low
// band's pending frames too. At the core, a late packet after a partial concealment completes the
// remaining blocks of the previous packet exactly in both bands.
TEST(WBPCMDecoder, LatePacketsKeepTheBandsInStep) {
  TraceRecorder tr;
  const std::vector<int16_t> sig(Speech16k().begin() + 8000, Speech16k().begin() + 8000 + 480 * 10);
  const Packets p = EncodeWbpcm(sig, 3);
  Receiver rx;
  rx.Play(&p[0]);
  rx.Play(&p[1]);
  EXPECT_EQ(rx.jb.AddLatePacket(p[2].data(), static_cast<int>(p[2].size())), -1);
  EXPECT_EQ(WBPCM_10MS16B_GetErrorCode(rx.inst.get()), 2060);
  rx.Play(nullptr);
  EXPECT_EQ(rx.jb.AddLatePacket(p[2].data(), static_cast<int>(p[2].size())), 0);
  EXPECT_EQ(WBPCM_10MS16B_GetErrorCode(rx.inst.get()), 0);
  rx.Play(&p[3]);
  rx.Play(&p[4]);
  std::vector<uint8_t> bad = p[5];
  bad.resize(bad.size() + 80, 0);  // high band past its limit
  rx.Play(nullptr);
  rx.Play(&p[5]);  // pending again
  ASSERT_EQ(rx.jb.LatePacketSamples(), 480);
  // Conceal one frame at the core, then the malformed late packet.
  int16_t frame[160];
  int16_t left = 0;
  ASSERT_EQ(WBPCM_DecodeFrame(rx.inst.get(), nullptr, 0, frame, &left), 160);
  EXPECT_EQ(WBPCM_10MS16B_AddLatePacket(rx.inst.get(), reinterpret_cast<const uint16_t*>(bad.data()),
                                        static_cast<int16_t>(bad.size())),
            -1);
  EXPECT_EQ(WBPCM_10MS16B_GetErrorCode(rx.inst.get()), 2050);
  EXPECT_EQ(rx.jb.LatePacketSamples(), 0);

  // Fresh decoder: packet 1's first block concealed, packet 2 late, then blocks 1 and 2 of packet 1
  // come out combined, with the encoder's exact values.
  WbpcmPtr d = NewWbpcm();
  WBPCM_DecoderInit(d.get());
  const size_t mark = tr.dec.size();
  for (int k = 0; k < 2; ++k)
    for (int fr = 0; fr < 3; ++fr)
      WBPCM_DecodeFrame(d.get(), p[static_cast<size_t>(k)].data(), static_cast<int16_t>(p[static_cast<size_t>(k)].size()), frame, &left);
  ASSERT_EQ(WBPCM_DecodeFrame(d.get(), nullptr, 0, frame, &left), 160);
  ASSERT_EQ(WBPCM_AddLatePacket(d.get(), p[2].data(), static_cast<int16_t>(p[2].size())), 0);
  for (int fr = 1; fr < 3; ++fr) {
    ASSERT_EQ(WBPCM_DecodeFrame(d.get(), nullptr, 0, frame, &left), 160);
    const DecFrame& df = tr.dec.back();
    EXPECT_EQ(df.type, 0);
    const EncBlock& e = tr.enc[static_cast<size_t>(3 + fr)];
    const int32_t g = HbGain(e.gain);
    const int32_t gp = g - ((3276 * g + 32768) >> 16);
    for (size_t n = 0; n < 80; ++n) {
      ASSERT_EQ(df.x[n], Sat16(gp * e.v[n])) << fr;
      ASSERT_EQ(df.low[n], ULawIndexToLinear(LinearToULawIndex(e.low[n]))) << fr;
    }
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(tr.dec.size(), mark + 6 + 1 + 2);
}

// On overload the decoder saturates where a 16-bit wrap would turn a loud burst into its opposite:
// gain index 126 with a value of 4 gives 34096, kept at 32767, and the 1/A(z) output keeps its sign.
TEST(WBPCMDecoder, OverloadSaturates) {
  HbFrame a{};
  a.nGain = 126;
  const uint8_t lpc[5] = {16, 17, 8, 8, 4};
  std::memcpy(a.nLpc, lpc, 5);
  for (auto& v : a.nValue) v = 4;
  HbFrame b = a;
  for (auto& v : b.nValue) v = -4;
  int16_t x[80];
  HbExcitation(&a, &b, x);
  for (int n = 0; n < 80; n += 2) {
    EXPECT_EQ(x[n], 32767);
    EXPECT_EQ(x[n + 1], -32768);
  }
  for (auto& v : b.nValue) v = 4;
  HbExcitation(&a, &b, x);
  int16_t az[6];
  HbAz(a.nLpc, az);
  int16_t yHist[5] = {};
  int16_t lHist[5] = {};
  int16_t y[80];
  HbSynthesise(yHist, lHist, az, x, y);
  for (int n = 0; n < 80; ++n) EXPECT_GT(y[n], 0) << n;
}
