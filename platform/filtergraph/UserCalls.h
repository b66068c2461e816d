// The user32 calls the video classes make. On Windows forwarded to the system and recorded; on
// Linux recorded only.
#pragma once
#include <string>
#include <vector>

#include "platform/Types.h"

namespace platform::user {

bool InvalidateRect(HWND h, const void* rect, bool erase);
bool UpdateWindow(HWND h);
bool SetForegroundWindow(HWND h);
HWND SetFocus(HWND h);

struct Call {
  std::string what;
  HWND h;
  bool rectNull;
  bool erase;
};
std::vector<Call> RecordedCalls();
void ClearRecordedCalls();

}  // namespace platform::user
