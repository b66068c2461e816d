/*
 * Checks the sound devices that tests and tools can use without a card, and the system ones where
 * they open. The helpers at the top build WAV files byte by byte, from samples through chunks to
 * the RIFF frame, so that the capture tests can feed both well-formed and damaged headers. Devices
 * follow one order of calls: Open with rate, channels and block size, then Read or Write in blocks
 * of 160 samples, which are 10 ms at 16 kHz, then Close. The playout tests read their files back
 * with ReadWavFile, and the null device tests measure real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "VengTestKit.h"
#include "platform/sound/RiffFile.h"
#include "platform/sound/SoundDevice.h"

namespace {

using namespace platform::sound;
using vengtest::TempDir;

// Low byte first, as RIFF wants; bits above the low 16 are dropped. 0xFFFE becomes FE FF.
void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
// id must have four characters. An odd body gets a pad byte that the size field leaves out: "abc"
// gives size 3 but takes 12 bytes with the header. A sizeOverride of 0 or more writes a size that
// need not match the body, for damaged files.
std::string Chunk(const char* id, const std::string& body, int64_t sizeOverride = -1) {
  std::string s(id, 4);
  Put32(s, static_cast<uint32_t>(sizeOverride >= 0 ? sizeOverride : static_cast<int64_t>(body.size())));
  s += body;
  if (body.size() % 2) s.push_back('\0');
  return s;
}
// Returns 16 bytes, or 40 when extensible. The extensible form puts 0xFFFE in the tag field and
// moves the real tag into the subformat, so a reader must look there to tell PCM from float. For
// 16 kHz mono with 16 bits the byte rate is 32000 and the block size 2.
std::string Fmt(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits, bool extensible = false) {
  std::string f;
  Put16(f, extensible ? 0xFFFE : tag);
  Put16(f, ch);
  Put32(f, rate);
  Put32(f, rate * ch * bits / 8);
  Put16(f, static_cast<uint16_t>(ch * bits / 8));
  Put16(f, bits);
  if (extensible) {
    // The size of what follows this field: 2 bytes of valid bits, 4 of channel mask and 16 of
    // subformat.
    Put16(f, 22);
    Put16(f, bits);
    Put32(f, ch == 2 ? 3 : 4);
    Put16(f, tag);  // subformat GUID: tag, then the fixed tail
    const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    f.append(reinterpret_cast<const char*>(tail), sizeof(tail));
  }
  return f;
}
std::string Samples(const std::vector<int16_t>& v) {
  std::string s;
  for (int16_t x : v) Put16(s, static_cast<uint16_t>(x));
  return s;
}
std::string Riff(const std::string& chunks) {
  std::string s = "RIFF";
  // The RIFF size counts the four bytes of WAVE and the chunks, but not the eight bytes of RIFF
  // and the size itself.
  Put32(s, static_cast<uint32_t>(4 + chunks.size()));
  return s + "WAVE" + chunks;
}

// Neighbouring samples differ, so a shift by one sample shows up in a comparison. With the default
// step, 1600 samples end at 4797, well inside 16 bits; a much longer ramp would wrap.
std::vector<int16_t> Ramp(int n, int step = 3) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<int16_t>(i * step);
  return v;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads all of a WAV capture at 16 kHz mono until silence runs past the end.
std::vector<int16_t> ReadAll(IAudioCapture& c, int blocks) {
  std::vector<int16_t> v(static_cast<size_t>(blocks) * 160);
  // Each read must succeed even past the end of the file, where the capture delivers silence
  // instead of failing.
  for (int b = 0; b < blocks; ++b) EXPECT_TRUE(c.Read(&v[static_cast<size_t>(b) * 160], 160));
  return v;
}

TEST(WavCapture, HeaderTable) {
  TempDir dir;
  const std::vector<int16_t> mono = Ramp(1600);
  // The channels lie 100 above and 100 below the mono ramp. Their mean is the ramp itself, while a
  // reader that took just one channel would be off by 100.
  std::vector<int16_t> stereo;
  for (int16_t x : mono) {
    stereo.push_back(static_cast<int16_t>(x + 100));
    stereo.push_back(static_cast<int16_t>(x - 100));
  }
  struct Row {
    const char* name;
    std::string bytes;
    bool opens;
    int expectSamples;  // of the file's audio at 16 kHz, -1 to skip
  } rows[] = {
      {"mono", Riff(Chunk("fmt ", Fmt(1, 1, 16000, 16)) + Chunk("data", Samples(mono))), true, 1600},
      {"stereo", Riff(Chunk("fmt ", Fmt(1, 2, 16000, 16)) + Chunk("data", Samples(stereo))), true, 1600},
      {"8 kHz", Riff(Chunk("fmt ", Fmt(1, 1, 8000, 16)) + Chunk("data", Samples(Ramp(800)))), true, -1},
      {"extensible", Riff(Chunk("fmt ", Fmt(1, 1, 16000, 16, true)) + Chunk("data", Samples(mono))), true, 1600},
      {"extensible float", Riff(Chunk("fmt ", Fmt(3, 1, 16000, 16, true)) + Chunk("data", Samples(mono))), false, -1},
      {"odd chunk first", Riff(Chunk("LIST", "abc") + Chunk("fmt ", Fmt(1, 1, 16000, 16)) + Chunk("data", Samples(mono))),
       true, 1600},
      {"data before fmt", Riff(Chunk("data", Samples(mono)) + Chunk("fmt ", Fmt(1, 1, 16000, 16))), true, 1600},
      {"no data", Riff(Chunk("fmt ", Fmt(1, 1, 16000, 16))), false, -1},
      {"no fmt", Riff(Chunk("data", Samples(mono))), false, -1},
      {"truncated fmt", Riff(Chunk("fmt ", Fmt(1, 1, 16000, 16).substr(0, 12))), false, -1},
      {"8-bit", Riff(Chunk("fmt ", Fmt(1, 1, 16000, 8)) + Chunk("data", std::string(1600, '\x80'))), false, -1},
      {"0 channels", Riff(Chunk("fmt ", Fmt(1, 0, 16000, 16)) + Chunk("data", Samples(mono))), false, -1},
      {"0 rate", Riff(Chunk("fmt ", Fmt(1, 1, 0, 16)) + Chunk("data", Samples(mono))), false, -1},
      {"data beyond the file", Riff(Chunk("fmt ", Fmt(1, 1, 16000, 16)) + Chunk("data", Samples(mono), 1 << 30)), true,
       1600},
      {"not RIFF", std::string("RIFX") + std::string(40, '\0'), false, -1},
      {"empty", std::string(), false, -1},
  };
  int i = 0;
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.File("case" + std::to_string(i++) + ".wav");
    WriteFile(path, row.bytes);
    auto cap = CreateWavCapture(path, false);
    // Damaged files must be refused at Open already; those rows end here without a read.
    ASSERT_EQ(row.opens, cap->Open(16000, 1, 160));
    if (!row.opens) continue;
    // 12 blocks are 1920 samples: the 1600 of the file and 320 of silence.
    const std::vector<int16_t> got = ReadAll(*cap, 12);
    if (row.expectSamples == 1600) {
      // Stereo is the mean of its two channels: the same ramp.
      for (int k = 0; k < 1600; ++k) ASSERT_EQ(mono[static_cast<size_t>(k)], got[static_cast<size_t>(k)]) << k;
      for (size_t k = 1600; k < got.size(); ++k) ASSERT_EQ(0, got[k]) << "silence after the end";
    } else {
      // 8 kHz, resampled: twice as many samples of a smooth ramp, then silence.
      int nonzero = 0;
      // Exact values depend on the resampler, so only the length is checked: 800 samples at 8 kHz
      // should give about 1600. The margin leaves room for zeros at the ramp's start and for the
      // filter's edges.
      for (int16_t x : got) nonzero += x != 0;
      EXPECT_NEAR(1600, nonzero, 40);
    }
    cap->Close();
  }
}

TEST(WavCapture, WritesTheTimeLineAtTheFirstBlock) {
  TempDir dir;
  const std::string path = dir.File("in.wav");
  WriteFile(path, Riff(Chunk("fmt ", Fmt(1, 1, 16000, 16)) + Chunk("data", Samples(Ramp(320)))));
  auto cap = CreateWavCapture(path, false);
  ASSERT_TRUE(cap->Open(16000, 1, 160));
  // Open alone must not create the time line file; it appears with the first Read, so its time
  // belongs to the first block.
  EXPECT_FALSE(std::ifstream(TimeLinePath(path)).good());
  int16_t b[160];
  ASSERT_TRUE(cap->Read(b, 160));
  long long ns = 0;
  std::ifstream t0(TimeLinePath(path));
  ASSERT_TRUE(t0 >> ns);
  EXPECT_GT(ns, 0);
}

TEST(WavPlayout, HeaderStaysReadableWhileGrowingAndAtClose) {
  TempDir dir;
  const std::string path = dir.File("out.wav");
  auto out = CreateWavPlayout(path, false);
  ASSERT_TRUE(out->Open(16000, 1, 160));
  const std::vector<int16_t> ramp = Ramp(160, 7);
  // 150 blocks are 24000 samples, or 1.5 s. The check before Close asks for only 16000, so the
  // header may lag behind the data by up to half a second.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(out->Write(ramp.data(), 160));
  // One second was written and the file is still open: as a killed process would leave it.
  WavAudio a;
  ASSERT_TRUE(ReadWavFile(path, a));
  EXPECT_EQ(16000, a.nSampleRate);
  EXPECT_EQ(1, a.nChannels);
  EXPECT_GE(a.samples.size(), 16000u);
  out->Close();
  ASSERT_TRUE(ReadWavFile(path, a));
  ASSERT_EQ(150u * 160u, a.samples.size());
  // Sample 165 is the sixth of the second block, so it must repeat ramp[5], which is 35. A gap or
  // overlap between blocks would change it.
  EXPECT_EQ(ramp[5], a.samples[160 + 5]);
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  // A 44-byte header and 48000 bytes of samples, with nothing after them.
  EXPECT_EQ(44 + 150 * 160 * 2, static_cast<int>(f.tellg()));
  EXPECT_TRUE(std::ifstream(TimeLinePath(path)).good());
}

TEST(WavPlayout, WriterStopsAtItsSizeLimit) {
  TempDir dir;
  CRiffWavWriter w;
  ASSERT_TRUE(w.Open(dir.File("limit.wav"), 16000, 1));
  w.SetDataLimitForTest(1000);
  const std::vector<int16_t> ramp = Ramp(160);
  EXPECT_TRUE(w.Write(ramp.data(), 160));   // 320 bytes
  EXPECT_TRUE(w.Write(ramp.data(), 160));   // 640
  EXPECT_TRUE(w.Write(ramp.data(), 160));   // 960
  EXPECT_FALSE(w.Write(ramp.data(), 160));  // would pass 1000
  w.Close();
  WavAudio a;
  ASSERT_TRUE(ReadWavFile(dir.File("limit.wav"), a));
  // Three blocks of 160: the refused fourth one must leave no partial data behind.
  EXPECT_EQ(480u, a.samples.size());
  // The same writer is used again after Close; a missing folder makes Open fail rather than being
  // created.
  EXPECT_FALSE(w.Open(dir.File("nofolder/x.wav"), 16000, 1));
}

TEST(NullDevice, PacedTenMillisecondBlocksAndManualMode) {
  auto cap = CreateNullCapture(true);
  ASSERT_TRUE(cap->Open(16000, 1, 160));
  int16_t b[160];
  // A nonzero mark, so that the zero checked below proves that Read filled the buffer.
  b[0] = 5;
  ASSERT_TRUE(cap->Read(b, 160));  // starts the time line
  EXPECT_EQ(0, b[0]);
  // Taken after the first read, which starts the pacing, so the 50 reads that follow span 500 ms.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cap->Read(b, 160));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NEAR(500, ms, 30);

  auto manual = CreateNullPlayout(false);
  ASSERT_TRUE(manual->Open(16000, 1, 160));
  const auto m0 = std::chrono::steady_clock::now();
  // 1000 blocks hold 10 s of sound; finishing in under half a second shows that the manual mode
  // does not wait.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(manual->Write(b, 160));
  EXPECT_LT(std::chrono::steady_clock::now() - m0, std::chrono::milliseconds(500));
  EXPECT_FALSE(CreateNullCapture(false)->Open(0, 1, 160));
}

TEST(DeviceChoice, FromTextAndAcousticPath) {
  EXPECT_EQ(DeviceChoice::Kind::System, DeviceChoice::FromText("").kind);
  EXPECT_EQ(DeviceChoice::Kind::System, DeviceChoice::FromText("system").kind);
  EXPECT_EQ(DeviceChoice::Kind::Null, DeviceChoice::FromText("null").kind);
  // The space must stay in the path: the text is taken whole, not split.
  const DeviceChoice f = DeviceChoice::FromText("/tmp/a b.wav");
  EXPECT_EQ(DeviceChoice::Kind::File, f.kind);
  EXPECT_EQ("/tmp/a b.wav", f.path);
  EXPECT_TRUE(CSoundDeviceFactory(DeviceChoice::FromText(""), DeviceChoice::FromText("")).HasAcousticPath());
  // Making only the second device null is enough to lose the acoustic path.
  EXPECT_FALSE(CSoundDeviceFactory(DeviceChoice::FromText(""), DeviceChoice::FromText("null")).HasAcousticPath());
  EXPECT_EQ(0, CSoundDeviceFactory(DeviceChoice::FromText("null"), DeviceChoice::FromText("null")).Probe(true, true));
}

#ifdef _WIN32
// The wave mapper: on a machine (or Wine prefix) without sound it fails to open; with sound a few
// blocks each way complete. Either way nothing hangs.
TEST(WinmmDevice, OpensAndRunsOrFailsCleanly) {
  auto out = CreateSystemPlayout();
  auto in = CreateSystemCapture();
  int16_t b[160] = {};
  if (out->Open(16000, 1, 160)) {
    for (int i = 0; i < 10; ++i)
      if (!out->Write(b, 160)) break;
    out->Close();
  }
  if (in->Open(16000, 1, 160)) {
    for (int i = 0; i < 3; ++i)
      if (!in->Read(b, 160)) break;
    in->Close();
  }
  // Close comes a second time here, or without a successful Open; both must be harmless.
  in->Close();
  out->Close();
}
#endif

#ifndef _WIN32
// alsa-lib's "null" PCM takes every call without a card; skipped where it does not open.
TEST(AlsaDevice, NullPcmOpenConfigureRunClose) {
  auto out = CreateAlsaPlayout("null");
  auto in = CreateAlsaCapture("null");
  ASSERT_TRUE(out && in);
  // The skip returns from the test at once, so the loop below runs only with both directions open.
  if (!out->Open(16000, 1, 160) || !in->Open(16000, 1, 160)) GTEST_SKIP() << "alsa-lib's null PCM does not open here";
  int16_t b[160] = {};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(out->Write(b, 160));
    ASSERT_TRUE(in->Read(b, 160));
  }
  out->Close();
  in->Close();
  in->Close();  // twice is harmless
}
#endif

}  // namespace
