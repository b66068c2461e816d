/*
 * Builds and runs the graph that shows one remote picture stream: a push source connected to a
 * renderer whose window sits inside the host's. BuildLocked makes a graph, Show runs it and
 * reveals the window, PushFrame feeds it, and Release takes it apart. The public methods guard the
 * shared pointers with m_mutex, and the Locked helpers expect it to be held. Pushing itself
 * happens outside that mutex, so the teardown has to stop the source and wait for a push in
 * progress before it drops the filter.
 */
#include "video/PlaybackGraph.h"

#include "platform/filtergraph/UserCalls.h"
#include "video/VideoFormat.h"

using namespace platform::fg;

CPlaybackGraph::~CPlaybackGraph() { Release(); }

// Works on bytes, so "a.b@c" gives "remote-a_b_c" and a two-byte UTF-8 letter gives two
// underscores. Different logins can end up with the same name.
std::string CPlaybackGraph::RendererName(const std::string& strLogin) {
  std::string name = "remote-";
  for (unsigned char c : strLogin) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += keep ? static_cast<char>(c) : '_';
  }
  return name;
}

// Read when a graph is built, so a graph that already exists keeps its name.
void CPlaybackGraph::SetRendererName(const std::string& strName) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_strRendererName = strName;
}

// Does not move an existing window: the rectangle counts from the next build or layout change.
void CPlaybackGraph::SetOwnerWindow(HWND hOwner, const RECT& rc) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_hOwner = hOwner;
  m_rc = rc;
}

std::shared_ptr<RecordingRenderer> CPlaybackGraph::GetRenderer() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_pGraph ? m_pGraph->Renderer() : nullptr;
}

bool CPlaybackGraph::IsBuilt() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_pGraph != nullptr;
}

bool CPlaybackGraph::IsFullScreen() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_bFullScreen;
}

// Needs a graph as well as the lock. For a 640 x 480 rectangle, mode 2 centres a 176 x 144 picture
// at 232, 168 (88 and 72 are its half sizes), and the other mode fills 638 x 478 at 1, 1, leaving
// a border of one pixel.
void CPlaybackGraph::PlaceLocked(int nMode) {
  // Both layouts ignore the rectangle's left and top as an offset.
  const long w = m_rc.right - m_rc.left, h = m_rc.bottom - m_rc.top;
  if (nMode == 2) {
    m_pGraph->SetWindowPosition(w / 2 - 88, h / 2 - 72, 176, 144);
  } else {
    m_pGraph->SetWindowPosition(1, 1, w - 2, h - 2);
  }
  m_nMode = nMode;
}

bool CPlaybackGraph::BuildLocked(const BITMAPINFOHEADER& header, int nMode) {
  // The old graph goes first, so a failed build leaves no graph at all. The new one stays in local
  // pointers until its pins are connected and the buffer is tested.
  ReleaseLocked();
  auto pGraph = std::make_shared<FilterGraph>();
  auto pSource = std::make_shared<CVideoOutputFilter>();
  if (!pSource->SetBitmapHeader(&header)) return false;
  pGraph->SetRendererName(m_strRendererName);
  if (Failed(pGraph->AddFilter(pSource, "Video Output"))) return false;
  if (Failed(pGraph->Render(&pSource->m_Pin))) return false;
  // The buffer is agreed when the pins connect: a grant too small for a picture fails the build.
  if (Failed(pSource->m_Pin.Commit())) {
    pGraph->Disconnect(&pSource->m_Pin);
    return false;
  }
  // The commit served only as a test, so it is undone while the graph is still stopped.
  pSource->m_Pin.Decommit();
  pGraph->SetSyncSource(nullptr);
  m_pGraph = pGraph;
  m_pSource = pSource;
  m_pGraph->put_Owner(m_hOwner);
  PlaceLocked(nMode == 2 ? 2 : 3);
  m_pGraph->put_WindowStyle(kWS_CHILD);
  m_pGraph->put_AutoShow(kOATRUE);
  m_pGraph->put_Visible(kOAFALSE);
  return true;
}

bool CPlaybackGraph::BuildGraph(const BITMAPINFO* pBitmap) {
  if (pBitmap == nullptr) return false;
  std::lock_guard<std::mutex> g(m_mutex);
  return BuildLocked(pBitmap->bmiHeader, 3);
}

bool CPlaybackGraph::Show() {
  std::lock_guard<std::mutex> g(m_mutex);
  if (!m_pGraph) return false;
  if (Failed(m_pGraph->Run())) return false;
  m_pGraph->put_Visible(kOATRUE);
  m_bShown = true;
  return true;
}

bool CPlaybackGraph::PushFrame(const void* pData, long nLength) {
  std::shared_ptr<CVideoOutputFilter> pSource;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_pGraph || !m_pGraph->IsRunning()) return false;
    // The lock ends before the push because a push can wait for a buffer; holding it would keep
    // Stop and Release from freeing that wait.
    pSource = m_pSource;  // kept alive by this push while the host releases the graph
  }
  return pSource && pSource->PushFrame(pData, nLength);
}

bool CPlaybackGraph::ToggleFullScreen(int) {
  std::lock_guard<std::mutex> g(m_mutex);
  auto pRenderer = m_pGraph ? m_pGraph->Renderer() : nullptr;
  if (!pRenderer) return false;
  VideoWindow& window = pRenderer->Window();
  long mode = kOAFALSE;
  // The window is asked for its mode; m_bFullScreen is only a copy for IsFullScreen.
  window.get_FullScreenMode(&mode);
  if (mode == kOAFALSE) {
    // The old drain is saved before the owner takes over the window's messages, so that leaving
    // full screen can put it back.
    window.get_MessageDrain(&m_hSavedDrain);
    window.put_MessageDrain(m_hOwner);
    window.put_FullScreenMode(kOATRUE);
    m_bFullScreen = true;
  } else {
    window.put_FullScreenMode(kOAFALSE);
    window.put_MessageDrain(m_hSavedDrain);
    window.SetWindowForeground(kOATRUE);
    platform::user::UpdateWindow(m_hOwner);
    platform::user::SetForegroundWindow(m_hOwner);
    platform::user::SetFocus(m_hOwner);
    m_bFullScreen = false;
  }
  return true;
}

void CPlaybackGraph::Stop() {
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_pSource) m_pSource->Stop();  // a pusher waiting for the buffer gives up first
  if (m_pGraph) m_pGraph->Stop();
}

void CPlaybackGraph::DisconnectDownstream() {
  std::lock_guard<std::mutex> g(m_mutex);
  // The pointers stay set, so IsBuilt still returns true afterwards.
  if (m_pGraph && m_pSource) m_pGraph->Disconnect(&m_pSource->m_Pin);
}

void CPlaybackGraph::ReleaseLocked() {
  if (!m_pGraph) return;
  // Stopping comes before waiting on m_Lock below: a pusher still waiting for a buffer would
  // otherwise never finish.
  if (m_pSource) m_pSource->Stop();
  m_pGraph->Stop();  // gives back a sample the renderer holds
  m_pGraph->put_Visible(kOAFALSE);
  if (m_pSource) {
    // The lock is part of the source filter, so this scope must close before m_pSource.reset(),
    // which may destroy it.
    std::lock_guard<std::mutex> push(m_pSource->m_Lock);  // the push in flight has ended
    // The peer is found through the source pin, so it is looked up before that pin is
    // disconnected.
    if (Pin* peer = m_pSource->m_Pin.ConnectedTo()) m_pGraph->Disconnect(peer);
    m_pGraph->Disconnect(&m_pSource->m_Pin);
  }
  m_pSource.reset();
  m_pGraph.reset();
  m_bFullScreen = false;
}

void CPlaybackGraph::Release() {
  std::lock_guard<std::mutex> g(m_mutex);
  ReleaseLocked();
}

bool CRemoteVideoGraph::BuildGraph(const BITMAPINFOHEADER* pHeader, int nMode) {
  if (pHeader == nullptr) return false;
  std::lock_guard<std::mutex> g(m_mutex);
  // The new graph waits for Show; until then ResetFormat rebuilds it without running it.
  m_bShown = false;
  return BuildLocked(*pHeader, nMode);
}

void CRemoteVideoGraph::SetLayout(int nMode) {
  if (nMode != 2 && nMode != 3) return;
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_pGraph) PlaceLocked(nMode);
}

bool CRemoteVideoGraph::ResetFormat(const BITMAPINFOHEADER* pHeader) {
  if (pHeader == nullptr) return false;
  std::lock_guard<std::mutex> g(m_mutex);
  // Must be read before BuildLocked, which stops and releases the graph it asks about.
  const bool bRunning = m_bShown && m_pGraph && m_pGraph->IsRunning();
  if (!BuildLocked(*pHeader, m_nMode)) return false;
  if (bRunning) {
    if (Failed(m_pGraph->Run())) return false;
    m_pGraph->put_Visible(kOATRUE);
  }
  return true;
}
