/*
 * Converts text between UTF-32 and a Windows code page, going through UTF-16 because the Win32
 * calls work on that. Both directions call the API twice, first to learn the length and then to
 * fill a buffer of that size. When sizing fails, the result is one replacement per input unit, so
 * a caller gets text of the input's length, not an error.
 */
#include <windows.h>

#include <string>

#include "platform/internal/TextCore.h"

namespace platform::internal {

unsigned DefaultAnsiCodePage() { return ::GetACP(); }

std::string EncodeCodePage(const std::u32string& text, unsigned codePage) {
  if (text.empty()) return std::string();
  std::wstring wide;
  wide.reserve(text.size());
  for (char32_t c : text) {
    if (c >= 0x10000 && codePage != 54936) {
      wide.push_back(L'\xFFFD');  // one "?" per character, never one per surrogate
    } else if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the upper bits, 0x3D, give 0xD83D and the lower ten, 0x200,
      // give 0xDE00.
      c -= 0x10000;
      wide.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(c));
    }
  }
  DWORD flags = WC_NO_BEST_FIT_CHARS;  // an unmappable character becomes "?", not a look-alike
  int n = ::WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                nullptr);
  if (n <= 0) {
    // The cleared value stays in the variable because the filling call below must use the same
    // flags that n was computed with.
    flags = 0;  // code pages that take no flags
    n = ::WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                              nullptr);
  }
  if (n <= 0) return std::string(text.size(), '?');
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::u32string DecodeCodePage(const std::string& text, unsigned codePage) {
  if (text.empty()) return std::u32string();
  const int n = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::u32string(text.size(), U'\xFFFD');
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  std::u32string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const char32_t c = static_cast<char16_t>(wide[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      const char32_t lo = static_cast<char16_t>(wide[i + 1]);
      // A pair is joined only when both halves fit; a lone surrogate falls through and is copied
      // as it stands.
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        out.push_back(0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace platform::internal
