// The hole-punch messages: flags 0x01 and an otherwise zero header (check FF FF), byte 10 the
// sub-type, 11-14 the pair key, 15-30 the source address as the receiver writes it in.
#pragma once
#include <cstdint>

#include "pelk/base/PelkAddress.h"

namespace punchwire {

constexpr uint8_t kRegister = 100;   // 'd'
constexpr uint8_t kLeave = 107;      // 'k'
constexpr uint8_t kAnswer = 108;     // 'l'
constexpr uint8_t kPunch = 109;      // 'm'
constexpr uint8_t kReply = 110;      // 'n'
constexpr uint8_t kKeepAlive = 111;  // 'o'

constexpr int32_t kMinSize = 31;
constexpr int32_t kRegisterSize = 51;
constexpr int32_t kLeaveSize = 35;
constexpr int32_t kAnswerSize = 68;
constexpr int32_t kPunchSize = 34;
constexpr int32_t kReplyMinSize = 32;
constexpr int32_t kKeepAliveSize = 35;

constexpr int32_t kSubType = 10;
constexpr int32_t kPairKey = 11;
constexpr int32_t kSource = 15;
// Answer fields.
constexpr int32_t kAnswerOtherCheck = 31;
constexpr int32_t kAnswerPublic = 35;
constexpr int32_t kAnswerReported = 51;
constexpr int32_t kAnswerSameIp = 67;

// Each writes the whole message, sealed.
void BuildRegister(uint8_t out[kRegisterSize], uint32_t nPairKey, uint16_t wOwn, const PelkSockAddr& reported,
                   uint16_t wRemote);
void BuildLeave(uint8_t out[kLeaveSize], uint32_t nPairKey, uint16_t wOwn, uint16_t wRemote);
void BuildAnswer(uint8_t out[kAnswerSize], uint32_t nPairKey, uint16_t wOtherOwn, const PelkSockAddr& otherPublic,
                 const PelkSockAddr& otherReported, int32_t bSameIp);
// A punch (nKind 0 gives byte 31 = 1) or a reply (nKind 1 or 2 at byte 31).
void BuildPunch(uint8_t out[kPunchSize], uint8_t nSubType, uint32_t nPairKey, uint8_t nKind, uint16_t wOwn);
void BuildKeepAlive(uint8_t out[kKeepAliveSize], uint32_t nPairKey, uint16_t wOwn, uint16_t wRemote);

// The 8 predicted addresses for a public address: for i = 1..4, the port field as stored read as
// little-endian plus i, then the port plus i (host order), both modulo 65536.
void PredictPorts(const PelkSockAddr& pub, PelkSockAddr out[8]);

}  // namespace punchwire
