// Debugger trace, the transport's assertion report and the user prompt, each replaceable by tests.
#pragma once
#include <functional>
#include <string>

namespace platform {

// OutputDebugStringA on Windows; on Linux nothing unless a sink is installed.
void Trace(const std::string& text);
using TraceSink = std::function<void(const std::string&)>;
void SetTraceSink(TraceSink sink);  // empty restores the default

// A failed internal check: "ASSERT" with "file: %s\r\nline: %d\r\nerror: %d\r\n". The handler must not
// block the reporting thread; by default the text goes to the trace and the caller carries on.
void ReportAssert(const char* file, int line, int error);
using AssertHandler = std::function<void(const std::string& caption, const std::string& text)>;
void SetAssertHandler(AssertHandler handler);  // empty restores the default

// A yes/no/cancel question to the user; the texts are UTF-8. Windows: a wide-API message box.
// Linux: the controlling terminal when there is one (the fallback after two minutes without an
// answer), otherwise the fallback at once. Tests inject answers.
enum class PromptAnswer { Yes, No, Cancel };
using PromptHandler = std::function<PromptAnswer(const std::string& text, const std::string& caption)>;
PromptAnswer AskYesNoCancel(const std::string& text, const std::string& caption, PromptAnswer fallback);
void SetPromptHandler(PromptHandler handler);  // empty restores the default

// An OK-only message box (MB_OK, no owner); UTF-8 text. Windows: the wide-API box. Linux: the trace
// and stderr, never blocking. Tests install a recorder.
using MessageBoxHandler = std::function<void(const std::string& text, const std::string& caption)>;
void ShowMessageBox(const std::string& text, const std::string& caption);
void SetMessageBoxHandler(MessageBoxHandler handler);  // empty restores the default

}  // namespace platform
