// Text helpers of the XDTP reader: percent decoding of parameters and values, UTF-8 to ANSI conversion
// for the parameters of a GET start line, case-insensitive lower-casing, and a line reader.
#pragma once
#include <string>

// "%%" gives "%"; "%" and two characters give the byte 16*v(d1)+v(d2) (hex digits of either case; any
// other character decodes by the same arithmetic). A "%" or "%X" at the end of the text stays as it is.
// "+" stays "+".
std::string UrlDecode(const std::string& strText);
// Runs of "%XX" escapes are decoded and then converted from UTF-8 to the ANSI code page as one run.
// "%%" has no meaning of its own; two characters without a hexadecimal digit repeat the previous
// escape's value (0 at first). A "%" or "%X" at the end stays as it is.
std::string UrlDecodeUtf8(const std::string& strText);
// Converts the text from UTF-8 to the ANSI code page in place.
void Utf8ToAnsi(std::string& strText);

// Lower-cases the ASCII letters of multibyte text; the bytes of a double-byte character stay.
std::string MbsToLower(const std::string& strText);
// The wide text converted to the ANSI code page.
std::string WideToAnsi(const std::wstring& strWide);

// Takes bytes from nPosition on until a line feed (carriage returns dropped); the line is the bytes up
// to their first zero byte. True when a line feed ended the line; false when the buffer ended first (the
// partial line is still delivered) or nPosition was already at the end.
bool ReadLineFrom(const char* pBuffer, int nLength, int& nPosition, std::string& strLine);

// Hooks that report the helpers ready; nothing in the library calls them.
bool TextHelpersReady();
bool DecodeTablesReady();
bool CodePageReady();
