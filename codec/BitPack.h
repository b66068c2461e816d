// Most-significant-bit-first bit fields over byte arrays. The reader gives zeros past its end.
#pragma once
#include <cstdint>

namespace codec {

class BitWriter {
 public:
  explicit BitWriter(uint8_t* p) : m_p(p) {}
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      const int byte = m_nBit >> 3;
      const int shift = 7 - (m_nBit & 7);
      if (shift == 7) m_p[byte] = 0;
      if ((value >> i) & 1u) m_p[byte] = static_cast<uint8_t>(m_p[byte] | (1u << shift));
      ++m_nBit;
    }
  }
  int Bits() const { return m_nBit; }
  // Bytes touched so far; the unused bits of the last one are zero.
  int Bytes() const { return (m_nBit + 7) >> 3; }

 private:
  uint8_t* m_p;
  int m_nBit = 0;
};

class BitReader {
 public:
  BitReader(const uint8_t* p, int bytes) : m_p(p), m_nBytes(bytes) {}
  uint32_t Get(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i) {
      const int byte = m_nBit >> 3;
      uint32_t bit = 0;
      if (byte < m_nBytes) bit = (m_p[byte] >> (7 - (m_nBit & 7))) & 1u;
      v = (v << 1) | bit;
      ++m_nBit;
    }
    return v;
  }

 private:
  const uint8_t* m_p;
  int m_nBytes;
  int m_nBit = 0;
};

}  // namespace codec
