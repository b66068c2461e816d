/*
 * Supplies the codec tests with input signals, a reference G.711 quantiser, and harnesses that run
 * the encoders and the filter bank over whole signals. Recorded speech is read from disk on first
 * use, kept in function-local statics and mixed with synthetic signals; the noise generators take
 * explicit seeds, so runs repeat. The reference functions search or average one shared table of
 * decision values without calling the codec. The encoding harnesses create an instance, initialise
 * it, feed it 10-ms blocks, collect the finished packets and free it.
 */
#include "CodecTestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace codectest {

namespace {

// Finds test data beside this source file through __FILE__, so /a/codec/X.cpp gives /a/codec/data/
// plus the name. Both slash styles are accepted, and a bare file name falls back to the current
// directory.
std::string DataPath(const char* name) {
  std::string dir = __FILE__;
  const size_t slash = dir.find_last_of("/\\");
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
#ifdef _WIN32
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;  // Wine maps the Unix root to Z:
#endif
  return dir + "/data/" + name;
}

// Returns the samples of the first data chunk, or an empty vector if the file can't be opened,
// lacks the RIFF tag or has no such chunk. The format chunk is skipped unread, so the file must
// already hold 16-bit mono samples at the rate the caller expects.
std::vector<int16_t> LoadWav(const std::string& path) {
  std::vector<int16_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return out;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint32_t len = uint32_t(bytes[pos + 4]) | uint32_t(bytes[pos + 5]) << 8 | uint32_t(bytes[pos + 6]) << 16 |
                         uint32_t(bytes[pos + 7]) << 24;
    if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      // A declared length running past the end of the file is cut to the bytes present; the loop
      // below then drops an odd last byte.
      const size_t end = std::min(bytes.size(), pos + 8 + len);
      for (size_t i = pos + 8; i + 1 < end; i += 2)
        out.push_back(static_cast<int16_t>(uint16_t(bytes[i]) | uint16_t(bytes[i + 1]) << 8));
      return out;
    }
    // RIFF chunks are padded to even length: a 5-byte chunk advances pos by 8 + 5 + 1 = 14.
    pos += 8 + len + (len & 1);
  }
  return out;
}

// Decision values of G.711 in the units of the standard's tables: 128 magnitude intervals.
struct RefTables {
  int aDec[129];  // A-law, 13-bit: 16 intervals per segment, widths 2, 2, 4, ..., 128
  int uDec[129];  // u-law, 14-bit: 0, 1, then widths 2, 4, ..., 256 per segment of 16
  RefTables() {
    static const int kAStep[8] = {2, 2, 4, 8, 16, 32, 64, 128};
    int v = 0;
    for (int k = 0; k < 128; ++k) {
      aDec[k] = v;
      v += kAStep[k / 16];
    }
    aDec[128] = v;  // 4096
    uDec[0] = 0;
    uDec[1] = 1;
    v = 1;
    // Interval 0 is only one unit wide, so the first segment has 15 intervals of width 2 and ends
    // at 31; the last value, uDec[128], is 8159.
    for (int k = 1; k < 128; ++k) {
      v += 2 << (k / 16);
      uDec[k + 1] = v;
    }
  }
};
const RefTables& Ref() {
  static const RefTables t;
  return t;
}

}  // namespace

const std::vector<int16_t>& Speech16k() {
  static const std::vector<int16_t> s = LoadWav(DataPath("speech16k.wav"));
  return s;
}

const std::vector<int16_t>& Speech8k() {
  static const std::vector<int16_t> s = [] {
    const std::vector<int16_t>& w = Speech16k();
    std::vector<int16_t> o(w.size() / 2);
    // The sum is taken in int because two int16_t samples can exceed 16 bits; the quotient
    // truncates toward zero.
    for (size_t i = 0; i < o.size(); ++i) o[i] = static_cast<int16_t>((int(w[2 * i]) + w[2 * i + 1]) / 2);
    return o;
  }();
  return s;
}

std::vector<int16_t> Sine(int n, double freq, double rate, double amp) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amp * std::sin(2 * kPi * freq * i / rate)));
  return v;
}

std::vector<int16_t> Sweep(int n, double f0, double f1, double rate, double amp) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  double ph = 0;
  for (int i = 0; i < n; ++i) {
    // Phase is accumulated rather than computed from i, which keeps the waveform continuous while
    // the frequency moves.
    ph += 2 * kPi * (f0 + (f1 - f0) * i / n) / rate;
    v[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amp * std::sin(ph)));
  }
  return v;
}

std::vector<int16_t> WhiteNoise(int n, double amp, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (auto& x : v) x = static_cast<int16_t>(std::lround(amp * u(rng)));
  return v;
}

std::vector<int16_t> PinkNoise(int n, double amp, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  std::vector<double> t(static_cast<size_t>(n));
  // The tiny starting value keeps the later division by peak defined when every sample is zero.
  double peak = 1e-9;
  for (auto& y : t) {
    const double w = u(rng);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    y = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    // Updated after y is formed, so this term contributes the previous sample's noise.
    b6 = w * 0.115926;
    peak = std::max(peak, std::fabs(y));
  }
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(std::lround(amp * t[i] / peak));
  return v;
}

std::vector<int16_t> Square(int n, int period, int16_t amp) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  // The half period is an integer division, so period must be at least 2; 40 gives 20 samples at
  // amp, then 20 at -amp.
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = (i / (period / 2)) % 2 ? static_cast<int16_t>(-amp) : amp;
  return v;
}

std::vector<int16_t> Impulses(int n, int spacing, int16_t amp) {
  std::vector<int16_t> v(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; i += spacing) v[static_cast<size_t>(i)] = (i / spacing) % 2 ? static_cast<int16_t>(-amp) : amp;
  return v;
}

std::vector<int16_t> MixedSignal(int n, double rate) {
  std::vector<int16_t> out;
  const std::vector<int16_t>& speech = rate > 10000 ? Speech16k() : Speech8k();
  const int sec = static_cast<int>(rate);
  // The seed advances with each noise segment, so repeated passes don't repeat the same noise.
  uint32_t seed = 7;
  while (static_cast<int>(out.size()) < n) {
    out.insert(out.end(), speech.begin(), speech.end());
    auto add = [&out](const std::vector<int16_t>& v) { out.insert(out.end(), v.begin(), v.end()); };
    add(Sweep(2 * sec, 100, rate / 2 - 100, rate, 20000));
    add(WhiteNoise(sec, 32767, seed++));
    add(PinkNoise(sec, 20000, seed++));
    add(Square(sec / 2, 40, 32767));
    add(Impulses(sec / 2, 97, 30000));
    add(std::vector<int16_t>(static_cast<size_t>(sec / 2), 0));
    add(WhiteNoise(sec / 2, 300, seed++));
  }
  // Passes are appended whole, then cut to exactly n; a short n may therefore lose the later kinds
  // of signal.
  out.resize(static_cast<size_t>(n));
  return out;
}

uint8_t RefALawIndex(int16_t s) {
  const int x = s >> 3;
  // Negative values are mirrored by one's complement, so x = -1 has magnitude 0 and gets index
  // 127, while x = 0 gets 128. It also keeps x = -4096 inside the table, at 4095.
  const int mag = x >= 0 ? x : -x - 1;
  int k = 127;
  while (k > 0 && Ref().aDec[k] > mag) --k;
  return static_cast<uint8_t>(x >= 0 ? 128 + k : 127 - k);
}

// Indices run from 0 to 254 with 127 as the single zero level: d = 0 and d = -1 both give 127. At
// decision value 3 the signs differ: d = 3 gives 129, d = -3 gives 126.
uint8_t RefULawIndex(int16_t s) {
  const int d = s >> 2;
  if (d >= 0) {
    int k = 127;
    while (k > 0 && Ref().uDec[k] > d) --k;  // on a decision value: the level farther from zero
    return static_cast<uint8_t>(127 + k);
  }
  int k = 127;
  while (k > 0 && Ref().uDec[k] >= -d) --k;  // on a decision value: the level nearer zero
  return static_cast<uint8_t>(127 - k);
}

int16_t RefALawLinear(uint8_t b) {
  const int k = b >= 128 ? b - 128 : 127 - b;
  // For b = 255 the interval is 3968 to 4096, so the level is 4032 and the result 32256, which
  // fits int16_t.
  const int level = (Ref().aDec[k] + Ref().aDec[k + 1]) / 2;
  return static_cast<int16_t>((b >= 128 ? level : -level) * 8);
}

int16_t RefULawLinear(uint8_t b) {
  const int k = b >= 127 ? b - 127 : 127 - b;
  // Interval 0 decodes to exact zero instead of its midpoint, since it straddles both signs.
  const int level = k == 0 ? 0 : (Ref().uDec[k] + Ref().uDec[k + 1]) / 2;
  return static_cast<int16_t>((b >= 127 ? level : -level) * 4);
}

double SnrDb(const int16_t* ref, const int16_t* x, size_t n) {
  double se = 0;
  double sr = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(ref[i]) - x[i];
    se += d * d;
    sr += double(ref[i]) * ref[i];
  }
  // Identical signals, or n = 0, would divide by zero; 200 dB stands for a perfect match.
  if (se == 0) return 200.0;
  return 10 * std::log10(sr / se);
}

// The law is chosen at initialisation; the encode and free calls are the same for both. Samples
// short of a full 80-sample block, and blocks that don't complete a packet, yield no output. A
// failed create gives an empty result.
std::vector<std::vector<uint8_t>> EncodeRg711(const std::vector<int16_t>& in, int law, int frames) {
  RG711_Inst* e = nullptr;
  std::vector<std::vector<uint8_t>> packets;
  if (RG711U_10MS16B_create(&e) != 0) return packets;
  if (law == 1)
    RG711A_10MS16B_EncoderInit(e, 0, static_cast<int16_t>(80 * frames));
  else
    RG711U_10MS16B_EncoderInit(e, 0, static_cast<int16_t>(80 * frames));
  int16_t buf[SPEECH_CODEC_PAYLOAD_BYTES / 2];
  for (size_t b = 0; b + 80 <= in.size(); b += 80) {
    int16_t len = 0;
    RG711U_10MS16B_Encoder(e, &in[b], buf, &len);
    // A length of zero means the encoder is still gathering blocks for the current packet.
    if (len > 0) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(buf);
      packets.emplace_back(p, p + len);
    }
  }
  RG711U_10MS16B_free(e);
  return packets;
}

std::vector<std::vector<uint8_t>> EncodeWbpcm(const std::vector<int16_t>& in, int frames) {
  WBPCM_Inst* e = nullptr;
  std::vector<std::vector<uint8_t>> packets;
  if (WBPCM_10MS16B_create(&e) != 0) return packets;
  WBPCM_10MS16B_EncoderInit(e, static_cast<int16_t>(160 * frames));
  int16_t buf[SPEECH_CODEC_PAYLOAD_BYTES / 2];
  for (size_t b = 0; b + 160 <= in.size(); b += 160) {
    int16_t len = 0;
    WBPCM_10MS16B_Encoder(e, &in[b], buf, &len);
    if (len > 0) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(buf);
      packets.emplace_back(p, p + len);
    }
  }
  WBPCM_10MS16B_free(e);
  return packets;
}

}  // namespace codectest

#include <gtest/gtest.h>

#include "codec/RG711.h"
#include "codec/RG711Frame.h"
#include "codec/WBPCM.h"

namespace codectest {

void CorruptSecondFloorFrame(std::vector<uint8_t>& packet) {
  codec::Rg711PacketInfo info;
  ASSERT_TRUE(codec::Rg711ParsePacket(packet.data(), static_cast<int>(packet.size()), info));
  // Floor frames follow the header and the ceil bytes. Their lengths vary, so the first must be
  // decoded to find where the second starts.
  uint8_t* floor0 = packet.data() + info.nHeaderBytes + info.nCeilTotal;
  uint8_t codes[80];
  const int len0 = codec::Rg711DecodeFrame(floor0, info.nFloorTotal, false, codes);
  ASSERT_GT(len0, 0);
  ASSERT_TRUE(codec::Rg711FrameIsCoded(floor0 + len0));
  std::memset(floor0 + len0 + 14, 0xFF, 4);  // no symbol holds 0xFFFFFFFF: undecodable
}

std::vector<int16_t> FilterBankOnly(const std::vector<int16_t>& in) {
  // The states start at zero and must persist across blocks, or each 160-sample boundary would
  // restart the filters.
  codec::AllPassState ana[2][3] = {};
  codec::AllPassState syn[2][3] = {};
  // Rounded down to whole blocks, so a trailing partial block is left out.
  std::vector<int16_t> out(in.size() / 160 * 160);
  for (size_t b = 0; b < out.size(); b += 160) {
    int16_t lo[80];
    int16_t hi[80];
    codec::WbpcmAnalysis(ana, &in[b], lo, hi);
    codec::WbpcmSynthesis(syn, lo, hi, &out[b]);
  }
  return out;
}

}  // namespace codectest
