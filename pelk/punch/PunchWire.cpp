/*
 * Builds the hole-punch messages field by field and derives the addresses to try around a known
 * public one. Each builder starts with Head, which clears the whole message, so no field may be
 * written before it; the type's own fields follow and the seal comes last. Bytes 15-30 are left
 * zero for the receiver to fill.
 */
#include "pelk/punch/PunchWire.h"

#include <cstring>

#include "pelk/relay/RelayWire.h"
#include "pelk/wire/SmartBuff.h"

using relaywire::Put16;
using relaywire::Put32;

namespace punchwire {
namespace {
void Head(uint8_t* out, int32_t nSize, uint8_t nSubType, uint32_t nPairKey) {
  std::memset(out, 0, static_cast<size_t>(nSize));
  out[0] = kPelkFlagPunch;
  out[kSubType] = nSubType;
  Put32(out + kPairKey, nPairKey);
}

// A leave and a keep-alive: the head and the two name checks.
void BuildChecks(uint8_t* out, int32_t nSize, uint8_t nSubType, uint32_t nPairKey, uint16_t wOwn, uint16_t wRemote) {
  Head(out, nSize, nSubType, nPairKey);
  Put16(out + 31, wOwn);
  Put16(out + 33, wRemote);
  relaywire::Seal(out);
}
}  // namespace

void BuildRegister(uint8_t out[kRegisterSize], uint32_t nPairKey, uint16_t wOwn, const PelkSockAddr& reported,
                   uint16_t wRemote) {
  Head(out, kRegisterSize, kRegister, nPairKey);
  Put16(out + 31, wOwn);
  relaywire::PutAddr(out + 33, reported);
  Put16(out + 49, wRemote);
  relaywire::Seal(out);
}

void BuildLeave(uint8_t out[kLeaveSize], uint32_t nPairKey, uint16_t wOwn, uint16_t wRemote) {
  BuildChecks(out, kLeaveSize, kLeave, nPairKey, wOwn, wRemote);
}

void BuildAnswer(uint8_t out[kAnswerSize], uint32_t nPairKey, uint16_t wOtherOwn, const PelkSockAddr& otherPublic,
                 const PelkSockAddr& otherReported, int32_t bSameIp) {
  Head(out, kAnswerSize, kAnswer, nPairKey);
  // Written as 32 bits: the 16-bit check is widened and fills 31-34, up to the public address at
  // 35.
  Put32(out + kAnswerOtherCheck, wOtherOwn);
  relaywire::PutAddr(out + kAnswerPublic, otherPublic);
  relaywire::PutAddr(out + kAnswerReported, otherReported);
  out[kAnswerSameIp] = bSameIp ? 1 : 0;
  relaywire::Seal(out);
}

void BuildPunch(uint8_t out[kPunchSize], uint8_t nSubType, uint32_t nPairKey, uint8_t nKind, uint16_t wOwn) {
  Head(out, kPunchSize, nSubType, nPairKey);
  out[31] = nKind == 0 ? 1 : nKind;
  // The check sits at 32 here, since the kind takes byte 31.
  Put16(out + 32, wOwn);
  relaywire::Seal(out);
}

void BuildKeepAlive(uint8_t out[kKeepAliveSize], uint32_t nPairKey, uint16_t wOwn, uint16_t wRemote) {
  BuildChecks(out, kKeepAliveSize, kKeepAlive, nPairKey, wOwn, wRemote);
}

void PredictPorts(const PelkSockAddr& pub, PelkSockAddr out[8]) {
  const uint16_t nHost = pub.HostPort();
  // The port bytes as stored (high byte first) read little-endian.
  const uint16_t nSwapped = static_cast<uint16_t>((nHost >> 8) | (nHost << 8));
  for (int i = 1; i <= 4; ++i) {
    // Adding i to the swapped value steps the port's high byte: 50000 (0xC350) becomes 0x50C3,
    // plus 1 is 0x50C4, and swapped back 0xC450, port 50256; the plain step beside it gives 50001.
    // A carry moves into the low byte, so 0xFF10 gives 0x0011.
    const uint16_t nLe = static_cast<uint16_t>(nSwapped + i);
    out[2 * (i - 1)] = PelkSockAddr::FromHost(pub.HostAddr(), static_cast<uint16_t>((nLe >> 8) | (nLe << 8)));
    out[2 * (i - 1) + 1] = PelkSockAddr::FromHost(pub.HostAddr(), static_cast<uint16_t>(nHost + i));
  }
}

}  // namespace punchwire
