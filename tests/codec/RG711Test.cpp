#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CodecTestSupport.h"
#include "codec/CodecJitterBuffer.h"
#include "codec/G711.h"
#include "codec/RG711.h"
#include "codec/RG711Frame.h"

using namespace codec;
using namespace codectest;

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

struct Rg711Deleter {
  void operator()(RG711_Inst* p) const { RG711U_10MS16B_free(p); }
};
using Rg711Ptr = std::unique_ptr<RG711_Inst, Rg711Deleter>;

Rg711Ptr NewRg711() {
  RG711_Inst* p = nullptr;
  EXPECT_EQ(RG711U_10MS16B_create(&p), 0);
  return Rg711Ptr(p);
}

// A decoder behind the jitter-buffer emulator.
struct Receiver {
  Rg711Ptr inst = NewRg711();
  CCodecJitterBuffer jb;
  int frames;
  Receiver(int law, int f)
      : jb(law == 1 ? Rg711aDecoderRecord(inst.get()) : Rg711uDecoderRecord(inst.get()), 80 * f), frames(f) {
    jb.Reset();
  }
  std::vector<int16_t> Play(const std::vector<uint8_t>* p, int16_t* res = nullptr) {
    std::vector<int16_t> out(static_cast<size_t>(80 * frames));
    const int16_t r = p ? jb.PlaySlot(p->data(), static_cast<int>(p->size()), out.data()) : jb.PlaySlot(nullptr, 0, out.data());
    if (res) *res = r;
    return out;
  }
};

int16_t G711Of(int law, int16_t s) {
  return law == 1 ? ALawIndexToLinear(LinearToALawIndex(s)) : ULawIndexToLinear(LinearToULawIndex(s));
}

// Levels of the G.711 index next to a sample's own, in 16 bits.
int16_t LevelOf(int law, int b) {
  b = std::max(0, std::min(law == 1 ? 255 : 254, b));
  return law == 1 ? RefALawLinear(static_cast<uint8_t>(b)) : RefULawLinear(static_cast<uint8_t>(b));
}

}  // namespace

// The first packet after initialisation: byte 0 is F - 1 and p_0 = 57, every p_i is 57, the ceil
// part is F silent raw frames, and the header fields parse back.
TEST(RG711Encoder, FirstPacketCarriesSilence) {
  const uint8_t kByte0[5] = {0, 0x39, 0x79, 0xB9, 0xF9};
  const std::vector<int16_t> speech(Speech8k().begin(), Speech8k().begin() + 8000);
  for (int f = 1; f <= 4; ++f) {
    const Packets p = EncodeRg711(speech, 0, f);
    ASSERT_FALSE(p.empty());
    const std::vector<uint8_t>& first = p[0];
    EXPECT_EQ(first[0], kByte0[f]) << f;
    Rg711PacketInfo info;
    ASSERT_TRUE(Rg711ParsePacket(first.data(), static_cast<int>(first.size()), info));
    EXPECT_EQ(info.nFrames, f);
    EXPECT_EQ(info.nPad, 0);
    EXPECT_EQ(info.nExpected, static_cast<int>(first.size()));
    for (int i = 0; i < f; ++i) {
      EXPECT_EQ(info.nCeilLen[i], 71);
      const uint8_t* fr = first.data() + (f + 1) + 71 * i;
      for (int k = 0; k < 11; ++k) {
        EXPECT_EQ(fr[k], 0);
      }
      for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(fr[11 + 3 * k], 0x82);
        EXPECT_EQ(fr[12 + 3 * k], 0x08);
        EXPECT_EQ(fr[13 + 3 * k], 0x20);
      }
    }
    // L sits where the layout says: byte 1 for F = 1, across bytes 1 and 2 for F = 2.
    const int l = info.nFloorTotal - 14 * f;
    if (f == 1) {
      EXPECT_EQ(first[1], l << 2);
    }
    if (f == 2) {
      EXPECT_EQ(((first[1] & 3) << 5) | (first[2] >> 3), l);
    }
  }
}

// Ten thousand packets of speech and noise parsed back: each p_i + 14 is the decoded length of the
// previous packet's ceil frame i, L + 14F is what the floor frames take, and the length is the
// expected one. Full-scale white noise makes every frame raw: (F + 1) + 142F bytes.
TEST(RG711Encoder, PacketsParseBack) {
  const std::vector<int16_t> sig = MixedSignal(8000 * 75, 8000);
  int checked = 0;
  for (int f = 1; f <= 4; ++f) {
    const Packets p = EncodeRg711(sig, f % 2, f);
    for (size_t k = 1; k < p.size(); ++k) {
      Rg711PacketInfo info;
      ASSERT_TRUE(Rg711ParsePacket(p[k].data(), static_cast<int>(p[k].size()), info));
      ASSERT_EQ(info.nExpected, static_cast<int>(p[k].size()));
      const uint8_t* at = p[k].data() + info.nHeaderBytes;
      uint8_t codes[80];
      for (int i = 0; i < f; ++i) {
        ASSERT_EQ(Rg711DecodeFrame(at, info.nCeilLen[i], true, codes), info.nCeilLen[i]) << k;
        at += info.nCeilLen[i];
      }
      int floorBytes = 0;
      for (int i = 0; i < f; ++i) {
        const int len = Rg711DecodeFrame(at + floorBytes, info.nFloorTotal - floorBytes, false, codes);
        ASSERT_GT(len, 0);
        floorBytes += len;
      }
      EXPECT_EQ(floorBytes, info.nFloorTotal);
      ++checked;
    }
    const Packets noise = EncodeRg711(WhiteNoise(80 * f * 20, 32767, 9), 0, f);
    for (const auto& pk : noise) {
      EXPECT_EQ(static_cast<int>(pk.size()), (f + 1) + 142 * f);
    }
  }
  EXPECT_GE(checked, 10000);
}

// Lossless over G.711: for both laws, F = 1..4 and input types 0, 1 and 2, the output one packet late
// is exactly the G.711 value of the input. Types 1 and 2 carry G.711 bytes, of either law.
TEST(RG711Decoder, LosslessOverG711) {
  const std::vector<int16_t> longSig = MixedSignal(8000 * 60, 8000);
  const std::vector<int16_t> shortSig(longSig.begin(), longSig.begin() + 8000 * 15);
  for (int law = 0; law <= 1; ++law) {
    for (int f = 1; f <= 4; ++f) {
      for (int type = 0; type <= 2; ++type) {
        const std::vector<int16_t>& sig = type == 0 ? longSig : shortSig;
        Rg711Ptr enc = NewRg711();
        ASSERT_EQ(law ? RG711A_10MS16B_EncoderInit(enc.get(), static_cast<int16_t>(type), static_cast<int16_t>(80 * f))
                      : RG711U_10MS16B_EncoderInit(enc.get(), static_cast<int16_t>(type), static_cast<int16_t>(80 * f)),
                  0);
        Receiver rx(law, f);
        std::vector<int16_t> expect(sig.size());
        std::vector<uint8_t> bytes(sig.size());
        for (size_t i = 0; i < sig.size(); ++i) {
          if (type == 0) {
            expect[i] = G711Of(law, sig[i]);
            continue;
          }
          const bool aBytes = type == 1;
          bytes[i] = aBytes ? ALawIndexToCode(RefALawIndex(sig[i])) : ULawIndexToCode(RefULawIndex(sig[i]));
          uint8_t code = bytes[i];
          if (aBytes && law == 0) code = ALawToULaw(code);
          if (!aBytes && law == 1) code = ULawToALaw(code);
          expect[i] = law ? RefALawLinear(ALawCodeToIndex(code)) : RefULawLinear(ULawCodeToIndex(code));
        }
        const std::vector<uint8_t> before = bytes;
        int16_t buf[SPEECH_CODEC_PAYLOAD_BYTES / 2];
        long mismatches = 0;
        size_t packetAt = 0;
        bool first = true;
        for (size_t b = 0; b + 80 <= sig.size(); b += 80) {
          int16_t len = 0;
          const void* in = type == 0 ? static_cast<const void*>(&sig[b]) : static_cast<const void*>(&bytes[b]);
          ASSERT_EQ(RG711U_10MS16B_Encoder(enc.get(), static_cast<const int16_t*>(in), buf, &len), 0);
          if (len == 0) continue;
          const uint8_t* pb = reinterpret_cast<const uint8_t*>(buf);
          const std::vector<uint8_t> pk(pb, pb + len);
          int16_t res = 0;
          const std::vector<int16_t> out = rx.Play(&pk, &res);
          ASSERT_EQ(res, 80 * f);
          if (!first) {
            for (int n = 0; n < 80 * f; ++n) mismatches += out[static_cast<size_t>(n)] != expect[packetAt + static_cast<size_t>(n)];
            packetAt += static_cast<size_t>(80 * f);
          }
          first = false;
        }
        EXPECT_EQ(mismatches, 0) << "law " << law << " F " << f << " type " << type;
        EXPECT_EQ(bytes, before) << "the caller's input must stay as it was";
      }
    }
  }
}

// The A-law top code (b = 255) survives: its ceil code 128 travels as 126, whose lowest bit is all the
// combination needs.
TEST(RG711Decoder, ALawTopCodeSurvives) {
  std::vector<int16_t> sig(80 * 3 * 4, 32767);
  for (size_t i = 0; i < sig.size(); i += 3) sig[i] = -32768;
  const Packets p = EncodeRg711(sig, 1, 3);
  Receiver rx(1, 3);
  rx.Play(&p[0]);
  const std::vector<int16_t> out = rx.Play(&p[1]);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i], i % 3 ? 32256 : -32256) << i;
  }
}

// A lost packet: the slot without packet plays the previous packet's blocks from the floor codes, the
// next slot plays the lost packet's blocks from the ceil codes; each sample lies on the decision value
// between its true level and a neighbour. A burst of L losses gives exactly (L - 1) F silent frames,
// and decoding is exact again from the second packet after the loss.
TEST(RG711Decoder, LossCostsOneStepAndBurstsGoSilent) {
  const std::vector<int16_t> sig = MixedSignal(8000 * 20, 8000);
  for (int law = 0; law <= 1; ++law) {
    for (int f : {1, 3, 4}) {
      const Packets p = EncodeRg711(sig, law, f);
      const size_t block = static_cast<size_t>(80 * f);
      for (int burst : {1, 2, 3}) {
        Receiver rx(law, f);
        const size_t lost = 20;
        for (size_t k = 0; k < lost + burst + 3; ++k) {
          const bool isLost = k >= lost && k < lost + static_cast<size_t>(burst);
          int16_t res = 0;
          const std::vector<int16_t> out = rx.Play(isLost ? nullptr : &p[k], &res);
          if (k == 0) continue;
          const size_t src = (k - 1) * block;  // slot k plays packet k - 1
          const bool floorOnly = k == lost;
          const bool ceilOnly = k == lost + static_cast<size_t>(burst);
          const bool zeros = k > lost && k < lost + static_cast<size_t>(burst);
          for (size_t n = 0; n < block; ++n) {
            const int16_t s = sig[src + n];
            const int b = law ? LinearToALawIndex(s) : LinearToULawIndex(s);
            const int16_t v = out[n];
            if (zeros) {
              ASSERT_EQ(v, 0);
            } else if (floorOnly) {
              const int r = b >> 1;  // between the levels of 2r and 2r + 1
              ASSERT_GE(v, LevelOf(law, 2 * r)) << k << " " << n;
              ASSERT_LE(v, LevelOf(law, 2 * r + 1)) << k << " " << n;
            } else if (ceilOnly) {
              int q = (b + 1) >> 1;
              if (q == 128) q = 126;
              ASSERT_GE(v, q == 0 ? -32768 : LevelOf(law, 2 * q - 1)) << k << " " << n;
              ASSERT_LE(v, LevelOf(law, 2 * q)) << k << " " << n;
            } else {
              ASSERT_EQ(v, G711Of(law, s)) << "law " << law << " F " << f << " slot " << k;
            }
          }
        }
      }
    }
  }
}

struct MalformedCase {
  const char* name;
  int delta;          // bytes added to (or cut from) a valid packet
  int p0;             // -1: keep; else the first ceil length field
  int floorField;     // -1: keep; else L
  int expect;         // expected result of the decode call
};

// Lengths and fields at the edges: one byte short is malformed (80 zeros, 2050), one byte long is
// fine, p_i = 58 and, for F = 1, L = 59 are malformed; a negative length changes nothing.
TEST(RG711Decoder, MalformedPacketsAreRefused) {
  const std::vector<int16_t> sig(Speech8k().begin() + 4000, Speech8k().begin() + 4000 + 80 * 12);
  const Packets p = EncodeRg711(sig, 0, 1);
  const MalformedCase cases[] = {
      {"one byte short", -1, -1, -1, -1}, {"one byte long", +1, -1, -1, 80},
      {"p0 = 58", 0, 58, -1, -1},         {"L = 59", 0, -1, 59, -1},
      {"only byte 0", -100, -1, -1, -1},
  };
  for (const MalformedCase& c : cases) {
    Receiver rx(0, 1);
    rx.Play(&p[0]);
    rx.Play(&p[1]);
    std::vector<uint8_t> bad = p[2];
    if (c.p0 >= 0) bad[0] = static_cast<uint8_t>((bad[0] & 0xC0) | c.p0);
    if (c.floorField >= 0) bad[1] = static_cast<uint8_t>((bad[1] & 0x03) | (c.floorField << 2));
    if (c.delta > 0) bad.push_back(0x5A);
    if (c.delta < 0) bad.resize(static_cast<size_t>(std::max(1, static_cast<int>(bad.size()) + c.delta)));
    int16_t res = 0;
    const std::vector<int16_t> out = rx.Play(&bad, &res);
    EXPECT_EQ(res, c.expect) << c.name;
    if (c.expect < 0) {
      EXPECT_EQ(RG711U_10MS16B_GetErrorCode(rx.inst.get()), 2050) << c.name;
      for (int16_t v : out) {
        ASSERT_EQ(v, 0) << c.name;
      }
    }
    // Exact again from the second good packet.
    rx.Play(&p[3]);
    const std::vector<int16_t> again = rx.Play(&p[4]);
    for (int n = 0; n < 80; ++n) {
      EXPECT_EQ(again[static_cast<size_t>(n)], G711Of(0, sig[static_cast<size_t>(3 * 80 + n)])) << c.name;
    }
  }
  // A negative length is refused and leaves the state alone: the next packet still combines.
  Receiver rx(0, 1);
  rx.Play(&p[0]);
  rx.Play(&p[1]);
  int16_t out[320];
  EXPECT_EQ(RG711U_10MS16B_Decoder(rx.inst.get(), reinterpret_cast<const uint16_t*>(p[2].data()), -5, out, nullptr), -1);
  EXPECT_EQ(RG711U_10MS16B_GetErrorCode(rx.inst.get()), 2050);
  const std::vector<int16_t> next = rx.Play(&p[2]);
  for (int n = 0; n < 80; ++n) {
    EXPECT_EQ(next[static_cast<size_t>(n)], G711Of(0, sig[static_cast<size_t>(80 + n)]));
  }
}

// Late packets: refused (2060) while the newest packet is wholly pending, taken after concealment;
// a malformed late packet is refused with 2060 and leaves nothing pending; later packets are exact.
// Through the entry points concealment plays every pending frame, so a late packet completes none.
TEST(RG711Decoder, LatePackets) {
  const std::vector<int16_t> sig(Speech8k().begin() + 8000, Speech8k().begin() + 8000 + 240 * 12);
  const Packets p = EncodeRg711(sig, 0, 3);
  Receiver rx(0, 3);
  rx.Play(&p[0]);
  rx.Play(&p[1]);
  EXPECT_EQ(rx.jb.LatePacketSamples(), 240);
  EXPECT_EQ(rx.jb.AddLatePacket(p[2].data(), static_cast<int>(p[2].size())), -1);
  EXPECT_EQ(RG711U_10MS16B_GetErrorCode(rx.inst.get()), 2060);
  rx.Play(nullptr);  // packet 2 is missing: blocks of packet 1 from their floor codes
  EXPECT_EQ(rx.jb.LatePacketSamples(), 0);
  EXPECT_EQ(rx.jb.AddLatePacket(p[2].data(), static_cast<int>(p[2].size())), 0);
  EXPECT_EQ(rx.jb.LatePacketSamples(), 0);
  // Packet 3 then plays packet 2's blocks from their ceil codes, packet 4 plays packet 3 exactly.
  const std::vector<int16_t> s3 = rx.Play(&p[3]);
  for (int n = 0; n < 240; ++n) {
    const int b = LinearToULawIndex(sig[static_cast<size_t>(480 + n)]);
    ASSERT_GE(s3[static_cast<size_t>(n)], LevelOf(0, b - 1));
    ASSERT_LE(s3[static_cast<size_t>(n)], LevelOf(0, b + 1));
  }
  const std::vector<int16_t> s4 = rx.Play(&p[4]);
  for (int n = 0; n < 240; ++n) {
    ASSERT_EQ(s4[static_cast<size_t>(n)], G711Of(0, sig[static_cast<size_t>(720 + n)]));
  }

  // A malformed late packet.
  rx.Play(nullptr);
  std::vector<uint8_t> bad = p[5];
  bad.resize(bad.size() - 1);
  EXPECT_EQ(rx.jb.AddLatePacket(bad.data(), static_cast<int>(bad.size())), -1);
  EXPECT_EQ(RG711U_10MS16B_GetErrorCode(rx.inst.get()), 2060);
  EXPECT_EQ(rx.jb.LatePacketSamples(), 0);
  rx.Play(&p[6]);
  const std::vector<int16_t> s7 = rx.Play(&p[7]);
  for (int n = 0; n < 240; ++n) {
    ASSERT_EQ(s7[static_cast<size_t>(n)], G711Of(0, sig[static_cast<size_t>(6 * 240 + n)]));
  }
}

// At the core, a late packet that arrives after part of the previous packet was concealed completes
// the rest of it exactly: pending = frames left = the count not yet played, read positions carried.
TEST(RG711Decoder, LatePacketCompletesUnplayedBlocks) {
  const std::vector<int16_t> sig(Speech8k().begin() + 16000, Speech8k().begin() + 16000 + 240 * 6);
  const Packets p = EncodeRg711(sig, 0, 3);
  Rg711Ptr d = NewRg711();
  RG711_DecoderInit(d.get(), kLawULaw, 80);
  int16_t out[80];
  int16_t left = 0;
  for (int k = 0; k < 2; ++k)
    for (int fr = 0; fr < 3; ++fr)
      RG711_DecodeFrame(d.get(), p[static_cast<size_t>(k)].data(), static_cast<int16_t>(p[static_cast<size_t>(k)].size()), out, &left);
  // One frame of packet 1 concealed, then packet 2 arrives late.
  ASSERT_EQ(RG711_DecodeFrame(d.get(), nullptr, 0, out, &left), 80);
  EXPECT_EQ(left, 2);
  ASSERT_EQ(RG711_AddLatePacket(d.get(), p[2].data(), static_cast<int16_t>(p[2].size())), 0);
  EXPECT_EQ(d->dec.nPending, 2);
  for (int fr = 1; fr < 3; ++fr) {
    ASSERT_EQ(RG711_DecodeFrame(d.get(), nullptr, 0, out, &left), 80);
    EXPECT_EQ(d->dec.nDecodeType, 0);
    for (int n = 0; n < 80; ++n) {
      ASSERT_EQ(out[n], G711Of(0, sig[static_cast<size_t>(240 + fr * 80 + n)])) << fr;
    }
  }
  EXPECT_EQ(left, 0);
}

// A floor frame that fails while combining still moves the ceil stream past its block: the next
// block plays its own ceil codes, not the failed block's.
TEST(RG711Decoder, FailedFloorFrameKeepsCeilInStep) {
  const std::vector<int16_t> sig(Speech8k().begin() + 24000, Speech8k().begin() + 24000 + 240 * 6);
  const Packets p = EncodeRg711(sig, 0, 3);
  std::vector<uint8_t> bad = p[1];
  ASSERT_NO_FATAL_FAILURE(CorruptSecondFloorFrame(bad));

  Receiver rx(0, 3);
  rx.Play(&p[0]);
  rx.Play(&bad);
  int16_t res = 0;
  const std::vector<int16_t> out = rx.Play(&p[2], &res);
  EXPECT_EQ(res, 240);
  EXPECT_EQ(RG711U_10MS16B_GetErrorCode(rx.inst.get()), 2050);
  for (int n = 0; n < 80; ++n) {
    EXPECT_EQ(out[static_cast<size_t>(n)], G711Of(0, sig[static_cast<size_t>(240 + n)]));
  }
  for (int n = 80; n < 160; ++n) {
    EXPECT_EQ(out[static_cast<size_t>(n)], 0);
  }
  for (int n = 160; n < 240; ++n) {
    const int b = LinearToULawIndex(sig[static_cast<size_t>(240 + n)]);
    EXPECT_GE(out[static_cast<size_t>(n)], LevelOf(0, b - 1)) << n;
    EXPECT_LE(out[static_cast<size_t>(n)], LevelOf(0, b + 1)) << n;
  }
  const std::vector<int16_t> next = rx.Play(&p[3]);
  for (int n = 0; n < 240; ++n) {
    EXPECT_EQ(next[static_cast<size_t>(n)], G711Of(0, sig[static_cast<size_t>(480 + n)]));
  }
}

// When the sender's packet size changes, the decoder plays the new packet's F frames and combines as
// many old floor frames as both packets cover.
TEST(RG711Decoder, PacketSizeChangeBetweenPackets) {
  const std::vector<int16_t> sig(Speech8k().begin() + 30000, Speech8k().begin() + 30000 + 80 * 40);
  const std::vector<int16_t> a(sig.begin(), sig.begin() + 80 * 9);
  const std::vector<int16_t> b(sig.begin() + 80 * 9, sig.end());
  Packets p = EncodeRg711(a, 0, 3);  // three packets of three blocks
  const Packets q = EncodeRg711(b, 0, 1);  // a fresh encoder: its first ceil part is silence
  Receiver rx(0, 3);
  for (const auto& pk : p) rx.Play(&pk);
  int16_t res = 0;
  const std::vector<int16_t> out = rx.Play(&q[0], &res);
  EXPECT_EQ(res, 80);
  // The one combined frame is the first block of the last F = 3 packet, its lowest bits from silence.
  for (int n = 0; n < 80; ++n) {
    const int bb = LinearToULawIndex(a[static_cast<size_t>(480 + n)]);
    EXPECT_GE(out[static_cast<size_t>(n)], LevelOf(0, bb - 1));
    EXPECT_LE(out[static_cast<size_t>(n)], LevelOf(0, bb + 1));
  }
  rx.Play(&q[1]);
  const std::vector<int16_t> next = rx.Play(&q[2]);
  for (int n = 0; n < 80; ++n) {
    EXPECT_EQ(next[static_cast<size_t>(n)], G711Of(0, b[static_cast<size_t>(80 + n)]));
  }
}
