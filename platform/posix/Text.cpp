/*
 * Converts between UTF-32 strings and byte strings in a numbered code page by way of iconv. Each
 * call builds its own Converter, feeds it through Run, and steps over whatever iconv rejects,
 * leaving a replacement mark in its place. If iconv has no such code page, the result is all
 * marks, one per input unit. UTF-32LE is named explicitly, which keeps byte order marks out of the
 * Unicode side.
 */
#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <string>

#include "platform/Text.h"
#include "platform/internal/TextCore.h"

namespace platform::internal {
namespace {

std::string IconvName(unsigned codePage) {
  // Page 936 is asked for as GBK; others get a prefix, so 1252 becomes CP1252.
  if (codePage == 936) return "GBK";
  char name[16];
  std::snprintf(name, sizeof(name), "CP%u", codePage);
  return name;
}

// One handle per call: iconv handles are not safe to share between threads.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from) : m_cd(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (Ok()) iconv_close(m_cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool Ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  // Converts as much as it can; returns false at input it cannot take (in/inLeft point at it).
  bool Run(char*& in, size_t& inLeft, std::string& out) {
    char buf[256];
    while (inLeft > 0) {
      char* o = buf;
      size_t oLeft = sizeof(buf);
      const size_t r = iconv(m_cd, &in, &inLeft, &o, &oLeft);
      out.append(buf, static_cast<size_t>(o - buf));
      // E2BIG only means the 256-byte buffer filled up; its contents are already appended, so the
      // loop goes on with an empty buffer.
      if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
  }

 private:
  iconv_t m_cd;
};

}  // namespace

unsigned DefaultAnsiCodePage() { return kCodePageUtf8; }

std::string EncodeCodePage(const std::u32string& text, unsigned codePage) {
  Converter conv(IconvName(codePage), "UTF-32LE");
  std::string out;
  if (!conv.Ok()) return std::string(text.size(), '?');
  std::string in;
  in.reserve(text.size() * 4);
  for (char32_t c : text) {
    // Lowest byte first, whatever the host's byte order: U+4E2D goes in as 2D 4E 00 00.
    for (int k = 0; k < 4; ++k) in.push_back(static_cast<char>((static_cast<uint32_t>(c) >> (8 * k)) & 0xFF));
  }
  char* p = in.data();
  size_t left = in.size();
  while (!conv.Run(p, left, out)) {
    out.push_back('?');  // this character does not exist in the code page
    // One UTF-32 unit is four bytes, so this steps over exactly the rejected character.
    const size_t skip = left < 4 ? left : 4;
    p += skip;
    left -= skip;
  }
  return out;
}

std::u32string DecodeCodePage(const std::string& text, unsigned codePage) {
  Converter conv("UTF-32LE", IconvName(codePage));
  std::u32string out;
  if (!conv.Ok()) return std::u32string(text.size(), U'\xFFFD');
  std::string in = text;
  char* p = in.data();
  size_t left = in.size();
  std::string bytes;
  auto flush = [&] {
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
      uint32_t c = 0;
      for (int k = 3; k >= 0; --k) c = (c << 8) | static_cast<unsigned char>(bytes[i + k]);
      out.push_back(static_cast<char32_t>(c));
    }
    bytes.clear();
  };
  while (!conv.Run(p, left, bytes)) {
    // Characters decoded before the bad byte must reach out ahead of its replacement mark.
    flush();
    out.push_back(U'\xFFFD');
    ++p;  // skip one byte and carry on
    --left;
  }
  flush();
  return out;
}

}  // namespace platform::internal
