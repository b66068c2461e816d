/*
 * Feeds decoded pictures into a filter graph through a single output pin. The bitmap header is set
 * first, while the pin is unconnected, and then drives both the type offered and the types
 * accepted. Run commits the buffer, after which PushFrame copies each picture into a sample,
 * stamps it and delivers it before returning. The pin's timing fields carry over from one picture
 * to the next and rely on the filter's lock.
 */
#include "video/VideoOutputFilter.h"

#include <cstring>

#include "video/VideoFormat.h"

using namespace platform::fg;

namespace {
constexpr int64_t kAvgTimePerFrame = 666666;  // 15 pictures a second, in 100 ns units
constexpr int64_t kSegmentEnd = 0x7F00000000000000LL;
}  // namespace

CVideoOutputPin::CVideoOutputPin(CVideoOutputFilter* pFilter) : OutputPinBase(pFilter, "Video Output"), m_pFilter(pFilter) {}

HRESULT CVideoOutputPin::CheckMediaType(const MediaType& mt) {
  // The check compares sizes only if both are positive, so a header that is still zero, or one
  // with a negative height, accepts any size.
  return CheckRgb24VideoTypeSized(mt, m_pFilter->m_bmiHeader.biWidth, m_pFilter->m_bmiHeader.biHeight);
}

HRESULT CVideoOutputPin::GetMediaType(int i, MediaType* pmt) {
  // The index is judged before the pointer, so an enumeration past the single type ends normally
  // even with a null pmt.
  if (i < 0) return kE_INVALIDARG;
  if (i > 0) return VFW_S_NO_MORE_ITEMS;
  if (!pmt) return kE_POINTER;
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_RGB24;
  mt.formattype = FORMAT_VideoInfo;
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = m_pFilter->m_bmiHeader.biSizeImage;
  mt.format.assign(sizeof(VIDEOINFOHEADER), 0);
  VIDEOINFOHEADER* vih = mt.VideoInfo();
  vih->AvgTimePerFrame = kAvgTimePerFrame;
  std::memcpy(&vih->bmiHeader, &m_pFilter->m_bmiHeader, sizeof(BITMAPINFOHEADER));
  *pmt = std::move(mt);
  return kS_OK;
}

HRESULT CVideoOutputPin::DecideBufferSize(AllocatorProperties* pProps) {
  if (!pProps) return kE_POINTER;
  AllocatorProperties request = *pProps;  // alignment and prefix as they came in
  // With one buffer, a picture can get its sample only after the previous one has been released.
  request.cBuffers = 1;
  request.cbBuffer = kBufferSize;
  AllocatorProperties actual;
  const HRESULT hr = SetProperties(request, &actual);
  if (Failed(hr)) return hr;
  // The allocator may grant less than was asked. *pProps is written only on success.
  if (actual.cbBuffer < kBufferSize) return kE_FAIL;
  *pProps = actual;
  return kS_OK;
}

bool CVideoOutputPin::DeliverFrame(const void* pData, long nLength, uint32_t t) {
  // The bound is exclusive: the longest picture accepted is 0x3FFFFF bytes.
  if (nLength >= kBufferSize || nLength < 0) return false;
  std::shared_ptr<Sample> pSample;
  if (Failed(GetDeliveryBuffer(&pSample)) || !pSample) return false;
  if (nLength > pSample->GetSize()) {
    // Once a buffer has been obtained every way out must release it, or the next push would find
    // the only buffer taken.
    ReleaseBuffer();
    return false;
  }
  if (nLength > 0) std::memcpy(pSample->Data(), pData, static_cast<size_t>(nLength));
  pSample->SetActualDataLength(nLength);
  pSample->SetSyncPoint(true);
  // The first picture sets the zero point of the stream, so its start time is 0 and its gap is 0.
  if (!m_bTimed) {
    m_bTimed = true;
    m_dwFirstTime = t;
    m_dwLastTime = t;
  }
  // 64 bits: a 32-bit product wraps after about 429 seconds.
  const int64_t start = static_cast<int64_t>(static_cast<uint32_t>(t - m_dwFirstTime)) * 10000;
  const int64_t stop = start + 1;
  pSample->SetTime(&start, &stop);
  m_bDiscontinuity = false;
  // A gap above 1000 ms flushes and opens a new segment before the sample goes out marked as
  // discontinuous. The unsigned difference survives a wrap of the clock: from 0xFFFFFFF0 to 0x10
  // is 32 ms. A t earlier than the last one gives a huge difference and also flushes.
  if (static_cast<uint32_t>(t - m_dwLastTime) > 1000) {
    DeliverBeginFlush();
    DeliverEndFlush();
    DeliverNewSegment(0, kSegmentEnd, 1.0);
    m_bDiscontinuity = true;
  }
  pSample->SetDiscontinuity(m_bDiscontinuity);
  const HRESULT hr = Deliver(*pSample);
  ReleaseBuffer();
  m_dwLastTime = t;
  return Succeeded(hr);
}

CVideoOutputFilter::CVideoOutputFilter() : Filter("Video Output"), m_Pin(this) {}

bool CVideoOutputFilter::SetBitmapHeader(const BITMAPINFOHEADER* pHeader) {
  // The connected type was negotiated from this header, so it may not change under a live
  // connection.
  if (pHeader == nullptr || m_Pin.ConnectedTo() != nullptr) return false;
  m_bmiHeader = *pHeader;
  return true;
}

void CVideoOutputFilter::SetHeaderFromBitmap(BITMAPINFOHEADER* pOut, const BITMAPINFOHEADER& src,
                                             uint32_t nCompression) {
  std::memset(pOut, 0, sizeof(*pOut));
  pOut->biSize = src.biSize;
  pOut->biWidth = src.biWidth;
  pOut->biHeight = src.biHeight;
  pOut->biPlanes = src.biPlanes;
  pOut->biBitCount = src.biBitCount;
  pOut->biSizeImage = src.biSizeImage;
  pOut->biCompression = nCompression;
}

bool CVideoOutputFilter::PushFrame(const void* pData, long nLength) {
  std::lock_guard<std::mutex> g(m_Lock);
  // The time is a constant 0, so pictures pushed this way all start at 0 and never trigger the gap
  // handling.
  return m_Pin.DeliverFrame(pData, nLength, 0);
}

// An unconnected pin has nothing to commit and counts as success.
HRESULT CVideoOutputFilter::Run() { return m_Pin.ConnectedTo() ? m_Pin.Commit() : kS_OK; }

HRESULT CVideoOutputFilter::Stop() {
  // m_Lock is deliberately not needed here: a pusher can hold it while waiting for the buffer, and
  // this call is what ends that wait.
  m_Pin.Decommit();
  return kS_OK;
}
