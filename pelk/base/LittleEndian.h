// The little-endian (and the few network-order) fields of the transport's formats, read and written byte by byte: any alignment,
// any host byte order. The lowest layer holds them so that every layer uses this one set; the wire
// format (pelk/wire/WireFormat.h) builds on it.
#pragma once
#include <cstdint>

namespace pelkwire {

inline uint16_t GetLe16(const void* pv) {
  const auto* p = static_cast<const uint8_t*>(pv);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t GetLe32(const void* pv) {
  const auto* p = static_cast<const uint8_t*>(pv);
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint64_t GetLe64(const void* pv) {
  const auto* p = static_cast<const uint8_t*>(pv);
  return uint64_t{GetLe32(p)} | (uint64_t{GetLe32(p + 4)} << 32);
}

inline void PutLe16(void* pv, uint16_t v) {
  auto* p = static_cast<uint8_t*>(pv);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutLe32(void* pv, uint32_t v) {
  auto* p = static_cast<uint8_t*>(pv);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutLe64(void* pv, uint64_t v) {
  auto* p = static_cast<uint8_t*>(pv);
  PutLe32(p, static_cast<uint32_t>(v));
  PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Network-order (big-endian) fields: the address record inside the handshake.
inline uint16_t GetBe16(const void* pv) {
  const auto* p = static_cast<const uint8_t*>(pv);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t GetBe32(const void* pv) {
  const auto* p = static_cast<const uint8_t*>(pv);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void PutBe16(void* pv, uint16_t v) {
  auto* p = static_cast<uint8_t*>(pv);
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void PutBe32(void* pv, uint32_t v) {
  auto* p = static_cast<uint8_t*>(pv);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace pelkwire
