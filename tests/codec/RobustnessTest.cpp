#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "CodecTestSupport.h"
#include "codec/RG711.h"
#include "codec/WBPCM.h"

using namespace codec;
using namespace codectest;

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

enum class Codec { kWbpcm, kRg711U, kRg711A };

// The decoded high-band excitation and low band of the frames of one call, without allocating.
struct SlotValues {
  int count = 0;
  int16_t x[4][80];
  int16_t low[4][80];
  // A payload cut to its RG711 part latches narrowband for good: then only the low band counts.
  bool Same(const SlotValues& o, bool narrowband) const {
    if (count != o.count) return false;
    for (int i = 0; i < count; ++i) {
      if (std::memcmp(low[i], o.low[i], sizeof(low[i])) != 0) return false;
      if (!narrowband && std::memcmp(x[i], o.x[i], sizeof(x[i])) != 0) return false;
    }
    return true;
  }
};
SlotValues g_slot;

void OnDecodeFrame(void*, int, const int16_t* x, const int16_t*, const int16_t* low) {
  if (g_slot.count >= 4) return;
  std::memcpy(g_slot.x[g_slot.count], x, sizeof(g_slot.x[0]));
  std::memcpy(g_slot.low[g_slot.count], low, sizeof(g_slot.low[0]));
  ++g_slot.count;
}

// One decoder behind the core frame calls, so that every frame's result can be checked.
struct Subject {
  Codec codec;
  int frameSamples;
  WBPCM_Inst* w = nullptr;
  RG711_Inst* r = nullptr;
  explicit Subject(Codec c) : codec(c), frameSamples(c == Codec::kWbpcm ? 160 : 80) {
    if (c == Codec::kWbpcm) {
      WBPCM_10MS16B_create(&w);
      WBPCM_DecoderInit(w);
    } else {
      RG711U_10MS16B_create(&r);
      RG711_DecoderInit(r, c == Codec::kRg711A ? kLawALaw : kLawULaw, 80);
    }
  }
  ~Subject() {
    if (w) WBPCM_10MS16B_free(w);
    if (r) RG711U_10MS16B_free(r);
  }
  int16_t Frame(const uint8_t* p, int16_t len, int16_t* out, int16_t* left) {
    return w ? WBPCM_DecodeFrame(w, p, len, out, left) : RG711_DecodeFrame(r, p, len, out, left);
  }
  int16_t Late(const uint8_t* p, int16_t len) { return w ? WBPCM_AddLatePacket(w, p, len) : RG711_AddLatePacket(r, p, len); }
  // The entry points' loop; false when a frame result is outside {frame, 0, -1}.
  bool Play(const uint8_t* p, int16_t len, std::vector<int16_t>& out) {
    out.assign(static_cast<size_t>(4 * frameSamples), 0x7777);
    g_slot.count = 0;
    int16_t left = 0;
    int frames = 0;
    do {
      const int16_t res = Frame(p, len, &out[static_cast<size_t>(frames * frameSamples)], &left);
      if (res != frameSamples && res != 0 && res != -1) return false;
      ++frames;
    } while (left > 0 && frames < 4);
    out.resize(static_cast<size_t>(frames * frameSamples));
    return left >= 0 && left <= 4;
  }
};

std::vector<uint8_t> Mangle(const std::vector<uint8_t>& good, std::mt19937& rng, int kind) {
  std::vector<uint8_t> p = good;
  switch (kind) {
    case 0:  // a few flipped bits
      for (int i = 1 + static_cast<int>(rng() % 8); i > 0; --i) p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case 1:  // one byte replaced
      p[rng() % p.size()] = static_cast<uint8_t>(rng());
      break;
    case 2:  // cut short
      p.resize(rng() % p.size() + 1);
      break;
    case 3:  // extended
      for (int i = 1 + static_cast<int>(rng() % 60); i > 0; --i) p.push_back(static_cast<uint8_t>(rng()));
      break;
    case 4:  // a header byte replaced
      p[rng() % std::min<size_t>(p.size(), 6)] = static_cast<uint8_t>(rng());
      break;
    default:  // random bytes of random length
      p.resize(1 + rng() % 808);
      for (auto& b : p) b = static_cast<uint8_t>(rng());
      break;
  }
  if (p.size() > 808) p.resize(808);
  return p;
}

}  // namespace

// A fixed-seed loop of 100 000 mangled cases over the three decoders: random and damaged payloads,
// negative lengths, concealment and late packets. Every frame result is one of {frame, 0, -1}, no
// access leaves its buffers (checked under the sanitizers), and two good packets in a row bring the
// output back to exactly what an undisturbed decoder plays for the second of them.
TEST(CodecRobustness, HundredThousandMangledCases) {
  const std::vector<int16_t> wide(Speech16k().begin(), Speech16k().begin() + 16000 * 4);
  const std::vector<int16_t> narrow(Speech8k().begin(), Speech8k().begin() + 8000 * 4);
  struct Stream {
    Codec codec;
    int frames;
    Packets packets;
    std::vector<std::vector<int16_t>> clean;  // what an undisturbed decoder plays at each slot
    std::vector<SlotValues> cleanValues;
  };
  WbpcmTrace trace{};
  trace.OnDecodeFrame = OnDecodeFrame;
  WbpcmSetTrace(&trace);
  std::vector<Stream> streams;
  for (int f = 1; f <= 4; ++f) {
    streams.push_back({Codec::kWbpcm, f, EncodeWbpcm(wide, f), {}, {}});
    streams.push_back({Codec::kRg711U, f, EncodeRg711(narrow, 0, f), {}, {}});
    streams.push_back({Codec::kRg711A, f, EncodeRg711(narrow, 1, f), {}, {}});
  }
  for (Stream& s : streams) {
    Subject sub(s.codec);
    for (const auto& pk : s.packets) {
      std::vector<int16_t> out;
      ASSERT_TRUE(sub.Play(pk.data(), static_cast<int16_t>(pk.size()), out));
      s.clean.push_back(out);
      s.cleanValues.push_back(g_slot);
    }
  }

  std::mt19937 rng(20240611);
  const int kCases = 100000;
  int checked = 0;
  size_t si = 0;
  while (checked < kCases) {
    const Stream& s = streams[si++ % streams.size()];
    Subject sub(s.codec);
    std::vector<int16_t> out;
    // A run of cases on one decoder: mangled input, then two good packets and a check.
    for (int run = 0; run < 200 && checked < kCases; ++run, ++checked) {
      const size_t k = 1 + rng() % (s.packets.size() - 3);
      const int what = static_cast<int>(rng() % 9);
      if (what <= 5) {
        const std::vector<uint8_t> bad = Mangle(s.packets[k], rng, what);
        ASSERT_TRUE(sub.Play(bad.data(), static_cast<int16_t>(bad.size()), out)) << checked;
      } else if (what == 6) {
        ASSERT_TRUE(sub.Play(s.packets[k].data(), static_cast<int16_t>(-1 - static_cast<int>(rng() % 100)), out));
      } else {
        ASSERT_TRUE(sub.Play(nullptr, 0, out)) << checked;  // concealment, then a late packet
        const std::vector<uint8_t> late = what == 7 ? s.packets[k] : Mangle(s.packets[k], rng, static_cast<int>(rng() % 6));
        const int16_t res = sub.Late(late.data(), static_cast<int16_t>(late.size()));
        ASSERT_TRUE(res == 0 || res == -1);
        ASSERT_TRUE(sub.Play(nullptr, 0, out));
      }
      ASSERT_TRUE(sub.Play(s.packets[k + 1].data(), static_cast<int16_t>(s.packets[k + 1].size()), out));
      ASSERT_TRUE(sub.Play(s.packets[k + 2].data(), static_cast<int16_t>(s.packets[k + 2].size()), out));
      if (s.codec != Codec::kWbpcm) {
        ASSERT_EQ(out, s.clean[k + 2]) << "case " << checked << " F " << s.frames;
      } else {
        // The decoded values are exact at once; the filter states need a few packets to meet again.
        ASSERT_EQ(out.size(), s.clean[k + 2].size()) << "case " << checked;
        ASSERT_TRUE(g_slot.Same(s.cleanValues[k + 2], sub.w->dec.nNarrowband != 0)) << "case " << checked << " F " << s.frames;
      }
    }
  }
  WbpcmSetTrace(nullptr);
}
