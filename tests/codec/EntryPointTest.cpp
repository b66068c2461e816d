#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "CodecTestSupport.h"
#include "codec/CodecJitterBuffer.h"
#include "codec/RG711.h"
#include "codec/SpeechCodec.h"
#include "codec/WBPCM.h"

using namespace codec;
using namespace codectest;

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

const uint16_t* Words(const std::vector<uint8_t>& p) { return reinterpret_cast<const uint16_t*>(p.data()); }

// The payload's length as its own headers give it: RG711 expected length, the high-band header,
// the part-B lengths, and part A's frames decoded one after another.
int ImpliedLength(const std::vector<uint8_t>& p, int frames) {
  Rg711PacketInfo info;
  if (!Rg711ParsePacket(p.data(), static_cast<int>(p.size()), info)) return -1;
  HbPartInfo hb;
  const uint8_t* part = p.data() + info.nExpected;
  if (!HbParsePart(part, static_cast<int>(p.size()) - info.nExpected, frames, hb)) return -1;
  int at = hb.nHeaderBytes + hb.nBTotal;
  for (int i = 0; i < frames; ++i) {
    HbFrame f;
    const int len = HbDecodeFrame(part + at, hb.nALen - (at - hb.nHeaderBytes - hb.nBTotal), f);
    if (len < 0) return -1;
    at += len;
  }
  return info.nExpected + at;
}

}  // namespace

// Sizes and version texts, written whole into a buffer that held something else; the byte after the
// terminating zero is left alone.
TEST(EntryPoints, SizesAndVersions) {
  int size = 0;
  EXPECT_EQ(WBPCM_10MS16B_AssignSize(&size), 0);
  EXPECT_EQ(size, 2788);
  EXPECT_EQ(RG711A_10MS16B_AssignSize(&size), 0);
  EXPECT_EQ(size, 1832);
  EXPECT_EQ(RG711U_10MS16B_AssignSize(&size), 0);
  EXPECT_EQ(size, 1832);
  char text[40];
  std::memset(text, 'X', sizeof(text));
  EXPECT_EQ(WBPCM_10MS16B_version(text), 0);
  EXPECT_STREQ(text, "WBPCM\t\t2.1.25\n");
  EXPECT_EQ(text[15], 'X');
  std::memset(text, 'X', sizeof(text));
  EXPECT_EQ(RG711_10MS16B_version(text), 0);
  EXPECT_STREQ(text, "RG711A\t\t2.1.25\nRG711U\t\t2.1.25\n");
  EXPECT_EQ(text[31], 'X');
  EXPECT_EQ(WBPCM_10MS16B_version(nullptr), -1);
}

// Three hundred 10-ms blocks at 480 samples: lengths run 0, 0, L with L what the payload's headers
// imply; every Decoder call writes and returns 480; LatePacketSamples is 480 after each.
TEST(EntryPoints, ThreeHundredBlocksAt480) {
  WBPCM_Inst* e = nullptr;
  WBPCM_Inst* d = nullptr;
  ASSERT_EQ(WBPCM_10MS16B_create(&e), 0);
  ASSERT_EQ(WBPCM_10MS16B_create(&d), 0);
  ASSERT_EQ(WBPCM_10MS16B_EncoderInit(e, 480), 0);
  ASSERT_EQ(WBPCM_10MS16B_DecoderInit(d), 0);
  const std::vector<int16_t> sig = MixedSignal(160 * 300, 16000);
  int16_t buf[SPEECH_CODEC_PAYLOAD_BYTES / 2];
  int16_t out[WBPCM_DECODED_SAMPLES + 8];
  for (int b = 0; b < 300; ++b) {
    int16_t len = -7;
    ASSERT_EQ(WBPCM_10MS16B_Encoder(e, &sig[static_cast<size_t>(160 * b)], buf, &len), 0);
    if (b % 3 != 2) {
      ASSERT_EQ(len, 0) << b;
      continue;
    }
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(buf);
    const std::vector<uint8_t> pk(pb, pb + len);
    ASSERT_EQ(ImpliedLength(pk, 3), len) << b;
    for (auto& s : out) s = 0x5555;
    int16_t type = 0;
    ASSERT_EQ(WBPCM_10MS16B_Decoder(d, Words(pk), len, out, &type), 480) << b;
    EXPECT_EQ(type, 1);
    EXPECT_EQ(out[480], 0x5555) << "nothing beyond the three frames";
    EXPECT_EQ(WBPCM_10MS16B_LatePacketSamples(d), 480);
    EXPECT_EQ(WBPCM_10MS16B_GetErrorCode(d), 0);
  }
  WBPCM_10MS16B_free(e);
  WBPCM_10MS16B_free(d);
}

// EncoderInit(500) fails with 2020 and works on at 160 samples, a packet on every block;
// EncoderInit(480) afterwards succeeds and clears the code.
TEST(EntryPoints, EncoderInitWithBadSize) {
  WBPCM_Inst* e = nullptr;
  ASSERT_EQ(WBPCM_10MS16B_create(&e), 0);
  EXPECT_EQ(WBPCM_10MS16B_EncoderInit(e, 500), -1);
  EXPECT_EQ(WBPCM_10MS16B_GetErrorCode(e), 2020);
  const std::vector<int16_t> sig = Sine(160 * 6, 440, 16000, 8000);
  int16_t buf[SPEECH_CODEC_PAYLOAD_BYTES / 2];
  for (int b = 0; b < 6; ++b) {
    int16_t len = 0;
    ASSERT_EQ(WBPCM_10MS16B_Encoder(e, &sig[static_cast<size_t>(160 * b)], buf, &len), 0);
    EXPECT_GT(len, 0) << b;
  }
  EXPECT_EQ(WBPCM_10MS16B_EncoderInit(e, 480), 0);
  EXPECT_EQ(WBPCM_10MS16B_GetErrorCode(e), 0);
  WBPCM_10MS16B_free(e);
}

struct InitCase {
  int16_t law, inputType, packetSize;
  int16_t expectCode;
};

// When several arguments are wrong, the last check in the order packet size, law, input type wins;
// the encoder works on with the fallbacks.
TEST(EntryPoints, EncoderInitErrorOrder) {
  const InitCase cases[] = {
      {0, 0, 240, 0},    {0, 0, 100, 2020}, {5, 0, 240, 2030}, {0, 7, 240, 2040},
      {5, 0, 100, 2030}, {0, 7, 100, 2040}, {5, 7, 240, 2040}, {-1, -1, 0, 2040},
  };
  for (const InitCase& c : cases) {
    RG711_Inst* e = nullptr;
    ASSERT_EQ(RG711U_10MS16B_create(&e), 0);
    const int16_t r = RG711_EncoderInit(e, c.law, c.inputType, 80, c.packetSize);
    EXPECT_EQ(r, c.expectCode ? -1 : 0);
    if (c.expectCode) {
      EXPECT_EQ(e->nCoreError.load(), c.expectCode);
    }
    int16_t in[80] = {};
    int16_t buf[SPEECH_CODEC_PAYLOAD_BYTES / 2];
    int16_t len = 0;
    int16_t left = 0;
    int blocks = 0;
    do {
      RG711_Encode(e, in, reinterpret_cast<uint8_t*>(buf), &len, &left);
      ++blocks;
    } while (len == 0 && blocks < 10);
    EXPECT_EQ(blocks, c.packetSize == 240 ? 3 : 1);
    RG711U_10MS16B_free(e);
  }
}

// A packet whose second floor frame is corrupt: 480 samples written with the middle 160 zero, 480
// returned, code 2050. The decoded values are exact from the second packet after it, the output
// bit-exact once the filter states have met again.
TEST(EntryPoints, CorruptSecondFloorFrame) {
  const std::vector<int16_t>& sig = Speech16k();
  const Packets p = EncodeWbpcm(sig, 3);
  // Packet 40 carries the floor frames of its own blocks, played at slot 41.
  std::vector<uint8_t> bad = p[40];
  ASSERT_NO_FATAL_FAILURE(CorruptSecondFloorFrame(bad));

  auto run = [&](bool damaged, std::vector<int16_t>& all, std::vector<int16_t>& results) {
    WBPCM_Inst* d = nullptr;
    ASSERT_EQ(WBPCM_10MS16B_create(&d), 0);
    WBPCM_10MS16B_DecoderInit(d);
    int16_t out[WBPCM_DECODED_SAMPLES];
    for (size_t k = 0; k < 50; ++k) {
      const std::vector<uint8_t>& pk = damaged && k == 40 ? bad : p[k];
      results.push_back(WBPCM_10MS16B_Decoder(d, Words(pk), static_cast<int16_t>(pk.size()), out, nullptr));
      if (k == 41) results.push_back(WBPCM_10MS16B_GetErrorCode(d));
      all.insert(all.end(), out, out + 480);
    }
    WBPCM_10MS16B_free(d);
  };
  std::vector<int16_t> good, goodRes, dmg, dmgRes;
  run(false, good, goodRes);
  run(true, dmg, dmgRes);
  EXPECT_EQ(dmgRes[41], 480);
  EXPECT_EQ(dmgRes[42], 2050);
  const size_t slot = 41 * 480;
  for (size_t n = 0; n < 160; ++n) EXPECT_EQ(dmg[slot + n], good[slot + n]);
  for (size_t n = 160; n < 320; ++n) EXPECT_EQ(dmg[slot + n], 0);
  for (size_t k = 45; k < 50; ++k)
    for (size_t n = 0; n < 480; ++n) ASSERT_EQ(dmg[k * 480 + n], good[k * 480 + n]) << "slot " << k;
}

// Instances in the caller's memory: null memory and misaligned memory are refused; an assigned
// instance codes like a created one, and free leaves the caller's memory to the caller.
TEST(EntryPoints, AssignCreateFree) {
  WBPCM_Inst* w = nullptr;
  EXPECT_EQ(WBPCM_10MS16B_Assign(&w, nullptr), -1);
  alignas(8) static unsigned char mem[WBPCM_INST_SIZE + 8];
  EXPECT_EQ(WBPCM_10MS16B_Assign(&w, mem + 1), -1);
  ASSERT_EQ(WBPCM_10MS16B_Assign(&w, mem), 0);
  ASSERT_EQ(WBPCM_10MS16B_EncoderInit(w, 160), 0);
  ASSERT_EQ(WBPCM_10MS16B_DecoderInit(w), 0);
  const std::vector<int16_t> sig = Sine(160, 1000, 16000, 9000);
  int16_t buf[SPEECH_CODEC_PAYLOAD_BYTES / 2];
  int16_t len = 0;
  ASSERT_EQ(WBPCM_10MS16B_Encoder(w, sig.data(), buf, &len), 0);
  int16_t out[WBPCM_DECODED_SAMPLES];
  EXPECT_EQ(WBPCM_10MS16B_Decoder(w, reinterpret_cast<uint16_t*>(buf), len, out, nullptr), 160);
  EXPECT_EQ(WBPCM_10MS16B_free(w), 0);  // must not hand static memory to the heap

  RG711_Inst* r = nullptr;
  alignas(8) static unsigned char rmem[RG711_INST_SIZE];
  EXPECT_EQ(RG711A_10MS16B_Assign(&r, nullptr), -1);
  ASSERT_EQ(RG711A_10MS16B_Assign(&r, rmem), 0);
  EXPECT_EQ(RG711A_10MS16B_free(r), 0);
  EXPECT_EQ(WBPCM_10MS16B_create(nullptr), -1);
  EXPECT_EQ(WBPCM_10MS16B_free(nullptr), -1);
}

// Decoder and AddLatePacket leave the caller's payload as it was, odd lengths included.
TEST(EntryPoints, PayloadIsReadOnly) {
  const Packets p = EncodeWbpcm(MixedSignal(16000 * 2, 16000), 3);
  WBPCM_Inst* d = nullptr;
  ASSERT_EQ(WBPCM_10MS16B_create(&d), 0);
  WBPCM_10MS16B_DecoderInit(d);
  int16_t out[WBPCM_DECODED_SAMPLES];
  int odd = 0;
  for (size_t k = 0; k < p.size(); ++k) {
    std::vector<uint8_t> copy = p[k];
    copy.push_back(0xC3);  // a guard byte after the payload
    odd += p[k].size() % 2;
    if (k % 5 == 3) {
      WBPCM_10MS16B_Decoder(d, nullptr, 0, out, nullptr);
      WBPCM_10MS16B_AddLatePacket(d, Words(copy), static_cast<int16_t>(p[k].size()));
    } else {
      WBPCM_10MS16B_Decoder(d, Words(copy), static_cast<int16_t>(p[k].size()), out, nullptr);
    }
    copy.pop_back();
    ASSERT_EQ(copy, p[k]) << k;
  }
  EXPECT_GT(odd, 0);
  WBPCM_10MS16B_free(d);
}

// No heap allocation inside Encoder, Decoder, DecodePLC or AddLatePacket of any of the three codecs.
TEST(EntryPoints, NoHeapAllocationWhileCoding) {
  const std::vector<int16_t> wide = MixedSignal(16000 * 3, 16000);
  const std::vector<int16_t> narrow = MixedSignal(8000 * 3, 8000);
  WBPCM_Inst* w = nullptr;
  RG711_Inst* a = nullptr;
  RG711_Inst* u = nullptr;
  ASSERT_EQ(WBPCM_10MS16B_create(&w), 0);
  ASSERT_EQ(RG711A_10MS16B_create(&a), 0);
  ASSERT_EQ(RG711U_10MS16B_create(&u), 0);
  WBPCM_10MS16B_EncoderInit(w, 480);
  WBPCM_10MS16B_DecoderInit(w);
  RG711A_10MS16B_EncoderInit(a, 0, 240);
  RG711A_10MS16B_DecoderInit(a);
  RG711U_10MS16B_EncoderInit(u, 0, 320);
  RG711U_10MS16B_DecoderInit(u);
  int16_t buf[SPEECH_CODEC_PAYLOAD_BYTES / 2];
  int16_t out[WBPCM_DECODED_SAMPLES];
  const long before = AllocationCount();
  int packets = 0;
  for (size_t b = 0; b + 160 <= wide.size(); b += 160) {
    int16_t len = 0;
    WBPCM_10MS16B_Encoder(w, &wide[b], buf, &len);
    if (len == 0) continue;
    ++packets;
    if (packets % 4 == 1) {
      WBPCM_10MS16B_DecodePLC(w, out);
      WBPCM_10MS16B_AddLatePacket(w, reinterpret_cast<uint16_t*>(buf), len);
    } else {
      WBPCM_10MS16B_Decoder(w, reinterpret_cast<uint16_t*>(buf), len, out, nullptr);
    }
  }
  for (RG711_Inst* r : {a, u}) {
    for (size_t b = 0; b + 80 <= narrow.size(); b += 80) {
      int16_t len = 0;
      RG711U_10MS16B_Encoder(r, &narrow[b], buf, &len);
      if (len == 0) continue;
      if (++packets % 4 == 1) {
        RG711U_10MS16B_DecodePLC(r, out);
        RG711U_10MS16B_AddLatePacket(r, reinterpret_cast<uint16_t*>(buf), len);
      } else {
        RG711U_10MS16B_Decoder(r, reinterpret_cast<uint16_t*>(buf), len, out, nullptr);
      }
    }
  }
  EXPECT_EQ(AllocationCount(), before);
  EXPECT_GT(packets, 100);
  WBPCM_10MS16B_free(w);
  RG711A_10MS16B_free(a);
  RG711U_10MS16B_free(u);
}

// RG711 through its entry points: a three-frame packet gives 240 samples, LatePacketSamples counts
// pending frames times 80.
TEST(EntryPoints, Rg711DecoderLoop) {
  const Packets p = EncodeRg711(Speech8k(), 1, 3);
  RG711_Inst* d = nullptr;
  ASSERT_EQ(RG711A_10MS16B_create(&d), 0);
  ASSERT_EQ(RG711A_10MS16B_DecoderInit(d), 0);
  int16_t out[RG711_DECODED_SAMPLES];
  int16_t type = 0;
  EXPECT_EQ(RG711A_10MS16B_Decoder(d, Words(p[0]), static_cast<int16_t>(p[0].size()), out, &type), 240);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(RG711A_10MS16B_LatePacketSamples(d), 240);
  EXPECT_EQ(RG711A_10MS16B_DecodePLC(d, out), 240);
  EXPECT_EQ(RG711A_10MS16B_LatePacketSamples(d), 0);
  EXPECT_EQ(RG711A_10MS16B_DecodePLC(d, out), 0);  // nothing left to play
  EXPECT_EQ(RG711A_10MS16B_GetErrorCode(d), 0);
  RG711A_10MS16B_free(d);
}

// The sending thread and the playout thread use one instance at once (run under ThreadSanitizer):
// each half sees only its own results.
TEST(EntryPoints, EncoderAndDecoderThreadsShareAnInstance) {
  const std::vector<int16_t> sig = MixedSignal(16000 * 6, 16000);
  const Packets p = EncodeWbpcm(sig, 3);
  WBPCM_Inst* inst = nullptr;
  ASSERT_EQ(WBPCM_10MS16B_create(&inst), 0);
  WBPCM_10MS16B_EncoderInit(inst, 480);
  WBPCM_10MS16B_DecoderInit(inst);
  std::atomic<int> badEncodes{0};
  std::atomic<int> badDecodes{0};
  std::thread sender([&] {
    int16_t buf[SPEECH_CODEC_PAYLOAD_BYTES / 2];
    for (int round = 0; round < 3; ++round) {
      for (size_t b = 0; b + 160 <= sig.size(); b += 160) {
        int16_t len = 0;
        if (WBPCM_10MS16B_Encoder(inst, &sig[b], buf, &len) != 0) ++badEncodes;
      }
    }
  });
  std::thread player([&] {
    int16_t out[WBPCM_DECODED_SAMPLES];
    for (int round = 0; round < 3; ++round) {
      for (size_t k = 0; k < p.size(); ++k) {
        if (WBPCM_10MS16B_Decoder(inst, Words(p[k]), static_cast<int16_t>(p[k].size()), out, nullptr) != 480)
          ++badDecodes;
        (void)WBPCM_10MS16B_GetErrorCode(inst);
      }
    }
  });
  sender.join();
  player.join();
  EXPECT_EQ(badEncodes.load(), 0);
  EXPECT_EQ(badDecodes.load(), 0);
  WBPCM_10MS16B_free(inst);
}

// The decoders registered with the jitter buffer as the engine does: codec number, payload type and
// rate, 5/97/16000 for WBPCM, 3/100/8000 for RG711U and 4/101/8000 for RG711A.
TEST(EntryPoints, JitterBufferRecords) {
  WBPCM_Inst* w = nullptr;
  RG711_Inst* r = nullptr;
  ASSERT_EQ(WBPCM_10MS16B_create(&w), 0);
  ASSERT_EQ(RG711U_10MS16B_create(&r), 0);
  const CodecDecoderRecord recs[3] = {WbpcmDecoderRecord(w), Rg711uDecoderRecord(r), Rg711aDecoderRecord(r)};
  const int32_t expect[3][3] = {{5, 97, 16000}, {3, 100, 8000}, {4, 101, 8000}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recs[i].nCodec, expect[i][0]);
    EXPECT_EQ(recs[i].nPayloadType, expect[i][1]);
    EXPECT_EQ(recs[i].nSampleRate, expect[i][2]);
    EXPECT_EQ(recs[i].pfnDecoderInit(recs[i].pInstance), 0);
    EXPECT_EQ(recs[i].pfnLatePacketSamples(recs[i].pInstance), 0);
  }
  WBPCM_10MS16B_free(w);
  RG711U_10MS16B_free(r);
}
