// Byte layouts the connection core puts on the wire, checked without a core: the address record, the
// handshake body, and the send schedule's slot shares.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "pelk/wire/Handshake.h"
#include "pelk/link/SendSchedule.h"

namespace {

PelkSockAddr MakeSockAddr(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint16_t port) {
  return PelkSockAddr::FromHost((a << 24) | (b << 16) | (c << 8) | d, port);
}

TEST(PelkSocketWire, AddressRecordIsTheWindowsLayoutFieldByField) {
  uint8_t rec[16];
  // Filling with 0xAA shows that the writer sets all 16 bytes itself, including the eight zeros at
  // the end.
  std::fill(std::begin(rec), std::end(rec), 0xAA);
  pelkhs::WriteAddressRecord(rec, MakeSockAddr(192, 168, 1, 20, 0x1234));
  // The family is stored low byte first, while the port and the address are stored high byte
  // first.
  const uint8_t expect[16] = {0x02, 0x00, 0x12, 0x34, 192, 168, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(rec, expect, 16));
  const PelkSockAddr back = pelkhs::ReadAddressRecord(rec);
  EXPECT_EQ(back.nFamily, 2);
  EXPECT_EQ(back, MakeSockAddr(192, 168, 1, 20, 0x1234));
}

TEST(PelkSocketWire, HandshakeEncodesEveryFieldAndDecodesBack) {
  const uint8_t user[3] = {'a', 'b', 'c'};
  pelkhs::Fields f;
  f.wClock = 0xBEEF;
  f.nStep = 3;
  f.addressee = MakeSockAddr(10, 0, 0, 2, 5000);
  f.wWindow = 128;
  f.wSecondClock = 0x1122;
  f.bStatus = 0x02;
  f.pUserData = user;
  f.nUserData = 3;
  std::vector<uint8_t> buf(64, 0xCC);
  // 39 is the 10-byte header, the 16-byte address record, 9 bytes of fixed fields, 3 bytes of user
  // data and a closing zero. The 0xCC filling proves that this zero is really written. Bytes 1 and
  // 2, where the check goes, are still zero because Encode does not seal the datagram.
  ASSERT_EQ(pelkhs::Encode(f, buf.data(), buf.size()), 39u);
  const std::vector<uint8_t> expect = {
      0x00, 0x00, 0x00, 0xEF, 0xBE, 0x03, 0x00, 0x00, 0x00, 0x0C,                    // header
      0x02, 0x00, 0x13, 0x88, 10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0,                     // addressee
      0x80, 0x00, 0x22, 0x11, 0x02, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0x00};  // body
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 39), expect);

  pelkhs::Fields d;
  ASSERT_TRUE(pelkhs::Decode(buf.data(), 39, &d));
  EXPECT_EQ(d.wClock, 0xBEEF);
  EXPECT_EQ(d.nStep, 3u);
  EXPECT_EQ(d.addressee, f.addressee);
  EXPECT_EQ(d.wWindow, 128);
  EXPECT_EQ(d.wSecondClock, 0x1122);
  EXPECT_EQ(d.bStatus, 0x02);
  ASSERT_EQ(d.nUserData, 3u);
  EXPECT_EQ(0, std::memcmp(d.pUserData, user, 3));
  EXPECT_EQ(pelkhs::Encode(f, buf.data(), 38), 0u) << "a buffer one byte short is refused";
}

// The user data length sits at bytes 31 to 34, so 35 bytes are the minimum and the data must fit
// in what follows: 100 bytes leave room for 65. A length of 0xFFFFFFFF added to 35 wraps to 34 in
// 32 bits and would seem to fit, so Decode must not rely on such a sum.
TEST(PelkSocketWire, DecodeRefusesShortDatagramsAndOverlongUserData) {
  struct Case {
    size_t length;
    uint32_t n;
    bool ok;
  };
  const Case cases[] = {
      {34, 0, false},          // cannot even hold the length field
      {35, 0, true},           // the trailing zero byte is not required
      {36, 0, true},
      {36, 1, true},           // 35 + 1 fits
      {36, 2, false},          // runs one byte past the end
      {100, 65, true},
      {100, 66, false},
      {100, 0xFFFFFFFFu, false},
      {100, 0x80000000u, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.length, 0);
    // A 34-byte buffer has no room for the whole length field, so it is left as zeros.
    if (c.length >= 35) {
      for (int i = 0; i < 4; ++i) buf[31 + i] = static_cast<uint8_t>(c.n >> (8 * i));
    }
    pelkhs::Fields d;
    EXPECT_EQ(pelkhs::Decode(buf.data(), buf.size(), &d), c.ok) << "length " << c.length << " n " << c.n;
  }
}

TEST(PelkSocketWire, ScheduleSharesFollowTheWeights) {
  struct Case {
    std::array<int32_t, 4> weights;
    std::array<int, 4> exactly;  // -1: not exact
  };
  const Case cases[] = {
      {{100, 0, 0, 0}, {100, 0, 0, 0}},
      {{0, 0, 0, 0}, {100, 0, 0, 0}},
      {{0, 0, 0, 100}, {-1, 0, 0, -1}},
      {{25, 25, 25, 25}, {-1, -1, -1, -1}},
      {{-5, 1000, 0, 0}, {-1, -1, 0, 0}},
  };
  CPelkRandom rng;
  for (const Case& c : cases) {
    // The last clock value lies 16 ms before the 32-bit wrap.
    for (uint32_t now : {0u, 12345u, 0xFFFFFFF0u}) {
      // Each round gets a new copy, so nothing the call may do to the weights carries over into
      // the next one.
      int32_t w[4] = {c.weights[0], c.weights[1], c.weights[2], c.weights[3]};
      uint8_t slots[kScheduleSlots];
      BuildSendSchedule(slots, w, now, rng);
      int count[4] = {};
      for (uint8_t s : slots) {
        // Must stop the test before the value is used as an index into count.
        ASSERT_LT(s, 4);
        ++count[s];
      }
      for (int ch = 0; ch < 4; ++ch) {
        if (c.exactly[ch] >= 0) {
          EXPECT_EQ(count[ch], c.exactly[ch]) << "channel " << ch;
        }
      }
      for (int ch = 1; ch < 4; ++ch) {
        // Weights are clamped to 0 to 100 before comparing: -5 counts as 0 and 1000 as 100. These
        // channels have only an upper limit, because they can lose slots to channel 0.
        const int cap = c.weights[ch] < 0 ? 0 : std::min(c.weights[ch], 100);
        EXPECT_LE(count[ch], cap) << "channel " << ch;
      }
      // Channel 0 never gets less than its own weight: lost shares of others fall to it.
      EXPECT_GE(count[0], std::max(0, std::min(c.weights[0], 100)));
    }
  }
}

TEST(PelkSocketWire, ScheduleIsReproducibleFromTheClock) {
  int32_t w[4] = {25, 25, 25, 25};
  uint8_t a[kScheduleSlots], b[kScheduleSlots];
  // The two generators start differently, so equal schedules show that the clock value decides the
  // outcome and not the generator's earlier state.
  CPelkRandom r1, r2(99);
  BuildSendSchedule(a, w, 777, r1);
  BuildSendSchedule(b, w, 777, r2);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

}  // namespace
