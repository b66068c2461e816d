// The playback of one remote actor: the "Video Output" push source into the default renderer, with
// no reference clock, shown in a child window of the host in one of two layouts, with a full-screen
// toggle. Pushes come from the transport thread; building, resetting and releasing from the host's.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/MediaPaths.h"
#include "platform/Bitmap.h"
#include "platform/Types.h"
#include "platform/filtergraph/Graph.h"
#include "video/VideoOutputFilter.h"

class CPlaybackGraph {
 public:
  CPlaybackGraph() = default;
  virtual ~CPlaybackGraph();
  CPlaybackGraph(const CPlaybackGraph&) = delete;
  CPlaybackGraph& operator=(const CPlaybackGraph&) = delete;

  void SetOwnerWindow(HWND hOwner, const RECT& rc);
  // Runs the graph and makes its window visible; false without a graph.
  bool Show();
  // False when there is no running graph or the picture does not go through.
  bool PushFrame(const void* pData, long nLength);
  // The argument is not looked at: each call turns full screen on or off. False without a window.
  bool ToggleFullScreen(int nFlag);
  void Stop();
  // Idempotent; frees a pusher that waits for the buffer before it waits for anything itself.
  void Release();
  void DisconnectDownstream();
  // Not on the library's roads: a graph of the bitmap's own size in mode 3.
  bool BuildGraph(const BITMAPINFO* pBitmap);

  // "remote-" and the login, each byte but letters, digits, "-" and "_" written "_".
  static std::string RendererName(const std::string& strLogin);
  void SetRendererName(const std::string& strName);
  std::shared_ptr<platform::fg::RecordingRenderer> GetRenderer();
  bool IsBuilt();
  bool IsFullScreen();

 protected:
  // Callers hold m_mutex.
  bool BuildLocked(const BITMAPINFOHEADER& header, int nMode);
  void ReleaseLocked();
  void PlaceLocked(int nMode);

  std::mutex m_mutex;
  std::shared_ptr<platform::fg::FilterGraph> m_pGraph;
  std::shared_ptr<CVideoOutputFilter> m_pSource;
  HWND m_hOwner = nullptr;
  RECT m_rc{};
  int m_nMode = 3;
  bool m_bShown = false;
  bool m_bFullScreen = false;
  HWND m_hSavedDrain = nullptr;
  std::string m_strRendererName = "remote-";
};

class CRemoteVideoGraph : public CPlaybackGraph, public IRemoteVideoGraph {
 public:
  // Releases an earlier graph first; mode 2 only when nMode is 2, otherwise mode 3.
  bool BuildGraph(const BITMAPINFOHEADER* pHeader, int nMode);
  // Modes 2 and 3 only; anything else changes nothing.
  void SetLayout(int nMode);
  // The same owner and layout, a new picture size; a running graph runs on.
  bool ResetFormat(const BITMAPINFOHEADER* pHeader);

  // The seam.
  void SetLogin(const std::string& strLogin) override { SetRendererName(RendererName(strLogin)); }
  void SetOwner(HWND hOwner, const RECT& rc) override { SetOwnerWindow(hOwner, rc); }
  bool Build(const BITMAPINFOHEADER& format, int nLayoutMode) override { return BuildGraph(&format, nLayoutMode); }
  bool Reset(const BITMAPINFOHEADER& format) override { return ResetFormat(&format); }
  void ToggleFullScreen(int nFlag) override { CPlaybackGraph::ToggleFullScreen(nFlag); }
  void SetLayoutMode(int nMode) override { SetLayout(nMode); }
  bool Show() override { return CPlaybackGraph::Show(); }
  bool PushFrame(const void* pData, int nLength) override { return CPlaybackGraph::PushFrame(pData, nLength); }
};
