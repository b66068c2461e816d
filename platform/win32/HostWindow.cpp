// Host windows on Windows are user32 windows; the queues, sends and quit are the system's own.
#include <windows.h>

#include <mutex>

#include "platform/HostWindow.h"
#include "platform/Sync.h"
#include "platform/internal/OwnModule.h"
#include "platform/internal/PumpCore.h"
#include "platform/internal/WaitCore.h"

namespace platform {
namespace {

const char kClassName[] = "KestroHostWindow";

// Puts the procedure on the heap so that a single pointer fits in the window's user data; the
// window owns it once attached.
struct ProcBox {
  WindowProc proc;
};

// Passed through the creation call to carry the box in and report back whether the window took it.
struct CreateInit {
  ProcBox* box;
  bool attached;
};

::LRESULT CALLBACK HostWndProc(HWND hwnd, ::UINT msg, ::WPARAM wParam, ::LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* init = static_cast<CreateInit*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
    init->attached = true;
    ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(init->box));
    return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  // Null for messages that arrive before WM_NCCREATE; those get the default handling.
  auto* box = reinterpret_cast<ProcBox*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  // The last message a window receives, so the box can go; the user data is cleared first so
  // nothing finds the freed pointer.
  if (msg == WM_NCDESTROY) {
    ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    delete box;
    return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  // The host procedure sees only messages from WM_USER up; system messages stay with the default
  // procedure.
  if (box && msg >= WM_USER) {
    WindowProc proc = box->proc;  // the procedure may destroy its own window
    return proc(hwnd, msg, wParam, lParam);
  }
  return ::DefWindowProcA(hwnd, msg, wParam, lParam);
}

bool RegisterHostClass() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &HostWndProc;
    wc.hInstance = internal::OwnModule();
    wc.lpszClassName = kClassName;
    // An existing class of this name is accepted. The outcome of this single attempt is kept for
    // later calls.
    ok = ::RegisterClassExA(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  });
  return ok;
}

}  // namespace

HWND CreateHostWindow(WindowProc proc) {
  if (!proc || !RegisterHostClass()) return nullptr;
  auto* box = new ProcBox{std::move(proc)};
  // May live on the stack because WM_NCCREATE is handled before CreateWindowExA returns.
  CreateInit init{box, false};
  // A real top-level window, never shown.
  HWND hwnd = ::CreateWindowExA(0, kClassName, "", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 100,
                                100, nullptr, nullptr, internal::OwnModule(), &init);
  if (!hwnd && !init.attached) delete box;  // once attached, WM_NCDESTROY frees it
  return hwnd;
}

bool DestroyHostWindow(HWND hwnd) { return hwnd && ::DestroyWindow(hwnd) != 0; }

bool IsHostWindow(HWND hwnd) { return hwnd && ::IsWindow(hwnd) != 0; }

bool PostHostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A null window would post to the calling thread instead.
  return hwnd && ::PostMessageA(hwnd, msg, wParam, lParam) != 0;
}

LRESULT SendHostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A missing window gives 0, which a procedure may also return, so callers cannot tell the two
  // apart.
  if (!hwnd || !::IsWindow(hwnd)) return 0;
  return ::SendMessageA(hwnd, msg, wParam, lParam);
}

void PostQuit(int exitCode) { ::PostQuitMessage(exitCode); }

bool InSendMessage() { return ::InSendMessage() != FALSE; }

// The high word tells what is in the queue now; the low word would tell only what was added since
// the last check.
bool HasPendingSends() { return (HIWORD(::GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; }

// Handles at most one message of the calling thread, from any of its windows, and never blocks.
PumpResult PumpOne(int* quitCode) {
  MSG msg;
  if (!::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return PumpResult::Idle;
  if (msg.message == WM_QUIT) {
    if (quitCode) *quitCode = static_cast<int>(msg.wParam);
    return PumpResult::Quit;
  }
  ::TranslateMessage(&msg);
  ::DispatchMessageA(&msg);
  return PumpResult::Dispatched;
}

bool WaitForMessage(uint32_t timeoutMs) {
  internal::TimedBlock block(timeoutMs);
  // Signalling this handle ends the sleep early, and the loop then looks at the queue and the time
  // limit again.
  HANDLE waker = internal::CurrentWaker()->NativeHandle();
  for (;;) {
    MSG msg;
    if (::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) return true;  // serves sends on the way
    if (block.Expired()) return false;
    const DWORD wait = block.RealWaitMs() == kInfinite ? INFINITE : block.RealWaitMs();
    // MWMO_INPUTAVAILABLE also wakes for input that an earlier peek has already seen; without it
    // such input could be slept through.
    const DWORD r = ::MsgWaitForMultipleObjectsEx(waker ? 1 : 0, waker ? &waker : nullptr, wait, QS_ALLINPUT,
                                                  MWMO_INPUTAVAILABLE);
    if (r == WAIT_FAILED) return false;
  }
}

WaitResult internal::PumpingWait(const std::function<bool()>& done, uint32_t timeoutMs, uint32_t recheckMs) {
  internal::TimedBlock block(timeoutMs);
  HANDLE waker = internal::CurrentWaker()->NativeHandle();
  if (!waker) return WaitResult::Failed;
  // A quit is held here until the wait ends, so that it neither cuts the wait short nor gets lost.
  bool quitTaken = false;
  int quitCode = 0;
  WaitResult result = WaitResult::Timeout;
  for (;;) {
    MSG msg;
    if (quitTaken) {
      // After the quit only sends are served; posted messages wait for the caller's own loop.
      ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    // Asked before a message is taken, so once the condition holds the remaining messages stay
    // queued for the caller.
    if (done()) {
      result = WaitResult::Signalled;
      break;
    }
    if (!quitTaken && ::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {  // serves sends first
      if (msg.message == WM_QUIT) {
        quitTaken = true;
        quitCode = static_cast<int>(msg.wParam);
      } else {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
      }
      // Goes back to ask done() after each message, since handling one may have met the condition;
      // the time limit is looked at only when no message was taken.
      continue;
    }
    if (block.Expired()) break;
    uint32_t wait = block.RealWaitMs();
    // Caps each sleep for conditions that change without a wakeup: with 500 ms left and a recheck
    // of 50, done() is asked again after at most 50.
    if (recheckMs < wait) wait = recheckMs;
    // After a quit only sends may wake it, as posted messages left in the queue would end each
    // sleep at once.
    const DWORD r = ::MsgWaitForMultipleObjectsEx(1, &waker, wait == kInfinite ? INFINITE : wait,
                                                  quitTaken ? QS_SENDMESSAGE : QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_FAILED) {
      result = WaitResult::Failed;
      break;
    }
  }
  // Put back only after the loop, because inside it the next peek would take the quit again; the
  // outer loop gets the original exit code.
  if (quitTaken) ::PostQuitMessage(quitCode);
  return result;
}

}  // namespace platform
