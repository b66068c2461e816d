/*
 * Windows defaults for trace output, sent to the debugger, and for a blocking question box with
 * Yes, No and Cancel.
 */
#include <windows.h>

#include <string>

#include "platform/Text.h"
#include "platform/internal/Defaults.h"

namespace platform::internal {

void DefaultTrace(const std::string& text) { ::OutputDebugStringA(text.c_str()); }

PromptAnswer DefaultPrompt(const std::string& text, const std::string& caption, PromptAnswer fallback) {
  // Converted to UTF-16 for the wide call, so the text does not depend on the system code page.
  const std::wstring wText = Utf8ToWide(text);
  const std::wstring wCaption = Utf8ToWide(caption);
  // There is no owner window, so MB_TASKMODAL is what disables the calling thread's other
  // top-level windows meanwhile.
  switch (::MessageBoxW(nullptr, wText.c_str(), wCaption.c_str(),
                        MB_YESNOCANCEL | MB_ICONQUESTION | MB_TASKMODAL | MB_SETFOREGROUND)) {
    case IDYES:
      return PromptAnswer::Yes;
    case IDNO:
      return PromptAnswer::No;
    case IDCANCEL:
      return PromptAnswer::Cancel;
    default:
      return fallback;  // no box could be shown
  }
}

}  // namespace platform::internal
