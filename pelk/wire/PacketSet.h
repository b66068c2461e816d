// A multipart message built from pooled packets, with its encoded form:
//   [u16 kind << 1 | flag][u32 encoded size - 6][u8 n][n x u16 part length][parts back to back]
#pragma once
#include <cstdint>
#include <vector>

#include "pelk/base/PelkObject.h"
#include "pelk/wire/SmartBuff.h"

class CPelkMessage {
 public:
  virtual int32_t GetKind() = 0;
  virtual int32_t GetPartCount() = 0;
  virtual int32_t GetTotalLength() = 0;
  // Stores the kind and returns its low 16 bits.
  virtual int32_t SetKind(int32_t nKind) = 0;
  // 1 with the part's bytes (valid while the part is held), 0 for an index beyond the parts.
  virtual int32_t GetPart(int32_t nIndex, const uint8_t** ppData, int32_t* pnLength) = 0;
  // Copies one part; 0 without change when it is too long or the set is full.
  virtual int32_t AddPart(const void* pData, int32_t nLength) = 0;
  // Adds the bytes as parts of at most GetMaxPartSize; 0 without change when they do not fit.
  virtual int32_t AddData(const void* pData, int32_t nLength) = 0;
  virtual int32_t GetMaxParts() = 0;
  virtual int32_t GetMaxPartSize() = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  virtual ~CPelkMessage() = default;
};

class CPacketSet : public CPelkObject, public CPelkMessage {
 public:
  static constexpr int32_t kHeadSize = 6;
  static constexpr int32_t kMaxParts = 255;  // the count travels in one byte
  static constexpr int32_t kMaxPartSize = 65534;

  CPacketSet() = default;
  ~CPacketSet() override;

  int32_t GetKind() override { return m_nKind; }
  int32_t GetPartCount() override { return static_cast<int32_t>(m_parts.size()); }
  int32_t GetTotalLength() override { return m_nTotal; }
  int32_t SetKind(int32_t nKind) override;
  int32_t GetPart(int32_t nIndex, const uint8_t** ppData, int32_t* pnLength) override;
  int32_t AddPart(const void* pData, int32_t nLength) override;
  int32_t AddData(const void* pData, int32_t nLength) override;
  int32_t GetMaxParts() override { return kMaxParts; }
  int32_t GetMaxPartSize() override { return kMaxPartSize; }
  int32_t AddRef() override { return CPelkObject::AddRef(); }
  // Frees an encode buffer above 1 MiB, then releases.
  int32_t Release() override;
  void OnReuse() override { Clear(); }

  void Clear();
  int32_t GetEncodedSize() const;
  // The encoded form, valid until the next Encode, Clear or release; its size is GetEncodedSize.
  const uint8_t* Encode(int32_t nFlag);
  // Rebuilds the parts from the bytes after the 6-byte head. 0 and an empty set when the part
  // table or a part runs past nAvailable; nothing beyond nAvailable is read.
  int32_t Decode(const uint8_t* pTable, int32_t nAvailable);

  // Reads a 6-byte head: kind, flag and the number of bytes that follow it. 0 when too short.
  static int32_t ParseHead(const uint8_t* pData, int32_t nAvailable, int32_t* pnKind, int32_t* pnFlag,
                           uint32_t* pnBodyLength);

 private:
  std::vector<CPelkPacket*> m_parts;
  int32_t m_nTotal = 0;
  uint16_t m_nKind = 0;
  CPelkPacket m_encoded;
};
