// Host windows and their message queues. On Windows these are user32 windows; on Linux a window is a
// handle owned by the thread that made it, with Windows' posting, sending and pumping rules:
//  - PostHostMessage never blocks, is thread-safe, keeps per-thread FIFO order, fails for a null or
//    unknown window;
//  - SendHostMessage from another thread blocks until the owning thread dispatches it (the owner serves
//    sends whenever it peeks or waits); from the owning thread it calls the procedure directly; a null,
//    destroyed or orphaned window returns 0 at once, and destroying a window fails its pending sends;
//  - sent items are served before posted ones;
//  - PostQuit sets the thread's quit flag, reported once no posted message remains.
#pragma once
#include <functional>

#include "platform/Types.h"

namespace platform {

constexpr UINT kWmQuit = 0x0012;
constexpr UINT kWmUser = 0x0400;

using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Makes a window owned by the calling thread. Returns null on failure.
HWND CreateHostWindow(WindowProc proc);
bool DestroyHostWindow(HWND hwnd);
bool IsHostWindow(HWND hwnd);

bool PostHostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SendHostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuit(int exitCode);

enum class PumpResult { Idle, Dispatched, Quit };
// Serves every pending sent item of the calling thread, then dispatches at most one posted message
// (or takes the quit, storing its code). Never blocks.
PumpResult PumpOne(int* quitCode = nullptr);

// Blocks the calling thread until it has a message (sent, posted or quit) or timeoutMs passes on the
// process clock; serves sent items while it waits. Returns true if a posted message or quit is queued.
bool WaitForMessage(uint32_t timeoutMs);

// A plain message loop for hosts and tests: runs until quit; returns the quit code.
int RunMessageLoop();

}  // namespace platform
