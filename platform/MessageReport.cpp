/*
 * Passes a report to the installed handler, or to DefaultReport when there is none.
 */
#include "platform/MessageReport.h"

#include <mutex>

namespace platform {
namespace {
std::mutex g_lock;
ReportHandler g_handler;
}  // namespace

void ShowReport(const std::string& text, const std::string& caption) {
  ReportHandler handler;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // The copy is called after the lock is released, so a handler may report again or replace
    // itself without deadlock.
    handler = g_handler;
  }
  if (handler) {
    handler(text, caption);
  } else {
    internal::DefaultReport(text, caption);
  }
}

void SetReportHandler(ReportHandler handler) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_handler = std::move(handler);
}

}  // namespace platform
