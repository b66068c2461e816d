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
// nPacketSize - header (1014).
int32_t GetMaxPayload();
void InitLinkConfig(PelkLinkConfig* pConfig);

class CPelkPacket;
class CPacketSet;
class CPelkMessage;
class CPelkClock;
class CObjectPool;

// One packet holding a reference for the caller, or null when memory runs out.
CPelkPacket* AllocPacket();
CPacketSet* AllocPacketSet();
// The message interface of a pooled packet set.
CPelkMessage* CreateMessagePart();
CPelkClock* GetPelkClock();
CObjectPool& GetPacketPool();
CObjectPool& GetPacketSetPool();

// Endpoint factories. The caller owns the result and ends it with the object's release operation.
class CPelkServer;
class CPelkFileTransfer;
class CPelkPeer;
class CPelkMessageStream;
class CPelkMessageServerApi;
class CRelayServer;
class CPunchServer;
class CAddressHelper;

CPelkServer* CreatePelkServer();
CPelkFileTransfer* CreatePelkFileTransfer();
CPelkPeer* CreatePelkPeer();
CPelkMessageStream* CreatePelkMessageStream();
// The message server's message interface, not the start of the object.
CPelkMessageServerApi* CreatePelkMessageServer();
CRelayServer* CreateRelayServer();
CPunchServer* CreatePunchServer();
CAddressHelper* GetAddressHelper();
