/*
 * Turns 32-bit values into four bytes, lowest first, and back, moving the read position only after
 * a full value was there.
 */
#include "BaseCls/Archive.h"

void CArchive::WriteUInt32(uint32_t v) {
  const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  m_bytes.append(b, 4);
}

bool CArchive::PeekUInt32(size_t offset, uint32_t* v) const {
  // The first test stops offset + 4 from wrapping: an offset of SIZE_MAX would become 3 and pass
  // HasBytes.
  if (!v || offset > m_bytes.size() - m_nPosition || !HasBytes(offset + 4)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(m_bytes.data() + m_nPosition + offset);
  *v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
       static_cast<uint32_t>(p[3]) << 24;
  return true;
}

bool CArchive::ReadUInt32(uint32_t* v) {
  if (!PeekUInt32(0, v)) return false;
  m_nPosition += 4;
  return true;
}

bool CArchive::ReadInt32(int32_t* v) {
  uint32_t u = 0;
  if (!v || !ReadUInt32(&u)) return false;
  *v = static_cast<int32_t>(u);
  return true;
}
