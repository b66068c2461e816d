/*
 * Thin forwards to Win32 window calls that turn each BOOL result into a bool.
 */
#include <windows.h>

#include "platform/Types.h"

namespace platform::user::internal {
// The null rectangle invalidates the whole client area.
bool NativeInvalidateRect(HWND h, bool erase) { return ::InvalidateRect(h, nullptr, erase ? TRUE : FALSE) != 0; }
bool NativeUpdateWindow(HWND h) { return ::UpdateWindow(h) != 0; }
bool NativeSetForegroundWindow(HWND h) { return ::SetForegroundWindow(h) != 0; }
// A null result can also mean no window had focus before.
HWND NativeSetFocus(HWND h) { return ::SetFocus(h); }
}  // namespace platform::user::internal
