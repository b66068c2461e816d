// The wire format in one place: the datagram header's fields and its info byte, and the file-control
// frame. Everything that reads or writes these goes through here.
//
// Header (multi-byte fields little-endian):
//   0  flags  1  check  3  clock  5  seq  9  info: bit 0 echo valid, bit 1 no map, bits 2-5 type,
//   bits 6-7 channel.
// File-control frame (payload of a type-10 packet): uint32 type, uint32 payload length, payload; a
// message without payload carries one 0 byte.
#pragma once
#include <cstdint>
#include <cstring>

#include "pelk/base/LittleEndian.h"

namespace pelkwire {

constexpr int32_t kFlagsOffset = 0;
constexpr int32_t kCheckOffset = 1;
constexpr int32_t kClockOffset = 3;
constexpr int32_t kSeqOffset = 5;
constexpr int32_t kInfoOffset = 9;

constexpr uint8_t kInfoEcho = 0x01;   // acknowledgements: the clock field is a valid echo
constexpr uint8_t kInfoNoMap = 0x02;  // acknowledgements: no selective map follows

constexpr uint8_t MakeInfo(int32_t nType, int32_t nChannel = 0, uint8_t nFlags = 0) {
  return static_cast<uint8_t>((nFlags & 0x03) | ((nType & 0x0F) << 2) | ((nChannel & 0x03) << 6));
}
constexpr int32_t InfoType(uint8_t nInfo) { return (nInfo >> 2) & 0x0F; }
constexpr int32_t InfoChannel(uint8_t nInfo) { return (nInfo >> 6) & 0x03; }
constexpr bool InfoHas(uint8_t nInfo, uint8_t nFlag) { return (nInfo & nFlag) != 0; }
constexpr uint8_t InfoWithType(uint8_t nInfo, int32_t nType) {
  return static_cast<uint8_t>((nInfo & 0xC3) | ((nType & 0x0F) << 2));
}
constexpr uint8_t InfoWithChannel(uint8_t nInfo, int32_t nChannel) {
  return static_cast<uint8_t>((nInfo & 0x3F) | ((nChannel & 0x03) << 6));
}
constexpr uint8_t InfoWithFlag(uint8_t nInfo, uint8_t nFlag, bool bOn) {
  return static_cast<uint8_t>(bOn ? (nInfo | nFlag) : (nInfo & ~nFlag));
}

// The type of a datagram whose header is whole.
inline int32_t DatagramType(const uint8_t* pHeader) { return InfoType(pHeader[kInfoOffset]); }

// A bare header (flags 0, check 0) of the given type: close, minimum-RTT and the like.
inline void WriteBareHeader(uint8_t* pOut, int32_t nType, uint16_t wClock = 0, uint32_t nSeq = 0) {
  std::memset(pOut, 0, 10);
  PutLe16(pOut + kClockOffset, wClock);
  PutLe32(pOut + kSeqOffset, nSeq);
  pOut[kInfoOffset] = MakeInfo(nType);
}

// File-control messages.
enum PelkFileMessage : uint32_t {
  kFileMsgError = 20,
  kFileMsgInfo = 50,
  kFileMsgStart = 51,
  kFileMsgResume = 52,
  kFileMsgCancel = 53,
  kFileMsgRefuse = 54,
  kFileMsgDone = 55,
};

constexpr int32_t kFileControlHeadSize = 8;

constexpr int32_t FileControlSize(int32_t nPayload) { return kFileControlHeadSize + (nPayload > 0 ? nPayload : 1); }

// Writes one frame into pOut (FileControlSize bytes); returns its size, or 0 when it does not fit.
inline int32_t EncodeFileControl(uint8_t* pOut, int32_t nCapacity, uint32_t nType, const void* pPayload,
                                 int32_t nPayload) {
  if (nPayload < 0 || (nPayload > 0 && pPayload == nullptr)) nPayload = 0;
  const int32_t n = FileControlSize(nPayload);
  if (pOut == nullptr || nCapacity < n) return 0;
  PutLe32(pOut, nType);
  PutLe32(pOut + 4, static_cast<uint32_t>(nPayload));
  if (nPayload > 0) {
    std::memcpy(pOut + kFileControlHeadSize, pPayload, static_cast<size_t>(nPayload));
  } else {
    pOut[kFileControlHeadSize] = 0;
  }
  return n;
}

// The message type of a frame at least 4 bytes long.
inline uint32_t FileControlType(const uint8_t* pFrame) { return GetLe32(pFrame); }

}  // namespace pelkwire
