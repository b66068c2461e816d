/*
 * Converts host strings between UTF-8, the selected ANSI code page and wide characters, and
 * compares multibyte text with ASCII case folded. Conversions go through UTF-32: the source is
 * decoded to code points, then encoded for the target, with the internal code page functions
 * taking over when the selected page is not UTF-8. The selected page is the one piece of shared
 * state. IsLeadByte reads it anew at each call, so changing it during a comparison can mix the
 * rules of two pages.
 */
#include "platform/Text.h"

#include <atomic>

#include "platform/internal/TextCore.h"

namespace platform {
namespace {

// 0 means nothing was selected; GetAnsiCodePage then asks for the default on each call.
std::atomic<unsigned> g_codePage{0};

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8; each maximal invalid subsequence becomes one U+FFFD, as Windows does.
std::u32string DecodeUtf8(const std::string& s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    // These bound the second byte only. E0 80 80 would be an overlong U+0000, so E0 needs A0 or
    // more; F4 90 would pass U+10FFFF, so F4 stops at 8F.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, so they fall through to the replacement branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2; cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3; cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4; cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      const unsigned char t = j < n ? p[j] : 0;
      const unsigned char tlo = k == 1 ? lo : 0x80;
      const unsigned char thi = k == 1 ? hi : 0xBF;
      if (j >= n || t < tlo || t > thi) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (t & 0x3F);
    }
    if (ok) {
      out.push_back(cp);
      i = j;
    } else {
      out.push_back(kReplacement);
      // The byte that broke the sequence is not consumed: E2 82 41 gives one U+FFFD and then "A".
      i = j;  // the valid prefix is consumed with the lead byte
    }
  }
  return out;
}

std::string EncodeUtf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // U+00E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace

unsigned GetAnsiCodePage() {
  const unsigned cp = g_codePage.load();
  return cp ? cp : internal::DefaultAnsiCodePage();
}

void SetAnsiCodePage(unsigned codePage) { g_codePage.store(codePage); }

bool IsLeadByte(unsigned char c) {
  switch (GetAnsiCodePage()) {
    case 936:  // GBK
    case 949:  // Unified Hangul
    case 950:  // Big5
      return c >= 0x81 && c <= 0xFE;
    case 932:  // Shift JIS
      // The gap from A0 to DF holds the single-byte half-width katakana.
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    default:
      return false;
  }
}

std::string Utf8ToAnsi(const std::string& utf8) {
  const unsigned cp = GetAnsiCodePage();
  const std::u32string text = DecodeUtf8(utf8);
  if (cp == kCodePageUtf8) return EncodeUtf8(text);
  return internal::EncodeCodePage(text, cp);
}

std::string AnsiToUtf8(const std::string& ansi) {
  const unsigned cp = GetAnsiCodePage();
  // Decoding and encoding again is not a plain copy: it turns invalid bytes into U+FFFD.
  if (cp == kCodePageUtf8) return EncodeUtf8(DecodeUtf8(ansi));
  return EncodeUtf8(internal::DecodeCodePage(ansi, cp));
}

std::wstring Utf8ToWide(const std::string& utf8) {
  std::wstring out;
  for (char32_t cp : DecodeUtf8(utf8)) {
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0x10000) {
        // A 16-bit wchar_t needs a surrogate pair: U+1F600 leaves F600, giving D83D and DE00.
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

int MbsICmp(const std::string& a, const std::string& b) {
  // Compare unit by unit: a double-byte character is one unit worth (lead << 8 | trail), unfolded.
  auto next = [](const std::string& s, size_t& i) -> unsigned {
    const auto c = static_cast<unsigned char>(s[i++]);
    // A lead byte that ends the string has no trail and counts as a unit of its own. Taking the
    // trail here keeps one that looks like an ASCII letter from being folded.
    if (IsLeadByte(c) && i < s.size()) return (static_cast<unsigned>(c) << 8) | static_cast<unsigned char>(s[i++]);
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned ua = next(a, i);
    const unsigned ub = next(b, j);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  // All shared units were equal, so the string with units left sorts after its prefix.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace platform
