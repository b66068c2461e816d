/*
 * Checks the byte layout of an audio packet, its size limits, and the reading of packets that lie
 * back to back. A packet goes from SetPayload through Serialize into a plain buffer, and comes
 * back through Parse, or through ParseNext, which also moves the caller's position and remaining
 * count. A refused length must leave the packet as it was. The last test holds the placeholder
 * codec to answering 0.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/AudioFrameCodec.h"
#include "audio/AudioPacket.h"

namespace {

TEST(AudioPacket, ConstructionAndPayload) {
  CAudioPacket p;
  EXPECT_EQ(24, CAudioPacket::GetHeaderSize());
  EXPECT_EQ(24, p.GetTotalSize());
  uint8_t out[1100];
  ASSERT_TRUE(p.Serialize(out));
  // Bytes 2 and 3 carry the total size once a payload is set. A new packet writes 0 there,
  // although GetTotalSize already gives 24.
  const uint8_t header[24] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(header, out, 24));

  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(p.SetPayload(ten, 10));
  EXPECT_EQ(34, p.GetTotalSize());
  std::vector<uint8_t> buf(40, 0xCC);
  ASSERT_TRUE(p.Serialize(buf.data()));
  // 24 + 10 = 34 is 0x22, stored low byte first.
  EXPECT_EQ(0x22, buf[2]);
  EXPECT_EQ(0x00, buf[3]);
  EXPECT_EQ(0, std::memcmp(ten, &buf[24], 10));
  EXPECT_EQ(0xCC, buf[34]);  // 34 bytes written, no more

  // More than 1000 bytes: refused, the packet as it was.
  std::vector<uint8_t> big(1001, 7);
  EXPECT_FALSE(p.SetPayload(big.data(), 1001));
  EXPECT_EQ(34, p.GetTotalSize());
  EXPECT_TRUE(p.SetPayload(big.data(), 1000));
  EXPECT_EQ(1024, p.GetTotalSize());
  EXPECT_TRUE(p.SetPayload(std::string("hello")));
  EXPECT_EQ("hello", p.GetPayloadText());
}

TEST(AudioPacket, ParseTrustsNoTotalAbove1024) {
  // Totals below 24 are accepted as a packet without payload, 25 carries one byte, and 1025 is the
  // first value above 24 + 1000.
  struct Row {
    uint16_t total;
    bool ok;
    int payload;
  } rows[] = {{0, true, 0}, {10, true, 0}, {24, true, 0}, {25, true, 1}, {1024, true, 1000}, {1025, false, 0},
              {0xFFFF, false, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.total);
    // Longer than the largest accepted total, so a parse of 1024 stays inside the buffer.
    std::vector<uint8_t> src(1100, 'a');
    src[2] = static_cast<uint8_t>(r.total);
    src[3] = static_cast<uint8_t>(r.total >> 8);
    CAudioPacket p;
    EXPECT_EQ(r.ok, p.Parse(src.data()));
    if (r.ok && r.total > 0) {
      // A negative payload length counts as no payload here.
      EXPECT_EQ(r.payload, std::max(0, p.GetPayloadLength()));
    }
    if (!r.ok) {
      EXPECT_EQ(24, p.GetTotalSize());  // nothing copied
    }
  }
  // ParseNext walks packets back to back.
  CAudioPacket a, b;
  a.SetPayload(std::string("one"));
  b.SetPayload(std::string("second"));
  std::vector<uint8_t> stream(a.GetTotalSize() + b.GetTotalSize());
  a.Serialize(stream.data());
  b.Serialize(stream.data() + a.GetTotalSize());
  const uint8_t* pos = stream.data();
  // Starts at 27 + 30 = 57; each ParseNext takes off the size of the packet it read, down to 0.
  int left = static_cast<int>(stream.size());
  CAudioPacket r;
  ASSERT_TRUE(r.ParseNext(&pos, &left));
  EXPECT_EQ("one", r.GetPayloadText());
  ASSERT_TRUE(r.ParseNext(&pos, &left));
  EXPECT_EQ("second", r.GetPayloadText());
  EXPECT_EQ(0, left);
}

TEST(AudioFrameCodec, AnswersNotAvailable) {
  CUnavailableFrameCodec c;
  AudioFrameEncoderState enc;
  AudioFrameDecoderState dec;
  int16_t out[CUnavailableFrameCodec::kDecodeBufferSamples] = {};
  uint8_t bytes[50] = {};
  const int16_t samples[240] = {};
  EXPECT_EQ(0, c.EncodeFrame(enc, bytes, samples));
  EXPECT_EQ(0, c.DecodeFrame(dec, out, bytes, 1));
  EXPECT_EQ(0, c.DecodeFrame(dec, out, bytes, 2));
  EXPECT_EQ(0, enc.state[0]);
}

}  // namespace
