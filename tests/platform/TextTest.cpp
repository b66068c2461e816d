/*
 * Checks conversion between UTF-8, the ANSI code page and wide text, and a caseless comparison
 * that knows double-byte characters. The code page is a shared setting that decides most of these
 * results, so tests that choose one set it back to 0 afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"

using namespace platform;

namespace {

class CodePage936 : public ::testing::Test {
 protected:
  void SetUp() override { SetAnsiCodePage(936); }
  void TearDown() override { SetAnsiCodePage(0); }
};

}  // namespace

TEST_F(CodePage936, Utf8ToAnsiTable) {
  // Bad input turns into question marks by sequence and not by byte: the cut pair E4 B8 gives one,
  // while C0 AF gives two, since C0 can start no sequence and AF is then a stray continuation.
  // Some literals are split because a following "b" would be read as part of the hex escape.
  const struct {
    const char* name;
    std::string utf8;
    std::string ansi;
  } cases[] = {
      {"ascii", "Content-Length: 5", "Content-Length: 5"},
      {"one character", "\xE4\xB8\xAD", "\xD6\xD0"},
      {"two runs", "\xE4\xB8\xADx\xE6\x96\x87", "\xD6\xD0x\xCE\xC4"},
      {"lone continuation byte", "a\x80" "b", "a?b"},
      {"invalid byte", "\xFF", "?"},
      {"cut sequence at the end", "a\xE4\xB8", "a?"},
      {"cut sequence before ascii", "\xE4\xB8x", "?x"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"not in the code page", "\xF0\x9F\x98\x80!", "?!"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi) << c.name;
  }
}

TEST_F(CodePage936, AnsiToUtf8RoundTripsDoubleByteText) {
  EXPECT_EQ(AnsiToUtf8("\xD6\xD0x\xCE\xC4"), "\xE4\xB8\xADx\xE6\x96\x87");
  // The round trip is exact only because code page 936 has both of these characters.
  const std::string text = "\xE4\xBD\xA0\xE5\xA5\xBD, world";
  EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi(text)), text);
}

TEST_F(CodePage936, LeadBytesAndCaseFoldingKeepDoubleByteUnitsWhole) {
  EXPECT_TRUE(IsLeadByte(0x81));
  EXPECT_TRUE(IsLeadByte(0xFE));
  EXPECT_FALSE(IsLeadByte(0x80));
  EXPECT_FALSE(IsLeadByte('A'));
  // sign is the expected order of a against b. In the fourth row 81 41 and 81 61 are whole units
  // and differ, whereas in the fifth the B after the unit is a single byte and folds.
  const struct {
    std::string a, b;
    int sign;
  } cases[] = {
      {"Content-Length", "content-length", 0},
      {"abc", "abd", -1},
      {"ab", "abc", -1},
      {"\x81" "A", "\x81" "a", -1},  // the trail byte is in the letter range and is not folded
      {"\x81" "AB", "\x81" "Ab", 0},  // after the unit, folding goes on
      {"\xD6\xD0", "\xD6\xD0", 0},
      {"\xD6\xD0", "z", 1},  // a double-byte unit sorts after every single byte
      {"a\x81", "A\x81", 0},  // a lead byte at the end stands alone
  };
  for (const auto& c : cases) {
    const int r = MbsICmp(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because only its sign is checked; swapping the arguments
    // must then flip it.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << '"' << c.a << "\" vs \"" << c.b << '"';
    const int back = MbsICmp(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST(CodePageUtf8, InvalidInputBecomesTheReplacementCharacter) {
  SetAnsiCodePage(kCodePageUtf8);
  EXPECT_EQ(GetAnsiCodePage(), kCodePageUtf8);
  EXPECT_FALSE(IsLeadByte(0x81));
  // FF becomes EF BF BD, the UTF-8 form of U+FFFD, where code page 936 gave a question mark.
  EXPECT_EQ(Utf8ToAnsi("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
  EXPECT_EQ(MbsICmp("\x81" "A", "\x81" "a"), 0) << "no lead bytes under UTF-8";
  SetAnsiCodePage(0);
}

TEST(Text, Utf8ToWideDecodesEveryPlane) {
  const std::wstring wide = Utf8ToWide("a\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF");
  std::wstring expected = L"a\u4E2D";
  // With 16-bit wchar_t, U+1F600 needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper
  // ten bits 0x3D give D83D and lower ten 0x200 give DE00.
  if (sizeof(wchar_t) == 2) {
    expected += static_cast<wchar_t>(0xD83D);
    expected += static_cast<wchar_t>(0xDE00);
  } else {
    expected += static_cast<wchar_t>(0x1F600);
  }
  expected += static_cast<wchar_t>(0xFFFD);
  EXPECT_EQ(wide, expected);
}
