// The send side of the session link as the voice-engine wrapper sees it: one whole frame (a length
// prefix and the packet) per call, true when all of it went out. The audio channel implements it.
#pragma once
#include <cstdint>

class IAudioFrameLink {
 public:
  virtual ~IAudioFrameLink() = default;
  virtual bool SendFrame(const uint8_t* pData, int nLength) = 0;
};
