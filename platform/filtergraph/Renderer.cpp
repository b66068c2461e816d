/*
 * Implements a renderer that stands in a filter graph and remembers what reaches it: the last
 * sample, its type and time, a frame count and the stream events. Samples enter through
 * InPin::Receive, which records them, may hold them back, and then passes the picture to the
 * window, the frame log and the snapshots. VideoWindow records the calls made on it and forwards
 * some to a native window where one exists. The renderer's m_mutex and m_cv tie the delivering
 * thread to the threads that wait, release or stop; the window has a mutex of its own.
 */
#include "platform/filtergraph/Renderer.h"

#include <chrono>
#include <cstdio>

#include "platform/Clock.h"
#include "platform/filtergraph/Output.h"

namespace platform::fg {

// Takes no lock itself; callers already hold m_mutex, which is not recursive.
void VideoWindow::Record(const char* what, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  m_calls.push_back(Call{what, a, b, c, d});
}

HRESULT VideoWindow::put_Owner(HWND owner) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_owner = owner;
  // The native window is made only with the first non-null owner, so a position set earlier is
  // handed over now. Create may return null, and then calls are just recorded. A later null owner
  // keeps the window and is passed on to it.
  if (owner && !m_native) {
    m_native = NativeWindow::Create();
    if (m_native) m_native->SetPosition(m_x, m_y, m_w, m_h);
  }
  if (m_native) m_native->SetOwner(owner);
  Record("put_Owner", reinterpret_cast<intptr_t>(owner));
  return kS_OK;
}
HRESULT VideoWindow::put_WindowStyle(long style) {
  std::lock_guard<std::mutex> g(m_mutex);
  Record("put_WindowStyle", style);
  return kS_OK;
}
HRESULT VideoWindow::SetWindowPosition(long x, long y, long w, long h) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_x = x, m_y = y, m_w = w, m_h = h;
  if (m_native) m_native->SetPosition(x, y, w, h);
  Record("SetWindowPosition", x, y, w, h);
  return kS_OK;
}
HRESULT VideoWindow::put_Visible(long visible) {
  std::lock_guard<std::mutex> g(m_mutex);
  // The raw value is kept, and anything other than kOAFALSE counts as visible, not only kOATRUE.
  m_visible = visible;
  if (m_native) m_native->SetVisible(visible != kOAFALSE);
  Record("put_Visible", visible);
  return kS_OK;
}
HRESULT VideoWindow::put_AutoShow(long autoShow) {
  std::lock_guard<std::mutex> g(m_mutex);
  Record("put_AutoShow", autoShow);
  return kS_OK;
}
HRESULT VideoWindow::get_FullScreenMode(long* mode) {
  // A null pointer is refused before the call is recorded, so it leaves no trace in Calls().
  if (!mode) return kE_POINTER;
  std::lock_guard<std::mutex> g(m_mutex);
  *mode = m_fullScreen;
  Record("get_FullScreenMode");
  return kS_OK;
}
HRESULT VideoWindow::put_FullScreenMode(long mode) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_fullScreen = mode;
  // The drain is handed over only here. One set by put_MessageDrain afterwards reaches the native
  // window with the next mode change.
  if (m_native) m_native->SetFullScreen(mode != kOAFALSE, m_drain);
  Record("put_FullScreenMode", mode);
  return kS_OK;
}
HRESULT VideoWindow::get_MessageDrain(HWND* drain) {
  if (!drain) return kE_POINTER;
  std::lock_guard<std::mutex> g(m_mutex);
  *drain = m_drain;
  Record("get_MessageDrain");
  return kS_OK;
}
HRESULT VideoWindow::put_MessageDrain(HWND drain) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_drain = drain;
  Record("put_MessageDrain", reinterpret_cast<intptr_t>(drain));
  return kS_OK;
}
HRESULT VideoWindow::SetWindowForeground(long focus) {
  std::lock_guard<std::mutex> g(m_mutex);
  Record("SetWindowForeground", focus);
  return kS_OK;
}
std::vector<VideoWindow::Call> VideoWindow::Calls() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_calls;
}
HWND VideoWindow::Owner() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_owner;
}
HWND VideoWindow::NativeHandle() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_native ? m_native->Handle() : nullptr;
}
void VideoWindow::Present(const uint8_t* picture, int w, int h) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_native) m_native->Present(picture, w, h);
}
bool VideoWindow::Visible() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_visible != kOAFALSE;
}

namespace {
std::mutex g_hookMutex;
RecordingRenderer::CreatedHook g_hook;
}  // namespace

void RecordingRenderer::SetCreatedHook(CreatedHook hook) {
  std::lock_guard<std::mutex> g(g_hookMutex);
  g_hook = std::move(hook);
}

void RecordingRenderer::Announce(const std::shared_ptr<RecordingRenderer>& r) {
  CreatedHook hook;
  {
    std::lock_guard<std::mutex> g(g_hookMutex);
    // The hook is copied and then called unlocked, so it may itself call SetCreatedHook without
    // deadlock.
    hook = g_hook;
  }
  if (hook) hook(r);
}

RecordingRenderer::RecordingRenderer(std::string name)
    : Filter("Video Renderer"), m_name(std::move(name)), m_in(this) {}

RecordingRenderer::~RecordingRenderer() = default;

HRESULT RecordingRenderer::Run() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_stopped = false;
  return kS_OK;
}

HRESULT RecordingRenderer::Stop() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_stopped = true;
  // Wakes a Receive that is holding a sample; it then fails with kE_FAIL instead of blocking the
  // source's shutdown.
  m_cv.notify_all();
  return kS_OK;
}

// Takes effect when a type is next checked; a connection already made is not touched. A width of 0
// or less lifts the limit.
void RecordingRenderer::AcceptOnlySize(int w, int h) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_acceptW = w;
  m_acceptH = h;
}

void RecordingRenderer::SetHoldSamples(bool hold) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_hold = hold;
  // Each call starts a new hold, so an earlier ReleaseHeld does not count for it. Turning the hold
  // off also lets a waiting sample through.
  m_released = false;
  m_cv.notify_all();
}

void RecordingRenderer::ReleaseHeld() {
  std::lock_guard<std::mutex> g(m_mutex);
  // Stays set, so later samples pass too until SetHoldSamples is called again.
  m_released = true;
  m_cv.notify_all();
}

std::vector<uint8_t> RecordingRenderer::LastFrame() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_last;
}
MediaType RecordingRenderer::LastMediaType() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_lastType;
}
int RecordingRenderer::FrameCount() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_count;
}
// n is compared with the running total, not with frames still to come: after 3 frames, waiting for
// 3 returns true at once. False means the time ran out.
bool RecordingRenderer::WaitForFrames(int n, int timeoutMs) const {
  std::unique_lock<std::mutex> g(m_mutex);
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_count >= n; });
}

HRESULT RecordingRenderer::InPin::CheckMediaType(const MediaType& mt) {
  const VIDEOINFOHEADER* vih = mt.VideoInfo();
  if (!(mt.majortype == MEDIATYPE_Video) || !(mt.subtype == MEDIASUBTYPE_RGB24) || !vih) return VFW_E_TYPE_NOT_ACCEPTED;
  if (vih->bmiHeader.biBitCount != 24 || vih->bmiHeader.biCompression != BI_RGB) return VFW_E_TYPE_NOT_ACCEPTED;
  std::lock_guard<std::mutex> g(m_r->m_mutex);
  // The height is compared with its sign, so a type with a negative height does not match a
  // positive one.
  if (m_r->m_acceptW > 0 && (vih->bmiHeader.biWidth != m_r->m_acceptW || vih->bmiHeader.biHeight != m_r->m_acceptH))
    return VFW_E_TYPE_NOT_ACCEPTED;
  return kS_OK;
}

HRESULT RecordingRenderer::InPin::Receive(Sample& s) {
  const MediaType& mt = ConnectionMediaType();
  const VIDEOINFOHEADER* vih = mt.VideoInfo();
  const int w = vih ? vih->bmiHeader.biWidth : 0;
  const int h = vih ? vih->bmiHeader.biHeight : 0;
  // Copied before locking, because the picture is still needed after the lock is released.
  std::vector<uint8_t> frame(s.Data(), s.Data() + s.GetActualDataLength());
  {
    std::unique_lock<std::mutex> g(m_r->m_mutex);
    m_r->m_last = frame;
    m_r->m_lastType = mt;
    m_r->m_lastHasTime = s.GetTime(&m_r->m_lastStart, &m_r->m_lastStop);
    m_r->m_lastDiscontinuity = s.IsDiscontinuity();
    // Counted and announced before any hold, so WaitForFrames can see a sample that is being held.
    // With the hold on, one sample gives FrameCount 1 while the window has not yet been given it.
    ++m_r->m_count;
    m_r->m_cv.notify_all();
    if (m_r->m_hold) m_r->m_cv.wait(g, [&] { return m_r->m_released || !m_r->m_hold || m_r->m_stopped; });
    // Stopping refuses a sample only when the hold is on; otherwise a stopped renderer still takes
    // it.
    if (m_r->m_stopped && m_r->m_hold) return kE_FAIL;
  }
  // Runs without m_mutex, so drawing and file writing do not block the readers. With no format
  // header w is 0 and PictureBytes gives 0, which any frame size meets, so the width test is what
  // rejects that case. A 5 x 3 picture needs 48 bytes.
  if (frame.size() >= PictureBytes(w, h, 24) && w > 0) {
    m_r->m_window.Present(frame.data(), w, h);
    LogFrame(m_r->m_name.c_str(), frame.data(), w, h);
    m_r->WriteOutputs(frame, w, h);
  }
  return kS_OK;
}

HRESULT RecordingRenderer::InPin::BeginFlush() {
  // Flushes are only noted; a held sample stays held.
  m_r->AddEvent("BeginFlush");
  return kS_OK;
}

HRESULT RecordingRenderer::InPin::EndFlush() {
  m_r->AddEvent("EndFlush");
  return kS_OK;
}

HRESULT RecordingRenderer::InPin::NewSegment(int64_t start, int64_t stop, double rate) {
  char text[96];
  // The start is printed in decimal and the stop in hexadecimal: start 0, stop 255 and rate 1 give
  // "NewSegment 0 ff 1.0".
  std::snprintf(text, sizeof(text), "NewSegment %lld %llx %.1f", static_cast<long long>(start),
                static_cast<unsigned long long>(stop), rate);
  m_r->AddEvent(text);
  return kS_OK;
}

void RecordingRenderer::AddEvent(std::string e) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_events.push_back(std::move(e));
}

std::vector<std::string> RecordingRenderer::StreamEvents() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_events;
}

// Each pointer may be null. The two times mean something only when the result is true, while the
// discontinuity flag holds either way.
bool RecordingRenderer::LastSampleTime(int64_t* start, int64_t* stop, bool* discontinuity) const {
  std::lock_guard<std::mutex> g(m_mutex);
  if (start) *start = m_lastStart;
  if (stop) *stop = m_lastStop;
  if (discontinuity) *discontinuity = m_lastDiscontinuity;
  return m_lastHasTime;
}

// The first frame is written at once, later ones at least 1000 ms apart. Frames at 0, 40 and 1000
// ms write at 0 and 1000, as numbers 000000 and 000001. Unsigned subtraction keeps the gap right
// when the millisecond clock wraps.
void RecordingRenderer::WriteOutputs(const std::vector<uint8_t>& frame, int w, int h) {
  const std::string dir = SnapshotFolder();
  if (dir.empty()) return;
  const uint32_t now = NowMs();
  if (!m_snapshotted) {
    m_snapshotted = true;
    m_firstMs = now;
  } else if (now - m_lastSnapshotMs < 1000) {
    return;
  }
  // Moved only when a picture is written; skipped frames must not push the next one back.
  m_lastSnapshotMs = now;
  const std::string png = EncodePng(frame.data(), w, h);
  WriteFileAtomically(dir + "/" + m_name + "-latest.png", png);
  const uint32_t second = (now - m_firstMs) / 1000;
  // Numbered pictures cover the first minute, after which only the latest one is replaced. Writes
  // are a second or more apart, so two of them do not share a number in that time.
  if (second < 60) {
    char num[32];
    std::snprintf(num, sizeof(num), "-%06u.png", second);
    WriteFileAtomically(dir + "/" + m_name + num, png);
  }
}

}  // namespace platform::fg
