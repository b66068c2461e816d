// The capture graph: camera -> capture filter -> preview renderer in a child window of the host.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Types.h"
#include "platform/filtergraph/Device.h"
#include "platform/filtergraph/Graph.h"
#include "video/CaptureFilter.h"
#include "video/CaptureSink.h"

// Holds the state shared by a capture graph: the graph objects, the chosen device, the picture
// size and frame rate, and the host window with its rectangle. The build, start, stop and teardown
// steps are virtual, so CVideoCaptureGraph can put its own filter into the build and take it out
// again in the teardown. The mutex is recursive: a method that holds it can call another that
// locks it again on the same thread.
class CCaptureGraph {
 public:
  CCaptureGraph();
  virtual ~CCaptureGraph();
  CCaptureGraph(const CCaptureGraph&) = delete;
  CCaptureGraph& operator=(const CCaptureGraph&) = delete;

  virtual int BuildGraph();
  virtual int Start();
  virtual void Stop();
  virtual int Teardown();

  void SetOwnerWindow(HWND hOwner, int x, int y, int nWidth, int nHeight);
  int GetWidth() const { return m_nWidth; }
  int GetHeight() const { return m_nHeight; }
  // Only records the numbers and takes no lock; GetWidth and GetHeight return them at once,
  // whatever size the device delivers.
  void SetRequestedSize(int w, int h) {
    m_nWidth = w;
    m_nHeight = h;
  }
  bool CreateGraph();
  bool BindFirstDevice();
  bool BindDeviceByName(const std::string& strName);
  bool SelectCaptureSize(int nWidth, int nHeight);
  bool QueryCaptureFormat(int* pFrameRate, int* pSize, int* pBitRate);
  bool AttachVideoWindow(HWND hOwner, int x, int y, int nWidth, int nHeight);
  void DisconnectDownstream(platform::fg::Filter* pFilter);
  bool ConfigureStream(int bCapturePin);
  bool AddNullRenderer() { return false; }  // not used by the library; no null renderer here
  // The result tells only whether m_pMediaEvent is set.
  platform::fg::HRESULT DrainEvents() { return m_pMediaEvent ? platform::fg::kS_OK : platform::fg::kE_POINTER; }
  int State() const { return m_nState; }

 protected:
  platform::fg::StreamConfig* FindStreamConfig();
  void ReleaseAll();
  // Init, Start, ChangeCaptureSize and Teardown are serialised.
  std::recursive_mutex m_mutex;

 public:
  std::shared_ptr<platform::fg::FilterGraph> m_pGraph;
  std::shared_ptr<platform::fg::CaptureGraphBuilder> m_pBuilder;
  std::shared_ptr<platform::fg::FilterGraph> m_pVideoWindow;
  std::shared_ptr<platform::fg::FilterGraph> m_pMediaControl;
  std::shared_ptr<platform::fg::FilterGraph> m_pMediaEvent;
  int m_nState = 0;
  int m_nFrameRate = 15;
  // The default size passes H264SizeAccepted: 176 is a multiple of 4, 144 is even, and 176 * 144 *
  // 3 = 76032 is below 0x400000.
  int m_nWidth = 176;
  int m_nHeight = 144;
  HWND m_hOwner = nullptr;
  int m_nWndX = 0, m_nWndY = 0, m_nWndWidth = 0, m_nWndHeight = 0;
  int m_bWindowAttached = 0;
  std::string m_strDeviceName;
  std::shared_ptr<platform::fg::Filter> m_pDevice;
  std::shared_ptr<platform::fg::Filter> m_pNullRenderer;
};

class CVideoCaptureGraph : public CCaptureGraph {
 public:
  CVideoCaptureGraph();
  ~CVideoCaptureGraph() override;
  bool Init(const std::string& strDevice, int* pSize, int* pFrameRate, int* pBitRate);
  int BuildGraph() override;
  int Teardown() override;
  bool ChangeCaptureSize(int* pSize, int* pFrameRate, int* pBitRate);
  // Stops, releases everything and drops the filter (the owner's destructor runs it early).
  void Destroy();

  std::shared_ptr<CVideoCaptureFilter> m_pCaptureFilter;
  // A raw pointer, so the graph does not own the sink. The atomic keeps a read whole while another
  // thread swaps the pointer, but does not keep the sink alive: it must outlive any call in
  // progress on the streaming thread.
  std::atomic<CVideoCaptureSink*> m_pVideoManager{nullptr};

 private:
  bool RenderThroughFilter();
};
