/*
 * Turns percent escapes, UTF-8, wide text and raw buffers into strings of the ANSI code page, and
 * supplies the CStringKey members that need such a conversion or a comparison. UrlDecode writes
 * the escaped bytes out as they are, while UrlDecodeUtf8 gathers them and converts them from
 * UTF-8. Wide text takes a detour: WideToAnsi first builds UTF-8 and then uses the same platform
 * conversion. No state is kept between calls, except that ReadLineFrom moves the caller's position
 * forward.
 */
#include "BaseCls/TextDecode.h"

#include "BaseCls/StringKey.h"
#include "platform/Text.h"

namespace {

int DecodeDigit(char d) {
  // Signed comparison on purpose: bytes from 0x80 up count as below 'A'.
  if (static_cast<signed char>(d) < 'A') return static_cast<unsigned char>(d) - 48;
  // Clearing bit 0x20 folds lower case to upper: "b" is 0x62, becomes 0x42 or 66, and less 55
  // gives 11. Nothing is checked, so characters that are not hexadecimal give values outside 0 to
  // 15.
  return (static_cast<unsigned char>(d) & ~0x20) - 55;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads the two characters of an escape as the C run time's "%x" conversion would read them: leading
// white space, an optional sign, then hexadecimal digits. False when no digit is there.
bool ReadEscapeHex(char c1, char c2, int& nValue) {
  const char sz[2] = {c1, c2};
  int i = 0;
  // One blank at most is skipped, so the index is still inside the two characters when the sign is
  // tested.
  if (IsBlankChar(sz[i])) ++i;
  bool bNegative = false;
  if (i < 2 && (sz[i] == '+' || sz[i] == '-')) {
    bNegative = sz[i] == '-';
    ++i;
  }
  int nDigits = 0;
  int n = 0;
  // "4A" gives 4 * 16 + 10 = 74, and "5g" stops after one digit with 5. nValue is written only
  // when a digit was found.
  for (; i < 2 && HexValue(sz[i]) >= 0; ++i, ++nDigits) n = n * 16 + HexValue(sz[i]);
  if (nDigits == 0) return false;
  nValue = bNegative ? -n : n;
  return true;
}

// Expects a code point up to 0x10FFFF, which WideToAnsi ensures. 0x20AC takes the three-byte
// branch and gives E2 82 AC.
void AppendUtf8(std::string& strOut, uint32_t cp) {
  if (cp < 0x80) {
    strOut += static_cast<char>(cp);
  } else if (cp < 0x800) {
    strOut += static_cast<char>(0xC0 | (cp >> 6));
    strOut += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    strOut += static_cast<char>(0xE0 | (cp >> 12));
    strOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    strOut += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    strOut += static_cast<char>(0xF0 | (cp >> 18));
    strOut += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    strOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    strOut += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string UrlDecode(const std::string& strText) {
  if (strText.find('%') == std::string::npos) return strText;
  std::string strOut;
  strOut.reserve(strText.size());
  const size_t nLength = strText.size();
  size_t i = 0;
  while (i < nLength) {
    const char c = strText[i];
    if (c != '%') {
      // Everything outside an escape is copied as it stands, "+" included.
      strOut += c;
      ++i;
    } else if (i + 1 < nLength && strText[i + 1] == '%') {
      strOut += '%';
      i += 2;
    } else if (i + 2 < nLength) {
      // "%4A" gives 16 * 4 + 10 = 74, the letter "J". The mask keeps the low byte when the digits
      // were not hexadecimal.
      strOut += static_cast<char>((16 * DecodeDigit(strText[i + 1]) + DecodeDigit(strText[i + 2])) & 0xFF);
      i += 3;
    } else {
      // A "%" or "%X" at the end: nothing to decode, and nothing beyond the end is read.
      strOut.append(strText, i, std::string::npos);
      break;
    }
  }
  return strOut;
}

std::string UrlDecodeUtf8(const std::string& strText) {
  const size_t nFirst = strText.find('%');
  if (nFirst == std::string::npos) return strText;
  std::string strOut = strText.substr(0, nFirst);
  // Bytes of adjoining escapes are collected because one character may span several: "%C3%A9" is a
  // single character, and converting its bytes one by one would break it.
  std::string strRun;
  auto flush = [&]() {
    if (strRun.empty()) return;
    Utf8ToAnsi(strRun);
    strOut += strRun;
    strRun.clear();
  };
  int nValue = 0;
  const size_t nLength = strText.size();
  size_t i = nFirst;
  while (i < nLength) {
    if (strText[i] != '%') {
      // The run must go out before the plain character to keep the order. Plain characters bypass
      // the conversion.
      flush();
      strOut += strText[i];
      ++i;
    } else if (i + 2 < nLength) {
      ReadEscapeHex(strText[i + 1], strText[i + 2], nValue);  // no digit: the previous value stays
      strRun += static_cast<char>(nValue & 0xFF);
      i += 3;
    } else {
      flush();
      strOut.append(strText, i, std::string::npos);
      break;
    }
  }
  flush();
  return strOut;
}

void Utf8ToAnsi(std::string& strText) { strText = platform::Utf8ToAnsi(strText); }

std::string MbsToLower(const std::string& strText) {
  std::string strOut = strText;
  for (size_t i = 0; i < strOut.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(strOut[i]);
    if (platform::IsLeadByte(c) && i + 1 < strOut.size()) {
      // A trail byte can have the value of a capital letter; folding it would change the
      // character.
      ++i;  // the trail byte belongs to the character
    } else if (c >= 'A' && c <= 'Z') {
      strOut[i] = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return strOut;
}

std::string WideToAnsi(const std::wstring& strWide) {
  std::string strUtf8;
  for (size_t i = 0; i < strWide.size(); ++i) {
    uint32_t cp = static_cast<uint32_t>(strWide[i]);
    // Only a two-byte wchar_t, as on Windows, holds surrogate pairs. D83D and DE00 combine to
    // 0x10000 + 0xF400 + 0x200 = 0x1F600, and the second unit is skipped.
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < strWide.size()) {
        const uint32_t lo = static_cast<uint32_t>(strWide[i + 1]);
        if (lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          ++i;
        }
      }
    }
    // A surrogate left without its partner has no UTF-8 form and becomes the replacement
    // character, as does a value beyond the Unicode range.
    if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) cp = 0xFFFD;
    AppendUtf8(strUtf8, cp);
  }
  return platform::Utf8ToAnsi(strUtf8);
}

// True means that a line feed ended the line. An unfinished last piece is still delivered in
// strLine, but with false: "ab\r\ncd" gives "ab" and true, then "cd" and false. The position moves
// past what was read, so repeated calls walk the buffer.
bool ReadLineFrom(const char* pBuffer, int nLength, int& nPosition, std::string& strLine) {
  strLine.clear();
  if (!pBuffer || nPosition < 0 || nPosition >= nLength) return false;
  std::string strTaken;
  bool bEnded = false;
  while (nPosition < nLength) {
    const char c = pBuffer[nPosition++];
    if (c == '\n') {
      bEnded = true;
      break;
    }
    if (c != '\r') strTaken += c;
  }
  // The line is cut at its first zero byte, yet the position already stands behind the whole line.
  strLine = strTaken.substr(0, strTaken.find('\0'));
  return bEnded;
}

bool TextHelpersReady() { return true; }
bool DecodeTablesReady() { return true; }
bool CodePageReady() { return true; }

// The null test comes before the conversion because a std::wstring must not be built from a null
// pointer; null gives the empty key.
CStringKey::CStringKey(const wchar_t* pwsz) : m_str(pwsz ? WideToAnsi(pwsz) : std::string()) {}

CStringKey& CStringKey::operator=(const wchar_t* pwsz) {
  m_str = pwsz ? WideToAnsi(pwsz) : std::string();
  return *this;
}

// The key's operators and the order inside CStringKeyMap rest on this result, so changing the
// comparison changes which names count as one entry.
int CStringKey::Compare(const CStringKey& other) const { return platform::MbsICmp(m_str, other.m_str); }
