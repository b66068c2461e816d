// The host's code page. Host strings are bytes in the ANSI code page: UTF-8 on Linux by default,
// the system's ANSI code page on Windows. Tests may select 936 (GBK) to exercise double-byte text.
#pragma once
#include <string>

namespace platform {

constexpr unsigned kCodePageUtf8 = 65001;

unsigned GetAnsiCodePage();
// 0 restores the default.
void SetAnsiCodePage(unsigned codePage);

// True when the byte starts a two-byte character in the ANSI code page (never under UTF-8).
bool IsLeadByte(unsigned char c);

// Conversions; unmappable characters become "?", invalid UTF-8 becomes U+FFFD first.
std::string Utf8ToAnsi(const std::string& utf8);
std::string AnsiToUtf8(const std::string& ansi);
std::wstring Utf8ToWide(const std::string& utf8);

// Case-insensitive comparison of multibyte text (_mbsicmp): ASCII letters fold, a lead byte and its
// trail byte form one unit and are not folded (a unit sorts as lead * 256 + trail). Follows the code
// page selected here on both targets, not the C run time's own. Returns <0, 0 or >0.
int MbsICmp(const std::string& a, const std::string& b);

}  // namespace platform
