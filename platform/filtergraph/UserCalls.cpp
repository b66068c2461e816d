/*
 * Records each window call and then passes it to the platform function declared in the internal
 * namespace. One mutex guards the shared list and is released before the platform call, so a
 * window procedure that calls back in here does not deadlock. RecordedCalls returns a copy, so the
 * list can grow while a caller reads.
 */
#include "platform/filtergraph/UserCalls.h"

#include <mutex>

namespace platform::user {
namespace internal {
bool NativeInvalidateRect(HWND h, bool erase);
bool NativeUpdateWindow(HWND h);
bool NativeSetForegroundWindow(HWND h);
HWND NativeSetFocus(HWND h);
}  // namespace internal

namespace {
std::mutex g_mutex;
std::vector<Call> g_calls;
void Record(const char* what, HWND h, bool rectNull = true, bool erase = false) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_calls.push_back(Call{what, h, rectNull, erase});
}
}  // namespace

bool InvalidateRect(HWND h, const void* rect, bool erase) {
  // A call with a rectangle is recorded too, but returns false without reaching the platform
  // function.
  Record("InvalidateRect", h, rect == nullptr, erase);
  // Only the whole client area is ever invalidated here.
  return rect == nullptr && internal::NativeInvalidateRect(h, erase);
}
bool UpdateWindow(HWND h) {
  Record("UpdateWindow", h);
  return internal::NativeUpdateWindow(h);
}
bool SetForegroundWindow(HWND h) {
  Record("SetForegroundWindow", h);
  return internal::NativeSetForegroundWindow(h);
}
HWND SetFocus(HWND h) {
  Record("SetFocus", h);
  return internal::NativeSetFocus(h);
}

std::vector<Call> RecordedCalls() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_calls;
}
void ClearRecordedCalls() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_calls.clear();
}

}  // namespace platform::user
