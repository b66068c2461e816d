// The wave layer under the play-mode-1 devices: waveIn/waveOut-style recording and playing with
// completions posted as thread messages to the device's own thread, and the thread message queue
// those arrive on. Windows: winmm and the thread's real message queue. Linux: our own thread queues
// and, by default, a stand-in with no wave device (opens fail with the no-driver code). Tests install
// the fake (FakeWaveLayer.h).
#pragma once
#include <cstdint>
#include <string>

#include "platform/Types.h"
#include "platform/wave/WaveFormatEx.h"

namespace platform::wave {

using MMRESULT = uint32_t;
constexpr MMRESULT kMmNoError = 0;
constexpr MMRESULT kMmError = 1;
constexpr MMRESULT kMmBadDeviceId = 2;
constexpr MMRESULT kMmInvalidHandle = 5;
constexpr MMRESULT kMmNoDriver = 6;
constexpr MMRESULT kMmNoMemory = 7;
constexpr MMRESULT kMmInvalidParam = 11;
constexpr MMRESULT kWaveErrUnprepared = 34;
constexpr MMRESULT kWaveErrStillPlaying = 33;
constexpr size_t kMaxErrorText = 256;

// The device's messages to its callback thread: wParam the device handle, lParam the header.
constexpr UINT kMmWomOpen = 0x3BB;
constexpr UINT kMmWomClose = 0x3BC;
constexpr UINT kMmWomDone = 0x3BD;
constexpr UINT kMmWimOpen = 0x3BE;
constexpr UINT kMmWimClose = 0x3BF;
constexpr UINT kMmWimData = 0x3C0;

constexpr uint32_t kWhdrDone = 0x1;
constexpr uint32_t kWhdrPrepared = 0x2;
constexpr uint32_t kWhdrInQueue = 0x10;

// Laid out as the system's wave header, so on Windows it is handed to winmm as it is.
struct WaveHeader {
  char* lpData = nullptr;
  uint32_t dwBufferLength = 0;
  uint32_t dwBytesRecorded = 0;
  uintptr_t dwUser = 0;
  uint32_t dwFlags = 0;
  uint32_t dwLoops = 0;
  WaveHeader* lpNext = nullptr;
  uintptr_t reserved = 0;
};

// The format with the compressed formats' samples-per-block field after it.
#pragma pack(push, 1)
struct WaveFormatExtra {
  WaveFormatEx wfx;
  uint16_t wSamplesPerBlock = 0;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormatExtra) == 20);

using WaveInHandle = uintptr_t;   // 0: none
using WaveOutHandle = uintptr_t;  // 0: none

class WaveLayer {
 public:
  virtual ~WaveLayer() = default;
  // The default device; completions are posted to threadId with instance in the open message.
  virtual MMRESULT InOpen(WaveInHandle* out, const WaveFormatEx* format, uint32_t threadId, uintptr_t instance) = 0;
  virtual MMRESULT InPrepareHeader(WaveInHandle h, WaveHeader* header) = 0;
  virtual MMRESULT InUnprepareHeader(WaveInHandle h, WaveHeader* header) = 0;
  virtual MMRESULT InAddBuffer(WaveInHandle h, WaveHeader* header) = 0;
  virtual MMRESULT InStart(WaveInHandle h) = 0;
  virtual MMRESULT InStop(WaveInHandle h) = 0;
  virtual MMRESULT InReset(WaveInHandle h) = 0;
  virtual MMRESULT InClose(WaveInHandle h) = 0;
  virtual MMRESULT InGetErrorText(MMRESULT code, std::string* text) = 0;

  virtual MMRESULT OutOpen(WaveOutHandle* out, const WaveFormatEx* format, uint32_t threadId, uintptr_t instance) = 0;
  virtual MMRESULT OutPrepareHeader(WaveOutHandle h, WaveHeader* header) = 0;
  virtual MMRESULT OutUnprepareHeader(WaveOutHandle h, WaveHeader* header) = 0;
  virtual MMRESULT OutWrite(WaveOutHandle h, WaveHeader* header) = 0;
  virtual MMRESULT OutPause(WaveOutHandle h) = 0;
  virtual MMRESULT OutRestart(WaveOutHandle h) = 0;
  virtual MMRESULT OutReset(WaveOutHandle h) = 0;
  virtual MMRESULT OutClose(WaveOutHandle h) = 0;
  virtual MMRESULT OutGetErrorText(MMRESULT code, std::string* text) = 0;

  virtual uint32_t MixerGetNumDevs() = 0;
};

// Our own fixed texts for the codes (Linux layers; at most kMaxErrorText characters). False for a
// code without text.
bool FixedErrorText(MMRESULT code, std::string* text);

// Linux's default: no wave device and no mixer.
class NoDeviceWaveLayer : public WaveLayer {
 public:
  MMRESULT InOpen(WaveInHandle*, const WaveFormatEx*, uint32_t, uintptr_t) override { return kMmNoDriver; }
  MMRESULT InPrepareHeader(WaveInHandle, WaveHeader*) override { return kMmInvalidHandle; }
  MMRESULT InUnprepareHeader(WaveInHandle, WaveHeader*) override { return kMmInvalidHandle; }
  MMRESULT InAddBuffer(WaveInHandle, WaveHeader*) override { return kMmInvalidHandle; }
  MMRESULT InStart(WaveInHandle) override { return kMmInvalidHandle; }
  MMRESULT InStop(WaveInHandle) override { return kMmInvalidHandle; }
  MMRESULT InReset(WaveInHandle) override { return kMmInvalidHandle; }
  MMRESULT InClose(WaveInHandle) override { return kMmInvalidHandle; }
  MMRESULT InGetErrorText(MMRESULT code, std::string* text) override {
    return FixedErrorText(code, text) ? kMmNoError : kMmBadDeviceId;
  }
  MMRESULT OutOpen(WaveOutHandle*, const WaveFormatEx*, uint32_t, uintptr_t) override { return kMmNoDriver; }
  MMRESULT OutPrepareHeader(WaveOutHandle, WaveHeader*) override { return kMmInvalidHandle; }
  MMRESULT OutUnprepareHeader(WaveOutHandle, WaveHeader*) override { return kMmInvalidHandle; }
  MMRESULT OutWrite(WaveOutHandle, WaveHeader*) override { return kMmInvalidHandle; }
  MMRESULT OutPause(WaveOutHandle) override { return kMmInvalidHandle; }
  MMRESULT OutRestart(WaveOutHandle) override { return kMmInvalidHandle; }
  MMRESULT OutReset(WaveOutHandle) override { return kMmInvalidHandle; }
  MMRESULT OutClose(WaveOutHandle) override { return kMmInvalidHandle; }
  MMRESULT OutGetErrorText(MMRESULT code, std::string* text) override {
    return FixedErrorText(code, text) ? kMmNoError : kMmBadDeviceId;
  }
  uint32_t MixerGetNumDevs() override { return 0; }
};

WaveLayer& GetWaveLayer();
void SetWaveLayer(WaveLayer* layer);  // nullptr restores the default; install before devices open

class ScopedWaveLayer {
 public:
  explicit ScopedWaveLayer(WaveLayer& layer) { SetWaveLayer(&layer); }
  ~ScopedWaveLayer() { SetWaveLayer(nullptr); }
  ScopedWaveLayer(const ScopedWaveLayer&) = delete;
  ScopedWaveLayer& operator=(const ScopedWaveLayer&) = delete;
};

// Thread messages (PostThreadMessage and GetMessage). A thread has a queue once it called
// EnsureMessageQueue (or GetThreadMessage); posting to a thread without one fails.
struct ThreadMessage {
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};
uint32_t CurrentThreadId();
void EnsureMessageQueue();
bool PostThreadMsg(uint32_t threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Blocks until a message arrives. False when the queue cannot be read.
bool GetThreadMessage(ThreadMessage* out);

namespace internal {
WaveLayer& DefaultWaveLayer();
}

}  // namespace platform::wave
