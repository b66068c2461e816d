// The push source at the head of every playback graph: one pin, "Video Output", offering one RGB24
// VideoInfo type of the decoder's size and delivering each pushed picture as one sample on the
// pusher's thread.
#pragma once
#include <cstdint>
#include <mutex>

#include "platform/Bitmap.h"
#include "platform/filtergraph/Filter.h"

class CVideoOutputFilter;

class CVideoOutputPin : public platform::fg::OutputPinBase {
 public:
  // The one buffer a sample travels in: the largest picture a frame header may announce, plus one.
  static constexpr long kBufferSize = 0x400000;

  explicit CVideoOutputPin(CVideoOutputFilter* pFilter);
  platform::fg::HRESULT CheckMediaType(const platform::fg::MediaType& mt) override;
  platform::fg::HRESULT GetMediaType(int i, platform::fg::MediaType* pmt) override;
  platform::fg::HRESULT DecideBufferSize(AllocatorProperties* pProps) override;
  // One picture at time t (ms); false when it is too long, no buffer is to be had or delivery fails.
  bool DeliverFrame(const void* pData, long nLength, uint32_t t);

  uint32_t m_dwFirstTime = 0;
  uint32_t m_dwLastTime = 0;
  bool m_bDiscontinuity = false;

 private:
  CVideoOutputFilter* m_pFilter;
  bool m_bTimed = false;
};

class CVideoOutputFilter : public platform::fg::Filter {
 public:
  CVideoOutputFilter();
  int GetPinCount() override { return 1; }
  platform::fg::Pin* GetPin(int i) override { return i == 0 ? &m_Pin : nullptr; }
  // Only while the pin is disconnected; false for null.
  bool SetBitmapHeader(const BITMAPINFOHEADER* pHeader);
  // Clears the 40 bytes and copies size, width, height, planes, bit count and image size.
  static void SetHeaderFromBitmap(BITMAPINFOHEADER* pOut, const BITMAPINFOHEADER& src, uint32_t nCompression);
  bool PushFrame(const void* pData, long nLength);
  // Running commits the pin's buffer; stopping decommits it, which frees a pusher that waits for it.
  platform::fg::HRESULT Run() override;
  platform::fg::HRESULT Stop() override;

  std::mutex m_Lock;  // one push at a time
  CVideoOutputPin m_Pin;
  BITMAPINFOHEADER m_bmiHeader{};
};
