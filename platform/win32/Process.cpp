#include "platform/Process.h"

#include <windows.h>

namespace platform {

namespace {
HANDLE g_stop = nullptr;
HANDLE g_done = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  SetEvent(g_stop);
  // A closing console ends the process when this returns: give the program time to shut down.
  if (type == CTRL_CLOSE_EVENT) WaitForSingleObject(g_done, 4000);
  return TRUE;
}
}  // namespace

void InstallStopHandler() {
  if (g_stop == nullptr) g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_done == nullptr) g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool WaitForStopRequest(uint32_t timeoutMs) {
  return g_stop != nullptr && WaitForSingleObject(g_stop, timeoutMs) == WAIT_OBJECT_0;
}

void AcknowledgeStop() {
  if (g_done != nullptr) SetEvent(g_done);
}

}  // namespace platform
