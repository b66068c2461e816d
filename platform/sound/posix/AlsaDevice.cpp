// The system sound device on Linux: ALSA's "default" PCM, blocking reads and writes on the engine's
// threads.
#include <alsa/asoundlib.h>

#include <cerrno>

#include "platform/sound/SoundDevice.h"

namespace platform::sound {
namespace {

class CAlsaPcm {
 public:
  // The stream direction is fixed for the object's life; Transfer uses it to pick between reading
  // and writing. A null m_pPcm means closed, so Close can be repeated.
  CAlsaPcm(std::string name, snd_pcm_stream_t stream) : m_strName(std::move(name)), m_stream(stream) {}
  ~CAlsaPcm() { Close(); }

  bool Open(int rate, int channels, int frames) {
    Close();
    if (rate <= 0 || channels <= 0 || frames <= 0) return false;
    if (snd_pcm_open(&m_pPcm, m_strName.c_str(), m_stream, 0) < 0) {
      // Null keeps a later Close or Transfer away from a handle that was never opened.
      m_pPcm = nullptr;
      return false;
    }
    // 40 ms of latency: four 10-ms periods, with ALSA's own resampling when the card wants another rate.
    if (snd_pcm_set_params(m_pPcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           static_cast<unsigned>(channels), static_cast<unsigned>(rate), 1, 40000) < 0) {
      Close();
      return false;
    }
    // Kept for Transfer, which counts in frames but has to step through interleaved samples.
    m_nChannels = channels;
    return true;
  }

  // Moves all frames, recovering from an overrun/underrun or a suspend.
  bool Transfer(int16_t* buffer, int frames) {
    if (!m_pPcm || !buffer || frames <= 0) return false;
    int done = 0;
    int failures = 0;
    while (done < frames) {
      // One frame is m_nChannels samples: with 2 channels and 80 frames done, p is buffer + 160.
      int16_t* p = buffer + static_cast<size_t>(done) * m_nChannels;
      const snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(frames - done);
      const snd_pcm_sframes_t n =
          m_stream == SND_PCM_STREAM_CAPTURE ? snd_pcm_readi(m_pPcm, p, left) : snd_pcm_writei(m_pPcm, p, left);
      if (n >= 0) {
        // ALSA may move fewer frames than asked for, so the loop goes on with the remainder.
        done += static_cast<int>(n);
        continue;
      }
      // The count covers the whole call and is not cleared by progress: up to seven recoveries are
      // tried, and the eighth such error ends the call. A different error ends it at once. After a
      // recovery, done is unchanged, so the transfer resumes at the same frame.
      if ((n == -EPIPE || n == -ESTRPIPE || n == -EINTR) && ++failures < 8 &&
          snd_pcm_recover(m_pPcm, static_cast<int>(n), 1) == 0)
        continue;
      return false;
    }
    return true;
  }

  void Close() {
    if (m_pPcm) {
      // Discards what is still queued, so closing does not wait for the last periods to play.
      if (m_stream == SND_PCM_STREAM_PLAYBACK) snd_pcm_drop(m_pPcm);
      snd_pcm_close(m_pPcm);
      m_pPcm = nullptr;
    }
  }

 private:
  std::string m_strName;
  snd_pcm_stream_t m_stream;
  snd_pcm_t* m_pPcm = nullptr;
  int m_nChannels = 1;
};

class CAlsaCapture : public IAudioCapture {
 public:
  explicit CAlsaCapture(std::string name) : m_pcm(std::move(name), SND_PCM_STREAM_CAPTURE) {}
  bool Open(int rate, int channels, int frames) override { return m_pcm.Open(rate, channels, frames); }
  bool Read(int16_t* buffer, int frames) override { return m_pcm.Transfer(buffer, frames); }
  void Close() override { m_pcm.Close(); }

 private:
  CAlsaPcm m_pcm;
};

class CAlsaPlayout : public IAudioPlayout {
 public:
  explicit CAlsaPlayout(std::string name) : m_pcm(std::move(name), SND_PCM_STREAM_PLAYBACK) {}
  bool Open(int rate, int channels, int frames) override { return m_pcm.Open(rate, channels, frames); }
  bool Write(const int16_t* buffer, int frames) override {
    return m_pcm.Transfer(const_cast<int16_t*>(buffer), frames);  // writei only reads it
  }
  void Close() override { m_pcm.Close(); }

 private:
  CAlsaPcm m_pcm;
};

}  // namespace

// Nothing is opened yet: the name reaches snd_pcm_open when Open is called, so a bad name shows up
// there as false.
std::unique_ptr<IAudioCapture> CreateAlsaCapture(const std::string& pcmName) {
  return std::make_unique<CAlsaCapture>(pcmName);
}
std::unique_ptr<IAudioPlayout> CreateAlsaPlayout(const std::string& pcmName) {
  return std::make_unique<CAlsaPlayout>(pcmName);
}
std::unique_ptr<IAudioCapture> CreateSystemCapture() { return CreateAlsaCapture("default"); }
std::unique_ptr<IAudioPlayout> CreateSystemPlayout() { return CreateAlsaPlayout("default"); }

}  // namespace platform::sound
