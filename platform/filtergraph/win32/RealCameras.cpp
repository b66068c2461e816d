// Real cameras on Windows through DirectShow: the system device enumerator's video input category,
// each camera captured through a private graph (camera -> Sample Grabber set to RGB24 -> Null
// Renderer) whose pictures the layer's camera filter carries. Every DirectShow call runs on one
// multithreaded-apartment thread of the layer, so the host's COM apartment never matters; the thread
// is joined when the last user is gone.
// The layer's own names first: the DirectShow headers define some of them as macros.
#include "platform/filtergraph/Device.h"

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/Text.h"

namespace platform::fg {
namespace {

// Documented class identifiers the toolchain headers leave out.
const GUID kClsidSampleGrabber = {0xC1F400A0, 0x3F08, 0x11d3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const GUID kClsidNullRenderer = {0xC1F400A4, 0x3F08, 0x11d3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// Clears the caller's pointer as well, so releasing the same member twice does nothing the second
// time.
template <typename T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Passing -1 makes the length include the terminating zero: L"ab" gives n = 3 and a string of 2.
// The second call writes that zero onto the string's own terminator. Null, empty and failed
// conversions all give an empty string.
std::string Narrow(const wchar_t* w) {
  if (!w) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// For types allocated by GetStreamCaps: the format block, the interface and the structure itself
// are released.
void FreeMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  if (mt->cbFormat) ::CoTaskMemFree(mt->pbFormat);
  if (mt->pUnk) mt->pUnk->Release();
  ::CoTaskMemFree(mt);
}

// The apartment thread: runs each task in order; Run waits for its task.
class ComThread {
 public:
  // Created once and never deleted, so it outlasts any source still alive at exit.
  static ComThread& Get() {
    static ComThread* t = new ComThread;
    return *t;
  }
  void Acquire() {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_users++ == 0) {
      if (m_thread.joinable()) m_thread.join();
      m_quit = false;
      // There is no need to wait for the start: a task queued early stays in m_tasks until Loop
      // looks.
      m_thread = std::thread([this] { Loop(); });
    }
  }
  void Release() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (--m_users > 0) return;
      m_quit = true;
      m_cv.notify_all();
      // Moved out here and joined after the lock is gone, because Loop needs m_mutex to see m_quit
      // and leave.
      t = std::move(m_thread);
    }
    if (t.joinable()) t.join();
  }
  // The caller must hold a use of the thread, or nothing takes the task and the wait never ends. A
  // task must not call Run itself, since the only thread would then wait for its own work.
  void Run(const std::function<void()>& fn) {
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      // Capturing by reference works because Run stays here until done is set. The notification is
      // sent with doneMutex held, so Run cannot return and destroy doneCv while notify_all is
      // still using it.
      m_tasks.push_back([&] {
        fn();
        std::lock_guard<std::mutex> d(doneMutex);
        done = true;
        doneCv.notify_all();
      });
      m_cv.notify_all();
    }
    std::unique_lock<std::mutex> d(doneMutex);
    doneCv.wait(d, [&] { return done; });
  }

 private:
  void Loop() {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock<std::mutex> g(m_mutex);
    for (;;) {
      m_cv.wait(g, [&] { return m_quit || !m_tasks.empty(); });
      // Quitting takes effect only when the queue is empty, so tasks already queued still run.
      if (m_tasks.empty()) break;
      auto task = std::move(m_tasks.front());
      m_tasks.pop_front();
      // Unlocked while the task runs, so other threads can queue work meanwhile.
      g.unlock();
      task();
      g.lock();
    }
    g.unlock();
    ::CoUninitialize();
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_tasks;
  std::thread m_thread;
  bool m_quit = false;
  int m_users = 0;
};

// Holds the apartment thread for a scope.
struct ComUse {
  ComUse() { ComThread::Get().Acquire(); }
  ~ComUse() { ComThread::Get().Release(); }
};

// The interface comes with a reference that the caller must release; null means the camera offers
// none for capture.
IAMStreamConfig* CaptureConfig(ICaptureGraphBuilder2* builder, IBaseFilter* cam) {
  IAMStreamConfig* sc = nullptr;
  if (FAILED(builder->FindInterface(&::PIN_CATEGORY_CAPTURE, &::MEDIATYPE_Video, cam, IID_IAMStreamConfig,
                                    reinterpret_cast<void**>(&sc))))
    return nullptr;
  return sc;
}

// Rebuilds the moniker from its display name and binds it to a filter. The caller owns the
// returned reference; a failed step gives null.
IBaseFilter* BindByDisplayName(const std::wstring& name) {
  IBindCtx* ctx = nullptr;
  IMoniker* mon = nullptr;
  IBaseFilter* f = nullptr;
  ULONG eaten = 0;
  if (SUCCEEDED(::CreateBindCtx(0, &ctx)) && ctx &&
      ::MkParseDisplayName(ctx, name.c_str(), &eaten, &mon) == S_OK && mon)
    mon->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f));
  SafeRelease(mon);
  SafeRelease(ctx);
  return f;
}

// Delivers each grabbed picture (bottom-up RGB24, rows padded to 4, as ours are) to the source.
class GrabberCallback : public ISampleGrabberCB {
 public:
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> frame;
  // Counts pictures so that Read can tell a new one from one it has taken. Only the latest picture
  // is kept, so a slow reader skips some.
  uint64_t serial = 0;

  STDMETHODIMP QueryInterface(REFIID riid, void** pp) override {
    if (!pp) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
      *pp = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *pp = nullptr;
    return E_NOINTERFACE;
  }
  // Owned by the source, which outlives the graph that calls it.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample*) override { return S_OK; }
  STDMETHODIMP BufferCB(double, BYTE* buf, long len) override {
    if (!buf || len <= 0) return S_OK;
    // The copy is made under the lock Read also takes, so Read never sees half a picture, and buf
    // is not needed after the return.
    std::lock_guard<std::mutex> g(m);
    frame.assign(buf, buf + len);
    ++serial;
    cv.notify_all();
    return S_OK;
  }
};

// Owns one capture graph. m_use is set from Start to Stop and keeps the apartment thread alive;
// the interface pointers are created, used and released there by Build and TearDown. Read runs on
// its caller's thread and touches only m_cb and m_seen.
class DirectShowSource : public FrameSource {
 public:
  explicit DirectShowSource(std::wstring displayName) : m_name(std::move(displayName)) {}
  ~DirectShowSource() override { Stop(); }

  bool Start(int w, int h, int64_t avgTimePerFrame) override {
    Stop();
    m_use = std::make_unique<ComUse>();
    bool ok = false;
    ComThread::Get().Run([&] { ok = Build(w, h, avgTimePerFrame); });
    // Build leaves what it has made in the members when a step fails; Stop releases it and gives
    // up the thread.
    if (!ok) Stop();
    return ok;
  }

  bool Read(uint8_t* out, int w, int h) override {
    // The same row padding as the grabbed picture: 640 x 480 gives 1920 * 480 = 921600 bytes.
    const size_t bytes = static_cast<size_t>(((w * 24 + 31) / 32) * 4) * static_cast<size_t>(h);
    std::unique_lock<std::mutex> g(m_cb.m);
    // Bounded, so a stop request is seen within a tenth of a second.
    if (!m_cb.cv.wait_for(g, std::chrono::milliseconds(100), [&] { return m_cb.serial != m_seen; })) return false;
    // Marked as seen before the size check, so a picture that is too short is skipped and the next
    // call waits for a new one.
    m_seen = m_cb.serial;
    if (m_cb.frame.size() < bytes) return false;
    std::memcpy(out, m_cb.frame.data(), bytes);
    return true;
  }

  void Stop() override {
    if (!m_use) return;
    // Must come before the reset, which may end the thread that TearDown runs on.
    ComThread::Get().Run([&] { TearDown(); });
    m_use.reset();
  }

 private:
  // The camera's format and the type the grabber accepts are both set before RenderStream, because
  // that call connects the pins and settles the types. A false return leaves the cleanup to Start.
  bool Build(int w, int h, int64_t interval) {
    if (FAILED(::CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&m_graph))) ||
        FAILED(::CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                  reinterpret_cast<void**>(&m_builder))) ||
        FAILED(m_builder->SetFiltergraph(m_graph)))
      return false;
    m_cam = BindByDisplayName(m_name);
    if (!m_cam || FAILED(m_graph->AddFilter(m_cam, L"Video Capture"))) return false;
    if (IAMStreamConfig* sc = CaptureConfig(m_builder, m_cam)) {
      // The device's own type of that size, at the asked interval; the grabber converts to RGB24.
      int count = 0, size = 0;
      // GetStreamCaps fills a structure of the reported size, so the loop runs only when that
      // matches the one on the stack.
      if (SUCCEEDED(sc->GetNumberOfCapabilities(&count, &size)) && size == sizeof(VIDEO_STREAM_CONFIG_CAPS)) {
        for (int i = 0; i < count; ++i) {
          AM_MEDIA_TYPE* mt = nullptr;
          VIDEO_STREAM_CONFIG_CAPS caps;
          if (sc->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)) != S_OK || !mt) continue;
          bool taken = false;
          if (mt->formattype == ::FORMAT_VideoInfo && mt->cbFormat >= sizeof(::VIDEOINFOHEADER)) {
            auto* vih = reinterpret_cast<::VIDEOINFOHEADER*>(mt->pbFormat);
            if (vih->bmiHeader.biWidth == w && vih->bmiHeader.biHeight == h) {
              if (interval > 0) vih->AvgTimePerFrame = interval;
              // If the camera refuses this type, the search goes on to the next one of the same
              // size. If none is taken, the camera keeps its current format and the size check
              // after connecting decides.
              taken = SUCCEEDED(sc->SetFormat(mt));
            }
          }
          FreeMediaType(mt);
          if (taken) break;
        }
      }
      sc->Release();
    }
    if (FAILED(::CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&m_grabberFilter))) ||
        FAILED(m_grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&m_grabber))))
      return false;
    // Only the kinds are filled in and the format block is left out, so the grabber does not
    // restrict the size.
    AM_MEDIA_TYPE want{};
    want.majortype = ::MEDIATYPE_Video;
    want.subtype = ::MEDIASUBTYPE_RGB24;
    want.formattype = ::FORMAT_VideoInfo;
    m_grabber->SetMediaType(&want);
    // Pictures are delivered continuously and not kept in the grabber; the 1 given to SetCallback
    // selects BufferCB rather than SampleCB.
    m_grabber->SetOneShot(FALSE);
    m_grabber->SetBufferSamples(FALSE);
    m_grabber->SetCallback(&m_cb, 1);
    if (FAILED(m_graph->AddFilter(m_grabberFilter, L"Sample Grabber")) ||
        FAILED(::CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&m_null))) ||
        FAILED(m_graph->AddFilter(m_null, L"Null Renderer")) ||
        FAILED(m_builder->RenderStream(&::PIN_CATEGORY_CAPTURE, &::MEDIATYPE_Video, m_cam, m_grabberFilter, m_null)))
      return false;
    // Reads back what the pins agreed on, as the asked size may not have been taken. Comparing
    // biHeight with h also turns away top-down pictures, whose height is negative.
    AM_MEDIA_TYPE got{};
    if (FAILED(m_grabber->GetConnectedMediaType(&got))) return false;
    bool sizeOk = false;
    if (got.formattype == ::FORMAT_VideoInfo && got.cbFormat >= sizeof(::VIDEOINFOHEADER)) {
      auto* vih = reinterpret_cast<::VIDEOINFOHEADER*>(got.pbFormat);
      sizeOk = vih->bmiHeader.biWidth == w && vih->bmiHeader.biHeight == h;
    }
    // Released by hand because the structure itself is on the stack, and FreeMediaType would free
    // that too.
    if (got.cbFormat) ::CoTaskMemFree(got.pbFormat);
    if (got.pUnk) got.pUnk->Release();
    if (!sizeOk) return false;
    if (FAILED(m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_control)))) return false;
    // S_FALSE counts as success here: the graph is still on its way to running, and Read simply
    // waits for the first picture.
    return SUCCEEDED(m_control->Run());
  }

  void TearDown() {
    // The graph stops before the callback is detached and the references are dropped, so pictures
    // no longer arrive during the release. Build may have ended at any step, hence the null
    // checks.
    if (m_control) m_control->Stop();
    if (m_grabber) m_grabber->SetCallback(nullptr, 1);
    SafeRelease(m_control);
    SafeRelease(m_grabber);
    SafeRelease(m_grabberFilter);
    SafeRelease(m_null);
    SafeRelease(m_cam);
    SafeRelease(m_builder);
    SafeRelease(m_graph);
  }

  std::wstring m_name;
  std::unique_ptr<ComUse> m_use;
  GrabberCallback m_cb;
  uint64_t m_seen = 0;
  IGraphBuilder* m_graph = nullptr;
  ICaptureGraphBuilder2* m_builder = nullptr;
  IBaseFilter* m_cam = nullptr;
  IBaseFilter* m_grabberFilter = nullptr;
  ISampleGrabber* m_grabber = nullptr;
  IBaseFilter* m_null = nullptr;
  IMediaControl* m_control = nullptr;
};

// The sizes a camera offers, as the layer's RGB24 capabilities.
std::vector<CameraConfig::Cap> Sizes(IMoniker* mon) {
  // The camera is bound just long enough to ask and released before returning. If it cannot be
  // opened or offers no suitable type, the list stays empty and RealCameras leaves it out.
  std::vector<CameraConfig::Cap> caps;
  IBaseFilter* cam = nullptr;
  ICaptureGraphBuilder2* builder = nullptr;
  if (SUCCEEDED(mon->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&cam))) && cam &&
      SUCCEEDED(::CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                   reinterpret_cast<void**>(&builder)))) {
    if (IAMStreamConfig* sc = CaptureConfig(builder, cam)) {
      int count = 0, size = 0;
      if (SUCCEEDED(sc->GetNumberOfCapabilities(&count, &size)) && size == sizeof(VIDEO_STREAM_CONFIG_CAPS)) {
        for (int i = 0; i < count; ++i) {
          AM_MEDIA_TYPE* mt = nullptr;
          VIDEO_STREAM_CONFIG_CAPS vc;
          if (sc->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&vc)) != S_OK || !mt) continue;
          if (mt->formattype == ::FORMAT_VideoInfo && mt->cbFormat >= sizeof(::VIDEOINFOHEADER)) {
            auto* vih = reinterpret_cast<::VIDEOINFOHEADER*>(mt->pbFormat);
            const int w = vih->bmiHeader.biWidth, h = vih->bmiHeader.biHeight;
            bool seen = false;
            // The first type of a size wins: 640 x 480 offered in two pixel formats gives one
            // entry, with the interval of the first.
            for (auto& c : caps) seen |= c.w == w && c.h == h;
            // Top-down types with a negative height and widths not divisible by 4 are passed over.
            // A missing interval becomes 666666 units of 100 ns, about 15 frames a second.
            if (!seen && w > 0 && h > 0 && w % 4 == 0)
              caps.push_back({w, h, vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : 666666});
          }
          FreeMediaType(mt);
        }
      }
      sc->Release();
    }
  }
  SafeRelease(builder);
  SafeRelease(cam);
  return caps;
}

}  // namespace

// Names and sizes are gathered on the apartment thread into plain strings and numbers, and the
// entries are built from those afterwards, so no COM pointer outlives the scope that keeps the
// thread alive.
std::vector<DeviceEntry> RealCameras() {
  struct Found {
    std::wstring display;
    std::string displayUtf8, friendly;
    std::vector<CameraConfig::Cap> caps;
  };
  std::vector<Found> found;
  {
    ComUse use;
    ComThread::Get().Run([&] {
      ICreateDevEnum* devEnum = nullptr;
      IEnumMoniker* monikers = nullptr;
      // An empty category returns S_FALSE with a null enumerator, so the result is compared with
      // S_OK; SUCCEEDED would let it through.
      if (FAILED(::CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                    reinterpret_cast<void**>(&devEnum))) ||
          devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) != S_OK || !monikers) {
        SafeRelease(devEnum);
        return;  // no enumerator, no category: no camera
      }
      IMoniker* mon = nullptr;
      while (monikers->Next(1, &mon, nullptr) == S_OK && mon) {
        Found f;
        LPOLESTR name = nullptr;
        if (SUCCEEDED(mon->GetDisplayName(nullptr, nullptr, &name)) && name) {
          // The wide display name is kept unchanged because BindByDisplayName needs it to find the
          // device again; the UTF-8 copy goes into the entry.
          f.display = name;
          f.displayUtf8 = Narrow(name);
          ::CoTaskMemFree(name);
        }
        IPropertyBag* bag = nullptr;
        if (SUCCEEDED(mon->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag))) && bag) {
          VARIANT v;
          ::VariantInit(&v);
          if (SUCCEEDED(bag->Read(L"FriendlyName", &v, nullptr)) && v.vt == VT_BSTR) f.friendly = Narrow(v.bstrVal);
          ::VariantClear(&v);
          bag->Release();
        }
        f.caps = Sizes(mon);
        mon->Release();
        mon = nullptr;
        // Without a display name the camera could not be bound later, and without sizes there
        // would be nothing to offer.
        if (!f.display.empty() && !f.caps.empty()) found.push_back(std::move(f));
      }
      monikers->Release();
      devEnum->Release();
    });
  }
  std::vector<DeviceEntry> list;
  for (auto& f : found) {
    CameraConfig cfg;
    cfg.caps = f.caps;
    cfg.stepped = false;
    const std::wstring display = f.display;
    // Each call makes its own source, so filters made from one entry do not share a graph. The
    // device is not opened until the source's Start. The lambda is mutable because it writes into
    // its captured cfg.
    list.push_back({f.displayUtf8, f.friendly, [cfg, display]() mutable {
                      cfg.source = std::make_shared<DirectShowSource>(display);
                      return std::shared_ptr<Filter>(std::make_shared<SyntheticCamera>(cfg));
                    }});
  }
  return list;
}

}  // namespace platform::fg
