/*
 * Turns names, server keys and IPv4 addresses into fixed wire bytes and back, and assembles the
 * probe and join messages from them. Integers are split and joined by shifts, so the layout does
 * not depend on the host's byte order. The two builders zero the buffer, fill in the fields and
 * seal last; a receiver runs CheckOk on the same header bytes. Buffers come without a length, so
 * the caller must provide enough bytes.
 */
#include "pelk/relay/RelayWire.h"

#include <cstring>

#include "pelk/base/AddressHelper.h"
#include "pelk/wire/SmartBuff.h"

namespace relaywire {

void MakeNameField(const char* pszName, uint8_t field[kNameField]) {
  // Zeroing first gives a short name the same padding on every call, which NameCheck needs because
  // it sums the whole field.
  std::memset(field, 0, kNameField);
  if (pszName == nullptr) return;
  for (int32_t i = 0; i < kNameField - 1 && pszName[i] != '\0'; ++i) field[i] = static_cast<uint8_t>(pszName[i]);
}

uint16_t NameCheck(const char* pszName) {
  uint8_t field[kNameField];
  MakeNameField(pszName, field);
  uint32_t nSum = 0;
  // The 32-bit sum cannot overflow: 25 words of at most 65535 give 1638375. "AB" adds the single
  // word 0x4241 and yields 0xBDBE; a null name yields 0xFFFF.
  for (int32_t i = 0; i < kNameField; i += 2) nSum += Get16(field + i);
  return static_cast<uint16_t>(~nSum & 0xFFFF);
}

uint32_t PairKey(uint16_t a, uint16_t b) {
  const uint16_t lo = a < b ? a : b;
  const uint16_t hi = a < b ? b : a;
  // Checks 0x0203 and 0x0102, in either order, give 0x01020203.
  return (uint32_t{lo} << 16) | hi;
}

int64_t ServerKey(const PelkSockAddr& addr) { return GetAddressHelper()->ToKey(addr, 0); }

void PutServerKey(uint8_t* p, int64_t nKey) {
  const uint64_t u = static_cast<uint64_t>(nKey);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int64_t GetServerKey(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= uint64_t{p[i]} << (8 * i);
  return static_cast<int64_t>(u);
}

void PutAddr(uint8_t* p, const PelkSockAddr& a) {
  // The family goes low byte first, unlike the port and address below.
  p[0] = static_cast<uint8_t>(a.nFamily);
  p[1] = static_cast<uint8_t>(a.nFamily >> 8);
  const uint16_t nPort = a.HostPort();
  p[2] = static_cast<uint8_t>(nPort >> 8);
  p[3] = static_cast<uint8_t>(nPort);
  const uint32_t nAddr = a.HostAddr();
  p[4] = static_cast<uint8_t>(nAddr >> 24);
  p[5] = static_cast<uint8_t>(nAddr >> 16);
  p[6] = static_cast<uint8_t>(nAddr >> 8);
  p[7] = static_cast<uint8_t>(nAddr);
  std::memset(p + 8, 0, 8);
}

PelkSockAddr GetAddr(const uint8_t* p) {
  const uint16_t nPort = static_cast<uint16_t>((p[2] << 8) | p[3]);
  const uint32_t nAddr = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
  PelkSockAddr a = PelkSockAddr::FromHost(nAddr, nPort);
  // Keeps the family received, whatever it is, so a caller that needs IPv4 must check it.
  a.nFamily = Get16(p);
  return a;
}

PelkSockAddr GetRelayDestination(const uint8_t* p) {
  const uint32_t nAddr = (uint32_t{p[10]} << 24) | (uint32_t{p[11]} << 16) | (uint32_t{p[12]} << 8) | p[13];
  const uint16_t nPort = static_cast<uint16_t>((p[14] << 8) | p[15]);
  return PelkSockAddr::FromHost(nAddr, nPort);
}

void Seal(uint8_t* p) { Put16(p + 1, CPelkPacket::ComputeCheck(p)); }

int32_t CheckOk(const uint8_t* p) { return Get16(p + 1) == CPelkPacket::ComputeCheck(p) ? 1 : 0; }

void BuildProbe(uint8_t out[kProbeSize], uint32_t dwClock, int64_t nServerKey) {
  std::memset(out, 0, kProbeSize);
  out[0] = kPelkFlagRelayProbe;
  Put32(out + 5, dwClock);
  PutServerKey(out + 10, nServerKey);
  // Sealing must follow the clock, whose bytes 5-8 lie within the checked range.
  Seal(out);
}

void BuildJoin(uint8_t out[kJoinSize], int64_t nServerKey, uint32_t nPairKey, uint16_t wOwn, uint16_t wRemote,
               const PelkSockAddr* pOwnAddr, const PelkSockAddr* pOtherAddr, int32_t bAnswer) {
  std::memset(out, 0, kJoinSize);
  out[0] = kPelkFlagRelaySession;
  PutServerKey(out + kJoinServerKey, nServerKey);
  Put32(out + kJoinPairKey, nPairKey);
  Put16(out + kJoinOwnCheck, wOwn);
  Put16(out + kJoinRemoteCheck, wRemote);
  // A null address leaves its 16 bytes zero from the memset.
  if (pOwnAddr != nullptr) PutAddr(out + kJoinOwnAddr, *pOwnAddr);
  if (pOtherAddr != nullptr) PutAddr(out + kJoinOtherAddr, *pOtherAddr);
  out[kJoinIsAnswer] = bAnswer ? 1 : 0;
  Seal(out);
}

bool IsUnusableDestination(const PelkSockAddr& a) {
  // The stored values need no conversion, since zero and all ones read the same in either byte
  // order.
  return a.nAddr == 0 || a.nAddr == 0xFFFFFFFFu || a.nPort == 0;
}

}  // namespace relaywire
