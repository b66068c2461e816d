// The byte layouts shared by the relay and hole-punch clients and servers: the 50-byte name field
// and its check, the pair key of two names, the server key as 8 wire bytes, the 16-byte IPv4
// address, little-endian fields and the relay messages. Everything is written byte by byte; no
// native socket address is ever copied onto the wire.
#pragma once
#include <cstdint>

#include "pelk/base/PelkAddress.h"

namespace relaywire {

constexpr int32_t kNameField = 50;       // zero-filled, at most 49 name bytes
constexpr int32_t kProbeSize = 18;       // flags 0x02: clock at 5, server key at 10
constexpr int32_t kJoinSize = 59;        // flags 0x04
constexpr int32_t kRelayPrefix = 20;     // header plus relay header; payload from 20
constexpr int32_t kAddrSize = 16;

// Join fields.
constexpr int32_t kJoinServerKey = 10;
constexpr int32_t kJoinPairKey = 18;
constexpr int32_t kJoinOwnCheck = 22;
constexpr int32_t kJoinRemoteCheck = 24;
constexpr int32_t kJoinOwnAddr = 26;
constexpr int32_t kJoinOtherAddr = 42;
constexpr int32_t kJoinIsAnswer = 58;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The name in a zero-filled 50-byte field, cut to its first 49 bytes.
void MakeNameField(const char* pszName, uint8_t field[kNameField]);
// ~(sum of the field's 25 little-endian words), carries dropped.
uint16_t NameCheck(const char* pszName);
// (smaller check << 16) | larger check: the same for both users.
uint32_t PairKey(uint16_t a, uint16_t b);

// The server key: the address key with id 0 (address bytes as stored in bits 63-32, port bytes in
// 31-16). On the wire, little-endian: 00 00, the port as stored, the IPv4 address as stored.
int64_t ServerKey(const PelkSockAddr& addr);
void PutServerKey(uint8_t* p, int64_t nKey);
int64_t GetServerKey(const uint8_t* p);

// The 16-byte address: 02 00, port big-endian, address big-endian, 8 zero bytes.
void PutAddr(uint8_t* p, const PelkSockAddr& a);
PelkSockAddr GetAddr(const uint8_t* p);

// The relay header at 10-19: destination address and port (network order), relay id (LE).
PelkSockAddr GetRelayDestination(const uint8_t* p);
inline uint32_t GetRelayId(const uint8_t* p) { return Get32(p + 16); }

// Writes the header check (bytes 1-2) over bytes 3-9.
void Seal(uint8_t* p);
// 1 when the header check matches.
int32_t CheckOk(const uint8_t* p);

// A relay probe carrying the 32-bit clock and the addressed server's key, sealed.
void BuildProbe(uint8_t out[kProbeSize], uint32_t dwClock, int64_t nServerKey);
// A join request (bAnswer 0, addresses zero) or answer, sealed.
void BuildJoin(uint8_t out[kJoinSize], int64_t nServerKey, uint32_t nPairKey, uint16_t wOwn, uint16_t wRemote,
               const PelkSockAddr* pOwnAddr, const PelkSockAddr* pOtherAddr, int32_t bAnswer);

// Addresses nothing may be sent to: 0.0.0.0, 255.255.255.255, port 0.
bool IsUnusableDestination(const PelkSockAddr& a);
inline bool SameEndpoint(const PelkSockAddr& a, const PelkSockAddr& b) {
  return a.nAddr == b.nAddr && a.nPort == b.nPort;
}
inline bool IsLoopback(const PelkSockAddr& a) { return (a.HostAddr() >> 24) == 127; }

}  // namespace relaywire
