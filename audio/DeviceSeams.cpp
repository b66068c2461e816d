/*
 * Hands out recording writers, either from an installed factory or a default one that joins
 * incoming bytes into 16-bit samples for the RIFF writer. The factory is shared by the whole
 * process and is read and replaced under one lock.
 */
#include "audio/DeviceSeams.h"

#include <mutex>
#include <vector>

#include "platform/sound/RiffFile.h"

namespace {
std::mutex g_lock;
RecordingWriterFactory g_factory;
}  // namespace

std::unique_ptr<IRecordingWriter> CreateRecordingWriter() {
  RecordingWriterFactory factory;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // The factory is copied under the lock and called outside it, so a factory may itself call
    // SetRecordingWriterFactory without deadlock.
    factory = g_factory;
  }
  return factory ? factory() : CreateRiffRecordingWriter();
}

namespace {

// Bytes of 16-bit PCM frames to the RIFF writer; a frame split between two writes is kept until its
// rest arrives.
class CRiffRecordingWriter : public IRecordingWriter {
 public:
  bool Open(const std::string& path, const platform::WaveFormatEx& format) override {
    // Format tag 1 is PCM. The zero channel check also keeps m_nFrameBytes from becoming 0, by
    // which Write divides.
    if (format.wFormatTag != 1 || format.wBitsPerSample != 16 || format.nChannels == 0 || format.nSamplesPerSec == 0) {
      return false;
    }
    m_nFrameBytes = 2u * format.nChannels;
    return m_Writer.Open(path, static_cast<int>(format.nSamplesPerSec), format.nChannels);
  }
  bool Write(const uint8_t* pData, size_t nLength) override {
    if (!m_Writer.IsOpen()) return false;
    if (pData == nullptr || nLength == 0) return true;
    m_Pending.insert(m_Pending.end(), pData, pData + nLength);
    // In mono, a write of 3 bytes passes on one frame and keeps one byte; a further single byte
    // then completes the second frame.
    const size_t nFrames = m_Pending.size() / m_nFrameBytes;
    std::vector<int16_t> samples(nFrames * (m_nFrameBytes / 2));
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(m_Pending[2 * i] | (m_Pending[2 * i + 1] << 8));
    }
    // The bytes leave m_Pending before the write, so a failed write is not repeated with the next
    // one.
    m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<std::ptrdiff_t>(nFrames * m_nFrameBytes));
    return m_Writer.Write(samples.data(), nFrames);
  }
  bool Close() override {
    // Taken before closing, because the result tells whether a file was open, not how the closing
    // went.
    const bool bWasOpen = m_Writer.IsOpen();
    m_Writer.Close();
    return bWasOpen;
  }

 private:
  platform::sound::CRiffWavWriter m_Writer;
  size_t m_nFrameBytes = 2;
  std::vector<uint8_t> m_Pending;
};

}  // namespace

std::unique_ptr<IRecordingWriter> CreateRiffRecordingWriter() { return std::make_unique<CRiffRecordingWriter>(); }

void SetRecordingWriterFactory(RecordingWriterFactory factory) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_factory = std::move(factory);
}
