/*
 * Shows a system-modeless OK box from UTF-8 text and returns once the user has dismissed it.
 */
#include <windows.h>

#include <string>

#include "platform/Diagnostics.h"
#include "platform/Text.h"

namespace platform::internal {

void DefaultMessageBox(const std::string& text, const std::string& caption) {
  ::MessageBoxW(nullptr, Utf8ToWide(text).c_str(), Utf8ToWide(caption).c_str(), MB_OK);
}

}  // namespace platform::internal
