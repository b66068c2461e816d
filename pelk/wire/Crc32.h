// CRC-32 table (reflected polynomial 0x04C11DB7) and the transport's checksum over it. The update
// runs most significant byte first over the reflected table, from 0, without a final XOR, so the
// result is not the common CRC-32.
#pragma once
#include <cstdint>

class CCrc32Table {
 public:
  CCrc32Table();
  uint32_t Compute(const void* pData, int32_t nLength) const;
  uint32_t Entry(int32_t nIndex) const { return m_table[nIndex & 0xFF]; }

 private:
  uint32_t m_table[256];
};

// Compute over the process-wide table.
uint32_t Crc32(const void* pData, int32_t nLength);
