/*
 * Produces the sound files for a test call and measures how well one end's recording matches what
 * the other end sent. The measuring runs from ReadMono through AlignAt, which finds the lag second
 * by second, to the delay, SNR and band figures in Analyse, all gathered in one CallFigures.
 * ReadPlayoutStats adds the slot counts to the same struct afterwards, and Describe turns it into
 * text. Samples keep their 16-bit scale even as floats, so levels are taken against 32768. Apart
 * from PeakLevelBetween and the WAV check, the code assumes 16 kHz.
 */
#include "tools/DemoAudio.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <vector>

#include "codec/SpeechCodec.h"
#include "platform/Process.h"
#include "platform/sound/RiffFile.h"
#include "platform/sound/SoundDevice.h"

namespace demoaudio {

namespace {

constexpr int kRate = 16000;
constexpr double kPi = 3.14159265358979323846;

// Values are not scaled to -1..1; the thresholds in Analyse rely on that. The outputs are set only
// on success.
bool ReadMono(const std::string& strPath, std::vector<float>* out, int* rate) {
  platform::sound::WavAudio audio;
  if (!platform::sound::ReadWavFile(strPath, audio)) return false;
  const std::vector<int16_t> mono = platform::sound::MixToMono(audio);
  out->assign(mono.begin(), mono.end());
  *rate = audio.nSampleRate;
  return true;
}

// Average of each block of n samples.
std::vector<float> Decimate(const std::vector<float>& x, size_t n) {
  // A last block shorter than n is dropped.
  std::vector<float> y(x.size() / n);
  for (size_t i = 0; i < y.size(); ++i) {
    double s = 0;
    // Absolute values make this a loudness envelope; plain averages of a tone would come out near
    // zero.
    for (size_t k = 0; k < n; ++k) s += std::fabs(x[i * n + k]);
    y[i] = static_cast<float>(s / static_cast<double>(n));
  }
  return y;
}

// Normalised correlation of a[ia..ia+n) with b[ib..ib+n).
double Corr(const std::vector<float>& a, size_t ia, const std::vector<float>& b, size_t ib, size_t n) {
  // Both ranges must lie inside their vectors; BestLag and Analyse check this before calling. The
  // means are removed first, so neither a constant offset nor a gain changes the result, which
  // lies between -1 and 1.
  double sab = 0, saa = 0, sbb = 0, ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[ia + i];
    mb += b[ib + i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = a[ia + i] - ma, y = b[ib + i] - mb;
    sab += x * y;
    saa += x * x;
    sbb += y * y;
  }
  // A constant window has no variance and counts as no match instead of dividing by zero.
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

// The lag (samples of b after a) in [0, maxLag] that best matches a window of a starting at `from`.
long BestLag(const std::vector<float>& a, size_t from, size_t n, const std::vector<float>& b, long minLag, long maxLag,
             double* peak) {
  // When no lag fits inside both signals the peak stays at -2, which fails the 0.5 test in
  // Analyse. Among equal matches the smallest lag wins.
  long best = -1;
  double bestC = -2;
  for (long lag = minLag; lag <= maxLag; ++lag) {
    const long ib = static_cast<long>(from) + lag;
    // The sign is tested before the cast to size_t, where a negative start would become a huge
    // index.
    if (ib < 0 || static_cast<size_t>(ib) + n > b.size() || from + n > a.size()) continue;
    const double c = Corr(a, from, b, static_cast<size_t>(ib), n);
    if (c > bestC) {
      bestC = c;
      best = lag;
    }
  }
  if (peak) *peak = bestC;
  return best;
}

// The lag of the source inside the recording around `from`: coarse on envelopes, then exact.
long AlignAt(const std::vector<float>& src, const std::vector<float>& rec, size_t from, size_t n, double* peak) {
  constexpr size_t kDec = 16;  // 1-ms envelope
  const std::vector<float> es = Decimate(src, kDec), er = Decimate(rec, kDec);
  // One envelope step is 16 samples, so a one-second window compares just 1000 points per lag, and
  // the whole range takes 1701 lags. Trying each sample lag at full rate would cost several
  // hundred times more.
  const long coarse = BestLag(es, from / kDec, n / kDec, er, -200, 1500, nullptr);  // -200 ms .. 1.5 s
  if (coarse < -200) return LONG_MIN;
  // Refines to one sample within 3 ms either side of the coarse answer: a coarse lag of 120 ms is
  // 1920 samples, so 1872 to 1968 are tried.
  return BestLag(src, from, n, rec, coarse * static_cast<long>(kDec) - 48, coarse * static_cast<long>(kDec) + 48, peak);
}

// 4-7 kHz energy through two band-pass biquads.
double BandEnergy(const std::vector<float>& x, size_t from, size_t n) {
  // Both stages use the same band-pass around 5.3 kHz, with coefficients already divided by a0.
  // The middle input coefficient of this filter is zero, which is why no b1 appears. The result is
  // a sum, not a mean, so only ranges of equal length can be compared.
  const double f0 = 5300, q = 1.2;
  const double w = 2 * kPi * f0 / kRate, alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
  const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2 * std::cos(w) / a0, a2 = (1 - alpha) / a0;
  double e = 0;
  double s1[4] = {}, s2[4] = {};
  for (size_t i = from; i < from + n && i < x.size(); ++i) {
    double v = x[i];
    for (int stage = 0; stage < 2; ++stage) {
      // Each stage keeps its last two inputs in z[0] and z[1] and its last two outputs in z[2] and
      // z[3].
      double* z = stage == 0 ? s1 : s2;
      const double y = b0 * v + b2 * z[1] - a1 * z[2] - a2 * z[3];
      z[1] = z[0];
      z[0] = v;
      z[3] = z[2];
      z[2] = y;
      v = y;
    }
    e += v * v;
  }
  return e;
}

}  // namespace

void SetDevices(const std::string& strMic, const std::string& strRecord) {
  if (!strMic.empty()) platform::SetEnvironmentValue("KESTRO_AUDIO_IN", strMic);
  if (!strRecord.empty()) platform::SetEnvironmentValue("KESTRO_AUDIO_OUT", strRecord);
}

std::string CLevelMeter::Poll() {
  std::ifstream f(m_strPath, std::ios::binary);
  if (!f) return "";
  f.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(f.tellg());
  // Fewer than two new bytes cannot hold a sample. m_nRead stays as it is, so the next call looks
  // again from the same place.
  if (size < m_nRead + 2) return "";
  const uint64_t keep = kRate;  // at most 500 ms of 16-bit samples
  // Starts at the unread part or 16000 bytes before the end, whichever is later. With 44 bytes
  // read and a size of 40045, reading starts at 24044; the even offset keeps the two bytes of a
  // sample together.
  const uint64_t from = std::max(m_nRead, size >= keep ? ((size - keep) & ~uint64_t{1}) : m_nRead);
  std::vector<char> buf(static_cast<size_t>(size - from));
  f.seekg(static_cast<std::streamoff>(from));
  f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // An odd last byte is half a sample and is left for the next call. Older audio skipped above
  // counts as read.
  m_nRead = size & ~uint64_t{1};
  double sum = 0;
  const size_t n = buf.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    // The bytes go through uint8_t because a negative char would spread its sign over the high
    // byte.
    const int16_t s = static_cast<int16_t>(static_cast<uint8_t>(buf[2 * i]) | (static_cast<uint8_t>(buf[2 * i + 1]) << 8));
    sum += static_cast<double>(s) * s;
  }
  const double rms = n ? std::sqrt(sum / static_cast<double>(n)) : 0;
  const double db = rms > 0 ? 20 * std::log10(rms / 32768.0) : -96.0;
  // One bar per 3 dB from -60 dBFS up: an RMS of 3276.8 is -20 dBFS and gives 13 bars, full scale
  // gives 20.
  const int bars = std::clamp(static_cast<int>((db + 60) / 3), 0, 20);
  char text[96];
  std::snprintf(text, sizeof(text), "%6.1f dBFS |%-20s|", db, std::string(static_cast<size_t>(bars), '#').c_str());
  return text;
}

bool WriteTwoToneFile(const std::string& strPath, double seconds, int variant) {
  platform::sound::CRiffWavWriter writer;
  if (!writer.Open(strPath, kRate, 1)) return false;
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<int16_t> s(n, 0);
  // 200-ms bursts, 1 kHz and 6 kHz in turn, with gaps of 50 to 250 ms that never repeat in a pattern
  // (so an alignment has one answer).
  uint32_t seed = variant == 0 ? 12345u : 777u;
  const double low = variant == 0 ? 1000 : 2000, highFreq = variant == 0 ? 6000 : 5000;
  size_t pos = 0;
  bool high = false;
  while (pos < n) {
    const double freq = high ? highFreq : low;
    for (size_t i = 0; i < kRate / 5 && pos + i < n; ++i) {
      // The phase follows the position in the file, not in the burst. The peak of 8000 is about
      // -12 dBFS.
      s[pos + i] = static_cast<int16_t>(8000 * std::sin(2 * kPi * freq * static_cast<double>(pos + i) / kRate));
    }
    pos += kRate / 5;
    seed = seed * 1103515245u + 12345u;
    // The gap is 800 to 3999 samples. For variant 0 the first draw gives 3036, so the gap is 3836
    // samples and the second burst starts at 7036. The generator is seeded with a constant and
    // wraps at 32 bits, so a variant repeats exactly; the upper bits are used because the low bits
    // of such a generator cycle quickly.
    pos += kRate / 20 + (seed >> 16) % (kRate / 5);
    high = !high;
  }
  const bool ok = writer.Write(s.data(), n);
  writer.Close();
  return ok;
}

bool WriteCodecOnlyFile(const std::string& strSource, const std::string& strOut) {
  platform::sound::WavAudio audio;
  if (!platform::sound::ReadWavFile(strSource, audio) || audio.nSampleRate != kRate) return false;
  const std::vector<int16_t> mono = platform::sound::MixToMono(audio);
  WBPCM_Inst* enc = nullptr;
  WBPCM_Inst* dec = nullptr;
  if (WBPCM_10MS16B_create(&enc) != 0 || WBPCM_10MS16B_create(&dec) != 0) return false;
  // 480 samples are 30 ms at 16 kHz, while the loop below feeds 10 ms at a time.
  WBPCM_10MS16B_EncoderInit(enc, 480);
  WBPCM_10MS16B_DecoderInit(dec);
  std::vector<int16_t> out;
  int16_t encoded[404];  // 808 bytes
  int16_t decoded[WBPCM_DECODED_SAMPLES];
  // One encoder and one decoder run through the whole file, so blocks must go in order. A
  // remainder under 160 samples is left out.
  for (size_t pos = 0; pos + 160 <= mono.size(); pos += 160) {
    int16_t len = 0;
    // A block that yields no bytes has no packet to decode yet and is passed over.
    if (WBPCM_10MS16B_Encoder(enc, mono.data() + pos, encoded, &len) < 0 || len <= 0) continue;
    // Rounds up to whole 16-bit words, so 61 bytes take 31 words with the last byte zero.
    std::vector<uint16_t> payload((static_cast<size_t>(len) + 1) / 2, 0);
    std::memcpy(payload.data(), encoded, static_cast<size_t>(len));
    int16_t type = 0;
    const int16_t n = WBPCM_10MS16B_Decoder(dec, payload.data(), len, decoded, &type);
    if (n > 0) out.insert(out.end(), decoded, decoded + n);
  }
  WBPCM_10MS16B_free(enc);
  WBPCM_10MS16B_free(dec);
  platform::sound::CRiffWavWriter writer;
  if (!writer.Open(strOut, kRate, 1)) return false;
  const bool ok = writer.Write(out.data(), out.size());
  writer.Close();
  return ok;
}

CallFigures Analyse(const std::string& strSource, const std::string& strRecording, const std::string& strOwnMic) {
  CallFigures f;
  std::vector<float> src, rec, own;
  int srcRate = 0, recRate = 0, ownRate = 0;
  if (!ReadMono(strSource, &src, &srcRate) || !ReadMono(strRecording, &rec, &recRate)) return f;
  if (srcRate != kRate || recRate != kRate) return f;
  // Set before any alignment, so a recording that matches nothing still reports its length.
  f.secondsHeard = static_cast<double>(rec.size()) / kRate;
  const int64_t t0Src = platform::sound::ReadTimeLine(strSource), t0Rec = platform::sound::ReadTimeLine(strRecording);
  // Nanoseconds to milliseconds. If the recording's device started 40 ms after the source's, a lag
  // of 1280 samples (80 ms) means a delay of 120 ms. Without both time lines the delay is the lag
  // alone.
  const double lineMs = t0Src >= 0 && t0Rec >= 0 ? static_cast<double>(t0Rec - t0Src) / 1e6 : 0;
  // Per 1-s window of the source that the recording can hold.
  std::vector<double> delays, lags;
  // The last second of the recording is kept back as room for the lag; a recording of one second
  // or less therefore stays unaligned.
  const size_t usable = std::min(src.size(), rec.size() > kRate ? rec.size() - kRate : 0);
  for (size_t from = 0; from + kRate <= usable; from += kRate) {
    double peak = 0;
    double energy = 0;
    for (size_t i = from; i < from + kRate; ++i) energy += static_cast<double>(src[i]) * src[i];
    // An RMS of 100 is about -50 dBFS.
    if (energy / kRate < 100.0 * 100.0) continue;  // a quiet second aligns on nothing
    const long lag = AlignAt(src, rec, from, kRate, &peak);
    if (lag == LONG_MIN || peak < 0.5) continue;
    lags.push_back(static_cast<double>(lag));
    delays.push_back(static_cast<double>(lag) * 1000.0 / kRate + lineMs);
  }
  if (delays.empty()) return f;
  f.bAligned = true;
  std::vector<double> sorted = delays;
  std::sort(sorted.begin(), sorted.end());
  // The upper middle value for an even count: with four delays, the third smallest.
  f.delayMs = sorted[sorted.size() / 2];
  f.delayP95Ms = sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
  const size_t third = std::max<size_t>(1, lags.size() / 3);
  double first = 0, last = 0;
  for (size_t i = 0; i < third; ++i) {
    first += lags[i];
    last += lags[lags.size() - 1 - i];
  }
  // Averaging a third of the windows at each end dampens single outliers. Positive means the
  // recording falls further behind: lags of 1600, 1600 and 1760 samples give 10 ms.
  f.delaySpreadMs = (last - first) / static_cast<double>(third) * 1000.0 / kRate;
  // Segmental SNR over 20-ms segments of the source above -40 dBFS, each at the nearest window's lag.
  double snrSum = 0;
  int segs = 0;
  double bandSrc = 0, bandRec = 0;
  constexpr size_t kSeg = kRate / 50;
  for (size_t from = 0; from + kSeg <= usable; from += kSeg) {
    const size_t w = std::min(from / kRate, lags.size() - 1);
    const long lag = static_cast<long>(lags[w]);
    const long ib = static_cast<long>(from) + lag;
    if (ib < 0 || static_cast<size_t>(ib) + kSeg > rec.size()) continue;
    double e = 0;
    for (size_t i = from; i < from + kSeg; ++i) e += static_cast<double>(src[i]) * src[i];
    const double rms = std::sqrt(e / kSeg);
    if (rms < 32768.0 * 0.01) continue;  // -40 dBFS
    const double r = Corr(src, from, rec, static_cast<size_t>(ib), kSeg);
    // r2 is the share of the segment's energy that the source explains and the rest counts as
    // noise, so r = 0.9 gives 0.81 / 0.19, about 6.3 dB. The clamp keeps the logarithm and the
    // division finite for r of 0 or 1.
    const double r2 = std::clamp(r * r, 1e-6, 0.999999);  // -60 to +60 dB per segment
    snrSum += 10 * std::log10(r2 / (1 - r2));
    ++segs;
  }
  f.segSnrDb = segs ? snrSum / segs : 0;
  // Still in time order, unlike the sorted delays, so this is the lag from the middle of the call.
  const long lag0 = static_cast<long>(lags[lags.size() / 2]);
  if (lag0 >= 0 && static_cast<size_t>(lag0) < rec.size()) {
    // Both energies cover the same number of samples, which their ratio needs.
    const size_t n = std::min(usable, rec.size() - static_cast<size_t>(lag0));
    bandSrc = BandEnergy(src, 0, n);
    bandRec = BandEnergy(rec, static_cast<size_t>(lag0), n);
    f.bandDb = bandSrc > 0 && bandRec > 0 ? 10 * std::log10(bandRec / bandSrc) : -99;
  }
  if (!strOwnMic.empty() && ReadMono(strOwnMic, &own, &ownRate) && ownRate == kRate) {
    double peak = 0;
    const size_t n = std::min<size_t>(kRate, own.size());
    // Samples one second in every three; the best match found is kept, so a single audible echo is
    // enough to raise the figure.
    for (size_t from = 0; from + n <= std::min(own.size(), usable); from += 3 * kRate) {
      double p = 0;
      AlignAt(own, rec, from, n, &p);
      peak = std::max(peak, p);
    }
    f.ownPeak = peak;
  }
  return f;
}

bool PeakLevelBetween(const std::string& strRecording, int64_t fromNs, int64_t toNs, double* pDbfs) {
  std::vector<float> rec;
  int rate = 0;
  const int64_t t0 = platform::sound::ReadTimeLine(strRecording);
  if (t0 < 0 || !ReadMono(strRecording, &rec, &rate) || rate <= 0 || toNs <= fromNs || fromNs < t0) return false;
  // Multiplying before dividing keeps fractions of a second: 25 ms at 16 kHz becomes sample 400.
  const auto index = [&](int64_t ns) { return static_cast<size_t>((ns - t0) * rate / 1000000000); };
  const size_t from = index(fromNs), to = index(toNs), block = static_cast<size_t>(rate / 50);
  if (to > rec.size()) return false;
  double peak = 0;
  // Only whole 20-ms blocks counted from the start of the span are measured. A shorter span
  // reaches none and reads as -120, so callers should leave at least one block.
  for (size_t i = from; i + block <= to; i += block) {
    double sum = 0;
    for (size_t k = i; k < i + block; ++k) sum += static_cast<double>(rec[k]) * rec[k];
    peak = std::max(peak, std::sqrt(sum / static_cast<double>(block)));
  }
  *pDbfs = peak > 0 ? std::max(-120.0, 20 * std::log10(peak / 32768.0)) : -120.0;
  return true;
}

std::string CheckClosedWav(const std::string& strPath) {
  std::ifstream f(strPath, std::ios::binary);
  if (!f) return "cannot be opened";
  f.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(f.tellg());
  f.seekg(0);
  uint8_t h[44] = {};
  if (size < sizeof(h) || !f.read(reinterpret_cast<char*>(h), sizeof(h))) return "shorter than its header";
  // Widened to 64 bits so that the top byte cannot reach a sign bit and the sizes compare directly
  // with the file length.
  const auto le32 = [&](size_t at) {
    return static_cast<uint64_t>(h[at]) | (static_cast<uint64_t>(h[at + 1]) << 8) |
           (static_cast<uint64_t>(h[at + 2]) << 16) | (static_cast<uint64_t>(h[at + 3]) << 24);
  };
  // Expecting "data" at offset 36 accepts only the plain 44-byte layout, with no extra chunks
  // before the samples.
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0)
    return "no RIFF/WAVE header";
  // The RIFF size leaves out its own first 8 bytes and the data size the whole header: a file of
  // 32044 bytes must say 32036 and 32000.
  if (le32(4) != size - 8) return "RIFF size " + std::to_string(le32(4)) + " for a file of " + std::to_string(size);
  if (le32(40) != size - 44) return "data size " + std::to_string(le32(40)) + " for a file of " + std::to_string(size);
  platform::sound::WavAudio audio;
  std::string error;
  if (!platform::sound::ReadWavFile(strPath, audio, &error)) return "unreadable: " + error;
  return "";
}

void ReadPlayoutStats(const std::string& strRecording, CallFigures* f) {
  std::FILE* file = std::fopen((strRecording + ".stats").c_str(), "rb");
  // The slot counts keep their -1, which Describe takes as nothing to report.
  if (file == nullptr) return;
  char name[64];
  long long value = 0;
  // Reads name and number pairs up to the first that does not parse; other names are ignored. The
  // width of 63 leaves room for the terminator.
  while (std::fscanf(file, "%63s %lld", name, &value) == 2) {
    if (std::strcmp(name, "decoded") == 0) f->decodedSlots = static_cast<int>(value);
    if (std::strcmp(name, "concealed") == 0) f->concealedSlots = static_cast<int>(value);
  }
  std::fclose(file);
}

std::string Describe(const CallFigures& f) {
  if (!f.bAligned) return "not aligned (nothing of the source heard)";
  char text[320];
  int n = std::snprintf(text, sizeof(text),
                        "delay %.0f ms (p95 %.0f, drift %+.0f ms), segmental SNR %.1f dB, 4-7 kHz energy %+.1f dB, "
                        "own-mic peak %.2f, %.1f s heard",
                        f.delayMs, f.delayP95Ms, f.delaySpreadMs, f.segSnrDb, f.bandDb, f.ownPeak, f.secondsHeard);
  // snprintf returns the length it wanted, so the tail is added only if the first part fitted.
  // With 95 decoded and 5 concealed it reads 5 of 100 slots, 5.0 %.
  if (f.concealedSlots >= 0 && n > 0 && n < static_cast<int>(sizeof(text))) {
    std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), ", concealed %d of %d slots (%.1f %%)",
                  f.concealedSlots, f.decodedSlots + f.concealedSlots, f.ConcealedPercent());
  }
  return text;
}

}  // namespace demoaudio
