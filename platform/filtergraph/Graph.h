// The filter graph, its media control and the capture graph builder.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/filtergraph/Filter.h"
#include "platform/filtergraph/Renderer.h"

namespace platform::fg {

class StreamConfig;

class FilterGraph {
 public:
  FilterGraph() = default;
  ~FilterGraph();
  FilterGraph(const FilterGraph&) = delete;
  FilterGraph& operator=(const FilterGraph&) = delete;

  HRESULT AddFilter(const std::shared_ptr<Filter>& f, const std::string& name);
  HRESULT RemoveFilter(Filter* f);
  // Renders an output pin into a new renderer added to the graph.
  HRESULT Render(Pin* out);
  HRESULT Disconnect(Pin* pin);
  HRESULT SetSyncSource(void*) { return kS_OK; }
  // Media control. Stop is synchronous; StopWhenReady is the same here.
  HRESULT Run();
  HRESULT Stop();
  HRESULT StopWhenReady() { return Stop(); }
  bool IsRunning() const;
  // The video window of the graph's renderer; its calls fail while the graph has none.
  HRESULT put_Owner(HWND h);
  HRESULT put_WindowStyle(long style);
  HRESULT SetWindowPosition(long x, long y, long w, long h);
  HRESULT put_Visible(long v);
  HRESULT put_AutoShow(long v);
  std::shared_ptr<RecordingRenderer> Renderer() const;
  bool Contains(const Filter* f) const;
  // The name the next renderer gets (the capture preview is "preview").
  void SetRendererName(const std::string& name) { m_rendererName = name; }

 private:
  VideoWindow* Window() const;
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<Filter>> m_filters;
  std::shared_ptr<RecordingRenderer> m_renderer;
  std::string m_rendererName = "renderer";
  bool m_running = false;
};

class CaptureGraphBuilder {
 public:
  HRESULT SetFiltergraph(FilterGraph* g) {
    m_graph = g;
    return g ? kS_OK : kE_POINTER;
  }
  // The stream configuration of the source's pin of that category.
  HRESULT FindInterface(const Guid* category, const Guid* type, Filter* source, StreamConfig** out);
  // Source pin of the category -> intermediate (when given) -> a new renderer.
  HRESULT RenderStream(const Guid* category, const Guid* type, Filter* source, Filter* intermediate,
                       Filter* sink);

 private:
  FilterGraph* m_graph = nullptr;
};

}  // namespace platform::fg
