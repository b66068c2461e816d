// The joints between the sound devices and the parts built beside them.
//
// The audio channel implements IAudioFrameSender (its SendFrame) and IWaveInOwner (its
// OnWaveInData); until it is wired to these devices, tests stand in for it.
//
// Recordings (CSoundCapture::StartRecording) are written through IRecordingWriter: by default the
// RIFF/WAVE writer of platform/sound (16-bit PCM; other formats fail to open, and StartRecording
// reports that it cannot create the file); tests install their own factory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/wave/WaveFormatEx.h"

class CAudioBlock;

class IAudioFrameSender {
 public:
  virtual ~IAudioFrameSender() = default;
  virtual int SendFrame(const uint8_t* pData, int nLength) = 0;
};

class IWaveInOwner {
 public:
  virtual ~IWaveInOwner() = default;
  // A recorded block, on the recorder's device thread.
  virtual void OnWaveInData(CAudioBlock* pBlock) = 0;
};

class IRecordingWriter {
 public:
  virtual ~IRecordingWriter() = default;
  virtual bool Open(const std::string& path, const platform::WaveFormatEx& format) = 0;
  virtual bool Write(const uint8_t* pData, size_t nLength) = 0;
  virtual bool Close() = 0;
};

using RecordingWriterFactory = std::function<std::unique_ptr<IRecordingWriter>()>;
// The installed factory's writer (it may give none), else a RIFF writer.
std::unique_ptr<IRecordingWriter> CreateRecordingWriter();
void SetRecordingWriterFactory(RecordingWriterFactory factory);  // empty: the RIFF writer again
std::unique_ptr<IRecordingWriter> CreateRiffRecordingWriter();
