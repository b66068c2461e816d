/*
 * Traces a message as one line, prefixed with "caption: " unless the caption is empty.
 */
#include "platform/Diagnostics.h"
#include "platform/MessageReport.h"

namespace platform::internal {

void DefaultReport(const std::string& text, const std::string& caption) {
  Trace(caption.empty() ? text + "\n" : caption + ": " + text + "\n");
}

}  // namespace platform::internal
