// The handshake datagram (type 3) and the 16-byte IPv4 address record it carries, encoded and decoded
// byte by byte so that the wire layout never depends on a platform structure.
//
// Wire layout after the common 10-byte header (clock at 3, step in the seq field at 5, info 0x0C):
//   10  16  addressee: family 2 (LE), port (BE), address (BE), 8 zero bytes
//   26   2  window (LE)
//   28   2  second clock (LE)
//   30   1  status
//   31   4  n, user-data length (LE)
//   35   n  user data
//   35+n 1  0
#pragma once
#include <cstddef>
#include <cstdint>

#include "pelk/base/PelkAddress.h"
#include "pelk/wire/WireFormat.h"

namespace pelkhs {

constexpr int kAddressRecordSize = 16;
constexpr uint16_t kFamilyInet = 2;
constexpr int kHeaderSize = 10;
constexpr int kBodyOffset = 10;
constexpr int kWindowOffset = 26;
constexpr int kSecondClockOffset = 28;
constexpr int kStatusOffset = 30;
constexpr int kUserLengthOffset = 31;
constexpr int kUserDataOffset = 35;
// Fixed part including the trailing zero byte; a handshake is kFixedSize + n bytes.
constexpr int kFixedSize = 36;
// Shortest datagram that still names its user-data length.
constexpr int kMinDecodable = 35;
constexpr uint8_t kInfoHandshake = pelkwire::MakeInfo(3);

void WriteAddressRecord(uint8_t* pOut, const PelkSockAddr& addr);
// Reads port and address into a record of family 2; the family and padding on the wire are not
// checked (nothing depends on them).
PelkSockAddr ReadAddressRecord(const uint8_t* pIn);

struct Fields {
  uint16_t wClock = 0;
  uint32_t nStep = 0;
  PelkSockAddr addressee;
  uint16_t wWindow = 0;
  uint16_t wSecondClock = 0;
  uint8_t bStatus = 0;
  const uint8_t* pUserData = nullptr;
  uint32_t nUserData = 0;
};

// Size of the datagram for n bytes of user data.
constexpr size_t EncodedSize(uint32_t nUserData) { return kFixedSize + static_cast<size_t>(nUserData); }

// Writes the whole datagram except the check (bytes 1-2 are zero): flags 0, info type 3 channel 0.
// Returns the length written, or 0 when the buffer is too small.
size_t Encode(const Fields& f, uint8_t* pOut, size_t nCapacity);

// Parses a received handshake. Returns false for a datagram shorter than 35 bytes or one whose
// user-data length runs past its end; the user-data pointer then points into pIn.
bool Decode(const uint8_t* pIn, size_t nLength, Fields* pOut);

}  // namespace pelkhs
