// Windows: winmm's wave functions and the thread's own message queue.
#include <windows.h>
#include <mmsystem.h>

#include <cstddef>

#include "platform/wave/WaveLayer.h"

namespace platform::wave {

// The casts below reinterpret our header in place, so its size and field offsets must match
// winmm's; a difference stops the build.
static_assert(sizeof(WaveHeader) == sizeof(WAVEHDR));
static_assert(offsetof(WaveHeader, dwBufferLength) == offsetof(WAVEHDR, dwBufferLength));
static_assert(offsetof(WaveHeader, dwBytesRecorded) == offsetof(WAVEHDR, dwBytesRecorded));
static_assert(offsetof(WaveHeader, dwUser) == offsetof(WAVEHDR, dwUser));
static_assert(offsetof(WaveHeader, dwFlags) == offsetof(WAVEHDR, dwFlags));
static_assert(offsetof(WaveHeader, lpNext) == offsetof(WAVEHDR, lpNext));
// Flags and message numbers cross the layer untranslated, so callers may compare them with our
// constants.
static_assert(kWhdrDone == WHDR_DONE && kWhdrPrepared == WHDR_PREPARED && kWhdrInQueue == WHDR_INQUEUE);
static_assert(kMmWimData == MM_WIM_DATA && kMmWomDone == MM_WOM_DONE);
static_assert(kMmNoDriver == MMSYSERR_NODRIVER && kWaveErrStillPlaying == WAVERR_STILLPLAYING);

namespace {

// The same memory is handed over, not a copy: winmm writes flags and recorded lengths straight
// into the caller's header, which must therefore stay at its address while queued.
WAVEHDR* H(WaveHeader* h) { return reinterpret_cast<WAVEHDR*>(h); }
// Handles are only renamed here; a null native handle and our 0 convert into each other.
HWAVEIN In(WaveInHandle h) { return reinterpret_cast<HWAVEIN>(h); }
HWAVEOUT Out(WaveOutHandle h) { return reinterpret_cast<HWAVEOUT>(h); }
// When cbSize is not zero the system reads that many bytes past the 18, so the pointer must then
// lead to a larger structure such as WaveFormatExtra.
const WAVEFORMATEX* F(const WaveFormatEx* f) { return reinterpret_cast<const WAVEFORMATEX*>(f); }

// waveInOpen / waveOutOpen on the wave mapper, the messages going to the thread.
template <typename Native, typename Handle, typename Open>
MMRESULT OpenMapper(Open open, Handle* out, const WaveFormatEx* format, uint32_t threadId, uintptr_t instance) {
  // Native is named by the caller because it cannot be deduced; it is HWAVEIN or HWAVEOUT.
  Native h = nullptr;
  // With CALLBACK_THREAD the callback argument is read as a thread id, which is why threadId goes
  // there.
  MMRESULT r = open(&h, WAVE_MAPPER, F(format), threadId, instance, CALLBACK_THREAD);
  // On failure the caller's handle keeps its earlier value.
  if (r == MMSYSERR_NOERROR && out) *out = reinterpret_cast<Handle>(h);
  return r;
}

// Shared by recording and playing, whose text functions take the same arguments.
template <typename GetText>
MMRESULT ErrorText(GetText getText, MMRESULT code, std::string* text) {
  // The size passed includes the terminator, so at most 255 characters come back.
  char buf[kMaxErrorText] = {};
  MMRESULT r = getText(code, buf, sizeof(buf));
  if (r == MMSYSERR_NOERROR && text) *text = buf;
  return r;
}

// Keeps no state of its own, so one instance serves all devices; winmm's results go back
// unchanged.
class WinmmWaveLayer : public WaveLayer {
 public:
  MMRESULT InOpen(WaveInHandle* out, const WaveFormatEx* format, uint32_t threadId, uintptr_t instance) override {
    return OpenMapper<HWAVEIN>(::waveInOpen, out, format, threadId, instance);
  }
  MMRESULT InPrepareHeader(WaveInHandle h, WaveHeader* hdr) override {
    return ::waveInPrepareHeader(In(h), H(hdr), sizeof(WAVEHDR));
  }
  // Winmm refuses with kWaveErrStillPlaying while the header is still queued, so it must be
  // completed or the device reset first.
  MMRESULT InUnprepareHeader(WaveInHandle h, WaveHeader* hdr) override {
    return ::waveInUnprepareHeader(In(h), H(hdr), sizeof(WAVEHDR));
  }
  MMRESULT InAddBuffer(WaveInHandle h, WaveHeader* hdr) override {
    return ::waveInAddBuffer(In(h), H(hdr), sizeof(WAVEHDR));
  }
  MMRESULT InStart(WaveInHandle h) override { return ::waveInStart(In(h)); }
  MMRESULT InStop(WaveInHandle h) override { return ::waveInStop(In(h)); }
  // Returns the waiting buffers to the application as done, which lets them be unprepared and the
  // device closed.
  MMRESULT InReset(WaveInHandle h) override { return ::waveInReset(In(h)); }
  MMRESULT InClose(WaveInHandle h) override { return ::waveInClose(In(h)); }
  MMRESULT InGetErrorText(MMRESULT code, std::string* text) override {
    return ErrorText(::waveInGetErrorTextA, code, text);
  }
  MMRESULT OutOpen(WaveOutHandle* out, const WaveFormatEx* format, uint32_t threadId, uintptr_t instance) override {
    return OpenMapper<HWAVEOUT>(::waveOutOpen, out, format, threadId, instance);
  }
  MMRESULT OutPrepareHeader(WaveOutHandle h, WaveHeader* hdr) override {
    return ::waveOutPrepareHeader(Out(h), H(hdr), sizeof(WAVEHDR));
  }
  MMRESULT OutUnprepareHeader(WaveOutHandle h, WaveHeader* hdr) override {
    return ::waveOutUnprepareHeader(Out(h), H(hdr), sizeof(WAVEHDR));
  }
  MMRESULT OutWrite(WaveOutHandle h, WaveHeader* hdr) override { return ::waveOutWrite(Out(h), H(hdr), sizeof(WAVEHDR)); }
  MMRESULT OutPause(WaveOutHandle h) override { return ::waveOutPause(Out(h)); }
  MMRESULT OutRestart(WaveOutHandle h) override { return ::waveOutRestart(Out(h)); }
  MMRESULT OutReset(WaveOutHandle h) override { return ::waveOutReset(Out(h)); }
  // Fails with kWaveErrStillPlaying while buffers remain queued, so OutReset comes first when
  // playing is cut short.
  MMRESULT OutClose(WaveOutHandle h) override { return ::waveOutClose(Out(h)); }
  MMRESULT OutGetErrorText(MMRESULT code, std::string* text) override {
    return ErrorText(::waveOutGetErrorTextA, code, text);
  }
  uint32_t MixerGetNumDevs() override { return ::mixerGetNumDevs(); }
};

}  // namespace

uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

// Windows makes a thread's queue when it first calls such a message function. PM_NOREMOVE leaves
// any message that is found in place, so calling this again loses nothing.
void EnsureMessageQueue() {
  MSG msg;
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

bool PostThreadMsg(uint32_t threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostThreadMessageW(threadId, message, wParam, lParam) != FALSE;
}

bool GetThreadMessage(ThreadMessage* out) {
  MSG msg;
  BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
  // GetMessage gives -1 for an error and 0 for WM_QUIT; the quit is therefore delivered as an
  // ordinary message with a true result.
  if (r == -1) return false;
  if (out) *out = {msg.message, msg.wParam, msg.lParam};
  return true;
}

namespace internal {
WaveLayer& DefaultWaveLayer() {
  static WinmmWaveLayer layer;
  return layer;
}
}  // namespace internal

}  // namespace platform::wave
