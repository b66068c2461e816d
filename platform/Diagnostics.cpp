#include "platform/Diagnostics.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/internal/Defaults.h"

namespace platform {
namespace {

// Handlers are copied out under the lock and called outside it, so a handler may report again.
struct Handlers {
  std::mutex lock;
  TraceSink trace;
  AssertHandler assertion;
  PromptHandler prompt;
};

Handlers& TheHandlers() {
  static Handlers* handlers = new Handlers;  // library threads may report during exit
  return *handlers;
}

template <typename F>
F Copy(F Handlers::*member) {
  Handlers& h = TheHandlers();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.*member;
}

template <typename F>
void Store(F Handlers::*member, F value) {
  Handlers& h = TheHandlers();
  std::lock_guard<std::mutex> guard(h.lock);
  h.*member = std::move(value);
}

}  // namespace

void Trace(const std::string& text) {
  if (TraceSink sink = Copy(&Handlers::trace)) {
    sink(text);
  } else {
    internal::DefaultTrace(text);
  }
}

void SetTraceSink(TraceSink sink) { Store(&Handlers::trace, std::move(sink)); }

void ReportAssert(const char* file, int line, int error) {
  char text[1024];
  std::snprintf(text, sizeof(text), "file: %s\r\nline: %d\r\nerror: %d\r\n", file ? file : "", line, error);
  const std::string caption = "ASSERT";
  if (AssertHandler handler = Copy(&Handlers::assertion)) {
    handler(caption, text);
  } else {
    // Never a modal box here: the reporting thread is often a transport thread.
    Trace(caption + "\r\n" + text);
  }
}

void SetAssertHandler(AssertHandler handler) { Store(&Handlers::assertion, std::move(handler)); }

PromptAnswer AskYesNoCancel(const std::string& text, const std::string& caption, PromptAnswer fallback) {
  if (PromptHandler handler = Copy(&Handlers::prompt)) return handler(text, caption);
  return internal::DefaultPrompt(text, caption, fallback);
}

void SetPromptHandler(PromptHandler handler) { Store(&Handlers::prompt, std::move(handler)); }

}  // namespace platform
