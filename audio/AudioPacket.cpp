/*
 * Keeps the header as raw bytes and reaches its fields by offset, so the layout does not depend on
 * the host's byte order. SetPayload stores the total size in the header, Parse derives the payload
 * length back from it, and Serialize copies out both parts.
 */
#include "audio/AudioPacket.h"

#include <cstring>

CAudioPacket::CAudioPacket() {
  std::memset(m_header, 0, sizeof(m_header));
  std::memset(m_payload, 0, sizeof(m_payload));
  // No setter reaches offsets 4 and 8, so these ones stay until Parse replaces the header.
  Set16(4, 1);
  Set16(8, 1);
}

uint16_t CAudioPacket::Get16(int off) const { return static_cast<uint16_t>(m_header[off] | (m_header[off + 1] << 8)); }
void CAudioPacket::Set16(int off, uint16_t v) {
  m_header[off] = static_cast<uint8_t>(v);
  m_header[off + 1] = static_cast<uint8_t>(v >> 8);
}
uint32_t CAudioPacket::Get32(int off) const {
  return static_cast<uint32_t>(Get16(off)) | (static_cast<uint32_t>(Get16(off + 2)) << 16);
}
void CAudioPacket::Set32(int off, uint32_t v) {
  Set16(off, static_cast<uint16_t>(v));
  Set16(off + 2, static_cast<uint16_t>(v >> 16));
}

// A new packet has a total of 0 and counts as 24 bytes, so ParseNext moves on by a header even
// then.
int CAudioPacket::GetTotalSize() const {
  const int total = Get16(2);
  return total == 0 ? kHeaderBytes : total;
}

bool CAudioPacket::SetPayload(const uint8_t* pData, int nLength) {
  // A null pointer is accepted with length 0, which gives an empty payload and a total of 24.
  if (nLength < 0 || nLength > kMaxPayloadBytes || (nLength > 0 && !pData)) return false;
  m_nPayloadLength = nLength;
  if (nLength > 0) std::memcpy(m_payload, pData, static_cast<size_t>(nLength));
  Set16(2, static_cast<uint16_t>(kHeaderBytes + nLength));
  return true;
}

bool CAudioPacket::SetPayload(const std::string& strText) {
  return SetPayload(reinterpret_cast<const uint8_t*>(strText.data()), static_cast<int>(strText.size()));
}

// No length is passed in: the caller must have 24 readable bytes, and as many as the header's
// total states.
bool CAudioPacket::Parse(const uint8_t* pSrc) {
  if (!pSrc) return false;
  // Read from the source, not from m_header, so that a refused packet leaves the current header
  // alone. A total of 29 means 5 payload bytes.
  const int total = pSrc[2] | (pSrc[3] << 8);
  if (total > kMaxTotalBytes) return false;  // more than the payload can hold
  std::memcpy(m_header, pSrc, kHeaderBytes);
  if (total == 0) return true;
  m_nPayloadLength = total - kHeaderBytes;
  if (m_nPayloadLength <= 0) {
    m_payload[0] = 0;
  } else {
    std::memcpy(m_payload, pSrc + kHeaderBytes, static_cast<size_t>(m_nPayloadLength));
    m_payload[m_nPayloadLength] = 0;
  }
  return true;
}

bool CAudioPacket::ParseNext(const uint8_t** ppSrc, int* pnRemaining) {
  if (!ppSrc || !pnRemaining || !Parse(*ppSrc)) return false;
  *ppSrc += GetTotalSize();
  *pnRemaining -= GetTotalSize();
  return true;
}

bool CAudioPacket::Serialize(uint8_t* pDst) const {
  if (!pDst) return false;
  std::memcpy(pDst, m_header, kHeaderBytes);
  if (m_nPayloadLength > 0) std::memcpy(pDst + kHeaderBytes, m_payload, static_cast<size_t>(m_nPayloadLength));
  return true;
}

std::string CAudioPacket::GetPayloadText() const {
  const int n = m_nPayloadLength > 0 ? m_nPayloadLength : 0;
  // SetPayload writes no ending zero, so n bounds the scan. A zero inside the payload ends the
  // text early.
  return std::string(reinterpret_cast<const char*>(m_payload), strnlen(reinterpret_cast<const char*>(m_payload), static_cast<size_t>(n)));
}
