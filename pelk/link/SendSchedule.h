// The connection core's weighted send schedule: 100 slots, each naming the data channel (0-3) that a
// scheduler pass serves first. Built from a private generator so that the process-wide rand() state
// of the host is never reseeded.
#pragma once
#include <cstdint>

constexpr int kScheduleSlots = 100;

// A small linear congruential generator with the familiar 15-bit output of the C run time's rand().
class CPelkRandom {
 public:
  explicit CPelkRandom(uint32_t nSeed = 1) : m_nState(nSeed) {}
  void Seed(uint32_t nSeed) { m_nState = nSeed; }
  int Next() {
    m_nState = m_nState * 214013u + 2531011u;
    return static_cast<int>((m_nState >> 16) & 0x7FFF);
  }

 private:
  uint32_t m_nState;
};

// Fills the slots: each channel with weight w > 0 claims w slots starting at (now + rand()) % 100 or
// the first free slot after it (a share with no free slot after it is lost); slots left free belong
// to channel 0. Weights above 100 count as 100.
void BuildSendSchedule(uint8_t (&slots)[kScheduleSlots], const int32_t (&weights)[4], uint32_t nNowMs,
                       CPelkRandom& rng);
