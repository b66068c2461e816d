/*
 * Shows a task-modal OK box and blocks until it is dismissed; an empty caption becomes null, so
 * Windows supplies its default title.
 */
#include <windows.h>

#include "platform/MessageReport.h"
#include "platform/Text.h"

namespace platform::internal {

void DefaultReport(const std::string& text, const std::string& caption) {
  const std::wstring wText = Utf8ToWide(text);
  const std::wstring wCaption = Utf8ToWide(caption);
  ::MessageBoxW(nullptr, wText.c_str(), caption.empty() ? nullptr : wCaption.c_str(), MB_OK | MB_TASKMODAL);
}

}  // namespace platform::internal
