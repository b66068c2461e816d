/*
 * Turns handshake fields into a datagram and back, with a fixed offset and an explicit byte order
 * for each multi-byte value. Encode copies the user data into the datagram, while Decode only
 * points at it, so the received buffer has to outlive the decoded fields.
 */
#include "pelk/wire/Handshake.h"

#include <cstring>

namespace pelkhs {
using pelkwire::GetLe16;
using pelkwire::GetLe32;
using pelkwire::PutLe16;
using pelkwire::PutLe32;

void WriteAddressRecord(uint8_t* pOut, const PelkSockAddr& addr) {
  const uint16_t nPort = addr.HostPort();
  const uint32_t nIp = addr.HostAddr();
  PutLe16(pOut, kFamilyInet);
  pelkwire::PutBe16(pOut + 2, nPort);
  pelkwire::PutBe32(pOut + 4, nIp);
  std::memset(pOut + 8, 0, 8);
}

PelkSockAddr ReadAddressRecord(const uint8_t* pIn) {
  return PelkSockAddr::FromHost(pelkwire::GetBe32(pIn + 4), pelkwire::GetBe16(pIn + 2));
}

size_t Encode(const Fields& f, uint8_t* pOut, size_t nCapacity) {
  const size_t n = EncodedSize(f.nUserData);
  if (pOut == nullptr || nCapacity < n) return 0;
  // Clears the check and flag bytes, which are not written again here.
  std::memset(pOut, 0, kFixedSize);
  PutLe16(pOut + 3, f.wClock);
  PutLe32(pOut + 5, f.nStep);
  pOut[pelkwire::kInfoOffset] = kInfoHandshake;
  WriteAddressRecord(pOut + kBodyOffset, f.addressee);
  PutLe16(pOut + kWindowOffset, f.wWindow);
  PutLe16(pOut + kSecondClockOffset, f.wSecondClock);
  pOut[kStatusOffset] = f.bStatus;
  PutLe32(pOut + kUserLengthOffset, f.nUserData);
  if (f.nUserData != 0 && f.pUserData != nullptr) {
    std::memcpy(pOut + kUserDataOffset, f.pUserData, f.nUserData);
  }
  // With user data, byte 35 no longer holds the zero from the memset, so the end is written
  // separately: 4 bytes of data give n = 40 and a zero at 39.
  pOut[n - 1] = 0;
  return n;
}

bool Decode(const uint8_t* pIn, size_t nLength, Fields* pOut) {
  if (pIn == nullptr || pOut == nullptr || nLength < static_cast<size_t>(kMinDecodable)) return false;
  const uint32_t n = GetLe32(pIn + kUserLengthOffset);
  // The length test above keeps this subtraction from wrapping. A datagram without the final zero
  // byte still passes, and pOut is untouched on failure.
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(nLength - kMinDecodable)) return false;
  pOut->wClock = GetLe16(pIn + 3);
  pOut->nStep = GetLe32(pIn + 5);
  pOut->addressee = ReadAddressRecord(pIn + kBodyOffset);
  pOut->wWindow = GetLe16(pIn + kWindowOffset);
  pOut->wSecondClock = GetLe16(pIn + kSecondClockOffset);
  pOut->bStatus = pIn[kStatusOffset];
  pOut->nUserData = n;
  pOut->pUserData = pIn + kUserDataOffset;
  return true;
}

}  // namespace pelkhs
