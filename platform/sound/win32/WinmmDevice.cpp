// The system sound device on Windows: the wave mapper at 16 kHz mono 16-bit, six 10-ms headers each
// way, completion signalled through an event and the headers re-queued on the engine's threads.
#include <windows.h>
#include <mmsystem.h>

#include <cstring>
#include <vector>

#include "platform/sound/SoundDevice.h"

namespace platform::sound {
namespace {

constexpr int kHeaders = 6;

WAVEFORMATEX Format(int rate, int channels) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = static_cast<WORD>(channels);
  f.nSamplesPerSec = static_cast<DWORD>(rate);
  f.wBitsPerSample = 16;
  // Two bytes per sample: 16 kHz mono gives 2 bytes per frame and 32000 bytes per second.
  f.nBlockAlign = static_cast<WORD>(channels * 2);
  f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
  return f;
}

// What both directions share: the completion event and the ring of prepared headers over their buffers.
class CWinmmHeaders {
 protected:
  bool CreateDoneEvent() {
    // Auto-reset and unsignalled at first: a successful wait uses up the signal, which is why
    // WaitDone goes by the header's flag and not by the event.
    m_hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return m_hEvent != nullptr;
  }
  // Gives every header a buffer of `frames` frames and hands it to `prepare` once.
  template <typename Prepare>
  void LayOutHeaders(int channels, int frames, Prepare prepare) {
    m_nFrameBytes = channels * 2;
    // The headers point into these vectors, so they must not be resized while the device is open.
    // 160 mono frames make a buffer of 320 bytes.
    m_buffers.assign(kHeaders, std::vector<char>(static_cast<size_t>(frames) * m_nFrameBytes));
    for (int i = 0; i < kHeaders; ++i) {
      WAVEHDR& h = m_headers[i];
      std::memset(&h, 0, sizeof(h));
      h.lpData = m_buffers[i].data();
      h.dwBufferLength = static_cast<DWORD>(m_buffers[i].size());
      prepare(h);
    }
    m_nNext = 0;
  }
  // False when the device has not given the header back within a second.
  bool WaitDone(const WAVEHDR& h) {
    // One event serves the whole ring and may have been raised for another header, so the flag is
    // looked at again after a wake-up. The check after a timeout catches a header that finished
    // just as the wait ran out.
    while (!(h.dwFlags & WHDR_DONE)) {
      if (WaitForSingleObject(m_hEvent, 1000) == WAIT_TIMEOUT && !(h.dwFlags & WHDR_DONE)) return false;
    }
    return true;
  }
  template <typename Handle, typename Reset, typename Unprepare, typename CloseDevice>
  void CloseAll(Handle& hDevice, Reset reset, Unprepare unprepare, CloseDevice closeDevice) {
    if (hDevice) {
      // The reset makes the device give back its queued headers, which cannot be unprepared while
      // queued. The event goes last because the device signals it until closed.
      reset(hDevice);
      for (auto& h : m_headers) unprepare(hDevice, &h, sizeof(h));
      closeDevice(hDevice);
      hDevice = nullptr;
    }
    if (m_hEvent) {
      CloseHandle(m_hEvent);
      m_hEvent = nullptr;
    }
  }

  HANDLE m_hEvent = nullptr;
  // The device holds pointers to these from prepare to unprepare, so their addresses must stay the
  // same while it is open.
  WAVEHDR m_headers[kHeaders]{};
  std::vector<std::vector<char>> m_buffers;
  int m_nFrameBytes = 2;
  // The header to wait for next. Headers come back in the order they were queued, so walking the
  // ring keeps the audio in order.
  int m_nNext = 0;
};

class CWinmmCapture : public IAudioCapture, private CWinmmHeaders {
 public:
  ~CWinmmCapture() override { Close(); }
  bool Open(int rate, int channels, int frames) override {
    Close();
    if (rate <= 0 || channels <= 0 || frames <= 0) return false;
    if (!CreateDoneEvent()) return false;
    WAVEFORMATEX f = Format(rate, channels);
    if (waveInOpen(&m_hIn, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(m_hEvent), 0, CALLBACK_EVENT) !=
        MMSYSERR_NOERROR) {
      // With a null handle the Close below skips the device calls and just frees the event.
      m_hIn = nullptr;
      Close();
      return false;
    }
    LayOutHeaders(channels, frames, [this](WAVEHDR& h) {
      waveInPrepareHeader(m_hIn, &h, sizeof(h));
      waveInAddBuffer(m_hIn, &h, sizeof(h));
    });
    m_nOffset = 0;
    // Started after the headers are queued, so the first samples have somewhere to go.
    if (waveInStart(m_hIn) != MMSYSERR_NOERROR) {
      Close();
      return false;
    }
    return true;
  }
  bool Read(int16_t* buffer, int frames) override {
    if (!m_hIn || !buffer || frames <= 0) return false;
    size_t want = static_cast<size_t>(frames) * m_nFrameBytes;
    char* out = reinterpret_cast<char*>(buffer);
    while (want > 0) {
      WAVEHDR& h = m_headers[m_nNext];
      if (!WaitDone(h)) return false;
      // A read may end inside a header, and m_nOffset keeps the place. If 200 of 320 bytes were
      // taken, the next read of 320 finds 120 here and takes the other 200 from the following
      // header.
      const size_t avail = h.dwBytesRecorded - m_nOffset;
      const size_t n = avail < want ? avail : want;
      std::memcpy(out, h.lpData + m_nOffset, n);
      out += n;
      want -= n;
      m_nOffset += n;
      // Also true for a header that came back with nothing recorded: n is then 0, and the header
      // is queued again without giving any data.
      if (m_nOffset >= h.dwBytesRecorded) {
        // Cleared before queueing, or the next turn round the ring could take the old contents for
        // new ones.
        h.dwFlags &= ~WHDR_DONE;
        waveInAddBuffer(m_hIn, &h, sizeof(h));
        m_nOffset = 0;
        m_nNext = (m_nNext + 1) % kHeaders;
      }
    }
    return true;
  }
  void Close() override { CloseAll(m_hIn, waveInReset, waveInUnprepareHeader, waveInClose); }

 private:
  HWAVEIN m_hIn = nullptr;
  size_t m_nOffset = 0;
};

class CWinmmPlayout : public IAudioPlayout, private CWinmmHeaders {
 public:
  ~CWinmmPlayout() override { Close(); }
  bool Open(int rate, int channels, int frames) override {
    Close();
    if (rate <= 0 || channels <= 0 || frames <= 0) return false;
    if (!CreateDoneEvent()) return false;
    WAVEFORMATEX f = Format(rate, channels);
    if (waveOutOpen(&m_hOut, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(m_hEvent), 0, CALLBACK_EVENT) !=
        MMSYSERR_NOERROR) {
      m_hOut = nullptr;
      Close();
      return false;
    }
    m_nFrames = frames;
    LayOutHeaders(channels, frames, [this](WAVEHDR& h) {
      waveOutPrepareHeader(m_hOut, &h, sizeof(h));
      h.dwFlags |= WHDR_DONE;  // free for the first writes
    });
    return true;
  }
  bool Write(const int16_t* buffer, int frames) override {
    if (!m_hOut || !buffer || frames <= 0) return false;
    const char* in = reinterpret_cast<const char*>(buffer);
    size_t left = static_cast<size_t>(frames) * m_nFrameBytes;
    while (left > 0) {
      WAVEHDR& h = m_headers[m_nNext];
      if (!WaitDone(h)) return false;
      // Capacity is taken from the buffer, since dwBufferLength may still hold the size of an
      // earlier short write. 200 mono frames over 160-frame buffers go out as 320 and then 80
      // bytes.
      const size_t n = left < m_buffers[m_nNext].size() ? left : m_buffers[m_nNext].size();
      std::memcpy(h.lpData, in, n);
      h.dwBufferLength = static_cast<DWORD>(n);
      h.dwFlags &= ~WHDR_DONE;
      if (waveOutWrite(m_hOut, &h, sizeof(h)) != MMSYSERR_NOERROR) return false;
      in += n;
      left -= n;
      m_nNext = (m_nNext + 1) % kHeaders;
    }
    return true;
  }
  void Close() override { CloseAll(m_hOut, waveOutReset, waveOutUnprepareHeader, waveOutClose); }

 private:
  HWAVEOUT m_hOut = nullptr;
  int m_nFrames = 160;
};

}  // namespace

std::unique_ptr<IAudioCapture> CreateSystemCapture() { return std::make_unique<CWinmmCapture>(); }
std::unique_ptr<IAudioPlayout> CreateSystemPlayout() { return std::make_unique<CWinmmPlayout>(); }
// There is no ALSA here, so callers get null and must check for it.
std::unique_ptr<IAudioCapture> CreateAlsaCapture(const std::string&) { return nullptr; }
std::unique_ptr<IAudioPlayout> CreateAlsaPlayout(const std::string&) { return nullptr; }

}  // namespace platform::sound
