/*
 * Plays the part of the sound system in memory, so tests can script devices, failures and lost
 * buffers and inspect what the code did. Calls on the layer, its devices and its buffers go
 * through Enter, which logs the call's name and returns any error set for it. Each buffer shares a
 * state object with the layer, which hands it to the test, so the state can outlive the buffer.
 * The layer's m_lock guards the log and the settings, while each state's own lock guards its ring
 * and flags. Devices and buffers hold a plain pointer to the layer, so it must still exist
 * whenever they are called.
 */
#include "platform/dsound/FakeSoundLayer.h"

#include <algorithm>
#include <cstring>

namespace platform::dsound {
namespace {

SoundResult LockRing(std::vector<uint8_t>& ring, uint32_t offset, uint32_t bytes, LockedRegions* out) {
  const uint32_t size = static_cast<uint32_t>(ring.size());
  // An offset at or past the end is refused, not wrapped, and a failed lock leaves out untouched.
  if (!out || size == 0 || offset >= size || bytes == 0 || bytes > size) return kEFail;
  *out = LockedRegions{};
  out->p1 = ring.data() + offset;
  // In a ring of 100 bytes, locking 50 at offset 80 gives 20 bytes at the end and 30 from the
  // start. Without a wrap the second region stays empty.
  out->n1 = std::min(bytes, size - offset);
  if (out->n1 < bytes) {
    out->p2 = ring.data();
    out->n2 = bytes - out->n1;
  }
  return kSOk;
}

// A lock hands out a copy of the locked bytes, and a render buffer's unlock writes it back: the test
// reads and writes the rings under the state's lock while the code fills or reads a locked region
// (DirectSound's own memory makes no such promise, and a test must not race the code for it).
struct LockedCopy {
  // The regions handed out point into this vector, so they hold only until the next successful
  // lock refills it.
  std::vector<uint8_t> bytes;
  uint32_t offset = 0;
  // Set by LockCopy and cleared by UnlockCopy, so an unlock without a lock before it changes
  // nothing.
  bool held = false;
};

SoundResult LockCopy(std::vector<uint8_t>& ring, uint32_t offset, uint32_t bytes, LockedCopy& copy,
                     LockedRegions* out) {
  LockedRegions direct;
  // kSOk tests as false, so only an error returns here. LockRing also rejects a null out, which is
  // why out can be written below without a check. A refused lock leaves an earlier copy held.
  if (SoundResult hr = LockRing(ring, offset, bytes, &direct)) return hr;
  // A second lock before the unlock replaces the first copy, and what was written there never
  // reaches the ring.
  copy.bytes.assign(direct.p1, direct.p1 + direct.n1);
  if (direct.p2) copy.bytes.insert(copy.bytes.end(), direct.p2, direct.p2 + direct.n2);
  copy.offset = offset;
  copy.held = true;
  *out = LockedRegions{};
  out->p1 = copy.bytes.data();
  out->n1 = direct.n1;
  if (direct.n2) {
    // In the copy the wrapped part follows directly after the first, although in the ring it sits
    // at the start.
    out->p2 = copy.bytes.data() + direct.n1;
    out->n2 = direct.n2;
  }
  return kSOk;
}

// The whole locked range is written back, whatever part of it the caller filled, so ring bytes
// changed there since the lock are overwritten. The regions the caller passes to Unlock play no
// part.
void UnlockCopy(std::vector<uint8_t>& ring, LockedCopy& copy, bool writeBack) {
  if (!copy.held) return;
  copy.held = false;
  if (!writeBack || ring.empty()) return;
  // The modulo undoes the wrap: with offset 80 in a ring of 100, byte 20 of the copy lands at 0.
  for (size_t i = 0; i < copy.bytes.size(); ++i) ring[(copy.offset + i) % ring.size()] = copy.bytes[i];
}

// The capture side of the fake: the code under test starts, locks and polls it, while
// FakeCaptureState::Capture plays the device and fills the ring.
class FakeCaptureBuffer : public CaptureBuffer {
 public:
  FakeCaptureBuffer(FakeSoundLayer* layer, std::shared_ptr<FakeCaptureState> state)
      : m_layer(layer), m_state(std::move(state)) {}
  ~FakeCaptureBuffer() override {
    // Capture sets the event under this same lock. Once the destructor has cleared the pointer, no
    // later Capture can touch the event, and its owner may destroy it.
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->released = true;
    m_state->event = nullptr;
    m_state->started = false;
  }
  SoundResult Start(bool looping) override {
    // Enter has released the layer's lock by the time the state's lock is taken, so the two are
    // not nested. A scripted error returns before the state changes, yet the call is in the log.
    if (SoundResult hr = m_layer->Enter("CaptureBuffer.Start")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->started = true;
    m_state->looping = looping;
    return kSOk;
  }
  SoundResult Stop() override {
    if (SoundResult hr = m_layer->Enter("CaptureBuffer.Stop")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->started = false;
    return kSOk;
  }
  SoundResult GetCurrentPosition(uint32_t* capture, uint32_t* read) override {
    if (SoundResult hr = m_layer->Enter("CaptureBuffer.GetCurrentPosition")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Both cursors are the same: whatever was captured can be read at once.
    if (capture) *capture = m_state->cursor;
    if (read) *read = m_state->cursor;
    return kSOk;
  }
  SoundResult Lock(uint32_t offset, uint32_t bytes, LockedRegions* out) override {
    if (SoundResult hr = m_layer->Enter("CaptureBuffer.Lock")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    return LockCopy(m_state->ring, offset, bytes, m_locked, out);
  }
  SoundResult Unlock(const LockedRegions&) override {
    {
      // The copy is released before Enter is asked, so a scripted Unlock error still ends the
      // lock.
      std::lock_guard<std::mutex> guard(m_state->lock);
      UnlockCopy(m_state->ring, m_locked, false);  // the code only reads a capture ring
    }
    return m_layer->Enter("CaptureBuffer.Unlock");
  }
  SoundResult SetNotificationPositions(const std::vector<uint32_t>& positions, Event* event) override {
    if (SoundResult hr = m_layer->Enter("CaptureBuffer.SetNotificationPositions")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    // The positions are kept for the test to look at. Capture does not consult them: it sets the
    // event once per call.
    m_state->positions = positions;
    m_state->event = event;
    return kSOk;
  }
  SoundResult GetFormat(WaveFormatEx* out) override {
    if (SoundResult hr = m_layer->Enter("CaptureBuffer.GetFormat")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (out) *out = m_state->format;
    return kSOk;
  }

 private:
  FakeSoundLayer* m_layer;
  std::shared_ptr<FakeCaptureState> m_state;
  LockedCopy m_locked;  // under m_state->lock
};

class FakeCaptureDevice : public CaptureDevice {
 public:
  explicit FakeCaptureDevice(FakeSoundLayer* layer) : m_layer(layer) {}
  SoundResult CreateBuffer(const WaveFormatEx& format, uint32_t bytes, uint32_t flags,
                           std::unique_ptr<CaptureBuffer>* out) override {
    if (SoundResult hr = m_layer->Enter("Capture.CreateBuffer")) return hr;
    // A refused format or size is still logged, but no state is made, so LastCaptureBuffer keeps
    // returning the earlier one.
    if (!out || bytes == 0 || !m_layer->AcceptsFormat(format)) return kEFail;
    *out = std::make_unique<FakeCaptureBuffer>(m_layer, m_layer->NewCaptureBuffer(format, bytes, flags));
    return kSOk;
  }

 private:
  FakeSoundLayer* m_layer;
};

// The render side of the fake. Play and Stop only switch flags and nothing here advances the
// position, so no sound is consumed by itself.
class FakeRenderBuffer : public RenderBuffer {
 public:
  FakeRenderBuffer(FakeSoundLayer* layer, std::shared_ptr<FakeRenderState> state)
      : m_layer(layer), m_state(std::move(state)) {}
  ~FakeRenderBuffer() override {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->released = true;
    m_state->playing = false;
  }
  SoundResult GetStatus(uint32_t* status) override {
    if (SoundResult hr = m_layer->Enter("RenderBuffer.GetStatus")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    uint32_t s = 0;
    if (m_state->playing) s |= kDsbStatusPlaying;
    // Looping is reported only while playing, even if the flag is still set from an earlier Play.
    if (m_state->playing && m_state->looping) s |= kDsbStatusLooping;
    if (m_state->lostTimes != 0) s |= kDsbStatusBufferLost;
    if (status) *status = s;
    return kSOk;
  }
  SoundResult Restore() override {
    if (SoundResult hr = m_layer->Enter("RenderBuffer.Restore")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    ++m_state->restoreCalls;
    // A count of 2 makes two calls fail and the third succeed. The call that brings the count to 0
    // still reports the loss, though Lock works from then on. A negative count is never lowered,
    // so the buffer stays lost.
    if (m_state->lostTimes == 0) return kSOk;
    if (m_state->lostTimes > 0) --m_state->lostTimes;
    return kDsErrBufferLost;
  }
  SoundResult SetCurrentPosition(uint32_t position) override {
    if (SoundResult hr = m_layer->Enter("RenderBuffer.SetCurrentPosition")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Stored as given, without a check against the ring's size.
    m_state->position = position;
    return kSOk;
  }
  SoundResult GetFormat(WaveFormatEx* out) override {
    if (SoundResult hr = m_layer->Enter("RenderBuffer.GetFormat")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (out) *out = m_state->format;
    return kSOk;
  }
  SoundResult SetFormat(const WaveFormatEx& format) override {
    if (SoundResult hr = m_layer->Enter("RenderBuffer.SetFormat")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Only a primary buffer takes a new format; a refused call does not raise formatSets.
    if (!m_state->primary) return kEFail;
    m_state->format = format;
    ++m_state->formatSets;
    return kSOk;
  }
  SoundResult Lock(uint32_t offset, uint32_t bytes, LockedRegions* out) override {
    if (SoundResult hr = m_layer->Enter("RenderBuffer.Lock")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Any nonzero count, negative included, blocks the lock.
    if (m_state->lostTimes != 0) return kDsErrBufferLost;
    return LockCopy(m_state->ring, offset, bytes, m_locked, out);
  }
  SoundResult Unlock(const LockedRegions&) override {
    {
      std::lock_guard<std::mutex> guard(m_state->lock);
      // Written back before Enter, so the data reaches the ring even when an error is scripted for
      // Unlock.
      UnlockCopy(m_state->ring, m_locked, true);
    }
    return m_layer->Enter("RenderBuffer.Unlock");
  }
  SoundResult Play(bool looping) override {
    if (SoundResult hr = m_layer->Enter("RenderBuffer.Play")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->playing = true;
    m_state->looping = looping;
    return kSOk;
  }
  SoundResult Stop() override {
    if (SoundResult hr = m_layer->Enter("RenderBuffer.Stop")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->playing = false;
    return kSOk;
  }
  SoundResult GetCurrentPosition(uint32_t* play, uint32_t* write) override {
    if (SoundResult hr = m_layer->Enter("RenderBuffer.GetCurrentPosition")) return hr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (play) *play = m_state->position;
    if (write) *write = m_state->position;
    return kSOk;
  }

 private:
  FakeSoundLayer* m_layer;
  std::shared_ptr<FakeRenderState> m_state;
  LockedCopy m_locked;  // under m_state->lock
};

class FakeRenderDevice : public RenderDevice {
 public:
  explicit FakeRenderDevice(FakeSoundLayer* layer) : m_layer(layer) {}
  SoundResult SetCooperativeLevel(HWND window, uint32_t level) override {
    if (SoundResult hr = m_layer->Enter("Render.SetCooperativeLevel")) return hr;
    // Recorded only when the call succeeds, so LastWindow and LastCooperativeLevel never show an
    // attempt that failed here.
    m_layer->RecordCooperativeLevel(window, level);
    return kSOk;
  }
  SoundResult CreatePrimary(std::unique_ptr<RenderBuffer>* out) override {
    if (SoundResult hr = m_layer->Enter("Render.CreatePrimary")) return hr;
    // Two 8-bit channels make a 2-byte block, and 22050 blocks a second make 44100 bytes. The
    // primary is created with an empty ring, so locking it fails.
    WaveFormatEx format;  // the device's own format until someone sets one
    format.wFormatTag = kWaveFormatPcm;
    format.nChannels = 2;
    format.nSamplesPerSec = 22050;
    format.wBitsPerSample = 8;
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = 44100;
    *out = std::make_unique<FakeRenderBuffer>(m_layer, m_layer->NewRenderBuffer(true, format, 0, kDsbCapsPrimaryBuffer));
    return kSOk;
  }
  SoundResult CreateSecondary(const WaveFormatEx& format, uint32_t bytes, uint32_t flags,
                              std::unique_ptr<RenderBuffer>* out) override {
    if (SoundResult hr = m_layer->Enter("Render.CreateSecondary")) return hr;
    // Unlike capture, no format filter applies here.
    if (!out || bytes == 0) return kEFail;
    *out = std::make_unique<FakeRenderBuffer>(m_layer, m_layer->NewRenderBuffer(false, format, bytes, flags));
    return kSOk;
  }

 private:
  FakeSoundLayer* m_layer;
};

// Has no behaviour of its own; it fills the duplex slot that CreateFullDuplex hands out.
class FakeFullDuplex : public FullDuplex {};

}  // namespace

// Plays the device: writes n bytes at the cursor, or zeros when data is null. With a ring of 8 and
// the cursor at 6, four bytes go to 6, 7, 0 and 1 and leave the cursor at 2. The ring fills and
// wraps even when the buffer is stopped or not looping; only the event depends on started.
void FakeCaptureState::Capture(const uint8_t* data, size_t n) {
  Event* toFire = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    const size_t size = ring.size();
    if (size == 0) return;
    for (size_t i = 0; i < n; ++i) {
      ring[cursor] = data ? data[i] : 0;
      cursor = static_cast<uint32_t>((cursor + 1) % size);
    }
    if (started) toFire = event;
    // Fired under the lock: the buffer's release drops the event under the same lock.
    if (toFire) toFire->Set();
  }
}

void FakeSoundLayer::SetCaptureDevices(std::vector<CaptureEntry> devices) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_devices = std::move(devices);
}

// Builds entries numbered from 1, with an optional leading one that has no id, as the primary
// driver does. The number is held in a single id byte, so ids repeat beyond 256 devices.
std::vector<FakeSoundLayer::CaptureEntry> FakeSoundLayer::MakeDevices(int n, bool withPrimary) {
  std::vector<CaptureEntry> devices;
  if (withPrimary) devices.push_back({std::nullopt, "Primary Sound Capture Driver"});
  for (int i = 1; i <= n; ++i) {
    DeviceId id;
    id.bytes[0] = static_cast<uint8_t>(i);
    id.bytes[15] = 0xA5;
    devices.push_back({id, "Device " + std::to_string(i)});
  }
  return devices;
}

// The name must match the text passed to Enter exactly, for example "RenderBuffer.Play". The error
// stays in force for every later call of that name until it is replaced; setting kSOk lets the
// call succeed again.
void FakeSoundLayer::FailCall(const std::string& name, SoundResult hr) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_failures[name] = hr;
}

void FakeSoundLayer::SetCaptureFormatFilter(std::function<bool(const WaveFormatEx&)> accept) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_acceptFormat = std::move(accept);
}

// Applies to secondary buffers created afterwards; those that exist keep their own count.
void FakeSoundLayer::SetSecondaryLost(int times) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_secondaryLost = times;
}

int FakeSoundLayer::CallCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<int>(m_calls.size());
}

// Returns a copy, so the caller's list does not grow with later calls.
std::vector<std::string> FakeSoundLayer::Calls() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_calls;
}

std::vector<std::optional<DeviceId>> FakeSoundLayer::CaptureOpens() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_captureOpens;
}

// Null until a capture buffer has been created. The state stays available after its buffer is
// destroyed, so a test can check released.
std::shared_ptr<FakeCaptureState> FakeSoundLayer::LastCaptureBuffer() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_captureBuffers.empty() ? nullptr : m_captureBuffers.back();
}

std::shared_ptr<FakeRenderState> FakeSoundLayer::LastSecondary() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastSecondary;
}

std::shared_ptr<FakeRenderState> FakeSoundLayer::LastPrimary() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastPrimary;
}

// Holds the description from the latest attempt, including one that failed.
std::optional<CaptureBufferDesc> FakeSoundLayer::LastDuplexCapture() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_duplexCapture;
}

std::optional<RenderBufferDesc> FakeSoundLayer::LastDuplexRender() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_duplexRender;
}

uint32_t FakeSoundLayer::LastCooperativeLevel() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_level;
}

HWND FakeSoundLayer::LastWindow() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_window;
}

// Logs the name before looking for an error, so failed calls count too. It takes m_lock itself, so
// a caller that already holds that lock would deadlock.
SoundResult FakeSoundLayer::Enter(const char* name) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_calls.emplace_back(name);
  auto it = m_failures.find(name);
  return it == m_failures.end() ? kSOk : it->second;
}

std::shared_ptr<FakeCaptureState> FakeSoundLayer::NewCaptureBuffer(const WaveFormatEx& format, uint32_t bytes,
                                                                    uint32_t flags) {
  auto state = std::make_shared<FakeCaptureState>();
  state->format = format;
  state->flags = flags;
  state->ring.assign(bytes, 0xEE);  // never captured: not silence, so stale reads show
  // The state is complete before it is published, so another thread that fetches it never sees it
  // half filled.
  std::lock_guard<std::mutex> guard(m_lock);
  m_captureBuffers.push_back(state);
  return state;
}

std::shared_ptr<FakeRenderState> FakeSoundLayer::NewRenderBuffer(bool primary, const WaveFormatEx& format,
                                                                  uint32_t bytes, uint32_t flags) {
  auto state = std::make_shared<FakeRenderState>();
  state->primary = primary;
  state->format = format;
  state->flags = flags;
  // The same filler as for capture: bytes the code never wrote stand out from those it did.
  state->ring.assign(bytes, 0xEE);
  std::lock_guard<std::mutex> guard(m_lock);
  if (primary) {
    m_lastPrimary = state;
  } else {
    // Each secondary gets its own copy of the count, so restoring one does not use up another's
    // losses.
    state->lostTimes = m_secondaryLost;
    m_lastSecondary = state;
  }
  return state;
}

bool FakeSoundLayer::AcceptsFormat(const WaveFormatEx& format) const {
  std::lock_guard<std::mutex> guard(m_lock);
  // With no filter set, every format passes. The filter runs under m_lock and must not call back
  // into the layer.
  return !m_acceptFormat || m_acceptFormat(format);
}

void FakeSoundLayer::RecordCooperativeLevel(HWND window, uint32_t level) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_window = window;
  m_level = level;
}

SoundResult FakeSoundLayer::InitializeCom() { return Enter("InitializeCom"); }

SoundResult FakeSoundLayer::EnumerateCapture(const CaptureEnumCallback& callback) {
  if (SoundResult hr = Enter("EnumerateCapture")) return hr;
  std::vector<CaptureEntry> devices;
  {
    // The list is copied so that the callback runs without the lock and may call the layer. The id
    // pointers it receives refer to this copy and end with the enumeration.
    std::lock_guard<std::mutex> guard(m_lock);
    devices = m_devices;
  }
  for (const auto& d : devices) {
    // An entry without an id is passed as null. A callback that returns false ends the loop, and
    // the result is still success.
    if (!callback(d.id ? &*d.id : nullptr, d.description)) break;
  }
  return kSOk;
}

SoundResult FakeSoundLayer::CreateCapture(const DeviceId* id, std::unique_ptr<CaptureDevice>* out) {
  {
    // Noted before Enter, so a failed open also shows which device was asked for. A null id is
    // stored as an empty entry.
    std::lock_guard<std::mutex> guard(m_lock);
    m_captureOpens.push_back(id ? std::optional<DeviceId>(*id) : std::nullopt);
  }
  if (SoundResult hr = Enter("CreateCapture")) return hr;
  *out = std::make_unique<FakeCaptureDevice>(this);
  return kSOk;
}

// The device id is ignored and not recorded.
SoundResult FakeSoundLayer::CreateRender(const DeviceId*, std::unique_ptr<RenderDevice>* out) {
  if (SoundResult hr = Enter("CreateRender")) return hr;
  *out = std::make_unique<FakeRenderDevice>(this);
  return kSOk;
}

SoundResult FakeSoundLayer::CreateFullDuplex(const CaptureBufferDesc& capture, const RenderBufferDesc& render,
                                             HWND window, uint32_t level, FullDuplexObjects* out) {
  {
    // Both descriptions are kept before the scripted error is checked, so a test can inspect a
    // failed request.
    std::lock_guard<std::mutex> guard(m_lock);
    m_duplexCapture = capture;
    m_duplexRender = render;
  }
  if (SoundResult hr = Enter("CreateFullDuplex")) return hr;
  RecordCooperativeLevel(window, level);
  FullDuplexObjects objects;
  objects.duplex = std::make_unique<FakeFullDuplex>();
  objects.capture = std::make_unique<FakeCaptureDevice>(this);
  objects.render = std::make_unique<FakeRenderDevice>(this);
  // The buffers are made directly, not through the devices' create calls: only "CreateFullDuplex"
  // is logged, and neither the format filter nor the zero-size check applies. The states still
  // become LastCaptureBuffer and LastSecondary, and the render buffer takes the count from
  // SetSecondaryLost.
  objects.captureBuffer = std::make_unique<FakeCaptureBuffer>(
      this, NewCaptureBuffer(capture.format, capture.dwBufferBytes, capture.dwFlags));
  objects.renderBuffer = std::make_unique<FakeRenderBuffer>(
      this, NewRenderBuffer(false, render.format, render.dwBufferBytes, render.dwFlags));
  *out = std::move(objects);
  return kSOk;
}

}  // namespace platform::dsound
