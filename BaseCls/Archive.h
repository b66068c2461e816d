// The stored form of values: a little-endian byte writer and reader. Values go in with Write* and
// come back with Read*, which fails (and reads nothing) when too few bytes are left.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class CArchive {
 public:
  enum Mode { store = 0, load = 1 };

  // An empty archive to store into.
  CArchive() : m_nMode(store) {}
  // An archive that loads from the bytes.
  explicit CArchive(std::string bytes) : m_nMode(load), m_bytes(std::move(bytes)) {}

  bool IsStoring() const { return m_nMode == store; }
  bool IsLoading() const { return m_nMode == load; }

  void WriteUInt32(uint32_t v);
  void WriteInt32(int32_t v) { WriteUInt32(static_cast<uint32_t>(v)); }
  bool ReadUInt32(uint32_t* v);
  bool ReadInt32(int32_t* v);
  // The 32-bit value offset bytes ahead, without moving; false when it is not all there.
  bool PeekUInt32(size_t offset, uint32_t* v) const;
  void Skip(size_t n) { m_nPosition += HasBytes(n) ? n : m_bytes.size() - m_nPosition; }
  // True when n more bytes can be read.
  bool HasBytes(size_t n) const { return m_bytes.size() - m_nPosition >= n; }

  const std::string& GetBytes() const { return m_bytes; }
  size_t GetPosition() const { return m_nPosition; }

 private:
  Mode m_nMode;
  std::string m_bytes;
  size_t m_nPosition = 0;
};
