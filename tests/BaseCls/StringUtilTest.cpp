/*
 * Exercises the string helpers: cutting and joining separated lists, key and value entries,
 * section names, editing, escaping and number text. Most tests run a table of inputs against exact
 * results, since the edge cases (empty tokens, trailing separators, indexes out of range) differ
 * from helper to helper. Many helpers change their text argument in place, so the loops work on a
 * copy of the table's text. The double-byte test changes the process-wide code page and has to set
 * it back.
 */
#include "BaseCls/StringUtil.h"

#include <gtest/gtest.h>

#include "platform/Text.h"

namespace {

// Takes the text by value because GetNextToken cuts each token off its front. The guard turns a
// loop that makes no progress into a test failure instead of a hang.
CStringArray Tokens(std::string strText, const std::string& strSeparator) {
  CStringArray arr;
  std::string strToken;
  for (int nGuard = 0; GetNextToken(strText, strToken, strSeparator); ++nGuard) {
    if (nGuard > 100) {
      ADD_FAILURE() << "token loop does not end";
      break;
    }
    arr.push_back(strToken);
  }
  return arr;
}

TEST(StringUtil, GetNextTokenCutsTokensAndYieldsNoFinalEmptyToken) {
  // A separator at the end closes the last token and starts no new one, while one at the front or
  // two in a row do yield an empty token: "a  b " gives "a", "" and "b".
  const struct {
    std::string text, sep;
    CStringArray tokens;
  } cases[] = {
      {"a  b ", " ", {"a", "", "b"}},
      {"a<>b<>c", "<>", {"a", "b", "c"}},
      {"abc", ";", {"abc"}},
      {";a", ";", {"", "a"}},
      {"", ";", {}},
      {"a;b", "", {"a;b"}},  // an empty separator counts as absent, so the loop ends
  };
  for (const auto& c : cases) EXPECT_EQ(c.tokens, Tokens(c.text, c.sep)) << "text: " << c.text;

  std::string strText;
  std::string strToken = "kept";
  // With nothing left to read, the output token keeps its old value.
  EXPECT_EQ(0, GetNextToken(strText, strToken, ";"));
  EXPECT_EQ("kept", strToken);
  strText = "a;b";
  EXPECT_EQ(1, GetNextTokenChar(strText, strToken, ';'));
  EXPECT_EQ("a", strToken);
  EXPECT_EQ("b", strText);
}

TEST(StringUtil, TokenListOperations) {
  CStringArray arr;
  SplitString("a;;b;", arr, ";");
  EXPECT_EQ((CStringArray{"a", "", "b"}), arr);
  std::string strJoined;
  // A separator is added only once the result has text, so the leading empty string vanishes while
  // the inner one survives as ";;".
  JoinStrings({"", "x", "", "y"}, strJoined, ";");
  EXPECT_EQ("x;;y", strJoined);

  EXPECT_EQ(0, CountTokens("", ";"));
  EXPECT_EQ(3, CountTokens("a;;b", ";"));
  EXPECT_EQ(2, CountTokens("a;b;", ";"));

  std::string strToken = "x";
  EXPECT_EQ(1, GetTokenAt("a;b;c", 1, strToken, ";"));
  EXPECT_EQ("b", strToken);
  // An index past the end reports 0 and also clears the output token.
  EXPECT_EQ(0, GetTokenAt("a;b;c", 3, strToken, ";"));
  EXPECT_EQ("", strToken);
  EXPECT_EQ(0, GetTokenAt("a;b;c", -1, strToken, ";"));
  EXPECT_EQ(2, FindToken("a;b;c", "c", ";"));
  EXPECT_EQ(-1, FindToken("a;b;c", "d", ";"));
  EXPECT_EQ(1, HasToken("a;b", "a", ";"));
  EXPECT_EQ(0, HasToken("a;b", "A", ";"));

  std::string strHead = "h", strTail = "t";
  // Empty text reports 0 and leaves both outputs alone; text without a separator counts as a
  // success with an empty tail.
  EXPECT_EQ(0, SplitOnce("", ";", strHead, strTail));
  EXPECT_EQ("h", strHead);
  EXPECT_EQ(1, SplitOnce("k;v;w", ";", strHead, strTail));
  EXPECT_EQ("k", strHead);
  EXPECT_EQ("v;w", strTail);
  EXPECT_EQ(1, SplitOnce("kv", ";", strHead, strTail));
  EXPECT_EQ("kv", strHead);
  EXPECT_EQ("", strTail);

  std::string strText;
  AppendToken(strText, "a", ";");
  AppendToken(strText, "b", ";");
  EXPECT_EQ("a;b", strText);
}

TEST(StringUtil, RemoveTokenAndSetTokenAt) {
  // Removing the last token leaves its separator behind ("a;"), and separators at both ends are
  // dropped even when the token is not found: ";a;b;" becomes "a;b".
  const struct {
    std::string text, token, out;
  } removes[] = {
      {"a;b;c", "b", "a;c"}, {"b;c", "b", "c"}, {"a;b", "b", "a;"}, {";a;b;", "z", "a;b"}, {"a;b", "", "a;b"},
  };
  for (const auto& c : removes) {
    std::string s = c.text;
    RemoveToken(s, c.token, ";");
    EXPECT_EQ(c.out, s) << "remove " << c.token << " from " << c.text;
  }
  // Replacing the last of several tokens leaves a trailing separator. An index past the end pads
  // with empty tokens: index 3 in "a;b" gives "a;b;;x". A negative index changes nothing.
  const struct {
    std::string text;
    int index;
    std::string out;
  } sets[] = {
      {"a;b;c", 1, "a;x;c"}, {"a;b;c", 0, "x;b;c"}, {"a;b;c", 2, "a;b;x;"}, {"a;b", 3, "a;b;;x"},
      {"a;b", 2, "a;b;x"},   {"", 0, "x"},          {"a;b", -1, "a;b"},
  };
  for (const auto& c : sets) {
    std::string s = c.text;
    SetTokenAt(s, c.index, "x", ";");
    EXPECT_EQ(c.out, s) << "set " << c.index << " in " << c.text;
  }
}

TEST(StringUtil, PairsAndEntries) {
  std::string strPairs;
  AppendPair(strPairs, "a", "1", ";");
  AppendPair(strPairs, "b", "2", ";");
  EXPECT_EQ("a;1;b;2", strPairs);
  EXPECT_EQ(1, HasPair(strPairs, "b", "2", ";"));
  // An empty name matches on the value alone; otherwise name and value must belong to the same
  // pair, so "a" with "2" fails.
  EXPECT_EQ(1, HasPair(strPairs, "", "2", ";"));
  EXPECT_EQ(0, HasPair(strPairs, "a", "2", ";"));
  std::string strName, strValue;
  std::string strText = " n ; v ;rest";
  EXPECT_EQ(1, GetNextPair(strText, strName, strValue, ";"));
  EXPECT_EQ("n", strName);
  EXPECT_EQ("v", strValue);
  EXPECT_EQ("rest", strText);
  // "rest" has no value after it, so it is not a pair.
  EXPECT_EQ(0, GetNextPair(strText, strName, strValue, ";"));

  // Blanks around name and value are trimmed and the empty entry is skipped. Names are case
  // sensitive here, and a miss leaves the output as it was.
  EXPECT_EQ(1, GetKeyValue("host = h ;;port= 80", "port", strValue, ";"));
  EXPECT_EQ("80", strValue);
  strValue = "untouched";
  EXPECT_EQ(0, GetKeyValue("host = h", "Host", strValue, ";"));
  EXPECT_EQ("untouched", strValue);
  EXPECT_EQ("dflt", GetKeyValueOr("a=1", "b", "dflt", ";"));

  CStringArray names{"pre"}, values{"p"};
  // Results are appended after what the arrays already hold. An entry without "=" gets an empty
  // value, which keeps both arrays the same length.
  EXPECT_EQ(0, ParseKeyValues("a=1; flag ;b = 2", names, values, ";"));
  EXPECT_EQ((CStringArray{"pre", "a", "flag", "b"}), names);
  EXPECT_EQ((CStringArray{"p", "1", "", "2"}), values);
  CStringKeyMap map;
  // The map's keys ignore ASCII case, so "key=2" overwrites "Key=1" and two entries remain.
  EXPECT_EQ(0, ParseKeyValuesIntoMap("Key=1;key=2;other=3", map, ";"));
  EXPECT_EQ(2u, map.size());
  EXPECT_EQ("2", MapLookup(map, "KEY"));
  EXPECT_EQ("", MapLookup(map, "absent"));
  EXPECT_EQ(3u, map.size()) << "a missing key is added with an empty value";

  // A found entry is rewritten with blanks around "=". A missing name is not added, yet the text
  // gains a trailing ";". In the third case the empty entry disappears.
  const struct {
    std::string text, name;
    int found;
    std::string out;
  } setCases[] = {
      {"a=1;b=5;c=3", "b", 1, "a=1;b = 2;c=3"},
      {"a=1;b=5;c=3", "z", 0, "a=1;b=5;c=3;"},
      {"a=1;;b=5", "b", 1, "a=1;b = 2;"},
  };
  for (const auto& c : setCases) {
    std::string s = c.text;
    EXPECT_EQ(c.found, SetKeyValue(s, c.name, "2"));
    EXPECT_EQ(c.out, s) << c.text;
  }
}

TEST(StringUtil, LookupsAndSections) {
  // Unlike GetKeyValue, this lookup ignores case.
  EXPECT_EQ("2", LookupByName({"a", "B"}, {"1", "2"}, "b"));
  EXPECT_EQ("", LookupByName({"a", "b"}, {"1"}, "b")) << "a short values array reads nothing past its end";
  EXPECT_EQ("", LookupByName({"a"}, {"1"}, "z"));
  CStringArray arr{"stale"};
  // The array is emptied first and a repeated name is listed once. A "]" ahead of the first "["
  // ends the search, so "a]b[c]" yields nothing.
  GetSectionNames("[x]k=1[y][x]", arr);
  EXPECT_EQ((CStringArray{"x", "y"}), arr);
  GetSectionNames("[]a", arr);
  EXPECT_TRUE(arr.empty());
  GetSectionNames("a]b[c]", arr);
  EXPECT_TRUE(arr.empty());
}

TEST(StringUtil, SeparatorsNeverMatchInsideADoubleByteCharacter) {
  platform::SetAnsiCodePage(936);
  CStringArray arr;
  GetSectionNames("\x81\x5B" "a]", arr);  // the trail byte 0x5B is not a "["
  EXPECT_TRUE(arr.empty());
  GetSectionNames("[\x81\x5D]", arr);  // nor is 0x5D a "]"
  EXPECT_EQ((CStringArray{"\x81\x5D"}), arr);
  // The first bar is the second byte of the character led by 0x81, so only the second bar
  // separates.
  EXPECT_EQ((CStringArray{"\x81|", "b"}), Tokens("\x81||b", "|"));
  platform::SetAnsiCodePage(0);
}

TEST(StringUtil, Editing) {
  EXPECT_EQ("ababab", RepeatString("ab", 3));
  EXPECT_EQ("", RepeatString("ab", -1));
  EXPECT_EQ("zzz", RepeatChar('z', 3));
  EXPECT_EQ("", RepeatChar('z', 0));
  const struct {
    int count;
    // A negative count is ignored, and a count beyond the length empties the string.
    std::string out;
  } drops[] = {{2, "abc"}, {-1, "abcde"}, {9, ""}, {5, ""}};
  for (const auto& c : drops) {
    std::string s = "abcde";
    DropRight(s, c.count);
    EXPECT_EQ(c.out, s) << c.count;
  }
  const struct {
    int pos;
    // Position 3 equals the length and appends; positions outside 0 to 3 leave the text alone.
    std::string out;
  } inserts[] = {{0, "XYabc"}, {3, "abcXY"}, {4, "abc"}, {-1, "abc"}};
  for (const auto& c : inserts) {
    std::string s = "abc";
    InsertString(s, "XY", c.pos);
    EXPECT_EQ(c.out, s) << c.pos;
  }
  // The end index is included, so 1 to 3 removes "bcd". An end past the text is clamped, but a
  // negative bound, a start past the text or an end before the start removes nothing.
  const struct {
    int start, end;
    std::string out;
  } deletes[] = {{1, 3, "ade"}, {1, -1, "abcde"}, {2, 99, "ab"}, {3, 2, "abcde"}, {-1, 2, "abcde"}, {9, 12, "abcde"}};
  for (const auto& c : deletes) {
    std::string s = "abcde";
    DeleteRange(s, c.start, c.end);
    EXPECT_EQ(c.out, s) << c.start << "," << c.end;
  }
  std::string s = "aabb";
  // Removing the inner "ab" brings another "ab" together, so the search repeats until none is
  // left.
  RemoveString(s, "ab");
  EXPECT_EQ("", s);
  s = "abc";
  RemoveString(s, "");  // an empty substring would otherwise never stop matching
  EXPECT_EQ("abc", s);
  s = "a-b-c";
  RemoveChar(s, '-');
  EXPECT_EQ("abc", s);
}

TEST(StringUtil, Escaping) {
  // The ampersand that an escape brings in is not escaped again: "<" gives "&lt;", not "&amp;lt;".
  EXPECT_EQ("a&lt;b &amp; &apos;c&apos;", XmlEscape("a<b & 'c'"));
  EXPECT_EQ("&quot;&gt;", XmlEscape("\">"));
  EXPECT_EQ("it''s", EscapeQuotes("it's"));
}

TEST(StringUtil, Numbers) {
  EXPECT_DOUBLE_EQ(3.5, ParseDouble("  3.5xyz"));
  EXPECT_DOUBLE_EQ(-0.25, ParseDouble("-.25"));
  EXPECT_DOUBLE_EQ(1500.0, ParseDouble("1.5e3"));
  EXPECT_DOUBLE_EQ(1.0, ParseDouble("1e"));
  // Only plain decimal notation counts: reading stops at the "x", and "inf" is no number.
  EXPECT_DOUBLE_EQ(0.0, ParseDouble("0x1A"));
  EXPECT_DOUBLE_EQ(0.0, ParseDouble("inf"));
  EXPECT_DOUBLE_EQ(0.0, ParseDouble("abc"));

  EXPECT_EQ("3.14", FormatDouble(3.14159, 2, 0));
  EXPECT_EQ("3.1", FormatDouble(3.14159, 2, 1));
  EXPECT_EQ("3", FormatDouble(3.14159, -4, 0)) << "a negative precision is clamped to 0";
  // "0." plus 50 digits makes 52 characters.
  EXPECT_EQ(52u, FormatDouble(0.5, 500, 0).size()) << "digits are clamped to 50";
  EXPECT_EQ("3.14", FormatNumberText("3.14159", 2, 1));
  // With a last argument of 1 the trailing zeros go, and the point with them.
  EXPECT_EQ("2", FormatNumberText("2", 3, 1));
  EXPECT_EQ("2.000", FormatNumberText("2", 3, 0));

  const struct {
    std::string in, out;
  } trims[] = {{"10.500", "10.5"}, {"10.000", "10"}, {"0.0", "0"}, {"100", "100"}, {".50", ".50"}};
  for (const auto& c : trims) {
    std::string s = c.in;
    TrimTrailingZeros(s);
    EXPECT_EQ(c.out, s) << c.in;
  }

  // Only the plain form of a 32-bit value passes: no plus sign, leading zero, blank or "-0", and
  // nothing beyond the range.
  for (const char* p : {"12", "-3", "0", "2147483647", "-2147483648"}) EXPECT_EQ(1, IsIntegerText(p)) << p;
  for (const char* p : {"", "+1", "012", " 1", "-0", "1x", "2147483648", "99999999999999999999"})
    EXPECT_EQ(0, IsIntegerText(p)) << p;
  // The check is looser than a full parse: ".5" and even a lone "-" pass, while "1." does not.
  for (const char* p : {"12", "-3.5", "0", "0.25", ".5", "-"}) EXPECT_EQ(1, IsNumberText(p)) << p;
  for (const char* p : {"", "012", "1.", "1.2.3", "+1", "1e5", "1-2", "\xB2"}) EXPECT_EQ(0, IsNumberText(p)) << p;
}

}  // namespace
