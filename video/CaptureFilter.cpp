/*
 * Lets camera pictures pass in place while showing each to the capture sink. The size test reads
 * fields the graph sets before connecting pins, and Transform reaches the sink through the graph.
 * The sink's work therefore runs inside the streaming call.
 */
#include "video/CaptureFilter.h"

#include "video/CaptureGraph.h"
#include "video/VideoFormat.h"

using namespace platform::fg;

CCaptureInPlaceFilter::CCaptureInPlaceFilter() : TransInPlaceFilter("Video Capture TransInPlaceFilter", true) {}

HRESULT CCaptureInPlaceFilter::CheckInputType(const MediaType& mt) {
  return CheckRgb24VideoTypeSized(mt, m_nExpectedWidth, m_nExpectedHeight);
}

HRESULT CCaptureInPlaceFilter::Transform(Sample&) { return kS_OK; }

CVideoCaptureFilter::CVideoCaptureFilter(Filter*, HRESULT* phr) {
  m_nExpectedWidth = 320;
  m_nExpectedHeight = 240;
  if (phr) *phr = kS_OK;
}

HRESULT CVideoCaptureFilter::Transform(Sample& s) {
  // Each pointer is loaded once into a local, so the test and the use see the same value even if
  // the member is cleared in between.
  CVideoCaptureGraph* graph = m_pCaptureGraph.load();
  if (!graph) return kS_OK;
  CVideoCaptureSink* sink = graph->m_pVideoManager.load();
  if (!sink) return kS_OK;
  uint8_t* p = nullptr;
  s.GetPointer(&p);
  sink->OnCaptureFrame(p, s.GetActualDataLength());
  return kS_OK;
}
