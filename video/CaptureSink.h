// The receiver of every captured picture (the video manager implements it).
#pragma once

class CVideoCaptureSink {
 public:
  virtual ~CVideoCaptureSink() = default;
  // Runs on the capture streaming thread; the bytes are valid for the call only.
  virtual void OnCaptureFrame(const void* pData, long nLength) = 0;
};
