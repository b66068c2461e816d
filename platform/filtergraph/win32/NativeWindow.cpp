/*
 * Shows pictures in system windows that all live on one shared thread. A video window registers as
 * a user of that thread when constructed, and changes of owner, position, visibility and mode are
 * carried there by a synchronous message. Presenting a picture works differently: the caller's
 * thread copies it under a lock and invalidates the window, and the window thread paints the
 * latest copy. A window must be destroyed before its use of the thread is released, because the
 * last release ends the message loop.
 */
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/filtergraph/NativeWindow.h"
#include "platform/internal/OwnModule.h"

namespace platform::fg {
namespace {

// Private message whose lParam is the address of the std::function to run; ControlProc handles it.
constexpr ::UINT kRunOnThread = WM_APP + 1;
constexpr wchar_t kVideoClass[] = L"KestroVideoWindow";
constexpr wchar_t kControlClass[] = L"KestroVideoControl";

class Win32VideoWindow;

// One thread serves every video window, so windows never live on a library thread that ends (the
// connect thread, a transport thread). It starts with the first window and is joined with the last.
class WindowThread {
 public:
  // Allocated once and never deleted, so no static destructor runs at exit while a window still
  // uses the thread.
  static WindowThread& Get() {
    static WindowThread* t = new WindowThread;
    return *t;
  }
  bool Acquire() {
    std::unique_lock<std::mutex> g(m_mutex);
    if (m_users++ == 0) {
      if (m_thread.joinable()) m_thread.join();
      m_control = nullptr;
      m_failed = false;
      m_thread = std::thread([this] { Loop(); });
      // Waits until Loop reports a control window or a failure. The wait gives up m_mutex
      // meanwhile, which Loop needs in order to report.
      m_cv.wait(g, [&] { return m_control != nullptr || m_failed; });
    }
    return m_control != nullptr;
  }
  void Release() {
    std::thread t;
    HWND control = nullptr;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (--m_users > 0) return;
      control = m_control;
      // The thread is moved out under the lock but joined after it: Loop takes m_mutex on its way
      // out, so joining with the lock held would never return.
      t = std::move(m_thread);
    }
    if (control) ::PostMessageW(control, WM_CLOSE, 0, 0);
    if (t.joinable()) t.join();
  }
  // Runs fn on the window thread. SendMessage keeps the caller serving messages sent to its own
  // windows meanwhile, so a host thread that owns the parent cannot deadlock with the window thread.
  void Run(const std::function<void()>& fn) {
    HWND control;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      control = m_control;
    }
    if (!control) return;
    // A call made on the window thread runs directly. From other threads SendMessageW returns only
    // after ControlProc has run fn, which is why the address of the caller's object can be passed.
    if (std::this_thread::get_id() == m_threadId) {
      fn();
      return;
    }
    ::SendMessageW(control, kRunOnThread, 0, reinterpret_cast<::LPARAM>(&fn));
  }

 private:
  static ::LRESULT CALLBACK ControlProc(HWND h, ::UINT msg, ::WPARAM wp, ::LPARAM lp) {
    if (msg == kRunOnThread) {
      (*reinterpret_cast<const std::function<void()>*>(lp))();
      return 0;
    }
    // Posted by the last Release; the quit message makes GetMessageW in Loop return 0 and ends the
    // thread.
    if (msg == WM_CLOSE) {
      ::DestroyWindow(h);
      ::PostQuitMessage(0);
      return 0;
    }
    return ::DefWindowProcW(h, msg, wp, lp);
  }
  void Loop();

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::thread m_thread;
  // Set by Loop before it signals Acquire; Run compares it to recognise calls made on the window
  // thread itself.
  std::thread::id m_threadId;
  HWND m_control = nullptr;
  bool m_failed = false;
  int m_users = 0;
};

// The owner, drain, mode and position fields are touched only on the window thread and need no
// lock. The frame fields are shared with the thread that calls Present and are guarded by
// m_frameMutex; m_hwnd is atomic because both sides read it. If the thread could not be acquired,
// m_ok stays false and Run does nothing.
class Win32VideoWindow : public NativeWindow {
 public:
  Win32VideoWindow() { m_ok = WindowThread::Get().Acquire(); }
  ~Win32VideoWindow() override {
    if (!m_ok) return;
    // DestroyWindow works only on the thread that created the window.
    WindowThread::Get().Run([this] {
      if (m_hwnd) ::DestroyWindow(m_hwnd);
      m_hwnd = nullptr;
    });
    WindowThread::Get().Release();
  }

  void SetOwner(HWND owner) override {
    // The window is created with the first valid owner, at the position stored so far, and later
    // owners only reparent it. A null owner hides the window but keeps it. In full screen the new
    // owner is just remembered and applied on the way back.
    Run([this, owner] {
      m_owner = owner;
      if (!owner) {
        if (m_hwnd) ::ShowWindow(m_hwnd, SW_HIDE);
        return;
      }
      if (!::IsWindow(owner)) return;
      if (!m_hwnd) {
        m_hwnd = ::CreateWindowExW(0, kVideoClass, L"", WS_CHILD | WS_CLIPSIBLINGS, m_x, m_y, m_w, m_h, owner, nullptr,
                                   platform::internal::OwnModule(), this);
      } else if (!m_fullScreen) {
        ::SetParent(m_hwnd, owner);
      }
    });
  }
  void SetPosition(long x, long y, long w, long h) override {
    Run([=, this] {
      m_x = x, m_y = y, m_w = w, m_h = h;
      // In full screen the position is only stored; leaving full screen moves the window to it.
      if (m_hwnd && !m_fullScreen) ::MoveWindow(m_hwnd, x, y, w, h, TRUE);
    });
  }
  void SetVisible(bool visible) override {
    Run([=, this] {
      // SW_SHOWNA shows the window without activating it, so the host keeps the focus.
      if (m_hwnd) ::ShowWindow(m_hwnd, visible ? SW_SHOWNA : SW_HIDE);
    });
  }
  void SetFullScreen(bool full, HWND drain) override {
    Run([=, this] {
      // Stored before the early return, so the drain can change without a change of mode.
      m_drain = drain;
      if (!m_hwnd || full == m_fullScreen) return;
      m_fullScreen = full;
      // The two branches differ in order because SetParent does not change styles itself: going
      // full screen, the window is detached and then made a popup; coming back, it becomes a child
      // first and is then given its parent.
      if (full) {
        // A popup over the whole monitor; input goes to the drain window.
        MONITORINFO mi{};
        mi.cbSize = sizeof(mi);
        ::GetMonitorInfoW(::MonitorFromWindow(m_hwnd, MONITOR_DEFAULTTONEAREST), &mi);
        ::SetParent(m_hwnd, nullptr);
        ::SetWindowLongPtrW(m_hwnd, GWL_STYLE, WS_POPUP | WS_VISIBLE);
        ::SetWindowPos(m_hwnd, HWND_TOP, mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right - mi.rcMonitor.left,
                       mi.rcMonitor.bottom - mi.rcMonitor.top, SWP_FRAMECHANGED | SWP_SHOWWINDOW);
      } else {
        ::SetWindowLongPtrW(m_hwnd, GWL_STYLE, WS_CHILD | WS_CLIPSIBLINGS | WS_VISIBLE);
        ::SetParent(m_hwnd, m_owner && ::IsWindow(m_owner) ? m_owner : nullptr);
        ::SetWindowPos(m_hwnd, nullptr, m_x, m_y, m_w, m_h, SWP_NOZORDER | SWP_FRAMECHANGED);
      }
    });
  }
  void Present(const uint8_t* picture, int w, int h) override {
    HWND hwnd;
    {
      // The picture must hold h rows padded to 4 bytes. It is copied, so the caller may reuse its
      // buffer once Present returns; a newer picture replaces one not yet painted.
      std::lock_guard<std::mutex> g(m_frameMutex);
      const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
      m_frame.assign(picture, picture + stride * static_cast<size_t>(h));
      m_fw = w;
      m_fh = h;
      hwnd = m_hwnd.load();
    }
    // Only an invalidation from the streaming thread: painting happens on the window thread.
    if (hwnd) ::InvalidateRect(hwnd, nullptr, FALSE);
  }
  HWND Handle() const override { return m_hwnd; }

  void Paint(HDC dc) {
    RECT rc;
    ::GetClientRect(m_hwnd.load(), &rc);
    // Held during drawing too, so Present cannot replace the buffer while StretchDIBits reads it.
    std::lock_guard<std::mutex> g(m_frameMutex);
    if (m_frame.empty()) {
      ::FillRect(dc, &rc, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
      return;
    }
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = m_fw;
    // A positive height tells GDI that the rows are bottom-up, the order in which Present receives
    // them.
    bi.bmiHeader.biHeight = m_fh;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    bi.bmiHeader.biCompression = BI_RGB;
    ::SetStretchBltMode(dc, COLORONCOLOR);
    ::StretchDIBits(dc, 0, 0, rc.right, rc.bottom, 0, 0, m_fw, m_fh, m_frame.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
  }

  static ::LRESULT CALLBACK Proc(HWND h, ::UINT msg, ::WPARAM wp, ::LPARAM lp) {
    // This message arrives inside CreateWindowExW, so the handle is stored before that call
    // returns. Messages that come earlier find no user data and take the default path.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<::LONG_PTR>(cs->lpCreateParams));
      static_cast<Win32VideoWindow*>(cs->lpCreateParams)->m_hwnd = h;
    }
    auto* self = reinterpret_cast<Win32VideoWindow*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self) {
      switch (msg) {
        case WM_PAINT: {
          PAINTSTRUCT ps;
          HDC dc = ::BeginPaint(h, &ps);
          self->Paint(dc);
          ::EndPaint(h, &ps);
          return 0;
        }
        // Draws into the device context the sender supplies, with no BeginPaint.
        case WM_PRINTCLIENT:
          self->Paint(reinterpret_cast<HDC>(wp));
          return 0;
        // Reports the background as erased, since Paint covers the whole client area and erasing
        // first would only flicker.
        case WM_ERASEBKGND:
          return 1;
        default:
          break;
      }
      const bool input = (msg >= WM_KEYFIRST && msg <= WM_KEYLAST) || (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST);
      if (input && self->m_fullScreen && self->m_drain) {
        ::PostMessageW(self->m_drain, msg, wp, lp);
        return 0;
      }
    }
    return ::DefWindowProcW(h, msg, wp, lp);
  }

 private:
  void Run(const std::function<void()>& fn) {
    if (m_ok) WindowThread::Get().Run(fn);
  }
  bool m_ok = false;
  std::atomic<HWND> m_hwnd{nullptr};
  HWND m_owner = nullptr;
  HWND m_drain = nullptr;
  bool m_fullScreen = false;
  long m_x = 0, m_y = 0, m_w = 0, m_h = 0;
  std::mutex m_frameMutex;
  std::vector<uint8_t> m_frame;
  int m_fw = 0, m_fh = 0;
};

// Registers both classes, creates the control window, reports the outcome to Acquire and then
// serves messages until the quit message. When the thread is started again the classes already
// exist, so registering fails and window creation uses the existing ones.
void WindowThread::Loop() {
  HINSTANCE inst = platform::internal::OwnModule();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = ControlProc;
  wc.hInstance = inst;
  wc.lpszClassName = kControlClass;
  ::RegisterClassExW(&wc);
  WNDCLASSEXW vc{};
  vc.cbSize = sizeof(vc);
  vc.lpfnWndProc = Win32VideoWindow::Proc;
  vc.hInstance = inst;
  vc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  vc.lpszClassName = kVideoClass;
  ::RegisterClassExW(&vc);
  // HWND_MESSAGE makes this a message-only window: it is never shown and exists to receive tasks
  // and the close message.
  HWND control = ::CreateWindowExW(0, kControlClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_threadId = std::this_thread::get_id();
    m_control = control;
    m_failed = control == nullptr;
  }
  m_cv.notify_all();
  if (!control) return;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  std::lock_guard<std::mutex> g(m_mutex);
  m_control = nullptr;
}

}  // namespace

std::unique_ptr<NativeWindow> NativeWindow::Create() { return std::make_unique<Win32VideoWindow>(); }

bool ReadWindowPixels(HWND hwnd, int* w, int* h, std::vector<uint8_t>* picture) {
  if (!hwnd || !w || !h || !picture || !::IsWindow(hwnd)) return false;
  RECT rc;
  ::GetClientRect(hwnd, &rc);
  const int cw = rc.right, ch = rc.bottom;
  if (cw <= 0 || ch <= 0) return false;
  HDC screen = ::GetDC(nullptr);
  HDC mem = ::CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = cw;
  bi.bmiHeader.biHeight = ch;  // bottom-up
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = ::CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (dib && bits) {
    HGDIOBJ old = ::SelectObject(mem, dib);
    // The window draws itself into the bitmap, so parts covered by other windows are included.
    // GdiFlush then completes batched drawing before the bits are read directly. The buffer and
    // size are filled in even when PrintWindow fails, so the return value decides whether they
    // count.
    ok = ::PrintWindow(hwnd, mem, PW_CLIENTONLY) != 0;
    ::GdiFlush();
    const size_t stride = (static_cast<size_t>(cw) * 3 + 3) & ~size_t{3};
    picture->assign(static_cast<uint8_t*>(bits), static_cast<uint8_t*>(bits) + stride * static_cast<size_t>(ch));
    ::SelectObject(mem, old);
  }
  if (dib) ::DeleteObject(dib);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  *w = cw;
  *h = ch;
  return ok;
}

}  // namespace platform::fg
