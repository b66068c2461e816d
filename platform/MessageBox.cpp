/*
 * Shows a message through the installed handler, or the platform's default box when none is set,
 * with one mutex guarding the handler.
 */
#include <mutex>

#include "platform/Diagnostics.h"

namespace platform {
namespace internal {
void DefaultMessageBox(const std::string& text, const std::string& caption);
}

namespace {
std::mutex& BoxLock() {
  // Never freed, so a box can still be shown while static objects are destroyed at exit.
  static std::mutex* m = new std::mutex;
  return *m;
}
MessageBoxHandler& BoxHandler() {
  static MessageBoxHandler* h = new MessageBoxHandler;
  return *h;
}
}  // namespace

void ShowMessageBox(const std::string& text, const std::string& caption) {
  MessageBoxHandler handler;
  {
    std::lock_guard<std::mutex> g(BoxLock());
    // Copied so that the handler runs unlocked and may itself call SetMessageBoxHandler.
    handler = BoxHandler();
  }
  if (handler) {
    handler(text, caption);
  } else {
    internal::DefaultMessageBox(text, caption);
  }
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard<std::mutex> g(BoxLock());
  BoxHandler() = std::move(handler);
}

}  // namespace platform
