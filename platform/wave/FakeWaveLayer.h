// A wave layer for tests, on both targets. Recording and playing headers wait in the fake's queues
// until the test completes them (recorded bytes of its choosing; played buffers are kept); each
// completion is posted as a thread message to the device's callback thread, never run on the test's
// thread. Any call can be made to fail by name.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/wave/WaveLayer.h"

namespace platform::wave {

class FakeWaveLayer : public WaveLayer {
 public:
  struct Call {
    std::string name;
    uint32_t threadId;
  };

  // Names: "InOpen", "InPrepareHeader", "InUnprepareHeader", "InAddBuffer", "InStart", "InStop",
  // "InReset", "InClose", "OutOpen", "OutPrepareHeader", "OutUnprepareHeader", "OutWrite", "OutPause",
  // "OutRestart", "OutReset", "OutClose".
  void FailCall(const std::string& name, MMRESULT code = kMmError);
  void SetMixerCount(uint32_t n);

  // Completes the oldest queued recording header of the device with these bytes (at most its
  // length); false when none waits.
  bool CompleteInput(WaveInHandle h, const std::vector<uint8_t>& bytes);
  // Completes the oldest queued playing header; its bytes join Played().
  bool CompleteOutput(WaveOutHandle h);

  std::vector<WaveHeader*> QueuedInput(WaveInHandle h) const;
  // Copies of the playing headers' buffers, oldest first.
  std::vector<std::vector<uint8_t>> QueuedOutput(WaveOutHandle h) const;
  std::vector<std::vector<uint8_t>> Played(WaveOutHandle h) const;
  std::vector<Call> Calls() const;
  int CallCount(const std::string& name) const;
  // The last handles opened.
  WaveInHandle LastIn() const;
  WaveOutHandle LastOut() const;

  // Waits (real time, bounded) until pred holds; pred runs under the fake's lock, so it may call
  // nothing of the fake. Returns pred's last answer.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // For the predicates above: a snapshot taker that needs no lock (called under it).
  size_t QueuedInputUnlocked(WaveInHandle h) const;
  size_t QueuedOutputUnlocked(WaveOutHandle h) const;
  int CallCountUnlocked(const std::string& name) const;

  MMRESULT InOpen(WaveInHandle* out, const WaveFormatEx* format, uint32_t threadId, uintptr_t instance) override;
  MMRESULT InPrepareHeader(WaveInHandle h, WaveHeader* header) override;
  MMRESULT InUnprepareHeader(WaveInHandle h, WaveHeader* header) override;
  MMRESULT InAddBuffer(WaveInHandle h, WaveHeader* header) override;
  MMRESULT InStart(WaveInHandle h) override;
  MMRESULT InStop(WaveInHandle h) override;
  MMRESULT InReset(WaveInHandle h) override;
  MMRESULT InClose(WaveInHandle h) override;
  MMRESULT InGetErrorText(MMRESULT code, std::string* text) override;
  MMRESULT OutOpen(WaveOutHandle* out, const WaveFormatEx* format, uint32_t threadId, uintptr_t instance) override;
  MMRESULT OutPrepareHeader(WaveOutHandle h, WaveHeader* header) override;
  MMRESULT OutUnprepareHeader(WaveOutHandle h, WaveHeader* header) override;
  MMRESULT OutWrite(WaveOutHandle h, WaveHeader* header) override;
  MMRESULT OutPause(WaveOutHandle h) override;
  MMRESULT OutRestart(WaveOutHandle h) override;
  MMRESULT OutReset(WaveOutHandle h) override;
  MMRESULT OutClose(WaveOutHandle h) override;
  MMRESULT OutGetErrorText(MMRESULT code, std::string* text) override;
  uint32_t MixerGetNumDevs() override;

 private:
  struct Device {
    bool input = true;
    bool open = true;
    uint32_t threadId = 0;
    WaveFormatExtra format;
    bool started = false;
    bool paused = false;
    std::deque<WaveHeader*> queue;
    std::vector<std::vector<uint8_t>> played;
  };
  MMRESULT Enter(const char* name);  // under m_lock
  Device* Find(uintptr_t h);
  const Device* Find(uintptr_t h) const;  // closed devices too
  MMRESULT Open(bool input, uintptr_t* out, const WaveFormatEx* format, uint32_t threadId);
  MMRESULT Prepare(uintptr_t h, WaveHeader* header, bool prepare);
  MMRESULT Queue(uintptr_t h, WaveHeader* header);
  MMRESULT ResetDevice(uintptr_t h);
  MMRESULT Close(uintptr_t h);

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, MMRESULT> m_failures;
  std::map<uintptr_t, Device> m_devices;
  uintptr_t m_nextHandle = 0x100;
  WaveInHandle m_lastIn = 0;
  WaveOutHandle m_lastOut = 0;
  uint32_t m_mixers = 1;
  std::vector<Call> m_calls;
};

}  // namespace platform::wave
