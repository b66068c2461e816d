// Code-page conversions each target provides; UTF-8 itself is handled in common code.
#pragma once
#include <string>

namespace platform::internal {

unsigned DefaultAnsiCodePage();
// Code points to the code page; a character it cannot hold becomes "?".
std::string EncodeCodePage(const std::u32string& text, unsigned codePage);
// The code page's bytes to code points; a byte sequence it does not define becomes U+FFFD.
std::u32string DecodeCodePage(const std::string& text, unsigned codePage);

}  // namespace platform::internal
