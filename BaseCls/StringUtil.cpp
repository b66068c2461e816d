/*
 * Treats plain strings as lists, pairs, entries or numbers, and edits or reads them without
 * keeping any state between calls. List functions rest on GetNextToken, which cuts the head off a
 * working copy with each call until the copy is empty; it finds the cut with MbsFind, so
 * double-byte characters stay whole. ForEachEntry adds the name=value reading on top and feeds the
 * key lookups through callbacks. Joining goes mostly through JoinAdd. Number parsing and
 * formatting pass through the C run time and swap the decimal point on the way in and out.
 */
#include "BaseCls/StringUtil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "platform/Text.h"

namespace {

// Compares directly instead of asking the C run time, so the process locale has no say and bytes
// from 0x80 up never count as blank.
bool IsTrimChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Adds a token by the join rule: it becomes the result while the result is empty.
void JoinAdd(std::string& strResult, const std::string& strToken, const std::string& strSeparator) {
  // An empty result cannot be told from one not yet begun, so leading empty tokens vanish while
  // later ones stay: "", "b" joins to "b", but "a", "", "b" joins to "a;;b".
  if (strResult.empty())
    strResult = strToken;
  else
    strResult += strSeparator + strToken;
}

// Calls fn(name, value) for every non-empty entry until fn returns true.
template <class Fn>
void ForEachEntry(const std::string& strText, const std::string& strSeparator, Fn fn) {
  // Tokens are consumed as they are read, so the walk runs on a copy and the caller's text stays
  // whole.
  std::string strRest = strText;
  std::string strToken;
  while (GetNextToken(strRest, strToken, strSeparator)) {
    if (strToken.empty()) continue;
    // The first "=" divides the entry, so "a=b=c" is name "a" with value "b=c". Without "=" the
    // position is npos, substr(0, npos) takes the whole token as the name, and the value is empty.
    const size_t nEq = strToken.find('=');
    const std::string strName = TrimText(strToken.substr(0, nEq));
    const std::string strValue = nEq == std::string::npos ? std::string() : TrimText(strToken.substr(nEq + 1));
    if (fn(strName, strValue)) return;
  }
}

// Copies the text between hits and the replacement into a new string. The search goes on behind
// each hit in the old text, so inserted text is not searched again and "&" can become "&amp;"
// without looping.
void ReplaceAll(std::string& strText, const std::string& strFrom, const std::string& strTo) {
  std::string strOut;
  size_t nPos = 0;
  for (;;) {
    const size_t nHit = MbsFind(strText, strFrom, nPos);
    if (nHit == std::string::npos) break;
    strOut.append(strText, nPos, nHit - nPos);
    strOut += strTo;
    nPos = nHit + strFrom.size();
  }
  strOut.append(strText, nPos, std::string::npos);
  strText.swap(strOut);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives the first byte of the decimal point that strtod and snprintf use under the current locale,
// or "." when none is reported.
char LocaleDecimalPoint() {
  const std::lconv* pConv = std::localeconv();
  return pConv && pConv->decimal_point && pConv->decimal_point[0] ? pConv->decimal_point[0] : '.';
}

}  // namespace

// The scan starts at 0 even when nStart is larger: whether a byte is a lead or a trail byte can
// only be told by stepping through the characters from the beginning. Positions before nStart are
// walked but not compared.
size_t MbsFind(const std::string& strText, const std::string& strSub, size_t nStart) {
  // A hit of length zero would let the token loops cut nothing off and run for ever; npos makes
  // the whole text one token instead.
  if (strSub.empty()) return std::string::npos;
  const size_t nLength = strText.size();
  size_t i = 0;
  while (i < nLength) {
    if (i >= nStart && nLength - i >= strSub.size() && strText.compare(i, strSub.size(), strSub) == 0) return i;
    // Step over a whole character, so a trail byte is never taken for a separator.
    i += (platform::IsLeadByte(static_cast<unsigned char>(strText[i])) && i + 1 < nLength) ? 2 : 1;
  }
  return std::string::npos;
}

std::string TrimLeftText(const std::string& strText) {
  size_t i = 0;
  while (i < strText.size() && IsTrimChar(strText[i])) ++i;
  return strText.substr(i);
}

// Trimming backwards by single bytes works because the trimmed characters lie below the range that
// double-byte code pages use for trail bytes.
std::string TrimText(const std::string& strText) {
  std::string str = TrimLeftText(strText);
  size_t n = str.size();
  while (n > 0 && IsTrimChar(str[n - 1])) --n;
  str.resize(n);
  return str;
}

// Returns 0 on empty text and then leaves strToken as it was, so callers that need a blank must
// clear it themselves. Empty tokens in the middle count: "a;;b" gives "a", "" and "b".
int GetNextToken(std::string& strText, std::string& strToken, const std::string& strSeparator) {
  if (strText.empty()) return 0;
  const size_t p = MbsFind(strText, strSeparator);
  if (p == std::string::npos) {
    strToken = strText;
    // Clearing the text makes the next call return 0, which ends the caller's loop after the last
    // token.
    strText.clear();
    return 1;
  }
  std::string strRest = strText.substr(p + strSeparator.size());
  strToken = strText.substr(0, p);
  strText.swap(strRest);
  return 1;
}

int GetNextTokenChar(std::string& strText, std::string& strToken, char chSeparator) {
  // A zero character means no separator, so the whole text comes back as one token.
  if (chSeparator == '\0') return GetNextToken(strText, strToken, std::string());
  return GetNextToken(strText, strToken, std::string(1, chSeparator));
}

// Cuts at the first separator and keeps the rest uncut: "a;b;c" gives "a" and "b;c". With no
// separator the tail is empty; with empty text neither output is touched.
int SplitOnce(const std::string& strText, const std::string& strSeparator, std::string& strHead, std::string& strTail) {
  if (strText.empty()) return 0;
  const size_t p = MbsFind(strText, strSeparator);
  if (p == std::string::npos) {
    strHead = strText;
    strTail.clear();
  } else {
    strHead = strText.substr(0, p);
    strTail = strText.substr(p + strSeparator.size());
  }
  return 1;
}

void SplitString(const std::string& strText, CStringArray& arr, const std::string& strSeparator) {
  arr.clear();
  std::string strRest = strText;
  std::string strToken;
  while (GetNextToken(strRest, strToken, strSeparator)) arr.push_back(strToken);
}

int CountTokens(const std::string& strText, const std::string& strSeparator) {
  std::string strRest = strText;
  std::string strToken;
  int n = 0;
  while (GetNextToken(strRest, strToken, strSeparator)) ++n;
  return n;
}

// Walks from the front and overwrites strToken until the zero-based index is reached, so index 2
// needs three successful reads.
int GetTokenAt(const std::string& strText, int nIndex, std::string& strToken, const std::string& strSeparator) {
  strToken.clear();
  if (nIndex < 0) return 0;
  std::string strRest = strText;
  for (int i = 0; i <= nIndex; ++i) {
    if (!GetNextToken(strRest, strToken, strSeparator)) {
      // The last token read is still in strToken here; without this a caller would get it for an
      // index past the end.
      strToken.clear();
      return 0;
    }
  }
  return 1;
}

// Gives the zero-based place of the first token that matches exactly, case and blanks included, or
// -1.
int FindToken(const std::string& strText, const std::string& strToken, const std::string& strSeparator) {
  std::string strRest = strText;
  std::string strItem;
  for (int i = 0; GetNextToken(strRest, strItem, strSeparator); ++i) {
    if (strItem == strToken) return i;
  }
  return -1;
}

int HasToken(const std::string& strText, const std::string& strToken, const std::string& strSeparator) {
  return FindToken(strText, strToken, strSeparator) >= 0 ? 1 : 0;
}

void JoinStrings(const CStringArray& arr, std::string& strOutput, const std::string& strSeparator) {
  strOutput.clear();
  for (const std::string& s : arr) JoinAdd(strOutput, s, strSeparator);
}

void AppendToken(std::string& strText, const std::string& strToken, const std::string& strSeparator) {
  JoinAdd(strText, strToken, strSeparator);
}

// Takes out the first matching token and leaves later duplicates in place.
void RemoveToken(std::string& strText, const std::string& strToken, const std::string& strSeparator) {
  if (strToken.empty()) return;
  std::string strResult;
  std::string strRest = strText;
  std::string strItem;
  while (GetNextToken(strRest, strItem, strSeparator)) {
    if (strItem == strToken) {
      // The unread rest is joined on as it stands. Removing "b" from "a;b;c" has "a" collected and
      // "c" left, giving "a;c"; removing "a" has nothing collected, so the rest "b;c" is the
      // result without a leading separator.
      strText = strResult.empty() ? strRest : strResult + strSeparator + strRest;
      return;
    }
    JoinAdd(strResult, strItem, strSeparator);
  }
  strText = strResult;
}

void SetTokenAt(std::string& strText, int nIndex, const std::string& strValue, const std::string& strSeparator) {
  if (nIndex < 0) return;
  // The list is too short for this index, so it is split, padded with empty tokens and rebuilt.
  if (CountTokens(strText, strSeparator) < nIndex + 1) {
    CStringArray arr;
    SplitString(strText, arr, strSeparator);
    arr.resize(static_cast<size_t>(nIndex) + 1);
    arr[static_cast<size_t>(nIndex)] = strValue;
    std::string strOut;
    for (size_t i = 0; i < arr.size(); ++i) {
      // Separators follow the index and not JoinAdd, which would swallow leading empty tokens:
      // empty text with index 2 and value "x" must give ";;x".
      if (i) strOut += strSeparator;
      strOut += arr[i];
    }
    strText = strOut;
    return;
  }
  std::string strResult;
  std::string strRest = strText;
  std::string strItem;
  for (int i = 0; i <= nIndex; ++i) {
    GetNextToken(strRest, strItem, strSeparator);
    // The token at nIndex itself is read but not kept, which leaves strRest just behind it. For
    // "a;b;c" and index 1, "a" is collected and "c" remains, so the value "x" gives "a;x;c".
    if (i < nIndex) JoinAdd(strResult, strItem, strSeparator);
  }
  strText = strResult.empty() ? strValue + strSeparator + strRest
                              : strResult + strSeparator + strValue + strSeparator + strRest;
}

// The same separator stands inside and between pairs: adding b and 2 to "a;1" gives "a;1;b;2". A
// name or value that contains the separator would shift all pairs after it.
void AppendPair(std::string& strText, const std::string& strName, const std::string& strValue, const std::string& strSeparator) {
  if (strText.empty())
    strText = strName + strSeparator + strValue;
  else
    strText += strSeparator + strName + strSeparator + strValue;
}

// Takes two tokens off the front: "a;1;b;2" gives "a" and "1" and leaves "b;2". A lone name with
// no separator is not a pair; it returns 0 and stays in the text.
int GetNextPair(std::string& strText, std::string& strName, std::string& strValue, const std::string& strSeparator) {
  if (strText.empty()) return 0;
  const size_t p = MbsFind(strText, strSeparator);
  if (p == std::string::npos) return 0;
  strName = TrimText(strText.substr(0, p));
  strText = strText.substr(p + strSeparator.size());
  strValue.clear();  // a pair with nothing after its separator has an empty value
  GetNextToken(strText, strValue, strSeparator);
  strValue = TrimText(strValue);
  return 1;
}

// An empty name or value matches anything, so an empty name with value "1" asks whether some pair
// holds "1". Both empty is true as soon as one pair can be read.
int HasPair(const std::string& strText, const std::string& strName, const std::string& strValue, const std::string& strSeparator) {
  std::string strRest = strText;
  std::string strN;
  std::string strV;
  while (GetNextPair(strRest, strN, strV, strSeparator)) {
    if ((strName.empty() || strN == strName) && (strValue.empty() || strV == strValue)) return 1;
  }
  return 0;
}

// The first entry with exactly this name wins, case included. When none matches, strValue keeps
// what the caller had in it.
int GetKeyValue(const std::string& strText, const std::string& strName, std::string& strValue, const std::string& strSeparator) {
  int nFound = 0;
  ForEachEntry(strText, strSeparator, [&](const std::string& n, const std::string& v) {
    if (n != strName) return false;
    strValue = v;
    nFound = 1;
    return true;
  });
  return nFound;
}

std::string GetKeyValueOr(const std::string& strText, const std::string& strName, const std::string& strDefault,
                          const std::string& strSeparator) {
  std::string strValue;
  // The default stands in for a missing name only; an entry "a=" is found and gives its empty
  // value.
  return GetKeyValue(strText, strName, strValue, strSeparator) ? strValue : strDefault;
}

// Adds to both arrays without clearing them, one element each per entry, so equal indexes belong
// together as LookupByName expects. Duplicate names are kept.
int ParseKeyValues(const std::string& strText, CStringArray& arrNames, CStringArray& arrValues, const std::string& strSeparator) {
  ForEachEntry(strText, strSeparator, [&](const std::string& n, const std::string& v) {
    arrNames.push_back(n);
    arrValues.push_back(v);
    return false;
  });
  return 0;
}

int ParseKeyValuesIntoMap(const std::string& strText, CStringKeyMap& map, const std::string& strSeparator) {
  ForEachEntry(strText, strSeparator, [&](const std::string& n, const std::string& v) {
    // Assignment lets the last of several equal names win, where GetKeyValue takes the first.
    // Names that differ only in ASCII case fall on one key.
    map[CStringKey(n)] = v;
    return false;
  });
  return 0;
}

// Reads entries off strText itself, so at a match it holds just the unread tail. Setting b to 9 in
// "a=1;b=2;c=3" collects "a=1;b = 9" and rejoins "c=3". The blanks around "=" are harmless because
// readers trim them. A missing name adds no entry and returns 0.
int SetKeyValue(std::string& strText, const std::string& strName, const std::string& strValue) {
  const std::string strSeparator = ";";
  std::string strResult;
  std::string strToken;
  int nFound = 0;
  while (GetNextToken(strText, strToken, strSeparator)) {
    if (strToken.empty()) continue;
    if (TrimText(strToken.substr(0, strToken.find('='))) == strName) {
      JoinAdd(strResult, strName + " = " + strValue, strSeparator);
      nFound = 1;
      break;
    }
    JoinAdd(strResult, strToken, strSeparator);
  }
  strText = strResult + strSeparator + strText;
  return nFound;
}

// Indexing inserts an empty value for a key that is absent, so a lookup can grow the map; that is
// why the map is not const.
std::string MapLookup(CStringKeyMap& map, const std::string& strKey) { return map[CStringKey(strKey)]; }

// Names match without regard to case and the first match decides. A value array shorter than the
// name array gives an empty text instead of a read past its end.
std::string LookupByName(const CStringArray& arrNames, const CStringArray& arrValues, const std::string& strName) {
  for (size_t i = 0; i < arrNames.size(); ++i) {
    if (platform::MbsICmp(arrNames[i], strName) == 0) return i < arrValues.size() ? arrValues[i] : std::string();
  }
  return std::string();
}

void GetSectionNames(const std::string& strText, CStringArray& arr) {
  arr.clear();
  std::string strRest = strText;
  while (!strRest.empty()) {
    const size_t b = MbsFind(strRest, "[");
    const size_t c = MbsFind(strRest, "]");
    // Stops at the first bracket pair that is missing, empty or in the wrong order; names found
    // before it are kept.
    if (b == std::string::npos || c == std::string::npos || c <= b + 1) break;
    const std::string strName = strRest.substr(b + 1, c - b - 1);
    strRest = strRest.substr(c + 1);
    // Keeps the order of first appearance: "[a][b][a]" gives "a" and "b".
    if (std::find(arr.begin(), arr.end(), strName) == arr.end()) arr.push_back(strName);
  }
}

std::string RepeatString(const std::string& str, int nCount) {
  std::string strOut;
  for (int i = 0; i < nCount; ++i) strOut += str;
  return strOut;
}

// The sign is tested before the cast, since a negative count would turn into a huge size.
std::string RepeatChar(char ch, int nCount) { return nCount > 0 ? std::string(static_cast<size_t>(nCount), ch) : std::string(); }

void DropRight(std::string& strText, int nCount) {
  if (nCount <= 0) return;
  const size_t n = static_cast<size_t>(nCount);
  // The comparison comes first because the unsigned subtraction would wrap when more bytes are
  // dropped than exist. The count is in bytes, not characters.
  strText.resize(n >= strText.size() ? 0 : strText.size() - n);
}

void InsertString(std::string& strText, const std::string& strInsert, int nPosition) {
  // A position equal to the length is allowed and appends. Beyond it std::string::insert would
  // throw, so the call does nothing.
  if (nPosition < 0 || static_cast<size_t>(nPosition) > strText.size()) return;
  strText.insert(static_cast<size_t>(nPosition), strInsert);
}

// Removes the bytes from nStart up to but not including nEnd: 1 and 3 turn "abcdef" into "adef". A
// negative end makes the range empty, and an end past the text cuts to its end.
void DeleteRange(std::string& strText, int nStart, int nEnd) {
  if (nEnd < 0) nEnd = nStart;
  if (nStart < 0 || nEnd < nStart) return;
  const size_t nLength = strText.size();
  const size_t s = std::min(static_cast<size_t>(nStart), nLength);
  const size_t e = static_cast<size_t>(nEnd);
  strText = strText.substr(0, s) + (e < nLength ? strText.substr(e) : std::string());
}

void RemoveString(std::string& strText, const std::string& strSub) {
  if (strSub.empty()) return;
  // Searches from the front again after each erase, so a match formed by the joined edges goes
  // too: removing "ab" from "aabb" leaves "ab" and then nothing.
  for (size_t p = MbsFind(strText, strSub); p != std::string::npos; p = MbsFind(strText, strSub)) strText.erase(p, strSub.size());
}

void RemoveChar(std::string& strText, char ch) { RemoveString(strText, std::string(1, ch)); }

std::string XmlEscape(const std::string& strText) {
  std::string str = strText;
  // The ampersand must go first; later it would hit the ampersands of the other entities and turn
  // "&lt;" into "&amp;lt;".
  ReplaceAll(str, "&", "&amp;");
  ReplaceAll(str, "<", "&lt;");
  ReplaceAll(str, ">", "&gt;");
  ReplaceAll(str, "'", "&apos;");
  ReplaceAll(str, "\"", "&quot;");
  return str;
}

// Doubles each single quote, so "it's" becomes "it''s"; double quotes are left alone.
std::string EscapeQuotes(const std::string& strText) {
  std::string str = strText;
  ReplaceAll(str, "'", "''");
  return str;
}

// Copies the accepted characters into strNumber and converts that copy. Reading stops at the first
// character that does not fit, so "12abc" gives 12.
double ParseDouble(const std::string& strText) {
  // Only the plain decimal form counts (no hex, no inf or nan), whatever the C run time would accept.
  size_t i = 0;
  const size_t n = strText.size();
  while (i < n && IsTrimChar(strText[i])) ++i;
  std::string strNumber;
  if (i < n && (strText[i] == '+' || strText[i] == '-')) strNumber += strText[i++];
  size_t nDigits = 0;
  while (i < n && IsDigit(strText[i])) {
    strNumber += strText[i++];
    ++nDigits;
  }
  if (i < n && strText[i] == '.') {
    // strtod expects the locale's own decimal point, so the "." of the text is exchanged for it.
    strNumber += LocaleDecimalPoint();
    ++i;
    while (i < n && IsDigit(strText[i])) {
      strNumber += strText[i++];
      ++nDigits;
    }
  }
  // Digits on either side of the point are enough, so ".5" and "5." both count. A text without
  // digits gives 0, which the caller cannot tell from a real zero.
  if (nDigits == 0) return 0.0;
  if (i < n && (strText[i] == 'e' || strText[i] == 'E')) {
    // The exponent is gathered apart and added only once a digit is seen, so "2e+" is read as 2.
    size_t j = i + 1;
    std::string strExp = "e";
    if (j < n && (strText[j] == '+' || strText[j] == '-')) strExp += strText[j++];
    if (j < n && IsDigit(strText[j])) {
      while (j < n && IsDigit(strText[j])) strExp += strText[j++];
      strNumber += strExp;
    }
  }
  return std::strtod(strNumber.c_str(), nullptr);
}

std::string FormatDouble(double dValue, int nDigits, int bGeneral) {
  // With "%.*f" the digits count decimals, with "%.*g" significant digits: 2.5 with 2 digits gives
  // "2.50" or "2.5".
  nDigits = std::clamp(nDigits, 0, 50);
  const char* pszFormat = bGeneral ? "%.*g" : "%.*f";
  // The first call only measures. The buffer gets one byte more for the terminating zero, which
  // the later resize drops again.
  const int nNeeded = std::snprintf(nullptr, 0, pszFormat, nDigits, dValue);
  if (nNeeded <= 0) return std::string();
  std::string str(static_cast<size_t>(nNeeded) + 1, '\0');
  std::snprintf(str.data(), str.size(), pszFormat, nDigits, dValue);
  str.resize(static_cast<size_t>(nNeeded));
  const char chPoint = LocaleDecimalPoint();
  if (chPoint != '.') std::replace(str.begin(), str.end(), chPoint, '.');
  return str;
}

// Rounds through a double: "3.14159" with 2 decimals gives "3.14". Text without a number gives
// "0.00", or "0" when trimmed.
std::string FormatNumberText(const std::string& strText, int nDecimals, int bTrim) {
  std::string str = FormatDouble(ParseDouble(strText), nDecimals, 0);
  if (bTrim) TrimTrailingZeros(str);
  return str;
}

void TrimTrailingZeros(std::string& strText) {
  const size_t p = strText.find('.');
  // Without a point the zeros carry value, so "100" stays as it is. With one, "1.500" becomes
  // "1.5" and "2.000" loses its point as well and becomes "2".
  if (p == std::string::npos || p < 1) return;
  size_t n = strText.size();
  while (n > 0 && strText[n - 1] == '0') --n;
  if (n > 0 && strText[n - 1] == '.') --n;
  strText.resize(n);
}

// Converts to int and back and asks for the same text, which rejects "007", "+5", " 5", "5x" and
// the empty text without separate tests. The range check has to come before the cast to int.
int IsIntegerText(const std::string& strText) {
  errno = 0;
  const long long v = std::strtoll(strText.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
  char sz[16];
  std::snprintf(sz, sizeof(sz), "%d", static_cast<int>(v));
  return strText == sz ? 1 : 0;
}

// Checks the form only: digits, a minus in first place and at most one point. "0" and "0.5" pass;
// "007" and "5." do not, nor does an exponent.
int IsNumberText(const std::string& strText) {
  if (strText.empty()) return 0;
  bool bDot = false;
  for (size_t i = 0; i < strText.size(); ++i) {
    const char c = strText[i];
    if (IsDigit(c)) continue;
    if (c == '-' && i == 0) continue;
    if (c == '.' && !bDot) {
      bDot = true;
      continue;
    }
    return 0;
  }
  if (strText == "0") return 1;
  if (strText[0] == '0' && !bDot) return 0;
  if (strText.back() == '.') return 0;
  return 1;
}
