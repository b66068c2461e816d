/*
 * Fills in the transport's default settings and link values, and hands out one shared settings
 * object and one shared clock, each built on first use.
 */
#include "pelk/base/PelkSettings.h"

#include "pelk/base/PelkClock.h"

void InitPelkSettings(PelkSettings* p) {
  p->nPacketSize = 1024;
  p->nTickMs = 25;
  p->nAckDelayMs = 50;
  p->nMinRtoMs = 400;
  p->nMaxRtoMs = 10000;
  p->nAckEvery = 2;
  // Needs nPacketSize set first: 2 * 1024 gives 2048 bytes.
  p->nInitWindow = 2 * p->nPacketSize;
}

const PelkSettings& GetPelkSettings() {
  static const PelkSettings s_settings = [] {
    PelkSettings s;
    InitPelkSettings(&s);
    return s;
  }();
  return s_settings;
}

void InitLinkConfig(PelkLinkConfig* p) {
  *p = PelkLinkConfig{};
  p->nWindow = 128;
  for (int32_t& w : p->nWeight) w = 25;
}

CPelkClock* GetPelkClock() {
  static CPelkClock s_clock;
  return &s_clock;
}
