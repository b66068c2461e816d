/*
 * Builds, runs and takes apart the filter graph that leads from a camera to the preview renderer.
 * The base class holds the shared steps: binding a device, setting its format, attaching the
 * window, starting and stopping. CVideoCaptureGraph puts its capture filter between camera and
 * renderer, and can change the picture size without binding the camera again. Init creates the
 * graph, builds it and reads back the real format, after which Start runs it. The mutex is
 * recursive because locked methods call each other, as Init does with Teardown and Start. m_nState
 * is 2 while running and 0 when stopped.
 */
#include "video/CaptureGraph.h"

#include <cctype>

#include "platform/filtergraph/UserCalls.h"
#include "video/VideoFormat.h"

using namespace platform::fg;

namespace {
// Ignores case, so "Default" matches. The cast is needed because tolower is undefined for negative
// char values.
bool IsDefaultName(const std::string& s) {
  static const char kDefault[] = "default";
  if (s.size() != sizeof(kDefault) - 1) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != kDefault[i]) return false;
  return true;
}
}  // namespace

CCaptureGraph::CCaptureGraph() = default;

// For a CVideoCaptureGraph, Destroy has already run by now, and these calls find only null
// pointers.
CCaptureGraph::~CCaptureGraph() {
  Stop();
  ReleaseAll();
}

void CCaptureGraph::ReleaseAll() {
  m_pMediaControl.reset();
  m_pMediaEvent.reset();
  m_pVideoWindow.reset();
  m_pBuilder.reset();
  m_pGraph.reset();
  m_pNullRenderer.reset();
  m_pDevice.reset();
}

void CCaptureGraph::SetOwnerWindow(HWND hOwner, int x, int y, int nWidth, int nHeight) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  m_hOwner = hOwner;
  m_nWndX = x;
  m_nWndY = y;
  m_nWndWidth = nWidth;
  m_nWndHeight = nHeight;
}

bool CCaptureGraph::CreateGraph() {
  m_pGraph = std::make_shared<FilterGraph>();
  m_pGraph->SetRendererName("preview");
  m_pBuilder = std::make_shared<CaptureGraphBuilder>();
  // These three pointers share the one graph object with m_pGraph, so the graph lives until all
  // four have been reset.
  m_pMediaControl = m_pGraph;
  m_pVideoWindow = m_pGraph;
  m_pMediaEvent = m_pGraph;
  return Succeeded(m_pBuilder->SetFiltergraph(m_pGraph.get()));
}

bool CCaptureGraph::BindFirstDevice() {
  std::shared_ptr<Filter> dev;
  // m_pDevice is replaced only after success, so a failed search leaves the earlier device in
  // place.
  if (DeviceEnumerator::First(&dev) != kS_OK || !dev) return false;
  m_pDevice = std::move(dev);
  return true;
}

bool CCaptureGraph::BindDeviceByName(const std::string& strName) {
  // Only a name the enumerator lists binds; nothing else is parsed as a moniker or a path.
  std::shared_ptr<Filter> dev;
  if (DeviceEnumerator::ParseDisplayName(strName, &dev) != kS_OK || !dev) return false;
  m_pDevice = std::move(dev);
  return true;
}

// The preview pin is preferred and the capture pin is the fallback, the same order
// RenderThroughFilter uses.
StreamConfig* CCaptureGraph::FindStreamConfig() {
  if (!m_pBuilder || !m_pDevice) return nullptr;
  StreamConfig* sc = nullptr;
  if (Succeeded(m_pBuilder->FindInterface(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, m_pDevice.get(), &sc)) && sc)
    return sc;
  if (Succeeded(m_pBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, m_pDevice.get(), &sc)) && sc)
    return sc;
  return nullptr;
}

// Takes the first listed format with exactly this width and height, and never a near one. On false
// from the search, the device's format has not been touched.
bool CCaptureGraph::SelectCaptureSize(int nWidth, int nHeight) {
  StreamConfig* sc = FindStreamConfig();
  if (!sc) return false;
  int count = 0, capsSize = 0;
  // The caps buffer below has a fixed size, so a device that reports another structure size is
  // turned away before anything is written.
  if (Failed(sc->GetNumberOfCapabilities(&count, &capsSize)) || capsSize != kVideoStreamCapsSize) return false;
  uint8_t caps[kVideoStreamCapsSize];
  MediaType taken;
  bool found = false;
  for (int i = 0; i < count && !found; ++i) {
    MediaType mt;
    if (sc->GetStreamCaps(i, &mt, caps) != kS_OK) continue;
    VIDEOINFOHEADER* vih = mt.VideoInfo();
    if (!vih || vih->bmiHeader.biWidth != nWidth || vih->bmiHeader.biHeight != nHeight) continue;
    // The unit is 100 ns: 10000000 / 666666 gives 15 in whole numbers, which is what
    // QueryCaptureFormat reports back.
    vih->AvgTimePerFrame = 666666;  // 15 frames a second, whatever was asked for
    taken = mt;
    found = true;
  }
  if (!found) return false;
  if (Failed(sc->SetFormat(taken))) return false;
  MediaType back;
  sc->GetFormat(&back);
  return true;
}

// Any of the pointers may be null, and pSize holds two values, width and height. If the format has
// no video header, the result is still true and the caller's values stand.
bool CCaptureGraph::QueryCaptureFormat(int* pFrameRate, int* pSize, int* pBitRate) {
  StreamConfig* sc = FindStreamConfig();
  if (!sc) return false;
  MediaType mt;
  if (Failed(sc->GetFormat(&mt))) return false;
  if (const VIDEOINFOHEADER* vih = mt.VideoInfo()) {
    if (pSize) {
      pSize[0] = vih->bmiHeader.biWidth;
      pSize[1] = vih->bmiHeader.biHeight;
    }
    // No rate can be derived from an interval of 0 or less: the caller's value stands.
    if (pFrameRate && vih->AvgTimePerFrame > 0) *pFrameRate = static_cast<int>(10000000LL / vih->AvgTimePerFrame);
    // Dividing by 8000 turns bits per second into thousands of bytes per second: 320x240 at 24
    // bits and 15 frames is 27648000, which gives 3456.
    if (pBitRate) *pBitRate = static_cast<int>(vih->dwBitRate / 8000u);
  }
  return true;
}

bool CCaptureGraph::AttachVideoWindow(HWND hOwner, int x, int y, int nWidth, int nHeight) {
  if (!m_pVideoWindow) return false;
  // Owner, child style and position are set before the window is made visible, so it first appears
  // in its place inside the owner.
  if (Failed(m_pVideoWindow->put_Owner(hOwner))) return false;
  if (Failed(m_pVideoWindow->put_WindowStyle(kWS_CHILD))) return false;
  m_pVideoWindow->SetWindowPosition(x, y, nWidth, nHeight);
  if (Failed(m_pVideoWindow->put_Visible(kOATRUE))) return false;
  m_pVideoWindow->put_AutoShow(kOATRUE);
  // Set only when the required steps have worked, so the next Start tries a failed attach again.
  m_bWindowAttached = 1;
  return true;
}

// Returns 0 only when the graph refuses to run, and stops it first so that no part stays running.
// Without a graph the result is 1 and m_nState does not change.
int CCaptureGraph::Start() {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (m_pMediaControl) {
    if (!m_bWindowAttached && m_hOwner) AttachVideoWindow(m_hOwner, m_nWndX, m_nWndY, m_nWndWidth, m_nWndHeight);
    if (Failed(m_pMediaControl->Run())) {
      m_pMediaControl->Stop();
      return 0;
    }
    m_nState = 2;
  }
  if (m_pVideoWindow) m_pVideoWindow->put_Visible(kOATRUE);
  return 1;
}

// Keeps the graph and its connections, so Start can run it again. Teardown is the call that gives
// them up.
void CCaptureGraph::Stop() {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (m_pMediaControl) m_pMediaControl->StopWhenReady();
  if (m_pVideoWindow) {
    m_pVideoWindow->put_Visible(kOAFALSE);
    m_pVideoWindow->put_Owner(nullptr);
  }
  m_nState = 0;
}

// Leaves m_pDevice bound, whereas the CVideoCaptureGraph version releases the camera as well.
int CCaptureGraph::Teardown() {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (m_pMediaControl) {
    m_pMediaControl->Stop();
    m_pMediaControl.reset();
    platform::user::InvalidateRect(m_hOwner, nullptr, true);
  }
  if (m_pVideoWindow) {
    m_pVideoWindow->put_Owner(nullptr);
    m_pVideoWindow->put_Visible(kOAFALSE);
    m_pVideoWindow.reset();
  }
  m_pGraph.reset();
  m_pBuilder.reset();
  m_pMediaEvent.reset();
  m_nState = 0;
  return 1;
}

// Goes to the far end first and breaks links on the way back. With camera, filter and renderer,
// the link between filter and renderer goes before the one between camera and filter.
void CCaptureGraph::DisconnectDownstream(Filter* pFilter) {
  if (!pFilter || !m_pGraph) return;
  Pin* pin = nullptr;
  for (int i = 0; pFilter->EnumPin(i, &pin) == kS_OK; ++i) {
    Pin* peer = pin->ConnectedTo();
    if (!peer) continue;
    PinInfo info{};
    if (peer->QueryPinInfo(&info) != kS_OK) return;
    // Only a peer that is an input pin lies downstream. Without this test the recursion would walk
    // back to the filter it came from.
    if (info.dir == PinDirection::Input) {
      DisconnectDownstream(info.pFilter);
      m_pGraph->Disconnect(peer);
      m_pGraph->Disconnect(pin);
    }
  }
}

// The result says whether the pin was found, not whether the device took the new format.
bool CCaptureGraph::ConfigureStream(int bCapturePin) {
  if (!m_pBuilder || !m_pDevice) return false;
  StreamConfig* sc = nullptr;
  if (Failed(m_pBuilder->FindInterface(bCapturePin ? &PIN_CATEGORY_CAPTURE : &PIN_CATEGORY_PREVIEW,
                                       &MEDIATYPE_Video, m_pDevice.get(), &sc)) || !sc)
    return false;
  MediaType mt;
  if (sc->GetFormat(&mt) == kS_OK) {
    if (VIDEOINFOHEADER* vih = mt.VideoInfo()) {
      vih->bmiHeader.biWidth = m_nWidth;
      vih->bmiHeader.biHeight = m_nHeight;
      // Zero means no rate was given: the device's interval stays and the division is skipped. A
      // rate of 15 gives 666666.
      if (m_nFrameRate != 0) vih->AvgTimePerFrame = 10000000 / m_nFrameRate;
      // The byte size has to follow the new width and height: 320x240 at 24 bits needs 230400.
      vih->bmiHeader.biSizeImage = static_cast<uint32_t>(DibImageSize(m_nWidth, m_nHeight, vih->bmiHeader.biBitCount));
      sc->SetFormat(mt);
    }
  }
  return true;
}

int CCaptureGraph::BuildGraph() {
  // The base graph renders the device straight into the preview renderer.
  if (m_strDeviceName.empty() || IsDefaultName(m_strDeviceName) ? !BindFirstDevice()
                                                                 : !BindDeviceByName(m_strDeviceName))
    return 0;
  if (Failed(m_pGraph->AddFilter(m_pDevice, "Video Capture"))) return 0;
  if (!ConfigureStream(1)) return 0;
  // The capture pin above is required, but the result for the preview pin is ignored, so a device
  // without one can still go on.
  ConfigureStream(0);
  const HRESULT hr = m_pBuilder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, m_pDevice.get(), nullptr, nullptr);
  return Failed(hr) ? hr : 1;
}

CVideoCaptureGraph::CVideoCaptureGraph() {
  m_nWidth = 320;
  m_nHeight = 240;
}

CVideoCaptureGraph::~CVideoCaptureGraph() { Destroy(); }

// The filter's pointer to this object is cleared before the reference is dropped. A filter kept
// alive elsewhere then finds null in Transform and no longer reaches the sink.
void CVideoCaptureGraph::Destroy() {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  Stop();
  ReleaseAll();
  // The filter goes by releasing its reference; a graph still holding it keeps it alive.
  if (m_pCaptureFilter) m_pCaptureFilter->m_pCaptureGraph = nullptr;
  m_pCaptureFilter.reset();
}

// The pointers carry the wishes in and the device's real values out. pSize is required, the other
// two may be null. After a failure a partly built graph may remain, which the next Init or Destroy
// removes.
bool CVideoCaptureGraph::Init(const std::string& strDevice, int* pSize, int* pFrameRate, int* pBitRate) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (!pSize) return false;
  // A graph from an earlier Init goes first, so one camera is open and one streaming thread runs.
  const bool wasRunning = m_nState == 2;
  // Teardown sets m_nState to 0, which is why the running state is saved before it.
  if (m_pGraph || m_pDevice || m_pCaptureFilter) {
    Teardown();
    if (m_pCaptureFilter) m_pCaptureFilter->m_pCaptureGraph = nullptr;
    m_pCaptureFilter.reset();
  }
  if (pFrameRate) m_nFrameRate = *pFrameRate;
  m_nWidth = pSize[0];
  m_nHeight = pSize[1];
  m_strDeviceName = strDevice;
  // The order matters: BuildGraph needs the graph and builder from CreateGraph, and the query
  // needs the bound device.
  if (!CreateGraph() || !BuildGraph() || !QueryCaptureFormat(pFrameRate, pSize, pBitRate)) return false;
  // A call in progress keeps its video.
  if (wasRunning) Start();
  return true;
}

bool CVideoCaptureGraph::RenderThroughFilter() {
  if (Succeeded(m_pBuilder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, m_pDevice.get(),
                                         m_pCaptureFilter.get(), nullptr)))
    return true;
  return Succeeded(m_pBuilder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, m_pDevice.get(),
                                            m_pCaptureFilter.get(), nullptr));
}

int CVideoCaptureGraph::BuildGraph() {
  const bool byDefault = m_strDeviceName.empty() || IsDefaultName(m_strDeviceName);
  if (byDefault ? !BindFirstDevice() : !BindDeviceByName(m_strDeviceName)) return 0;
  if (Failed(m_pGraph->AddFilter(m_pDevice, "Video Capture"))) return 0;
  // The result is not checked. If the size is not offered, the device keeps its format, and the
  // filter's CheckInputType decides at connection whether the pictures fit.
  SelectCaptureSize(m_nWidth, m_nHeight);
  HRESULT hr = kS_OK;
  auto filter = std::make_shared<CVideoCaptureFilter>(m_pDevice.get(), &hr);
  // The filter is filled in before it joins the graph, because connecting its pins already tests
  // the expected size.
  filter->m_pCaptureGraph = this;
  filter->m_nExpectedWidth = m_nWidth;
  filter->m_nExpectedHeight = m_nHeight;
  m_pCaptureFilter = filter;
  if (Failed(m_pGraph->AddFilter(m_pCaptureFilter, ""))) return 0;
  return RenderThroughFilter() ? 1 : 0;
}

int CVideoCaptureGraph::Teardown() {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (m_pMediaControl) {
    // Synchronous: a Transform in flight has returned when this comes back, and none follows.
    m_pMediaControl->Stop();
    m_pMediaControl.reset();
    platform::user::InvalidateRect(m_hOwner, nullptr, true);
  }
  if (m_pVideoWindow) {
    m_pVideoWindow->put_Owner(nullptr);
    m_pVideoWindow->put_Visible(kOAFALSE);
    m_pVideoWindow.reset();
  }
  // Has to come before the resets below, since it needs both the graph and the device.
  if (m_pGraph) DisconnectDownstream(m_pDevice.get());
  m_pGraph.reset();
  m_pBuilder.reset();
  m_pDevice.reset();
  // The event interface holds the graph too; the graph (device, filter) goes with it.
  m_pMediaEvent.reset();
  m_nState = 0;
  return 1;
}

// Keeps the camera and the filter and only renews the connections. If the new size is not offered,
// the old one is connected again and can still give true, so callers should read the real size
// from pSize.
bool CVideoCaptureGraph::ChangeCaptureSize(int* pSize, int* pFrameRate, int* pBitRate) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  if (!pSize || !m_pGraph || !m_pBuilder || !m_pCaptureFilter) return false;
  if (m_pMediaControl) {
    // Streaming must stop first, because the expected size is plain data that Transform's side may
    // read only while it does not change.
    m_pMediaControl->Stop();
    m_nState = 0;
  }
  DisconnectDownstream(m_pDevice.get());
  if (SelectCaptureSize(pSize[0], pSize[1])) {
    m_pCaptureFilter->m_nExpectedWidth = pSize[0];
    m_pCaptureFilter->m_nExpectedHeight = pSize[1];
  }
  // On failure the graph stays stopped with m_nState at 0.
  if (!RenderThroughFilter()) return false;
  const bool ok = QueryCaptureFormat(pFrameRate, pSize, pBitRate);
  // The graph runs from here on even if it was stopped before the call, and even if the query
  // above failed.
  if (m_pMediaControl) {
    AttachVideoWindow(m_hOwner, m_nWndX, m_nWndY, m_nWndWidth, m_nWndHeight);
    m_pMediaControl->Run();
    m_nState = 2;
  }
  return ok;
}
