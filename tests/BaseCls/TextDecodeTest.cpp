#include "BaseCls/TextDecode.h"

#include <gtest/gtest.h>

#include <map>

#include "BaseCls/StringKey.h"
#include "platform/Text.h"

namespace {

class CodePage936 : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetAnsiCodePage(936); }
  void TearDown() override { platform::SetAnsiCodePage(0); }
};

TEST(UrlDecode, DecodesEscapesAndKeepsATrailingPercentLiterally) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%0a%0A", "\n\n"},
      {"%%20", "%20"},
      {"%%%%", "%%"},
      {"%25%0A", "%\n"},
      {"%%0A", "%0A"},
      {"%zz", "S"},
      {"%g1", std::string(1, '\x01')},
      {"a+b", "a+b"},
      {"plain", "plain"},
      {"%41%42", "AB"},
      {"%4", "%4"},
      {"x%", "x%"},
      {"%", "%"},
      {"%%", "%"},
      {"%20%", " %"},
      {std::string("%\x80\x80"), "P"},  // high bytes count as below 'A': 16*(0x80-48)+(0x80-48) mod 256
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, UrlDecode(c.in)) << "input: " << c.in;
}

TEST(UrlDecodeUtf8, RepeatsThePreviousEscapeForNonHexAndKeepsATrailingPercent) {
  // Under the UTF-8 code page the conversion keeps ASCII as it is, which isolates the escape reading.
  platform::SetAnsiCodePage(platform::kCodePageUtf8);
  const struct {
    std::string in, out;
  } cases[] = {
      {"a+b", "a+b"},
      {"%41%zzB", "AAB"},   // no hex digit: the previous escape's value again
      {"%41%%42", "AA2"},   // "%%" means nothing here: "%%4" is an escape without a digit
      {"%4z", "\x04"},      // one digit is enough
      {"%20x", " x"},
      {"x%4", "x%4"},       // a trailing "%X" stays, nothing past the end is read
      {"%41%", "A%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, UrlDecodeUtf8(c.in)) << "input: " << c.in;
  platform::SetAnsiCodePage(0);
}

TEST_F(CodePage936, UrlDecodeUtf8ConvertsEachRunOfEscapesToTheAnsiCodePage) {
  EXPECT_EQ("\xD6\xD0", UrlDecodeUtf8("%E4%B8%AD"));
  EXPECT_EQ("\xD6\xD0x\xCE\xC4", UrlDecodeUtf8("%E4%B8%ADx%E6%96%87"));
  EXPECT_EQ("pre\xD6\xD0", UrlDecodeUtf8("pre%e4%b8%ad"));
}

TEST_F(CodePage936, KeysFoldAsciiButNotTheTrailByteOfADoubleByteCharacter) {
  EXPECT_EQ(CStringKey("Content-Length"), CStringKey("content-length"));
  EXPECT_FALSE(CStringKey("Content-Length") < CStringKey("content-length"));
  EXPECT_FALSE(CStringKey("content-length") < CStringKey("Content-Length"));
  // 0x81 0x41 and 0x81 0x61 are two different GBK characters; folding their trail bytes would merge them.
  EXPECT_NE(CStringKey("\x81\x41"), CStringKey("\x81\x61"));
  std::map<CStringKey, int> map;
  map["ToPort"] = 1;
  map["TOPORT"] = 2;
  map["\x81\x41"] = 3;
  map["\x81\x61"] = 4;
  EXPECT_EQ(3u, map.size());
  EXPECT_EQ(2, map[CStringKey(L"toport")]);
}

TEST(TextHelpers, LowerCasingAndLineReading) {
  EXPECT_EQ("content-length", MbsToLower("Content-LENGTH"));
  {
    platform::SetAnsiCodePage(936);
    EXPECT_EQ("\x81\x41" "a", MbsToLower("\x81\x41" "A"));
    platform::SetAnsiCodePage(0);
  }
  const char kData[] = "ab\r\ncd\0e\nrest";
  const int nLength = sizeof(kData) - 1;
  int nPos = 0;
  std::string line;
  EXPECT_TRUE(ReadLineFrom(kData, nLength, nPos, line));
  EXPECT_EQ("ab", line);
  EXPECT_TRUE(ReadLineFrom(kData, nLength, nPos, line));
  EXPECT_EQ("cd", line);
  EXPECT_FALSE(ReadLineFrom(kData, nLength, nPos, line));
  EXPECT_EQ("rest", line);
  EXPECT_EQ(nLength, nPos);
  EXPECT_FALSE(ReadLineFrom(kData, nLength, nPos, line));
  EXPECT_EQ("", line);
}

}  // namespace
