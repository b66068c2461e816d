/*
 * Computes a 32-bit checksum over a byte range with a 256-entry table that is built on the first
 * call and then shared by later ones.
 */
#include "pelk/wire/Crc32.h"

namespace {

// Mirrors the low nBits of v: with 8 bits, 0x01 becomes 0x80.
uint32_t Reflect(uint32_t v, int nBits) {
  uint32_t r = 0;
  for (int i = 0; i < nBits; ++i) {
    if (v & (1u << i)) r |= 1u << (nBits - 1 - i);
  }
  return r;
}

}  // namespace

CCrc32Table::CCrc32Table() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = Reflect(i, 8) << 24;
    for (int k = 0; k < 8; ++k) v = (v & 0x80000000u) ? (v << 1) ^ 0x04C11DB7u : (v << 1);
    m_table[i] = Reflect(v, 32);
  }
}

uint32_t CCrc32Table::Compute(const void* pData, int32_t nLength) const {
  const uint8_t* p = static_cast<const uint8_t*>(pData);
  // Starting from 0, leading zero bytes leave the result unchanged.
  uint32_t h = 0;
  for (int32_t i = 0; i < nLength; ++i) h = (h << 8) ^ m_table[(p[i] ^ (h >> 24)) & 0xFF];
  return h;
}

uint32_t Crc32(const void* pData, int32_t nLength) {
  static const CCrc32Table s_table;
  return s_table.Compute(pData, nLength);
}
