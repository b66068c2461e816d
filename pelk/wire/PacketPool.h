// Packets and packet sets come from never-destroyed pools shared by every link.
#pragma once
#include <cstdint>

class CPelkPacket;
class CPacketSet;
class CPelkMessage;
class CObjectPool;

int32_t GetMaxPayload();  // nPacketSize - header (1014)
// One packet holding a reference for the caller, or null when memory runs out.
CPelkPacket* AllocPacket();
CPacketSet* AllocPacketSet();
// The message interface of a pooled packet set.
CPelkMessage* CreateMessagePart();
CObjectPool& GetPacketPool();
CObjectPool& GetPacketSetPool();
