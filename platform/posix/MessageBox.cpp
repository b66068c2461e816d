/*
 * Shows a message as text: "caption: text" goes to Trace, then to stderr.
 */
#include <cstdio>
#include <string>

#include "platform/Diagnostics.h"

namespace platform::internal {

void DefaultMessageBox(const std::string& text, const std::string& caption) {
  Trace(caption + ": " + text);
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace platform::internal
