// The sound layer over dsound.dll.
#include <windows.h>
#include <mmsystem.h>
#include <objbase.h>
#include <dsound.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/dsound/SoundLayer.h"

namespace platform::dsound {

// The sizes only match with 4-byte pointers: a render descriptor is five 4-byte fields plus a
// 16-byte GUID, 36 in all. A 64-bit build stops here.
static_assert(sizeof(DSBUFFERDESC) == kRenderBufferDescSize, "render buffer descriptor");
static_assert(sizeof(DSCBUFFERDESC) == kCaptureBufferDescSize, "capture buffer descriptor");
static_assert(sizeof(DSCEFFECTDESC) == kCaptureEffectDescSize, "capture effect descriptor");
// ToNative copies the whole structure in one go, so the two formats must agree in size; field
// order is not checked here.
static_assert(sizeof(WAVEFORMATEX) == sizeof(WaveFormatEx), "wave format");
static_assert(sizeof(GUID) == sizeof(DeviceId), "device id");
// Flags and levels go to DirectSound untranslated, so each constant must equal the system's value.
static_assert(DSBCAPS_PRIMARYBUFFER == kDsbCapsPrimaryBuffer && DSBCAPS_GLOBALFOCUS == kDsbCapsGlobalFocus);
static_assert((DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLPOSITIONNOTIFY |
               DSBCAPS_CTRLFREQUENCY | DSBCAPS_LOCSOFTWARE) == kDsbCapsFullDuplexRender);
static_assert(DSCBCAPS_CTRLFX == kDscbCapsCtrlFx && DSCFX_LOCSOFTWARE == kDscfxLocSoftware);
static_assert(DSSCL_PRIORITY == kDssclPriority && DSBSTATUS_BUFFERLOST == kDsbStatusBufferLost);
// Results are passed back raw as well, so callers can compare them with kDsErrBufferLost directly.
static_assert(static_cast<SoundResult>(DSERR_BUFFERLOST) == kDsErrBufferLost);

namespace {

// Takes the pointer by reference and nulls it, so a second call, or one on an interface never
// obtained, does nothing.
template <typename T>
void Release(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

WaveFormatEx FromNative(const WAVEFORMATEX& w) {
  WaveFormatEx f;
  f.wFormatTag = w.wFormatTag;
  f.nChannels = w.nChannels;
  f.nSamplesPerSec = w.nSamplesPerSec;
  f.nAvgBytesPerSec = w.nAvgBytesPerSec;
  f.nBlockAlign = w.nBlockAlign;
  f.wBitsPerSample = w.wBitsPerSample;
  f.cbSize = w.cbSize;
  return f;
}

WAVEFORMATEX ToNative(const WaveFormatEx& f) {
  WAVEFORMATEX w;
  std::memcpy(&w, &f, sizeof(w));
  return w;
}

// The capture and render buffers share these calls' shapes; one body serves both interfaces.
template <typename Buffer>
SoundResult LockBuffer(Buffer* p, uint32_t offset, uint32_t bytes, LockedRegions* out) {
  // When the range does not wrap, the second region stays null and 0. Locking 300 bytes at offset
  // 900 of a 1000-byte ring gives 100 bytes in the first region and 200 in the second. A failed
  // lock leaves out untouched.
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  HRESULT hr = p->Lock(offset, bytes, &p1, &n1, &p2, &n2, 0);
  if (SUCCEEDED(hr) && out) *out = {static_cast<uint8_t*>(p1), n1, static_cast<uint8_t*>(p2), n2};
  return hr;
}

template <typename Buffer>
SoundResult GetBufferFormat(Buffer* p, WaveFormatEx* out) {
  // Only the base structure is requested, so extra format bytes after it are not fetched. On
  // failure out keeps its old value.
  WAVEFORMATEX w{};
  DWORD written = 0;
  HRESULT hr = p->GetFormat(&w, sizeof(w), &written);
  if (SUCCEEDED(hr) && out) *out = FromNative(w);
  return hr;
}

// DWORD and uint32_t are distinct types on Windows, hence the locals. Unlike LockBuffer, this
// stores the results even when the call fails, so check the returned code before using a position.
// Either pointer may be null.
template <typename Buffer>
SoundResult GetPositions(Buffer* p, uint32_t* first, uint32_t* second) {
  DWORD a = 0, b = 0;
  HRESULT hr = p->GetCurrentPosition(&a, &b);
  if (first) *first = a;
  if (second) *second = b;
  return hr;
}

// The descriptor keeps the pointer to format, not a copy, so the caller's structure must live
// until the create call returns. Fields not set here, such as a capture buffer's effect count,
// stay zero.
template <typename Desc>
Desc BufferDesc(uint32_t flags, uint32_t bytes, WAVEFORMATEX* format) {
  Desc desc{};
  desc.dwSize = sizeof(desc);
  desc.dwFlags = flags;
  desc.dwBufferBytes = bytes;
  desc.lpwfxFormat = format;
  return desc;
}

// DirectSound signals a kernel event; the callers wait on a platform event. A small relay thread
// passes each signal on and ends with the buffer.
class NotifyRelay {
 public:
  // The native event resets itself after waking the relay, while the stop event stays set once
  // signalled. A failed creation is not reported here but makes Start return false.
  NotifyRelay() {
    m_native = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  // Joins before closing the handles because the thread waits on both. Once this returns, the
  // target event is no longer touched.
  ~NotifyRelay() {
    if (m_thread.joinable()) {
      ::SetEvent(m_stop);
      m_thread.join();
    }
    if (m_native) ::CloseHandle(m_native);
    if (m_stop) ::CloseHandle(m_stop);
  }
  HANDLE Native() const { return m_native; }
  bool Start(Event* target) {
    // A relay serves one target for its whole life; a second Start is refused.
    if (!m_native || !m_stop || m_thread.joinable()) return false;
    m_thread = std::thread([this, target] {
      HANDLE handles[2] = {m_stop, m_native};
      for (;;) {
        // When both events are set, the wait reports the lower index, so stop at index 0 wins and
        // a pending notification is dropped. A failed wait also ends the loop.
        DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0 + 1) break;
        // Signals that arrive before the thread wakes merge into one, so a waiter cannot count
        // positions by counting wakes.
        target->Set();
      }
    });
    return true;
  }

 private:
  HANDLE m_native = nullptr;
  HANDLE m_stop = nullptr;
  std::thread m_thread;
};

class DsCaptureBuffer : public CaptureBuffer {
 public:
  explicit DsCaptureBuffer(IDirectSoundCaptureBuffer* p) : m_p(p) {}
  // Stopping comes first because destroying the relay closes the event handle the buffer still has
  // registered. The interfaces are released last.
  ~DsCaptureBuffer() override {
    if (m_p) m_p->Stop();
    m_relay.reset();  // no signal relayed once the buffer is gone
    Release(m_pNotify);
    Release(m_p);
  }
  SoundResult Start(bool looping) override { return m_p->Start(looping ? DSCBSTART_LOOPING : 0); }
  SoundResult Stop() override { return m_p->Stop(); }
  SoundResult GetCurrentPosition(uint32_t* capture, uint32_t* read) override {
    return GetPositions(m_p, capture, read);
  }
  SoundResult Lock(uint32_t offset, uint32_t bytes, LockedRegions* out) override {
    return LockBuffer(m_p, offset, bytes, out);
  }
  // Takes the regions just as Lock filled them in, including a null second region when nothing
  // wrapped.
  SoundResult Unlock(const LockedRegions& r) override { return m_p->Unlock(r.p1, r.n1, r.p2, r.n2); }
  SoundResult SetNotificationPositions(const std::vector<uint32_t>& positions, Event* event) override {
    if (!event) return kEFail;
    // The notify interface is fetched once and kept for later calls; the destructor releases it.
    if (!m_pNotify) {
      HRESULT hr = m_p->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&m_pNotify));
      if (FAILED(hr)) return hr;
    }
    // Each call builds a new relay, since one relay accepts only one target. Resetting the old one
    // first waits for its thread to end, so the previous event gets no further signals from it.
    m_relay.reset();
    m_relay = std::make_unique<NotifyRelay>();
    std::vector<DSBPOSITIONNOTIFY> native(positions.size());
    for (size_t i = 0; i < positions.size(); ++i) {
      native[i].dwOffset = positions[i];
      // All positions share one event, so a signal says that some position was passed but not
      // which; the caller has to read the current position.
      native[i].hEventNotify = m_relay->Native();
    }
    HRESULT hr = m_pNotify->SetNotificationPositions(static_cast<DWORD>(native.size()), native.data());
    if (FAILED(hr)) return hr;
    // The thread starts only after registration succeeded. A signal raised in between is not lost,
    // because the native event stays set until the thread waits on it.
    return m_relay->Start(event) ? kSOk : kEFail;
  }
  SoundResult GetFormat(WaveFormatEx* out) override { return GetBufferFormat(m_p, out); }

 private:
  IDirectSoundCaptureBuffer* m_p;
  IDirectSoundNotify* m_pNotify = nullptr;
  std::unique_ptr<NotifyRelay> m_relay;
};

class DsCaptureDevice : public CaptureDevice {
 public:
  explicit DsCaptureDevice(IDirectSoundCapture* p) : m_p(p) {}
  ~DsCaptureDevice() override { Release(m_p); }
  SoundResult CreateBuffer(const WaveFormatEx& format, uint32_t bytes, uint32_t flags,
                           std::unique_ptr<CaptureBuffer>* out) override {
    // Must stay in scope until CreateCaptureBuffer returns, as desc points to it.
    WAVEFORMATEX wfx = ToNative(format);
    const DSCBUFFERDESC desc = BufferDesc<DSCBUFFERDESC>(flags, bytes, &wfx);
    IDirectSoundCaptureBuffer* p = nullptr;
    HRESULT hr = m_p->CreateCaptureBuffer(&desc, &p, nullptr);
    // On failure out is left as it was; on success the wrapper takes over the one reference the
    // call returned.
    if (FAILED(hr)) return hr;
    *out = std::make_unique<DsCaptureBuffer>(p);
    return hr;
  }

 private:
  IDirectSoundCapture* m_p;
};

class DsRenderBuffer : public RenderBuffer {
 public:
  explicit DsRenderBuffer(IDirectSoundBuffer* p) : m_p(p) {}
  ~DsRenderBuffer() override { Release(m_p); }
  SoundResult GetStatus(uint32_t* status) override {
    DWORD s = 0;
    HRESULT hr = m_p->GetStatus(&s);
    // Stored on failure too, so a zero status means something only when the result is a success.
    if (status) *status = s;
    return hr;
  }
  SoundResult Restore() override { return m_p->Restore(); }
  SoundResult SetCurrentPosition(uint32_t position) override { return m_p->SetCurrentPosition(position); }
  SoundResult GetFormat(WaveFormatEx* out) override { return GetBufferFormat(m_p, out); }
  SoundResult SetFormat(const WaveFormatEx& format) override {
    WAVEFORMATEX w = ToNative(format);
    return m_p->SetFormat(&w);
  }
  SoundResult Lock(uint32_t offset, uint32_t bytes, LockedRegions* out) override {
    return LockBuffer(m_p, offset, bytes, out);
  }
  SoundResult Unlock(const LockedRegions& r) override { return m_p->Unlock(r.p1, r.n1, r.p2, r.n2); }
  // The first argument is reserved and the second is the priority; both are 0. Without looping,
  // playback ends at the end of the buffer.
  SoundResult Play(bool looping) override { return m_p->Play(0, 0, looping ? DSBPLAY_LOOPING : 0); }
  SoundResult Stop() override { return m_p->Stop(); }
  SoundResult GetCurrentPosition(uint32_t* play, uint32_t* write) override {
    return GetPositions(m_p, play, write);
  }

 private:
  IDirectSoundBuffer* m_p;
};

class DsRenderDevice : public RenderDevice {
 public:
  explicit DsRenderDevice(IDirectSound* p) : m_p(p) {}
  ~DsRenderDevice() override { Release(m_p); }
  SoundResult SetCooperativeLevel(HWND window, uint32_t level) override {
    return m_p->SetCooperativeLevel(window, level);
  }
  SoundResult CreatePrimary(std::unique_ptr<RenderBuffer>* out) override {
    // DirectSound requires a primary buffer to be described with zero bytes and no format, so both
    // stay zeroed. Its format is changed afterwards through SetFormat.
    DSBUFFERDESC desc{};
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DSBCAPS_PRIMARYBUFFER;
    return Create(desc, out);
  }
  SoundResult CreateSecondary(const WaveFormatEx& format, uint32_t bytes, uint32_t flags,
                              std::unique_ptr<RenderBuffer>* out) override {
    WAVEFORMATEX wfx = ToNative(format);
    const DSBUFFERDESC desc = BufferDesc<DSBUFFERDESC>(flags, bytes, &wfx);
    return Create(desc, out);
  }

 private:
  // Shared by the primary and secondary paths, which differ only in the descriptor. The new
  // wrapper owns the returned reference.
  SoundResult Create(const DSBUFFERDESC& desc, std::unique_ptr<RenderBuffer>* out) {
    IDirectSoundBuffer* p = nullptr;
    HRESULT hr = m_p->CreateSoundBuffer(&desc, &p, nullptr);
    if (FAILED(hr)) return hr;
    *out = std::make_unique<DsRenderBuffer>(p);
    return hr;
  }
  IDirectSound* m_p;
};

// Has no calls of its own; it only holds the reference to the duplex object until it is destroyed.
class DsFullDuplex : public FullDuplex {
 public:
  explicit DsFullDuplex(IDirectSoundFullDuplex* p) : m_p(p) {}
  ~DsFullDuplex() override { Release(m_p); }

 private:
  IDirectSoundFullDuplex* m_p;
};

// DirectSound passes a null guid for the primary driver, which reaches the callback as a null id.
// The id otherwise points at a local, so a callback that wants to keep it must copy the value.
// Returning false from the callback ends the enumeration.
BOOL CALLBACK OnEnumDevice(LPGUID guid, LPCSTR description, LPCSTR, LPVOID context) {
  auto* callback = static_cast<const CaptureEnumCallback*>(context);
  DeviceId id;
  if (guid) std::memcpy(id.bytes, guid, sizeof(id.bytes));
  return (*callback)(guid ? &id : nullptr, description ? description : "") ? TRUE : FALSE;
}

// The caller supplies the storage so the result outlives this function. A null id stays null,
// which DirectSound takes as the default device, and storage is then left unset.
const GUID* ToGuid(const DeviceId* id, GUID* storage) {
  if (!id) return nullptr;
  std::memcpy(storage, id->bytes, sizeof(*storage));
  return storage;
}

class DirectSoundLayer : public SoundLayer {
 public:
  SoundResult InitializeCom() override {
    // Asks for a single-threaded apartment. A thread already set up as multithreaded gets
    // RPC_E_CHANGED_MODE, which is negative and would count as failed if it were not mapped.
    HRESULT hr = ::CoInitialize(nullptr);
    // Already initialised on this thread still counts as success.
    return hr == RPC_E_CHANGED_MODE ? kSFalse : hr;
  }
  SoundResult EnumerateCapture(const CaptureEnumCallback& callback) override {
    // The cast only fits the callback into the void pointer; OnEnumDevice restores the const. The
    // enumeration finishes before this returns, so the reference remains valid throughout.
    return ::DirectSoundCaptureEnumerateA(OnEnumDevice, const_cast<CaptureEnumCallback*>(&callback));
  }
  SoundResult CreateCapture(const DeviceId* id, std::unique_ptr<CaptureDevice>* out) override {
    GUID g;
    IDirectSoundCapture* p = nullptr;
    HRESULT hr = ::DirectSoundCaptureCreate(ToGuid(id, &g), &p, nullptr);
    if (FAILED(hr)) return hr;
    *out = std::make_unique<DsCaptureDevice>(p);
    return hr;
  }
  SoundResult CreateRender(const DeviceId* id, std::unique_ptr<RenderDevice>* out) override {
    GUID g;
    IDirectSound* p = nullptr;
    HRESULT hr = ::DirectSoundCreate(ToGuid(id, &g), &p, nullptr);
    if (FAILED(hr)) return hr;
    *out = std::make_unique<DsRenderDevice>(p);
    return hr;
  }
  SoundResult CreateFullDuplex(const CaptureBufferDesc& capture, const RenderBufferDesc& render, HWND window,
                               uint32_t level, FullDuplexObjects* out) override {
    // Sizes are the caller's and are passed on as given, so a mismatch is refused before anything
    // is created.
    if (capture.dwSize != sizeof(DSCBUFFERDESC) || render.dwSize != sizeof(DSBUFFERDESC)) return kEFail;
    WAVEFORMATEX renderFormat = ToNative(render.format);
    DSBUFFERDESC rdesc{};
    rdesc.dwSize = render.dwSize;
    rdesc.dwFlags = render.dwFlags;
    rdesc.dwBufferBytes = render.dwBufferBytes;
    rdesc.lpwfxFormat = &renderFormat;
    // Sized once and never grown, because cdesc later points into it. It must live until the
    // create call returns.
    std::vector<DSCEFFECTDESC> effects(capture.effects.size());
    for (size_t i = 0; i < effects.size(); ++i) {
      if (capture.effects[i].dwSize != sizeof(DSCEFFECTDESC)) return kEFail;
      effects[i].dwSize = capture.effects[i].dwSize;
      effects[i].dwFlags = capture.effects[i].dwFlags;
      // Any effect other than echo cancellation is requested as noise suppression, so a new enum
      // value needs its own case here.
      bool aec = capture.effects[i].effect == CaptureEffect::EchoCancellation;
      effects[i].guidDSCFXClass = aec ? GUID_DSCFX_CLASS_AEC : GUID_DSCFX_CLASS_NS;
      effects[i].guidDSCFXInstance = aec ? GUID_DSCFX_MS_AEC : GUID_DSCFX_MS_NS;
    }
    WAVEFORMATEX captureFormat = ToNative(capture.format);
    DSCBUFFERDESC cdesc{};
    cdesc.dwSize = capture.dwSize;
    cdesc.dwFlags = capture.dwFlags;
    cdesc.dwBufferBytes = capture.dwBufferBytes;
    cdesc.lpwfxFormat = &captureFormat;
    cdesc.dwFXCount = static_cast<DWORD>(effects.size());
    cdesc.lpDSCFXDesc = effects.empty() ? nullptr : effects.data();

    IDirectSoundFullDuplex* duplex = nullptr;
    IDirectSoundCaptureBuffer8* cbuf = nullptr;
    IDirectSoundBuffer8* rbuf = nullptr;
    // The two null ids select the default capture and render devices.
    HRESULT hr = ::DirectSoundFullDuplexCreate(nullptr, nullptr, &cdesc,
                                               &rdesc, window, level, &duplex, &cbuf, &rbuf, nullptr);
    if (FAILED(hr)) return hr;
    // Each interface is wrapped as soon as it is obtained, so an early return below releases what
    // exists and leaves out untouched. Members are destroyed in reverse order, which lets the
    // duplex object go last.
    FullDuplexObjects objects;
    objects.duplex = std::make_unique<DsFullDuplex>(duplex);
    // The version 8 interfaces extend the plain ones, so the same pointer serves the older
    // wrapper.
    objects.captureBuffer = std::make_unique<DsCaptureBuffer>(reinterpret_cast<IDirectSoundCaptureBuffer*>(cbuf));
    objects.renderBuffer = std::make_unique<DsRenderBuffer>(reinterpret_cast<IDirectSoundBuffer*>(rbuf));
    IDirectSound8* ds = nullptr;
    // QueryInterface adds a reference, so the device wrapper releases its own and not the one held
    // by the duplex wrapper.
    hr = duplex->QueryInterface(IID_IDirectSound8, reinterpret_cast<void**>(&ds));
    if (FAILED(hr)) return hr;
    objects.render = std::make_unique<DsRenderDevice>(reinterpret_cast<IDirectSound*>(ds));
    IDirectSoundCapture* dsc = nullptr;
    hr = duplex->QueryInterface(IID_IDirectSoundCapture, reinterpret_cast<void**>(&dsc));
    if (FAILED(hr)) return hr;
    objects.capture = std::make_unique<DsCaptureDevice>(dsc);
    *out = std::move(objects);
    return kSOk;
  }
};

}  // namespace

namespace internal {
// Built on the first call and shared by all later ones; C++ guarantees a single construction even
// when threads race here.
SoundLayer& DefaultSoundLayer() {
  static DirectSoundLayer layer;
  return layer;
}
}  // namespace internal

}  // namespace platform::dsound
