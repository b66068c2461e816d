// The transport's millisecond clock: 32 bits, wrapping; elapsed times are 32-bit differences.
// It reads the process clock, so a fake clock installed by a test drives every transport time.
#pragma once
#include <cstdint>

#include "pelk/base/PelkObject.h"
#include "platform/Clock.h"

class CPelkClock : public CPelkObject {
 public:
  // The process-wide clock lives in static storage; a stray last Release must not free it.
  void Destroy() override {}
  static uint32_t Now() { return platform::NowMs(); }
  // Low 16 bits, the form carried in datagrams.
  static uint16_t Now16() { return static_cast<uint16_t>(platform::NowMs()); }
};

// Milliseconds from dwFrom to dwTo, negative when dwTo is earlier (across the 32-bit wrap).
inline int32_t PelkElapsed(uint32_t dwFrom, uint32_t dwTo) { return static_cast<int32_t>(dwTo - dwFrom); }
