/*
 * Keeps the filters of a capture graph in one list, joins an output pin to a renderer, and runs or
 * stops the filters together. CaptureGraphBuilder finds the source's pin for a category, passes it
 * through an intermediate filter if given, and hands the last output pin to FilterGraph::Render.
 * The newest renderer is also held apart from the list, and the window calls go to it. m_mutex
 * guards the list, that renderer and the running flag, but is let go before pins are connected or
 * filters run or stopped. RenderStream needs SetFiltergraph first and filters already added.
 */
#include "platform/filtergraph/Graph.h"

#include <algorithm>

#include "platform/filtergraph/Device.h"

namespace platform::fg {

FilterGraph::~FilterGraph() {
  Stop();
  std::vector<std::shared_ptr<Filter>> filters;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    filters.swap(m_filters);
    m_renderer.reset();
  }
  // The local list keeps the filters alive while their pins are taken apart. The peer is fetched
  // before p is disconnected, since p is what leads to it.
  for (auto& f : filters) {
    for (int i = 0; i < f->GetPinCount(); ++i) {
      Pin* p = f->GetPin(i);
      if (Pin* peer = p->ConnectedTo()) DisconnectPin(peer);
      DisconnectPin(p);
    }
  }
}

HRESULT FilterGraph::AddFilter(const std::shared_ptr<Filter>& f, const std::string& name) {
  if (!f) return kE_POINTER;
  std::lock_guard<std::mutex> g(m_mutex);
  // Duplicates are judged by object, not by name, so two filters may share a name.
  if (std::find(m_filters.begin(), m_filters.end(), f) != m_filters.end()) return kE_INVALIDARG;
  f->m_graphName = name;
  m_filters.push_back(f);
  return kS_OK;
}

HRESULT FilterGraph::RemoveFilter(Filter* f) {
  std::lock_guard<std::mutex> g(m_mutex);
  auto it = std::find_if(m_filters.begin(), m_filters.end(), [&](auto& p) { return p.get() == f; });
  if (it == m_filters.end()) return kE_INVALIDARG;
  // Both references have to go, or a removed renderer would live on here and keep answering the
  // window calls.
  if (m_renderer.get() == f) m_renderer.reset();
  m_filters.erase(it);
  return kS_OK;
}

bool FilterGraph::Contains(const Filter* f) const {
  std::lock_guard<std::mutex> g(m_mutex);
  return std::any_of(m_filters.begin(), m_filters.end(), [&](auto& p) { return p.get() == f; });
}

// Connects first and records after, so a failed connection leaves the list and m_renderer as they
// were, and a fresh renderer dies with r. If the current renderer is already connected, the new
// one takes its place in m_renderer while the old one stays in m_filters and still runs and stops
// with the graph.
HRESULT FilterGraph::Render(Pin* out) {
  if (!out || out->Direction() != PinDirection::Output) return kE_POINTER;
  std::shared_ptr<RecordingRenderer> r;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // A renderer left unconnected by an earlier disconnection is used again, window and all.
    if (m_renderer && !m_renderer->GetPin(0)->ConnectedTo()) {
      r = m_renderer;
    } else {
      r = std::make_shared<RecordingRenderer>(m_rendererName);
      fresh = true;
    }
  }
  const HRESULT hr = ConnectPins(out, r->GetPin(0));
  if (Failed(hr)) return hr;
  if (fresh) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_filters.push_back(r);
    m_renderer = r;
  }
  // Called with the lock released, so the hook can call back into the graph. A reused renderer is
  // not announced a second time.
  if (fresh) RecordingRenderer::Announce(r);
  return kS_OK;
}

HRESULT FilterGraph::Disconnect(Pin* pin) {
  if (!pin) return kE_POINTER;
  if (!pin->ConnectedTo()) return kS_FALSE;
  DisconnectPin(pin);
  return kS_OK;
}

// Works on a copy of the list so that m_mutex is free while filters start. The order depends on
// how filters were added: with source, then intermediate, then renderer, the renderer runs first
// and the source last.
HRESULT FilterGraph::Run() {
  std::vector<std::shared_ptr<Filter>> filters;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    filters = m_filters;
  }
  // Downstream filters are ready before any source delivers.
  std::reverse(filters.begin(), filters.end());
  for (auto& f : filters) {
    const HRESULT hr = f->Run();
    if (Failed(hr)) {
      // Every filter is stopped, including those not yet started, and m_running is left unchanged.
      for (auto& s : filters) s->Stop();
      return hr;
    }
  }
  std::lock_guard<std::mutex> g(m_mutex);
  m_running = true;
  return kS_OK;
}

HRESULT FilterGraph::Stop() {
  std::vector<std::shared_ptr<Filter>> filters;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    filters = m_filters;
    // Cleared before the filters stop, so IsRunning can be false while some are still winding
    // down.
    m_running = false;
  }
  for (auto& f : filters) f->Stop();
  return kS_OK;
}

bool FilterGraph::IsRunning() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_running;
}

std::shared_ptr<RecordingRenderer> FilterGraph::Renderer() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_renderer;
}

// The pointer leads into the renderer object and owns nothing, so it lasts only as long as that
// renderer does.
VideoWindow* FilterGraph::Window() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_renderer ? &m_renderer->Window() : nullptr;
}

HRESULT FilterGraph::put_Owner(HWND h) {
  VideoWindow* w = Window();
  return w ? w->put_Owner(h) : kE_NOINTERFACE;
}
HRESULT FilterGraph::put_WindowStyle(long style) {
  VideoWindow* w = Window();
  return w ? w->put_WindowStyle(style) : kE_NOINTERFACE;
}
HRESULT FilterGraph::SetWindowPosition(long x, long y, long cx, long cy) {
  VideoWindow* w = Window();
  return w ? w->SetWindowPosition(x, y, cx, cy) : kE_NOINTERFACE;
}
HRESULT FilterGraph::put_Visible(long v) {
  VideoWindow* w = Window();
  return w ? w->put_Visible(v) : kE_NOINTERFACE;
}
HRESULT FilterGraph::put_AutoShow(long v) {
  VideoWindow* w = Window();
  return w ? w->put_AutoShow(v) : kE_NOINTERFACE;
}

HRESULT CaptureGraphBuilder::FindInterface(const Guid* category, const Guid* type, Filter* source,
                                           StreamConfig** out) {
  if (!out || !category || !source) return kE_POINTER;
  *out = nullptr;
  // A null type means no preference. *out is already null here, so this failure leaves no stale
  // pointer with the caller.
  if (type && !(*type == MEDIATYPE_Video)) return kE_NOINTERFACE;
  auto* cs = dynamic_cast<CaptureSource*>(source);
  if (!cs) return kE_NOINTERFACE;
  *out = cs->FindStreamConfig(*category);
  return *out ? kS_OK : kE_NOINTERFACE;
}

HRESULT CaptureGraphBuilder::RenderStream(const Guid* category, const Guid* type, Filter* source,
                                          Filter* intermediate, Filter* sink) {
  if (!m_graph || !category || !source) return kE_POINTER;
  if (sink) return kE_INVALIDARG;  // only the default renderer is supported
  if (type && !(*type == MEDIATYPE_Video)) return kE_INVALIDARG;
  if (!m_graph->Contains(source) || (intermediate && !m_graph->Contains(intermediate))) return kE_INVALIDARG;
  auto* cs = dynamic_cast<CaptureSource*>(source);
  Pin* out = cs ? cs->FindPin(*category) : nullptr;
  if (!out) return kE_FAIL;
  if (out->ConnectedTo()) return VFW_E_ALREADY_CONNECTED;
  Pin* next = out;
  Pin* midIn = nullptr;
  if (intermediate) {
    // The first pin of each direction is taken; further inputs or outputs of the intermediate are
    // ignored.
    for (int i = 0; i < intermediate->GetPinCount(); ++i) {
      Pin* p = intermediate->GetPin(i);
      if (!midIn && p->Direction() == PinDirection::Input) midIn = p;
    }
    Pin* midOut = nullptr;
    for (int i = 0; i < intermediate->GetPinCount(); ++i) {
      Pin* p = intermediate->GetPin(i);
      if (!midOut && p->Direction() == PinDirection::Output) midOut = p;
    }
    if (!midIn || !midOut || midIn->ConnectedTo()) return kE_FAIL;
    const HRESULT hr = ConnectPins(out, midIn);
    if (Failed(hr)) return hr;
    next = midOut;
  }
  const HRESULT hr = m_graph->Render(next);
  // Undoes the first link when the second fails. Otherwise the source pin would stay connected and
  // a retry would end in VFW_E_ALREADY_CONNECTED.
  if (Failed(hr) && midIn) {
    DisconnectPin(out);
    DisconnectPin(midIn);
  }
  return hr;
}

}  // namespace platform::fg
