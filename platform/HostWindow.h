// Host windows and their message queues. On Windows these are user32 windows; on Linux a window is a
// handle owned by the thread that made it, with Windows' posting, sending and pumping rules:
//  - PostHostMessage never blocks, is thread-safe, keeps per-thread FIFO order, fails for a null or
//    unknown window;
//  - SendHostMessage from another thread blocks until the owning thread dispatches it (the owner serves
//    sends whenever it peeks or waits); from the owning thread it calls the procedure directly; a null,
//    destroyed or orphaned window returns 0 at once, and destroying a window fails its pending sends
//    with 0 (on Windows once the owner next peeks); a thread blocked in a send serves the sends made
//    to its own windows meanwhile, so two threads sending to each other cannot deadlock;
//  - sent items are served before posted ones;
//  - PostQuit sets the thread's quit flag, reported once no posted message remains.
#pragma once
#include <cstdint>
#include <functional>

#include "platform/Types.h"

namespace platform {

constexpr UINT kWmQuit = 0x0012;
constexpr UINT kWmUser = 0x0400;

using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Makes a window owned by the calling thread. Returns null on failure. The procedure runs on the
// owning thread. On Windows messages below kWmUser get the system's default handling and the
// procedure sees kWmUser and above; on Linux it sees every message. A window is destroyed by its
// owning thread (DestroyHostWindow) or when that thread ends.
HWND CreateHostWindow(WindowProc proc);
bool DestroyHostWindow(HWND hwnd);
bool IsHostWindow(HWND hwnd);

// A posted kWmQuit is taken as the quit with wParam as its code, as on Windows.
bool PostHostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SendHostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuit(int exitCode);
// True while another thread's send to one of the calling thread's windows waits to be served.
bool HasPendingSends();
// True while the calling thread runs a window procedure for a message another thread sent.
bool InSendMessage();

enum class PumpResult { Idle, Dispatched, Quit };
// Serves every pending sent item of the calling thread, then dispatches at most one posted message
// (or takes the quit, storing its code). Never blocks.
PumpResult PumpOne(int* quitCode = nullptr);

// Blocks the calling thread until it has a message (sent, posted or quit) or timeoutMs passes on the
// process clock; serves sent items while it waits. Returns true if a posted message or quit is queued.
bool WaitForMessage(uint32_t timeoutMs);

// A plain message loop for hosts and tests: runs until quit; returns the quit code.
int RunMessageLoop();

// The pumping wait for a condition that no event reports (test bodies waiting for asynchronous
// library work that may send to their windows): pumps as WaitPumping does, quit rule included, and
// returns true once done() holds, false when timeoutMs passes on the process clock. done() is
// checked after every message and every kPumpRecheckMs of real time.
constexpr uint32_t kPumpRecheckMs = 10;
bool PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs);

}  // namespace platform
