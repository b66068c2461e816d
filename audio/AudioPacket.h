// A small packet of the audio path: a 24-byte little-endian header and up to 1000 payload bytes.
// Only the total size (header plus payload, at offset 2) has a meaning; the other fields are
// carried as they are.
#pragma once
#include <cstdint>
#include <string>

class CAudioPacket {
 public:
  static constexpr int kHeaderBytes = 24;
  static constexpr int kMaxPayloadBytes = 1000;
  static constexpr int kMaxTotalBytes = kHeaderBytes + kMaxPayloadBytes;

  CAudioPacket();
  virtual ~CAudioPacket() = default;

  static int GetHeaderSize() { return kHeaderBytes; }
  // The total size, or the header size while the total is 0.
  int GetTotalSize() const;
  // False (the packet unchanged) for more than 1000 bytes.
  bool SetPayload(const uint8_t* pData, int nLength);
  bool SetPayload(const std::string& strText);
  // Reads a serialised packet; false (nothing copied) when its total is above 1024 bytes.
  bool Parse(const uint8_t* pSrc);
  bool ParseNext(const uint8_t** ppSrc, int* pnRemaining);
  // Writes GetTotalSize() bytes.
  bool Serialize(uint8_t* pDst) const;
  std::string GetPayloadText() const;
  int GetPayloadLength() const { return m_nPayloadLength; }

  uint16_t GetField0() const { return Get16(0); }
  void SetField0(uint16_t v) { Set16(0, v); }
  void SetField6(uint16_t v) { Set16(6, v); }
  uint32_t GetField16() const { return Get32(16); }
  void SetField16(uint32_t v) { Set32(16, v); }
  void SetField20(uint32_t v) { Set32(20, v); }
  uint16_t GetTotalField() const { return Get16(2); }

 private:
  uint16_t Get16(int off) const;
  void Set16(int off, uint16_t v);
  uint32_t Get32(int off) const;
  void Set32(int off, uint32_t v);

  uint8_t m_header[kHeaderBytes];
  uint8_t m_payload[kMaxPayloadBytes + 1];  // room for the zero byte after a full payload
  int m_nPayloadLength = 0;
};
