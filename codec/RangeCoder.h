// Carry-propagating byte-wise range coder of both coded frame kinds. A symbol is given by its
// cumulative bounds lo < hi on a 16-bit (RG711) or 15-bit (WBPCM high band) scale.
#pragma once
#include <cstdint>

namespace codec {

// Bytes written by the termination for a final range: 1, 2, 3 or 4.
inline int RangeTerminationBytes(uint32_t range) {
  if (range > 0x1FFFFFFu) return 1;
  if (range > 0x1FFFFu) return 2;
  if (range > 0x1FFu) return 3;
  return 4;
}

inline uint32_t RangeBound(uint32_t range, uint32_t cum, int scaleBits) {
  const uint32_t r1 = range >> 16;
  const uint32_t r0 = range & 0xFFFFu;
  if (scaleBits == 16) return ((r0 * cum) >> 16) + r1 * cum;
  return ((r0 * cum) >> 15) + 2u * r1 * cum;
}

class RangeEncoder {
 public:
  static constexpr int kCapacity = 64;

  // limitCoding: most bytes while coding; limitFinal: most bytes of the whole code.
  RangeEncoder(int scaleBits, int limitCoding, int limitFinal)
      : m_nScaleBits(scaleBits), m_nLimitCoding(limitCoding), m_nLimitFinal(limitFinal) {}

  // False once more bytes than the coding limit have been written; the frame cannot be coded.
  bool Encode(uint32_t lo, uint32_t hi);
  // Termination; false when the final length passes its limit.
  bool Finish();

  int Length() const { return m_nBytes; }
  const uint8_t* Bytes() const { return m_byBuf; }
  uint32_t Range() const { return m_nRange; }
  // Bytes written before the termination (N), for tests of the tail.
  int BytesBeforeFinish() const { return m_nBeforeFinish; }
  // Written bytes that a carry turned from 0xFF into 0x00.
  int CarryWraps() const { return m_nCarryWraps; }

 private:
  void AddToLow(uint32_t add);
  void Put(int count);

  int m_nScaleBits;
  int m_nLimitCoding;
  int m_nLimitFinal;
  uint32_t m_nLow = 0;
  uint32_t m_nRange = 0xFFFFFFFFu;
  int m_nBytes = 0;
  int m_nBeforeFinish = 0;
  int m_nCarryWraps = 0;
  bool m_bFailed = false;
  uint8_t m_byBuf[kCapacity] = {};
};

// The decoder keeps v = code - low. Bytes past the frame's budget read as 0: once the encoder's
// termination bytes are in, the decoded symbols do not depend on anything after them.
class RangeDecoder {
 public:
  RangeDecoder(const uint8_t* data, int avail, int scaleBits);

  uint32_t Bound(uint32_t cum) const { return RangeBound(m_nRange, cum, m_nScaleBits); }
  uint32_t Value() const { return m_nValue; }
  // Takes the symbol whose interval is [a, b), a = Bound(lo) + 1, b = Bound(hi); v must lie in it.
  void Consume(uint32_t a, uint32_t b);
  // Coded length E = consumed - 4 + termination bytes of the final range.
  int Length() const { return (m_nPos - 4) + RangeTerminationBytes(m_nRange); }

 private:
  uint32_t NextByte() {
    const uint32_t b = m_nPos < m_nAvail ? m_pData[m_nPos] : 0u;
    ++m_nPos;
    return b;
  }

  const uint8_t* m_pData;
  int m_nAvail;
  int m_nScaleBits;
  int m_nPos = 0;
  uint32_t m_nRange = 0xFFFFFFFFu;
  uint32_t m_nValue = 0;
};

}  // namespace codec
