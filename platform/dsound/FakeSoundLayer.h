// A sound layer for tests, on both targets. Capture buffers are rings the test fills (moving the
// capture cursor and firing the notification event); render buffers are rings that keep what was
// written. A lock hands out a copy of the locked bytes and a render buffer's unlock commits it, so a
// test may read a ring under its state's lock while the code fills one. Any call can be made to fail
// by name, a render buffer can report itself lost a number of times, and the enumeration reports the
// devices the test lists.
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "platform/dsound/SoundLayer.h"

namespace platform::dsound {

// Shared by the fake buffer and the test, so the test can still look after the code released it.
struct FakeCaptureState {
  std::mutex lock;
  WaveFormatEx format;
  uint32_t flags = 0;
  std::vector<uint8_t> ring;
  uint32_t cursor = 0;  // capture and read position
  bool started = false;
  bool looping = false;
  bool released = false;
  std::vector<uint32_t> positions;
  Event* event = nullptr;  // dropped when the buffer is released

  // Writes the bytes at the cursor (wrapping), moves the cursor and fires the event.
  void Capture(const uint8_t* data, size_t n);
};

struct FakeRenderState {
  std::mutex lock;
  bool primary = false;
  WaveFormatEx format;
  uint32_t flags = 0;
  std::vector<uint8_t> ring;
  int lostTimes = 0;  // the buffer reports itself lost this many more times; -1: for good
  int restoreCalls = 0;
  bool playing = false;
  bool looping = false;
  bool released = false;
  uint32_t position = 0;
  int formatSets = 0;
};

class FakeSoundLayer : public SoundLayer {
 public:
  struct CaptureEntry {
    std::optional<DeviceId> id;
    std::string description;
  };

  // Devices the enumeration reports, in order.
  void SetCaptureDevices(std::vector<CaptureEntry> devices);
  // n devices with ids "Device 1" ... and, when asked, the primary driver (no id) first.
  static std::vector<CaptureEntry> MakeDevices(int n, bool withPrimary);
  // Every later call of that name answers hr. Names: "InitializeCom", "EnumerateCapture",
  // "CreateCapture", "CreateRender", "CreateFullDuplex", "Capture.CreateBuffer", "CaptureBuffer.Start",
  // "CaptureBuffer.Stop", "CaptureBuffer.GetCurrentPosition", "CaptureBuffer.Lock",
  // "CaptureBuffer.SetNotificationPositions", "CaptureBuffer.GetFormat", "Render.SetCooperativeLevel",
  // "Render.CreatePrimary", "Render.CreateSecondary", "RenderBuffer.GetStatus", "RenderBuffer.Restore",
  // "RenderBuffer.SetCurrentPosition", "RenderBuffer.GetFormat", "RenderBuffer.SetFormat",
  // "RenderBuffer.Lock", "RenderBuffer.Play", "RenderBuffer.Stop", "RenderBuffer.GetCurrentPosition".
  void FailCall(const std::string& name, SoundResult hr = kEFail);
  // Formats the capture device refuses (the format scan).
  void SetCaptureFormatFilter(std::function<bool(const WaveFormatEx&)> accept);
  // Secondary buffers made from now on start lost this many times (-1: for good).
  void SetSecondaryLost(int times);

  int CallCount() const;
  std::vector<std::string> Calls() const;
  std::vector<std::optional<DeviceId>> CaptureOpens() const;
  // The last capture buffer made with the buffer's size (format scans make one-second ones).
  std::shared_ptr<FakeCaptureState> LastCaptureBuffer() const;
  std::shared_ptr<FakeRenderState> LastSecondary() const;
  std::shared_ptr<FakeRenderState> LastPrimary() const;
  std::optional<CaptureBufferDesc> LastDuplexCapture() const;
  std::optional<RenderBufferDesc> LastDuplexRender() const;
  uint32_t LastCooperativeLevel() const;
  HWND LastWindow() const;

  SoundResult InitializeCom() override;
  SoundResult EnumerateCapture(const CaptureEnumCallback& callback) override;
  SoundResult CreateCapture(const DeviceId* id, std::unique_ptr<CaptureDevice>* out) override;
  SoundResult CreateRender(const DeviceId* id, std::unique_ptr<RenderDevice>* out) override;
  SoundResult CreateFullDuplex(const CaptureBufferDesc& capture, const RenderBufferDesc& render, HWND window,
                               uint32_t level, FullDuplexObjects* out) override;

  // For the fake's own objects.
  SoundResult Enter(const char* name);
  std::shared_ptr<FakeCaptureState> NewCaptureBuffer(const WaveFormatEx& format, uint32_t bytes, uint32_t flags);
  std::shared_ptr<FakeRenderState> NewRenderBuffer(bool primary, const WaveFormatEx& format, uint32_t bytes,
                                                   uint32_t flags);
  bool AcceptsFormat(const WaveFormatEx& format) const;
  void RecordCooperativeLevel(HWND window, uint32_t level);

 private:
  mutable std::mutex m_lock;
  std::vector<CaptureEntry> m_devices;
  std::map<std::string, SoundResult> m_failures;
  std::function<bool(const WaveFormatEx&)> m_acceptFormat;
  int m_secondaryLost = 0;
  std::vector<std::string> m_calls;
  std::vector<std::optional<DeviceId>> m_captureOpens;
  std::vector<std::shared_ptr<FakeCaptureState>> m_captureBuffers;
  std::shared_ptr<FakeRenderState> m_lastSecondary;
  std::shared_ptr<FakeRenderState> m_lastPrimary;
  std::optional<CaptureBufferDesc> m_duplexCapture;
  std::optional<RenderBufferDesc> m_duplexRender;
  uint32_t m_level = 0;
  HWND m_window = nullptr;
};

}  // namespace platform::dsound
