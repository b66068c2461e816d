// The DirectSound-like sound layer under the play-mode-2 device: capture enumeration and buffers,
// render devices with primary and secondary buffers, and full-duplex creation. Results are
// HRESULT-style ints. On Windows the default layer is DirectSound itself; on Linux it is a stand-in
// with no device at all. Tests install the fake (FakeSoundLayer.h).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Sync.h"
#include "platform/Types.h"
#include "platform/wave/WaveFormatEx.h"

namespace platform::dsound {

using SoundResult = int32_t;
// The codes the callers test for (S_OK, S_FALSE, E_FAIL, DSERR_BUFFERLOST).
constexpr SoundResult kSOk = 0;
constexpr SoundResult kSFalse = 1;
constexpr SoundResult kEFail = static_cast<SoundResult>(0x80004005u);
constexpr SoundResult kDsErrBufferLost = static_cast<SoundResult>(0x88780096u);
inline bool Failed(SoundResult hr) { return hr < 0; }

// Buffer and cooperative-level flags with their system values.
constexpr uint32_t kDsbCapsPrimaryBuffer = 0x1;
constexpr uint32_t kDsbCapsGlobalFocus = 0x8000;
// GETCURRENTPOSITION2 | GLOBALFOCUS | CTRLPOSITIONNOTIFY | CTRLFREQUENCY | LOCSOFTWARE
constexpr uint32_t kDsbCapsFullDuplexRender = 0x18128;
constexpr uint32_t kDscbCapsCtrlFx = 0x200;
constexpr uint32_t kDscfxLocSoftware = 2;
constexpr uint32_t kDssclPriority = 2;
constexpr uint32_t kDsbStatusPlaying = 0x1;
constexpr uint32_t kDsbStatusBufferLost = 0x2;
constexpr uint32_t kDsbStatusLooping = 0x4;

// The system's descriptor sizes; the Windows layer checks them against its own structs.
constexpr uint32_t kRenderBufferDescSize = 36;
constexpr uint32_t kCaptureBufferDescSize = 28;
constexpr uint32_t kCaptureEffectDescSize = 48;

struct DeviceId {
  uint8_t bytes[16] = {};
  bool operator==(const DeviceId&) const = default;
};

struct RenderBufferDesc {
  uint32_t dwSize = kRenderBufferDescSize;
  uint32_t dwFlags = 0;
  uint32_t dwBufferBytes = 0;
  WaveFormatEx format;
};

enum class CaptureEffect { EchoCancellation, NoiseSuppression };
struct CaptureEffectDesc {
  uint32_t dwSize = kCaptureEffectDescSize;
  uint32_t dwFlags = 0;
  CaptureEffect effect = CaptureEffect::EchoCancellation;
};

struct CaptureBufferDesc {
  uint32_t dwSize = kCaptureBufferDescSize;
  uint32_t dwFlags = 0;
  uint32_t dwBufferBytes = 0;
  WaveFormatEx format;
  std::vector<CaptureEffectDesc> effects;
};

// What a lock hands out: a second region when the range wraps past the end of the ring.
struct LockedRegions {
  uint8_t* p1 = nullptr;
  uint32_t n1 = 0;
  uint8_t* p2 = nullptr;
  uint32_t n2 = 0;
};

class CaptureBuffer {
 public:
  virtual ~CaptureBuffer() = default;
  virtual SoundResult Start(bool looping) = 0;
  virtual SoundResult Stop() = 0;
  virtual SoundResult GetCurrentPosition(uint32_t* capture, uint32_t* read) = 0;
  virtual SoundResult Lock(uint32_t offset, uint32_t bytes, LockedRegions* out) = 0;
  virtual SoundResult Unlock(const LockedRegions& regions) = 0;
  // The event (auto-reset) is signalled when capture passes each position. It must outlive the buffer.
  virtual SoundResult SetNotificationPositions(const std::vector<uint32_t>& positions, Event* event) = 0;
  virtual SoundResult GetFormat(WaveFormatEx* out) = 0;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual SoundResult CreateBuffer(const WaveFormatEx& format, uint32_t bytes, uint32_t flags,
                                   std::unique_ptr<CaptureBuffer>* out) = 0;
};

class RenderBuffer {
 public:
  virtual ~RenderBuffer() = default;
  virtual SoundResult GetStatus(uint32_t* status) = 0;
  virtual SoundResult Restore() = 0;
  virtual SoundResult SetCurrentPosition(uint32_t position) = 0;
  virtual SoundResult GetFormat(WaveFormatEx* out) = 0;
  // Primary buffers only.
  virtual SoundResult SetFormat(const WaveFormatEx& format) = 0;
  virtual SoundResult Lock(uint32_t offset, uint32_t bytes, LockedRegions* out) = 0;
  virtual SoundResult Unlock(const LockedRegions& regions) = 0;
  virtual SoundResult Play(bool looping) = 0;
  virtual SoundResult Stop() = 0;
  virtual SoundResult GetCurrentPosition(uint32_t* play, uint32_t* write) = 0;
};

class RenderDevice {
 public:
  virtual ~RenderDevice() = default;
  virtual SoundResult SetCooperativeLevel(HWND window, uint32_t level) = 0;
  virtual SoundResult CreatePrimary(std::unique_ptr<RenderBuffer>* out) = 0;
  virtual SoundResult CreateSecondary(const WaveFormatEx& format, uint32_t bytes, uint32_t flags,
                                      std::unique_ptr<RenderBuffer>* out) = 0;
};

// The full-duplex object itself; its devices and buffers are handed out beside it.
class FullDuplex {
 public:
  virtual ~FullDuplex() = default;
};

struct FullDuplexObjects {
  std::unique_ptr<FullDuplex> duplex;
  std::unique_ptr<CaptureDevice> capture;
  std::unique_ptr<CaptureBuffer> captureBuffer;
  std::unique_ptr<RenderDevice> render;
  std::unique_ptr<RenderBuffer> renderBuffer;
};

// id null: no id (the primary capture driver). Return false to stop the enumeration.
using CaptureEnumCallback = std::function<bool(const DeviceId* id, const std::string& description)>;

class SoundLayer {
 public:
  virtual ~SoundLayer() = default;
  virtual SoundResult InitializeCom() = 0;
  virtual SoundResult EnumerateCapture(const CaptureEnumCallback& callback) = 0;
  // id null: the default device.
  virtual SoundResult CreateCapture(const DeviceId* id, std::unique_ptr<CaptureDevice>* out) = 0;
  virtual SoundResult CreateRender(const DeviceId* id, std::unique_ptr<RenderDevice>* out) = 0;
  // Default capture and render devices.
  virtual SoundResult CreateFullDuplex(const CaptureBufferDesc& capture, const RenderBufferDesc& render,
                                       HWND window, uint32_t level, FullDuplexObjects* out) = 0;
};

// Linux's default: no sound device. Enumeration finds nothing and every creation fails.
class NoDeviceSoundLayer : public SoundLayer {
 public:
  SoundResult InitializeCom() override { return kSOk; }
  SoundResult EnumerateCapture(const CaptureEnumCallback&) override { return kSOk; }
  SoundResult CreateCapture(const DeviceId*, std::unique_ptr<CaptureDevice>*) override { return kEFail; }
  SoundResult CreateRender(const DeviceId*, std::unique_ptr<RenderDevice>*) override { return kEFail; }
  SoundResult CreateFullDuplex(const CaptureBufferDesc&, const RenderBufferDesc&, HWND, uint32_t,
                               FullDuplexObjects*) override {
    return kEFail;
  }
};

// The layer in use (the target's default unless a test installed one).
SoundLayer& GetSoundLayer();
// nullptr restores the default. Install before any device is created.
void SetSoundLayer(SoundLayer* layer);

class ScopedSoundLayer {
 public:
  explicit ScopedSoundLayer(SoundLayer& layer) { SetSoundLayer(&layer); }
  ~ScopedSoundLayer() { SetSoundLayer(nullptr); }
  ScopedSoundLayer(const ScopedSoundLayer&) = delete;
  ScopedSoundLayer& operator=(const ScopedSoundLayer&) = delete;
};

namespace internal {
SoundLayer& DefaultSoundLayer();
}

}  // namespace platform::dsound
