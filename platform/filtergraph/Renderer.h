// The renderer at the end of a chain: keeps the last picture, its media type and a count, and has a
// video window whose calls it records. Tests set knobs; a person can ask for snapshots.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Types.h"
#include "platform/filtergraph/Filter.h"
#include "platform/filtergraph/NativeWindow.h"

namespace platform::fg {

// The video window of a renderer. Every call is recorded in order.
class VideoWindow {
 public:
  struct Call {
    std::string what;  // "put_Owner", "put_WindowStyle", "SetWindowPosition", "put_Visible", ...
    intptr_t a = 0, b = 0, c = 0, d = 0;
  };
  HRESULT put_Owner(HWND owner);
  HRESULT put_WindowStyle(long style);
  HRESULT SetWindowPosition(long x, long y, long w, long h);
  HRESULT put_Visible(long visible);
  HRESULT put_AutoShow(long autoShow);
  HRESULT get_FullScreenMode(long* mode);
  HRESULT put_FullScreenMode(long mode);
  HRESULT get_MessageDrain(HWND* drain);
  HRESULT put_MessageDrain(HWND drain);
  HRESULT SetWindowForeground(long focus);

  std::vector<Call> Calls() const;
  HWND Owner() const;
  bool Visible() const;
  // The system window showing the picture (Windows, once an owner was given); null elsewhere.
  HWND NativeHandle() const;
  void Present(const uint8_t* picture, int w, int h);

 private:
  void Record(const char* what, intptr_t a = 0, intptr_t b = 0, intptr_t c = 0, intptr_t d = 0);
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
  HWND m_owner = nullptr;
  HWND m_drain = nullptr;
  long m_visible = kOAFALSE;
  long m_fullScreen = kOAFALSE;
  long m_x = 0, m_y = 0, m_w = 0, m_h = 0;
  std::unique_ptr<NativeWindow> m_native;
};

class RecordingRenderer : public Filter {
 public:
  explicit RecordingRenderer(std::string name = "renderer");
  ~RecordingRenderer() override;
  int GetPinCount() override { return 1; }
  Pin* GetPin(int i) override { return i == 0 ? &m_in : nullptr; }
  // Stopping gives back a held sample (its delivery fails); running renders again.
  HRESULT Run() override;
  HRESULT Stop() override;

  // Knobs: accept only this size (0 x 0: any); hold each sample until Release is called.
  void AcceptOnlySize(int w, int h);
  void SetHoldSamples(bool hold);
  void ReleaseHeld();

  VideoWindow& Window() { return m_window; }
  std::vector<uint8_t> LastFrame() const;
  MediaType LastMediaType() const;
  int FrameCount() const;
  // The last sample's time (false when it had none) and discontinuity mark.
  bool LastSampleTime(int64_t* start, int64_t* stop, bool* discontinuity) const;
  // "BeginFlush", "EndFlush" and "NewSegment <start> <stop> <rate>" in the order they came.
  std::vector<std::string> StreamEvents() const;
  // Waits (bounded) until at least n frames arrived.
  bool WaitForFrames(int n, int timeoutMs = 10000) const;
  const std::string& Name() const { return m_name; }

  // Every renderer made by the graph is announced here (tests keep a reference).
  using CreatedHook = std::function<void(const std::shared_ptr<RecordingRenderer>&)>;
  static void SetCreatedHook(CreatedHook hook);
  static void Announce(const std::shared_ptr<RecordingRenderer>& r);

 private:
  class InPin : public Pin {
   public:
    explicit InPin(RecordingRenderer* r) : Pin(r, PinDirection::Input, "In"), m_r(r) {}
    HRESULT CheckMediaType(const MediaType& mt) override;
    HRESULT Receive(Sample& s) override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(int64_t start, int64_t stop, double rate) override;
   private:
    RecordingRenderer* m_r;
  };
  void AddEvent(std::string e);
  void WriteOutputs(const std::vector<uint8_t>& frame, int w, int h);

  std::string m_name;
  InPin m_in;
  VideoWindow m_window;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<uint8_t> m_last;
  MediaType m_lastType;
  int m_count = 0;
  bool m_lastHasTime = false, m_lastDiscontinuity = false;
  int64_t m_lastStart = 0, m_lastStop = 0;
  std::vector<std::string> m_events;
  int m_acceptW = 0, m_acceptH = 0;
  bool m_hold = false, m_released = false, m_stopped = false;
  uint32_t m_firstMs = 0, m_lastSnapshotMs = 0;
  bool m_snapshotted = false;
};

}  // namespace platform::fg
