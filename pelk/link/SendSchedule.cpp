/*
 * Hands out 100 slots to four channels by weight. Shares are placed in channel order, so a later
 * channel finds fewer slots free. Equal clock and weights give an equal schedule, since the
 * generator is reseeded on entry.
 */
#include "pelk/link/SendSchedule.h"

void BuildSendSchedule(uint8_t (&slots)[kScheduleSlots], const int32_t (&weights)[4], uint32_t nNowMs,
                       CPelkRandom& rng) {
  constexpr uint8_t kFree = 0xFF;
  rng.Seed(nNowMs);
  for (uint8_t& s : slots) s = kFree;
  for (int ch = 0; ch < 4; ++ch) {
    const int32_t nShares = weights[ch] > kScheduleSlots ? kScheduleSlots : weights[ch];
    for (int32_t i = 0; i < nShares; ++i) {
      uint32_t k = (nNowMs + static_cast<uint32_t>(rng.Next())) % kScheduleSlots;
      while (k < static_cast<uint32_t>(kScheduleSlots) && slots[k] != kFree) ++k;
      // A start at 99 with that slot taken leaves k at 100, and nothing is written.
      if (k < static_cast<uint32_t>(kScheduleSlots)) slots[k] = static_cast<uint8_t>(ch);
    }
  }
  for (uint8_t& s : slots) {
    if (s == kFree) s = 0;
  }
}
