/*
 * Narrows a 32-bit range symbol by symbol, with the encoder adding each lower bound to m_nLow and
 * the decoder subtracting it from m_nValue. Both sides shift by whole bytes at the same points, so
 * their ranges stay equal. Finish must follow the last Encode.
 */
#include "codec/RangeCoder.h"

#include <bit>

namespace codec {

void RangeEncoder::AddToLow(uint32_t add) {
  const uint32_t old = m_nLow;
  m_nLow += add;
  if (m_nLow >= old) return;
  // Carry into the bytes already written; 0xFF wraps to 0x00 and passes it on.
  for (int i = m_nBytes - 1; i >= 0; --i) {
    if (++m_byBuf[i] != 0) break;
    ++m_nCarryWraps;
  }
}

void RangeEncoder::Put(int count) {
  for (int i = 0; i < count && m_nBytes < kCapacity; ++i) {
    m_byBuf[m_nBytes++] = static_cast<uint8_t>(m_nLow >> 24);
    m_nLow <<= 8;
  }
}

bool RangeEncoder::Encode(uint32_t lo, uint32_t hi) {
  if (m_bFailed) return false;
  const uint32_t a = RangeBound(m_nRange, lo, m_nScaleBits) + 1;
  const uint32_t b = RangeBound(m_nRange, hi, m_nScaleBits);
  // The interval starts one above Bound(lo), so even lo < hi can leave it empty.
  if (b <= a) {  // an empty interval cannot be coded
    m_bFailed = true;
    return false;
  }
  m_nRange = b - a;
  AddToLow(a);
  const int z = std::countl_zero(m_nRange);
  if (z >= 8) {
    const int n = z / 8;
    Put(n);
    m_nRange <<= 8 * n;
  }
  if (m_nBytes > m_nLimitCoding) {
    m_bFailed = true;
    return false;
  }
  return true;
}

bool RangeEncoder::Finish() {
  if (m_bFailed) return false;
  m_nBeforeFinish = m_nBytes;
  const int t = RangeTerminationBytes(m_nRange);
  // Adding one unit of the last byte kept, then cutting the rest, leaves a value inside the final
  // range whatever bytes follow.
  const uint32_t add = t == 1 ? (1u << 24) : t == 2 ? (1u << 16) : t == 3 ? (1u << 8) : 0u;
  AddToLow(add);
  Put(t);
  if (m_nBytes > m_nLimitFinal) {
    m_bFailed = true;
    return false;
  }
  return true;
}

RangeDecoder::RangeDecoder(const uint8_t* data, int avail, int scaleBits)
    : m_pData(data), m_nAvail(avail < 0 ? 0 : avail), m_nScaleBits(scaleBits) {
  for (int i = 0; i < 4; ++i) m_nValue = (m_nValue << 8) | NextByte();
}

void RangeDecoder::Consume(uint32_t a, uint32_t b) {
  m_nValue -= a;
  m_nRange = b - a;
  const int z = std::countl_zero(m_nRange);
  // A zero range gives z = 32 and skips this, as shifting by 32 bits is undefined.
  if (z >= 8 && z < 32) {
    const int n = z / 8;
    for (int i = 0; i < n; ++i) m_nValue = (m_nValue << 8) | NextByte();
    m_nRange <<= 8 * n;
  }
}

}  // namespace codec
