// The audio frame on the session link: an int32 little-endian length n, then n bytes, frames back to
// back on the session's byte stream. Written and read only here.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace audioframe {

constexpr int kPrefixBytes = 4;
constexpr int kMaxFrameBytes = 5000;  // the largest frame a sender writes; a receiver takes 0..5000

// Writes the prefix and the packet into pOut (room for kPrefixBytes + nLength); the total written.
int Encode(const uint8_t* pData, int nLength, uint8_t* pOut);
// The length a 4-byte prefix announces (any value; the caller checks it against 0..kMaxFrameBytes).
int32_t DecodeLength(const uint8_t* pPrefix);
inline bool LengthInBounds(int32_t nLength) { return nLength >= 0 && nLength <= kMaxFrameBytes; }

}  // namespace audioframe

// Rebuilds whole frames from stream bytes cut anywhere. A length outside 0..5000 cannot be
// resynchronised from the stream's contents: everything after it is ignored until Reset (the next
// connection report).
class CAudioFrameAssembler {
 public:
  using Deliver = std::function<void(uint8_t* pData, int nLength)>;

  // Frames go to `deliver` in arrival order on the calling thread. A count of 0 or less changes nothing.
  void OnStreamData(const uint8_t* pData, int nCount, const Deliver& deliver);
  void Reset();
  bool IsBroken() const { return m_bBroken; }
  int GetPhase() const { return m_nPhase; }
  // Bytes allocated for the frame being rebuilt (0 between frames).
  size_t GetFrameCapacity() const { return m_Frame.capacity(); }

 private:
  int m_nPhase = 0;                 // 0 reading the length, 1 reading the frame
  uint8_t m_LengthBytes[4] = {};
  int m_nLengthHeld = 0;            // 0 to 3
  int m_nFrameLength = 0;
  int m_nFilled = 0;
  std::vector<uint8_t> m_Frame;
  bool m_bBroken = false;
  bool m_bBrokenLogged = false;
};
