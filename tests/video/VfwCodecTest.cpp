// The VfW codec classes over the installable-compressor stand-in (no compressor is ever open).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/vfw/Icm.h"
#include "video/VfwCodec.h"

namespace {

TEST(VfwCodec, EncoderInitFailsWithItsTextAndFillsTheSettings) {
  CVfwEncoder e;
  // The error text ends with the last error, so that is cleared first to make the text
  // predictable.
  platform::vfw::ClearLastError();
  EXPECT_EQ(e.Init(0), 0);
  EXPECT_EQ(e.m_strError, "InitCompressor is error, CodecName=, lasterror=0");
  EXPECT_EQ(e.m_Settings.cbSize, 64);
  EXPECT_EQ(e.m_Settings.dwFlags, 1u);
  EXPECT_EQ(e.m_Settings.fccType, 0x63646976u);
  EXPECT_EQ(e.m_Settings.hic, 0u);
  // Although Init fails, the settings are filled: the key interval takes the frame rate and the
  // data rate takes the bit rate.
  EXPECT_EQ(e.m_Settings.lKey, e.m_nFrameRate);
  EXPECT_EQ(e.m_Settings.lDataRate, e.m_nBitRate);
  EXPECT_EQ(e.m_Settings.lQ, -1);
  EXPECT_EQ(e.m_Settings.fccHandler, 0u);
  EXPECT_EQ(e.m_Settings.lFrame, 0);
  EXPECT_EQ(e.m_Settings.lKeyCount, 0);
  EXPECT_EQ(e.m_Settings.lpbiIn, nullptr);
}

TEST(VfwCodec, CodecInfoWordsAfterInit) {
  CVfwEncoder e;
  e.Init(0);
  // Four bytes longer than the 56 that are written, so an overrun shows at index 56.
  uint8_t record[60];
  std::memset(record, 0xEE, sizeof(record));
  e.FillCodecInfo(record);
  // The words are little-endian: 0x80, 0x0D is 3456, and four 0xFF bytes are -1.
  const uint8_t want[56] = {56, 0, 0, 0,  0, 0, 0, 0,  2, 0, 0, 0,  1, 0, 0, 0,  0, 0, 0, 0,
                            15, 0, 0, 0,  0x80, 0x0D, 0, 0,  0xFF, 0xFF, 0xFF, 0xFF,  0, 0, 0, 0,
                            0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(record, want, 56), 0);
  EXPECT_EQ(record[56], 0xEE);  // nothing past the record
}

TEST(VfwCodec, EncodeAfterAFailedCompressionGivesNoBytes) {
  CVfwEncoder e;
  e.Init(0);
  uint8_t src[16] = {1, 2, 3}, dst[16];
  std::memset(dst, 0x77, sizeof(dst));
  int len = 55, key = 0;
  EXPECT_EQ(e.Encode(src, 16, &len, &key), nullptr);
  EXPECT_EQ(len, 0);
  len = 55;
  // CompressFrame returns 1 although no bytes came out and dst was not touched, so a caller has to
  // look at len. Encode reports the same case with null.
  EXPECT_EQ(e.CompressFrame(src, 16, dst, &len, &key), 1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(dst[0], 0x77);
}

TEST(VfwCodec, DecoderInitFailsWithNothingAllocatedAndDecodeLeavesTheLength) {
  // Taken first because blocks may be alive already; what matters is that the failed Init adds
  // none.
  const int before = platform::vfw::LiveGlobalBlocks();
  // The caller owns the decoder, and type 1 gives the VfW class.
  std::unique_ptr<CVideoDecoder> d(CreateVideoDecoder(1));
  auto* vfw = dynamic_cast<CVfwDecoder*>(d.get());
  ASSERT_NE(vfw, nullptr);
  EXPECT_EQ(vfw->m_nCodecType, 1);
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = 176;
  h.biHeight = 144;
  vfw->SetFormat(&h);
  EXPECT_EQ(vfw->Init(0), 0);
  EXPECT_EQ(platform::vfw::LiveGlobalBlocks(), before);
  EXPECT_EQ(vfw->m_hOutputFormat, nullptr);
  EXPECT_EQ(vfw->m_pOutputFormat, nullptr);
  // The frame buffer does not follow the format: 176 * 144 * 3 would be only 76032 bytes.
  EXPECT_EQ(vfw->m_Frame.size(), 921600u);
  uint8_t src[8] = {};
  int len = 77;
  // The frame buffer comes back even when nothing was decoded, and len keeps its old value. A
  // caller must set len beforehand and cannot take the pointer as a sign of success.
  EXPECT_EQ(vfw->Decode(src, 0, 1, &len), vfw->m_Frame.data());
  EXPECT_EQ(len, 77);
  EXPECT_EQ(vfw->Decode(src, 8, 1, &len), vfw->m_Frame.data());
  EXPECT_EQ(len, 77);  // no output format: untouched as well
}

TEST(VfwCodec, StandInAnswersTheInvalidHandle) {
  using namespace platform::vfw;
  EXPECT_EQ(ICSendMessage(0, ICM_DECOMPRESS_GET_FORMAT, 0, 0), ICERR_BADHANDLE);
  EXPECT_EQ(ICDecompress(0, 0, nullptr, nullptr, nullptr, nullptr), ICERR_BADHANDLE);
  EXPECT_EQ(ICClose(0), ICERR_BADHANDLE);
  // A zeroed COMPVARS holds no compressor, so the sequence call must return null.
  COMPVARS cv{};
  int key = 0;
  long size = 9;
  EXPECT_EQ(ICSeqCompressFrame(&cv, 0, nullptr, &key, &size), nullptr);
  const int before = LiveGlobalBlocks();
  HGLOBAL g = GlobalAlloc(kGmemMoveable | kGmemZeroInit, 64);
  ASSERT_NE(g, nullptr);
  auto* p = static_cast<uint8_t*>(GlobalLock(g));
  ASSERT_NE(p, nullptr);
  // The last of the 64 bytes is read to see that the zero fill reaches the end.
  EXPECT_EQ(p[63], 0);
  GlobalUnlock(g);
  GlobalFree(g);
  EXPECT_EQ(LiveGlobalBlocks(), before);
}

}  // namespace
