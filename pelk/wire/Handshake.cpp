#include "pelk/wire/Handshake.h"

#include <cstring>

namespace pelkhs {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void WriteAddressRecord(uint8_t* pOut, const PelkSockAddr& addr) {
  const uint16_t nPort = addr.HostPort();
  const uint32_t nIp = addr.HostAddr();
  Put16(pOut, kFamilyInet);
  pOut[2] = static_cast<uint8_t>(nPort >> 8);
  pOut[3] = static_cast<uint8_t>(nPort);
  pOut[4] = static_cast<uint8_t>(nIp >> 24);
  pOut[5] = static_cast<uint8_t>(nIp >> 16);
  pOut[6] = static_cast<uint8_t>(nIp >> 8);
  pOut[7] = static_cast<uint8_t>(nIp);
  std::memset(pOut + 8, 0, 8);
}

PelkSockAddr ReadAddressRecord(const uint8_t* pIn) {
  const uint16_t nPort = static_cast<uint16_t>((pIn[2] << 8) | pIn[3]);
  const uint32_t nIp = (static_cast<uint32_t>(pIn[4]) << 24) | (static_cast<uint32_t>(pIn[5]) << 16) |
                       (static_cast<uint32_t>(pIn[6]) << 8) | static_cast<uint32_t>(pIn[7]);
  return PelkSockAddr::FromHost(nIp, nPort);
}

size_t Encode(const Fields& f, uint8_t* pOut, size_t nCapacity) {
  const size_t n = EncodedSize(f.nUserData);
  if (pOut == nullptr || nCapacity < n) return 0;
  std::memset(pOut, 0, kFixedSize);
  Put16(pOut + 3, f.wClock);
  Put32(pOut + 5, f.nStep);
  pOut[9] = kInfoHandshake;
  WriteAddressRecord(pOut + kBodyOffset, f.addressee);
  Put16(pOut + kWindowOffset, f.wWindow);
  Put16(pOut + kSecondClockOffset, f.wSecondClock);
  pOut[kStatusOffset] = f.bStatus;
  Put32(pOut + kUserLengthOffset, f.nUserData);
  if (f.nUserData != 0 && f.pUserData != nullptr) {
    std::memcpy(pOut + kUserDataOffset, f.pUserData, f.nUserData);
  }
  pOut[n - 1] = 0;
  return n;
}

bool Decode(const uint8_t* pIn, size_t nLength, Fields* pOut) {
  if (pIn == nullptr || pOut == nullptr || nLength < static_cast<size_t>(kMinDecodable)) return false;
  const uint32_t n = Get32(pIn + kUserLengthOffset);
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(nLength - kMinDecodable)) return false;
  pOut->wClock = Get16(pIn + 3);
  pOut->nStep = Get32(pIn + 5);
  pOut->addressee = ReadAddressRecord(pIn + kBodyOffset);
  pOut->wWindow = Get16(pIn + kWindowOffset);
  pOut->wSecondClock = Get16(pIn + kSecondClockOffset);
  pOut->bStatus = pIn[kStatusOffset];
  pOut->nUserData = n;
  pOut->pUserData = pIn + kUserDataOffset;
  return true;
}

}  // namespace pelkhs
