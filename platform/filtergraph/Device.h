// Capture devices: their stream configuration, the device list, and the synthetic camera.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sync.h"
#include "platform/filtergraph/Filter.h"

namespace platform::fg {

// The stream configuration of a capture pin.
class StreamConfig {
 public:
  virtual ~StreamConfig() = default;
  virtual HRESULT GetNumberOfCapabilities(int* count, int* capsSize) = 0;
  virtual HRESULT GetStreamCaps(int i, MediaType* mt, uint8_t* caps) = 0;
  virtual HRESULT SetFormat(const MediaType& mt) = 0;
  virtual HRESULT GetFormat(MediaType* mt) = 0;
};

// A source filter's pins answer this to be configured.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // The pin of that category and its stream configuration; null when the device has none.
  virtual Pin* FindPin(const Guid& category) = 0;
  virtual StreamConfig* FindStreamConfig(const Guid& category) = 0;
};

struct DeviceEntry {
  std::string displayName;
  std::string friendlyName;
  std::function<std::shared_ptr<Filter>()> factory;
};

class DeviceEnumerator {
 public:
  // Real cameras first, then the synthetic camera while KESTRO_SYNTHETIC_CAMERA is 1.
  static std::vector<DeviceEntry> List();
  // Tests replace the list; an empty function restores it.
  static void SetListHook(std::function<std::vector<DeviceEntry>()> hook);
  // The first device, opened; failure when the list is empty.
  static HRESULT First(std::shared_ptr<Filter>* out);
  // Only a name equal to an enumerated display name binds.
  static HRESULT ParseDisplayName(const std::string& name, std::shared_ptr<Filter>* out);
};

constexpr const char* kSyntheticDisplayName = "kestro:synthetic";
constexpr const char* kSyntheticFriendlyName = "Kestro test pattern";

// Where a camera's pictures come from when they are not the test pattern (a real device).
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual bool Start(int w, int h, int64_t avgTimePerFrame) = 0;
  // Fills one bottom-up BGR picture (rows padded to 4); waits a bounded time, false when none came.
  virtual bool Read(uint8_t* out, int w, int h) = 0;
  virtual void Stop() = 0;
};

struct CameraConfig {
  struct Cap {
    int w, h;
    int64_t avgTimePerFrame;
  };
  std::vector<Cap> caps{{640, 480, 666666}, {320, 240, 666666}, {176, 144, 666666}};
  int capsSize = kVideoStreamCapsSize;
  bool capturePin = true;
  bool previewPin = false;
  bool stepped = true;  // Step(n) delivers; otherwise free-running at the format's interval
  std::shared_ptr<FrameSource> source;  // null: the test pattern; else the source paces the frames
};

// Real cameras of this machine (V4L2 when built with it), in device order.
std::vector<DeviceEntry> RealCameras();

// A camera filter: draws the test pattern, or carries a frame source's pictures. Stepped: Step(n) delivers n frames on the camera's own
// streaming thread and waits for them. Free-running: one frame per interval on the platform clock.
class SyntheticCamera : public Filter, public CaptureSource {
 public:
  explicit SyntheticCamera(CameraConfig cfg = {});
  ~SyntheticCamera() override;
  int GetPinCount() override;
  Pin* GetPin(int i) override;
  HRESULT Run() override;
  HRESULT Stop() override;
  Pin* FindPin(const Guid& category) override;
  StreamConfig* FindStreamConfig(const Guid& category) override;

  // Frames delivered by this call (fewer when the camera stops or is not running).
  int Step(int n);
  bool Running() const { return m_running.load(); }
  // Every SetFormat the camera took, in order.
  std::vector<MediaType> SetFormatCalls() const;
  uint32_t FramesDelivered() const { return m_frameNo.load(); }
  // Streaming threads started over the camera's life, and those alive now.
  int ThreadsStarted() const { return m_threadsStarted.load(); }
  static int LiveStreamingThreads();

 private:
  class CamPin;
  void StreamLoop();
  void DeliverFrame();

  CameraConfig m_cfg;
  std::vector<std::unique_ptr<CamPin>> m_pins;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::thread m_thread;
  std::thread::id m_threadId;
  std::atomic<bool> m_running{false};
  bool m_stop = false;
  int m_pending = 0;
  bool m_delivering = false;
  uint64_t m_stepDone = 0;
  std::atomic<uint32_t> m_frameNo{0};
  std::atomic<int> m_threadsStarted{0};
  std::vector<MediaType> m_setFormats;
  Event m_wake{false, false};
  friend class CamPin;
};

}  // namespace platform::fg
