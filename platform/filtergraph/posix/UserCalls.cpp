/*
 * Answers the forwarded window calls without a window system: the boolean ones report success and
 * the focus call reports no previous window.
 */
#include "platform/Types.h"

namespace platform::user::internal {
bool NativeInvalidateRect(HWND, bool) { return true; }
bool NativeUpdateWindow(HWND) { return true; }
bool NativeSetForegroundWindow(HWND) { return true; }
HWND NativeSetFocus(HWND) { return nullptr; }
}  // namespace platform::user::internal
