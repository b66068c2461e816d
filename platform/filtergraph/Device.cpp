/*
 * Supplies capture devices to a filter graph: a device list whose entries build filters on demand,
 * and a camera filter that pushes frames from its own thread. A client finds a pin by category,
 * sets a format, connects the pin and calls Run, which commits the buffers and starts the thread.
 * For each frame the thread borrows a pin's single sample, fills it and hands it straight to the
 * connected pin. The camera's mutex guards the stop flag, step counters and chosen formats, and is
 * not held during a delivery.
 */
#include "platform/filtergraph/Device.h"

#include <cstdlib>
#include <cstring>

#include "platform/Sync.h"
#include "platform/filtergraph/Output.h"
#include "platform/filtergraph/TestPattern.h"

namespace platform::fg {

namespace {
std::mutex g_listMutex;
std::function<std::vector<DeviceEntry>()> g_listHook;
// Shared by all cameras. Run raises it before the thread exists, and both exits of StreamLoop
// lower it.
std::atomic<int> g_liveThreads{0};

bool SyntheticWanted() {
  const char* v = std::getenv("KESTRO_SYNTHETIC_CAMERA");
  return v && std::strcmp(v, "1") == 0;
}
}  // namespace

std::vector<DeviceEntry> DeviceEnumerator::List() {
  std::function<std::vector<DeviceEntry>()> hook;
  {
    // The hook is copied under the lock but called outside it, so a hook may itself call List or
    // SetListHook without deadlocking.
    std::lock_guard<std::mutex> g(g_listMutex);
    hook = g_listHook;
  }
  if (hook) return hook();
  std::vector<DeviceEntry> list = RealCameras();
  if (SyntheticWanted()) {
    list.push_back(DeviceEntry{kSyntheticDisplayName, kSyntheticFriendlyName, [] {
                                 CameraConfig cfg;
                                 // The default is stepped, which delivers nothing until Step is
                                 // called; a listed camera has to run by itself.
                                 cfg.stepped = false;
                                 return std::shared_ptr<Filter>(std::make_shared<SyntheticCamera>(cfg));
                               }});
  }
  return list;
}

void DeviceEnumerator::SetListHook(std::function<std::vector<DeviceEntry>()> hook) {
  std::lock_guard<std::mutex> g(g_listMutex);
  g_listHook = std::move(hook);
}

HRESULT DeviceEnumerator::First(std::shared_ptr<Filter>* out) {
  if (!out) return kE_POINTER;
  auto list = List();
  // An empty list, or a first entry without a factory, leaves *out as it was. Only kS_OK promises
  // a filter.
  if (list.empty() || !list.front().factory) return kS_FALSE;
  *out = list.front().factory();
  return *out ? kS_OK : kE_FAIL;
}

HRESULT DeviceEnumerator::ParseDisplayName(const std::string& name, std::shared_ptr<Filter>* out) {
  if (!out) return kE_POINTER;
  // The list is built afresh for each call, so a name binds only while its device is still
  // enumerated.
  for (auto& e : List()) {
    if (e.displayName == name && e.factory) {
      *out = e.factory();
      return *out ? kS_OK : kE_FAIL;
    }
  }
  return kE_INVALIDARG;
}

// One object is both the output pin and its stream configuration. The camera owns its pins, so the
// raw back pointer is valid for the pin's whole life.
class SyntheticCamera::CamPin : public OutputPinBase, public StreamConfig {
 public:
  CamPin(SyntheticCamera* cam, const char* name, Guid category)
      : OutputPinBase(cam, name, category), m_cam(cam) {}

  MediaType CapType(size_t i) const {
    const auto& c = m_cam->m_cfg.caps[i];
    // The last argument is 24 bits a pixel at 15 frames a second: 640x480 gives 110,592,000.
    // Widening before multiplying keeps the product out of int arithmetic.
    return MakeRgb24VideoType(c.w, c.h, c.avgTimePerFrame,
                              static_cast<uint32_t>(static_cast<uint64_t>(c.w) * c.h * 24 * 15));
  }

  HRESULT CheckMediaType(const MediaType&) override { return kS_OK; }

  HRESULT GetMediaType(int i, MediaType* mt) override {
    if (!mt) return kE_POINTER;
    std::lock_guard<std::mutex> g(m_cam->m_mutex);
    // After SetFormat the chosen type is the only one offered, so ConnectPins cannot settle on
    // another cap.
    if (m_hasSet) {
      if (i != 0) return VFW_S_NO_MORE_ITEMS;
      *mt = m_set;
      return kS_OK;
    }
    if (i < 0 || static_cast<size_t>(i) >= m_cam->m_cfg.caps.size()) return VFW_S_NO_MORE_ITEMS;
    *mt = CapType(static_cast<size_t>(i));
    return kS_OK;
  }

  HRESULT GetNumberOfCapabilities(int* count, int* capsSize) override {
    if (!count || !capsSize) return kE_POINTER;
    *count = static_cast<int>(m_cam->m_cfg.caps.size());
    *capsSize = m_cam->m_cfg.capsSize;
    return kS_OK;
  }

  HRESULT GetStreamCaps(int i, MediaType* mt, uint8_t* caps) override {
    if (!mt || !caps) return kE_POINTER;
    if (i < 0 || static_cast<size_t>(i) >= m_cam->m_cfg.caps.size()) return kS_FALSE;
    *mt = CapType(static_cast<size_t>(i));
    std::memset(caps, 0, static_cast<size_t>(m_cam->m_cfg.capsSize));
    std::memcpy(caps, &FORMAT_VideoInfo, sizeof(Guid));
    // Width and height occupy bytes 16 to 23, behind the format GUID, so they are written only
    // when the reported block has at least 24 bytes.
    if (m_cam->m_cfg.capsSize >= 24) {
      const int32_t wh[2] = {m_cam->m_cfg.caps[static_cast<size_t>(i)].w, m_cam->m_cfg.caps[static_cast<size_t>(i)].h};
      std::memcpy(caps + 16, wh, sizeof(wh));
    }
    return kS_OK;
  }

  HRESULT SetFormat(const MediaType& mt) override {
    const VIDEOINFOHEADER* vih = mt.VideoInfo();
    if (!vih || !(mt.subtype == MEDIASUBTYPE_RGB24)) return VFW_E_TYPE_NOT_ACCEPTED;
    bool offered = false;
    // Only width and height must match a cap. The caller's frame interval is accepted as given and
    // later paces a free-running stream.
    for (const auto& c : m_cam->m_cfg.caps)
      offered |= c.w == vih->bmiHeader.biWidth && c.h == vih->bmiHeader.biHeight;
    if (!offered) return VFW_E_TYPE_NOT_ACCEPTED;
    if (ConnectedTo()) return VFW_E_ALREADY_CONNECTED;
    std::lock_guard<std::mutex> g(m_cam->m_mutex);
    m_set = mt;
    // Both size fields are recomputed instead of taken from the caller, because DecideBufferSize
    // turns lSampleSize into the size of the delivery buffer.
    m_set.lSampleSize = PictureBytes(vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, 24);
    m_set.VideoInfo()->bmiHeader.biSizeImage = m_set.lSampleSize;
    m_hasSet = true;
    // Records the type as the caller passed it, without the recomputed sizes.
    m_cam->m_setFormats.push_back(mt);
    return kS_OK;
  }

  HRESULT GetFormat(MediaType* mt) override {
    if (!mt) return kE_POINTER;
    // The agreed connection type comes first, then the format set, then the first cap.
    if (ConnectedTo()) {
      *mt = ConnectionMediaType();
      return kS_OK;
    }
    std::lock_guard<std::mutex> g(m_cam->m_mutex);
    if (m_hasSet) {
      *mt = m_set;
    } else if (!m_cam->m_cfg.caps.empty()) {
      *mt = CapType(0);
    } else {
      return kE_FAIL;
    }
    return kS_OK;
  }

 private:
  SyntheticCamera* m_cam;
  MediaType m_set;
  bool m_hasSet = false;
};

SyntheticCamera::SyntheticCamera(CameraConfig cfg) : Filter("Synthetic Camera"), m_cfg(std::move(cfg)) {
  if (m_cfg.capturePin) m_pins.push_back(std::make_unique<CamPin>(this, "Capture", PIN_CATEGORY_CAPTURE));
  if (m_cfg.previewPin) m_pins.push_back(std::make_unique<CamPin>(this, "Preview", PIN_CATEGORY_PREVIEW));
}

SyntheticCamera::~SyntheticCamera() {
  Stop();
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_thread.detach();
    } else {
      m_thread.join();
    }
  }
}

int SyntheticCamera::GetPinCount() { return static_cast<int>(m_pins.size()); }
Pin* SyntheticCamera::GetPin(int i) {
  return i >= 0 && static_cast<size_t>(i) < m_pins.size() ? m_pins[static_cast<size_t>(i)].get() : nullptr;
}

Pin* SyntheticCamera::FindPin(const Guid& category) {
  for (auto& p : m_pins)
    if (p->Category() == category) return p.get();
  return nullptr;
}

// Yields the same CamPin as FindPin, seen through its other base, so a format set here governs
// that pin's next connection.
StreamConfig* SyntheticCamera::FindStreamConfig(const Guid& category) {
  for (auto& p : m_pins)
    if (p->Category() == category) return p.get();
  return nullptr;
}

std::vector<MediaType> SyntheticCamera::SetFormatCalls() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_setFormats;
}

int SyntheticCamera::LiveStreamingThreads() { return g_liveThreads.load(); }

HRESULT SyntheticCamera::Run() {
  std::unique_lock<std::mutex> g(m_mutex);
  if (m_running) return kS_OK;
  if (m_thread.joinable()) {
    // Left by a stop that came from the streaming thread itself.
    std::thread old = std::move(m_thread);
    // The old loop needs this mutex to see m_stop and finish; joining while holding it would
    // deadlock.
    g.unlock();
    old.join();
    g.lock();
  }
  g.unlock();
  // Buffers must be committed before the thread starts, or its first GetDeliveryBuffer would fail
  // with VFW_E_NOT_COMMITTED. Their size comes from the connection, so pins are connected before
  // Run.
  for (auto& p : m_pins)
    if (p->ConnectedTo()) p->Commit();
  g.lock();
  m_stop = false;
  m_pending = 0;
  // Stop signals this event; a signal left over from it would cut the first frame's wait short.
  m_wake.Reset();
  m_running = true;
  ++m_threadsStarted;
  ++g_liveThreads;  // counted from here, so a test sees it as soon as Run returns
  m_thread = std::thread([this] { StreamLoop(); });
  // Stop compares this id with its caller's to learn whether it was called from within a delivery.
  m_threadId = m_thread.get_id();
  return kS_OK;
}

HRESULT SyntheticCamera::Stop() {
  std::thread::id streamer;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // A camera that is not running may still hold an unjoined thread, after a Stop from the
    // streaming thread; a later Stop goes on to join it.
    if (!m_running && !m_thread.joinable()) return kS_OK;
    m_stop = true;
    m_running = false;
    m_pending = 0;
    m_cv.notify_all();
    m_wake.Set();
    streamer = m_threadId;
  }
  // Wakes a thread waiting for the sample and makes further buffer requests fail, so the join
  // below is not held up by a new frame.
  for (auto& p : m_pins) p->Decommit();
  if (streamer == std::this_thread::get_id()) return kS_OK;  // delivery stops; joined later
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // Taking the handle out under the lock lets just one of several concurrent Stops join. The
    // join itself runs unlocked because the loop needs the mutex to exit.
    t = std::move(m_thread);
  }
  if (t.joinable()) t.join();
  return kS_OK;
}

int SyntheticCamera::Step(int n) {
  std::unique_lock<std::mutex> g(m_mutex);
  if (!m_running || n <= 0 || !m_cfg.stepped) return 0;
  // With 5 steps done and n = 3, the wait ends at 8 and returns 3; if the camera stops after one
  // more frame, it returns 1. Calling this from inside a delivery would block the very thread it
  // waits for.
  const uint64_t start = m_stepDone;
  m_pending += n;
  m_cv.notify_all();
  // A frame in flight when the camera stops still counts once it is delivered.
  m_cv.wait(g, [&] { return m_stepDone >= start + static_cast<uint64_t>(n) || (!m_running && !m_delivering); });
  return static_cast<int>(m_stepDone - start);
}

void SyntheticCamera::StreamLoop() {
  if (m_cfg.stepped) {
    std::unique_lock<std::mutex> g(m_mutex);
    for (;;) {
      m_cv.wait(g, [&] { return m_stop || m_pending > 0; });
      if (m_stop) break;
      --m_pending;
      // Tells Step that a frame is still in flight while the mutex is free, so a stop does not
      // make it return before that frame is counted.
      m_delivering = true;
      g.unlock();
      DeliverFrame();
      g.lock();
      m_delivering = false;
      ++m_stepDone;
      m_cv.notify_all();
    }
  } else {
    int64_t interval = 666666;
    // When several pins are connected, the last one with a positive interval sets the pace for
    // all.
    for (auto& p : m_pins)
      if (const VIDEOINFOHEADER* v = p->ConnectionMediaType().VideoInfo(); v && v->AvgTimePerFrame > 0)
        interval = v->AvgTimePerFrame;
    // Converts 100-nanosecond units to milliseconds: 666666 becomes 66. Anything under 10000 would
    // become 0 and is raised to 1, so the loop does not spin.
    const uint32_t ms = static_cast<uint32_t>(interval / 10000 > 0 ? interval / 10000 : 1);
    if (m_cfg.source) {
      int w = 0, h = 0;
      for (auto& p : m_pins)
        if (const VIDEOINFOHEADER* v = p->ConnectionMediaType().VideoInfo()) w = v->bmiHeader.biWidth, h = v->bmiHeader.biHeight;
      if (w > 0 && m_cfg.source->Start(w, h, interval)) {
        for (;;) {
          {
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_stop) break;
          }
          DeliverFrame();  // the device's own pace
        }
        // Reached only after a successful Start, and on the same thread.
        m_cfg.source->Stop();
      }
      --g_liveThreads;
      return;
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_stop) break;
      }
      DeliverFrame();
      // The platform clock paces the frames, so a fake clock drives a free-running camera too.
      m_wake.Wait(ms);
    }
  }
  --g_liveThreads;
}

void SyntheticCamera::DeliverFrame() {
  // One number serves all pins in this pass, so capture and preview draw the same pattern.
  const uint32_t n = m_frameNo.load();
  for (auto& p : m_pins) {
    if (!p->ConnectedTo()) continue;
    const VIDEOINFOHEADER* vih = p->ConnectionMediaType().VideoInfo();
    if (!vih) continue;
    const int w = vih->bmiHeader.biWidth, h = vih->bmiHeader.biHeight;
    const uint32_t bytes = PictureBytes(w, h, 24);
    std::shared_ptr<Sample> s;
    // Fails once Stop has decommitted the pin. Each success must be paired with ReleaseBuffer, or
    // the next request would block.
    if (p->GetDeliveryBuffer(&s) != kS_OK) continue;
    if (m_cfg.source) {
      // Read waits a bounded time, so a silent source brings control back to StreamLoop, which
      // checks m_stop again. The frame number does not advance then.
      const bool got = bytes > 0 && s->GetSize() >= static_cast<long>(bytes) && m_cfg.source->Read(s->Data(), w, h);
      if (!got) {
        p->ReleaseBuffer();
        return;
      }
      s->SetActualDataLength(static_cast<long>(bytes));
    } else if (bytes > 0 && s->GetSize() >= static_cast<long>(bytes)) {
      MakeTestPattern(w, h, n, s->Data());
      s->SetActualDataLength(static_cast<long>(bytes));
    } else {
      // A buffer smaller than the picture carries its first bytes only.
      std::vector<uint8_t> full = MakeTestPattern(w, h, n);
      std::memcpy(s->Data(), full.data(), static_cast<size_t>(s->GetSize()));
      s->SetActualDataLength(s->GetSize());
    }
    s->SetSyncPoint(true);
    // Only whole pictures are logged, as the call passes dimensions but no buffer length.
    if (s->GetActualDataLength() >= static_cast<long>(bytes)) LogFrame("camera", s->Data(), w, h);
    // The receiver runs to completion inside this call, and the buffer is reused afterwards, so it
    // must copy whatever it wants to keep.
    p->Deliver(*s);
    p->ReleaseBuffer();
  }
  // Counts passes, even one in which no pin was connected. Only the streaming thread writes it, so
  // a plain load and store suffice.
  m_frameNo.store(n + 1);
}

}  // namespace platform::fg
