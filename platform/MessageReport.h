// A report to the user with a single OK button. Windows: a wide-API message box. Linux: the trace.
// Tests install a handler.
#pragma once
#include <functional>
#include <string>

namespace platform {

using ReportHandler = std::function<void(const std::string& text, const std::string& caption)>;
void ShowReport(const std::string& text, const std::string& caption = std::string());
void SetReportHandler(ReportHandler handler);  // empty restores the default

namespace internal {
void DefaultReport(const std::string& text, const std::string& caption);
}

}  // namespace platform
