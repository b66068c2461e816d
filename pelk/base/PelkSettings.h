// Process-wide transport settings, the per-link configuration, the endpoint factories and the
// accessors of the transport's process-wide objects.
#pragma once
#include <cstdint>

struct PelkSettings {
  int32_t nPacketSize;  // largest datagram, header included
  int32_t nTickMs;      // transport tick
  int32_t nAckDelayMs;  // longest hold of an acknowledgement
  int32_t nMinRtoMs;    // bounds of a packet's retransmission time-out
  int32_t nMaxRtoMs;
  int32_t nAckEvery;    // packets after which an acknowledgement goes at once; repeats
  int32_t nInitWindow;  // initial congestion window in bytes
};

struct PelkLinkConfig {
  int32_t nWindow;           // window in packets; bits of a selective acknowledgement map
  int32_t bChannelDelivery;  // report stream data of every channel through the channel sink
  int32_t nHoleLimit[4];     // per channel: 0 fully reliable, N > 0 skip a gap once N are held
  int32_t nWeight[4];        // per channel: slots out of 100 in the send schedule
  int32_t nFixedWindow;      // non-zero: congestion window held at this many packets
};

void InitPelkSettings(PelkSettings* pSettings);
const PelkSettings& GetPelkSettings();
void InitLinkConfig(PelkLinkConfig* pConfig);

class CPelkClock;

CPelkClock* GetPelkClock();
