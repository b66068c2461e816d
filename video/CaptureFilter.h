// The in-place filter between camera and preview renderer: takes RGB24 of the expected size and
// hands each picture to the capture sink; the picture goes on to the renderer unchanged.
#pragma once
#include <atomic>

#include "platform/filtergraph/Filter.h"

class CVideoCaptureGraph;

class CCaptureInPlaceFilter : public platform::fg::TransInPlaceFilter {
 public:
  CCaptureInPlaceFilter();
  platform::fg::HRESULT CheckInputType(const platform::fg::MediaType& mt) override;
  platform::fg::HRESULT Transform(platform::fg::Sample& s) override;

  // Written by the capture graph while nothing streams.
  int m_nExpectedWidth = 0;
  int m_nExpectedHeight = 0;
};

class CVideoCaptureFilter : public CCaptureInPlaceFilter {
 public:
  // The device is not kept.
  CVideoCaptureFilter(platform::fg::Filter* pDevice, platform::fg::HRESULT* phr);
  platform::fg::HRESULT Transform(platform::fg::Sample& s) override;

  std::atomic<CVideoCaptureGraph*> m_pCaptureGraph{nullptr};
};
