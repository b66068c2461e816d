/*
 * Checks the video format helpers and the capture filter's input check, mostly with tables whose
 * rows hold an input and its expected result. TypeCases serves two tests: one sets each row's
 * expected size in the filter before asking it, the other calls the free RGB24 check, which knows
 * no expected size, and so leaves out the rows marked sizeRow.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/filtergraph/MediaTypes.h"
#include "video/CaptureFilter.h"
#include "video/VideoFormat.h"

using namespace platform::fg;

namespace {

// Makes the bytes comparable and printable as plain ASCII. The loop variable is unsigned because a
// signed 0xd6 would be widened with its sign and print as ffffffd6; b holds two digits and the
// terminator.
std::string Hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof(b), "%02x", c);
    out += b;
  }
  return out;
}

TEST(VideoFormat, DibImageSizeTable) {
  // Rows are padded to 4 bytes: 175 * 3 = 525 becomes 528, times 144 is 76032, the same as for
  // width 176. A single 24-bit pixel still takes 4 bytes.
  struct Row {
    int w, h, bits, size;
  } rows[] = {{176, 144, 24, 76032}, {175, 144, 24, 76032}, {320, 240, 24, 230400}, {1, 144, 24, 4 * 144},
              {1, 10, 16, 40},       {175, 2, 16, 704},     {176, 2, 32, 1408},    {3, 1, 32, 12}};
  for (const Row& r : rows) EXPECT_EQ(DibImageSize(r.w, r.h, r.bits), r.size) << r.w << "x" << r.h << "x" << r.bits;
}

TEST(VideoFormat, InitBitmapInfoHeaderWritesEveryField) {
  BITMAPINFOHEADER bi;
  // The fill makes a field that was left unset fail, as zero is a valid result for several of
  // them.
  std::memset(&bi, 0xAA, sizeof(bi));
  InitBitmapInfoHeader(&bi, 320, 240, 24);
  EXPECT_EQ(bi.biSize, 40u);
  EXPECT_EQ(bi.biWidth, 320);
  EXPECT_EQ(bi.biHeight, 240);
  EXPECT_EQ(bi.biPlanes, 1);
  EXPECT_EQ(bi.biBitCount, 24);
  EXPECT_EQ(bi.biCompression, 0u);
  EXPECT_EQ(bi.biSizeImage, 230400u);
  EXPECT_EQ(bi.biXPelsPerMeter, 0);
  EXPECT_EQ(bi.biYPelsPerMeter, 0);
  EXPECT_EQ(bi.biClrUsed, 0u);
  EXPECT_EQ(bi.biClrImportant, 0u);
}

TEST(VideoFormat, FrameBufferSizeByCode) {
  auto header = [](uint32_t code, int bits, int w, int h) {
    BITMAPINFOHEADER bi{};
    bi.biCompression = code;
    bi.biBitCount = static_cast<uint16_t>(bits);
    bi.biWidth = w;
    bi.biHeight = h;
    return bi;
  };
  // Most rows expect one byte more than the pixels need: 176 * 144 * 3 + 1 = 76033, and at 12 bits
  // 38016 + 1. Code 0 with 8 bits counts four bytes a pixel, and 0x30323449 gets no extra byte.
  struct Row {
    uint32_t code;
    int bits, w, h, size;
  } rows[] = {
      {0, 16, 176, 144, 176 * 144 * 2 + 1},  {0, 24, 176, 144, 76033},
      {0, 32, 176, 144, 176 * 144 * 4 + 1},  {0, 8, 176, 144, 176 * 144 * 4 + 1},
      {0x32595559, 16, 176, 144, 50689},     {0x59565955, 16, 176, 144, 50689},
      {0x32315659, 12, 176, 144, 38017},     {0x50313459, 12, 176, 144, 38017},
      {0x39555659, 9, 176, 144, 28513},      {0x30323449, 12, 176, 144, 38016},
      {0x12345678, 24, 175, -144, 528 * 144}, {0x12345678, 12, 10, 3, 16 * 3},
  };
  // The unknown code 0x12345678 gets padded rows and no extra byte: 10 pixels of 12 bits are 15
  // bytes, padded to 16, times 3 rows. A height of -144 counts as 144.
  for (const Row& r : rows)
    EXPECT_EQ(FrameBufferSize(header(r.code, r.bits, r.w, r.h)), r.size) << std::hex << r.code << " " << std::dec << r.bits;
}

TEST(VideoFormat, ErrorTextsAreTheGbkBytes) {
  // Written as hex digits so that the expected bytes do not depend on the encoding of the source
  // file.
  const char* hex[] = {"d6b4d0d0b3c9b9a621",
                       "b4b4bda8b2b6d7bdb4b0bfdacaa7b0dc21",
                       "b4f2bfaad3b2bcfec9e8b1b8caa7b0dc21",
                       "c9e8d6c3d3b2bcfec9e8b1b8b2cecafdcaa7b0dc21",
                       "cafdbeddbde2d1b9cbf5caa7b0dc21",
                       "c9e8d6c3b2b6d7bdb2e2cad4caa7b0dc21",
                       "c9e8d6c3b2b6d7bdb2cecafdcaa7b0dc21",
                       "c9e8d6c3cad3c6b5b8f1cabdcaa7b0dc21",
                       "c4dab4e6b7d6c5e4caa7b0dc21",
                       "536f636b657420b4b4bda8caa7b0dc21"};
  for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(Hex(ErrorCodeText(i)), hex[i]) << i;
  EXPECT_EQ(Hex(ErrorCodeText(10)), "b4edcef3d4add2f2b2bbc3f7");
  // A code of -1 turned unsigned is 0xFFFFFFFF; it must get the same fallback text as 10, the
  // first code past the table.
  EXPECT_EQ(Hex(ErrorCodeText(0xFFFFFFFFu)), "b4edcef3d4add2f2b2bbc3f7");
}

// One table for the capture filter's input check and the free RGB24 test (which has no size rows).
struct TypeCase {
  const char* what;
  MediaType mt;
  // The size the filter is told to expect; a zero here can switch the size check off.
  int expW, expH;
  // Set where the row is about the expected size, which the free check cannot know.
  bool sizeRow;
  bool accepted;
};

std::vector<TypeCase> TypeCases() {
  auto rgb = [](int w, int h) { return MakeRgb24VideoType(w, h, 666666, 0); };
  std::vector<TypeCase> c;
  c.push_back({"rgb24 320x240, 88 bytes", rgb(320, 240), 320, 240, false, true});
  MediaType t = rgb(320, 240);
  // One byte short of the 88-byte VIDEOINFOHEADER, so the header must not be read.
  t.format.resize(87);
  c.push_back({"87-byte block", t, 320, 240, false, false});
  t = rgb(320, 240);
  t.subtype = MEDIASUBTYPE_RGB32;
  c.push_back({"rgb32", t, 320, 240, false, false});
  t = rgb(320, 240);
  t.subtype = MEDIASUBTYPE_YUY2;
  c.push_back({"yuy2", t, 320, 240, false, false});
  t = rgb(320, 240);
  // A format GUID is never a major type, so it serves as a wrong one.
  t.majortype = FORMAT_VideoInfo;
  c.push_back({"not video", t, 320, 240, false, false});
  t = rgb(320, 240);
  t.VideoInfo()->bmiHeader.biCompression = BI_BITFIELDS;
  c.push_back({"bitfields", t, 320, 240, false, false});
  t = rgb(320, 240);
  t.VideoInfo()->bmiHeader.biBitCount = 32;
  c.push_back({"32 bits under the rgb24 subtype", t, 320, 240, false, false});
  c.push_back({"176x144 against 320x240", rgb(176, 144), 320, 240, true, false});
  c.push_back({"176x144 against any size", rgb(176, 144), 0, 0, false, true});
  // A height of 0 switches the size check off, although the width 320 does not match 176.
  c.push_back({"176x144 against 320 x 0", rgb(176, 144), 320, 0, true, true});
  t = rgb(320, 240);
  // A colour takes 4 bytes behind the 88 of the header, so the block is too short here and just
  // long enough at 92 below.
  t.VideoInfo()->bmiHeader.biClrUsed = 1;
  c.push_back({"one colour, 88 bytes", t, 320, 240, false, false});
  t.format.resize(92);
  c.push_back({"one colour, 92 bytes", t, 320, 240, false, true});
  t = rgb(320, 240);
  // So many colours would need over 67 million bytes of table, while the block has 88.
  t.VideoInfo()->bmiHeader.biClrUsed = 0x01000001;
  c.push_back({"too many colours", t, 320, 240, false, false});
  return c;
}

TEST(VideoFormat, CaptureFilterInputCheckTable) {
  // Starts as a failure, so kS_OK below proves that the constructor wrote it.
  HRESULT hr = kE_FAIL;
  CVideoCaptureFilter filter(nullptr, &hr);
  EXPECT_EQ(hr, kS_OK);
  EXPECT_EQ(filter.ObjectName(), "Video Capture TransInPlaceFilter");
  EXPECT_TRUE(filter.ModifiesData());
  for (const TypeCase& c : TypeCases()) {
    // One filter serves all the rows, so both sizes are set again each time and nothing is left
    // from the row before.
    filter.m_nExpectedWidth = c.expW;
    filter.m_nExpectedHeight = c.expH;
    EXPECT_EQ(filter.CheckInputType(c.mt), c.accepted ? kS_OK : VFW_E_TYPE_NOT_ACCEPTED) << c.what;
  }
}

TEST(VideoFormat, Rgb24TypeCheckSharesTheTableWithoutSizes) {
  for (const TypeCase& c : TypeCases()) {
    if (c.sizeRow) continue;
    EXPECT_EQ(CheckRgb24VideoType(&c.mt), c.accepted ? kS_OK : VFW_E_TYPE_NOT_ACCEPTED) << c.what;
  }
  // A null type has an error code of its own, apart from the refusal of a type that was read.
  EXPECT_EQ(CheckRgb24VideoType(nullptr), kE_POINTER);
}

}  // namespace
