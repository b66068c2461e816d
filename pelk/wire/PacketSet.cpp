/*
 * Collects byte blocks, each copied into a pooled packet, and converts between that set and one
 * contiguous encoded form. The add methods keep m_nTotal equal to the sum of the part lengths,
 * which Encode relies on to size its buffer. To read an encoded set, ParseHead takes the kind,
 * flag and body length, and Decode then starts at the part count behind them.
 */
#include "pelk/wire/PacketSet.h"
#include "pelk/wire/PacketPool.h"

#include <cstring>

#include "pelk/base/PelkSettings.h"

CPacketSet::~CPacketSet() { Clear(); }

int32_t CPacketSet::SetKind(int32_t nKind) {
  m_nKind = static_cast<uint16_t>(nKind);
  return m_nKind;
}

// The data pointer refers to the set's own packet, so it is valid only while the set keeps that
// part. Either output may be null.
int32_t CPacketSet::GetPart(int32_t nIndex, const uint8_t** ppData, int32_t* pnLength) {
  if (nIndex < 0 || nIndex >= GetPartCount()) return 0;
  const CPelkPacket* pPart = m_parts[static_cast<size_t>(nIndex)];
  if (ppData != nullptr) *ppData = pPart->GetData();
  if (pnLength != nullptr) *pnLength = pPart->GetLength();
  return 1;
}

int32_t CPacketSet::AddPart(const void* pData, int32_t nLength) {
  if (nLength < 0 || nLength > kMaxPartSize || (nLength > 0 && pData == nullptr)) return 0;
  if (GetPartCount() >= kMaxParts) return 0;
  CPelkPacket* pPart = AllocPacket();
  if (pPart == nullptr) return 0;
  uint8_t* p = pPart->Resize(nLength);
  if (p == nullptr) {
    pPart->Release();
    return 0;
  }
  if (nLength > 0) std::memcpy(p, pData, static_cast<size_t>(nLength));
  // The reference from AllocPacket now belongs to the set and is given back in Clear.
  m_parts.push_back(pPart);
  m_nTotal += nLength;
  return 1;
}

int32_t CPacketSet::AddData(const void* pData, int32_t nLength) {
  if (nLength < 0 || (nLength > 0 && pData == nullptr)) return 0;
  // Rounds up: with a limit of 1000, say, 2500 bytes need 3499 / 1000 = 3 parts. Empty data still
  // takes one part.
  const int32_t nNeeded = nLength <= kMaxPartSize ? 1 : (nLength + kMaxPartSize - 1) / kMaxPartSize;
  // Checked for the whole input up front, so too much data is refused before a part is added.
  if (GetPartCount() + nNeeded > kMaxParts) return 0;
  if (nLength <= kMaxPartSize) return AddPart(pData, nLength);
  const uint8_t* p = static_cast<const uint8_t*>(pData);
  const size_t nFirst = m_parts.size();
  for (int32_t nDone = 0; nDone < nLength;) {
    const int32_t nPart = nLength - nDone < kMaxPartSize ? nLength - nDone : kMaxPartSize;
    if (!AddPart(p + nDone, nPart)) {
      // Out of memory: leave the set as it was.
      while (m_parts.size() > nFirst) {
        m_nTotal -= m_parts.back()->GetLength();
        m_parts.back()->Release();
        m_parts.pop_back();
      }
      return 0;
    }
    nDone += nPart;
  }
  return 1;
}

int32_t CPacketSet::Release() {
  // A pooled set must not pin a huge encoded form.
  if (m_encoded.GetLength() > 0x100000) m_encoded.FreeBlock();
  return CPelkObject::Release();
}

// The encoded buffer is left alone, so its block can serve the next Encode.
void CPacketSet::Clear() {
  for (CPelkPacket* pPart : m_parts) pPart->Release();
  m_parts.clear();
  m_nKind = 0;
  m_nTotal = 0;
}

// Seven bytes for kind and flag, body length and part count, plus two per part for its length.
// Parts of 10 and 20 bytes give 4 + 7 + 30 = 41.
int32_t CPacketSet::GetEncodedSize() const { return 2 * static_cast<int32_t>(m_parts.size()) + 7 + m_nTotal; }

// The result points into m_encoded, so the next Encode overwrites or moves it.
const uint8_t* CPacketSet::Encode(int32_t nFlag) {
  const int32_t n = static_cast<int32_t>(m_parts.size());
  const int32_t nSize = GetEncodedSize();
  uint8_t* p = m_encoded.Resize(nSize);
  if (p == nullptr) return nullptr;
  // Kind 5 with flag 1 becomes 11, which ParseHead splits back into 5 and 1. The shift leaves room
  // for 15 bits of kind.
  const uint16_t nWord = static_cast<uint16_t>((m_nKind << 1) | (nFlag & 1));
  pelkwire::PutLe16(p, nWord);
  pelkwire::PutLe32(p + 2, static_cast<uint32_t>(nSize - kHeadSize));
  p[6] = static_cast<uint8_t>(n);
  // Data follows the length table: for parts of 10 and 20 bytes it starts at 11, and the second
  // part at 21.
  int32_t nAt = 7 + 2 * n;
  for (int32_t i = 0; i < n; ++i) {
    const CPelkPacket* pPart = m_parts[static_cast<size_t>(i)];
    const int32_t nLen = pPart->GetLength();
    pelkwire::PutLe16(p + 7 + 2 * i, static_cast<uint16_t>(nLen));
    if (nLen > 0) std::memcpy(p + nAt, pPart->GetData(), static_cast<size_t>(nLen));
    nAt += nLen;
  }
  return p;
}

int32_t CPacketSet::Decode(const uint8_t* pTable, int32_t nAvailable) {
  // This also zeroes the kind, which the table does not carry, so a kind from ParseHead has to be
  // set after Decode.
  Clear();
  if (pTable == nullptr || nAvailable < 1) return 0;
  const int32_t n = pTable[0];
  int32_t nAt = 1 + 2 * n;
  if (nAt > nAvailable) return 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t nLen = pelkwire::GetLe16(pTable + 1 + 2 * i);
    // Comparing with the bytes left keeps the copy inside the input. A failure at a later part
    // drops the earlier ones too, leaving an empty set.
    if (nLen > nAvailable - nAt || !AddPart(pTable + nAt, nLen)) {
      Clear();
      return 0;
    }
    nAt += nLen;
  }
  return 1;
}

int32_t CPacketSet::ParseHead(const uint8_t* p, int32_t nAvailable, int32_t* pnKind, int32_t* pnFlag,
                              uint32_t* pnBodyLength) {
  // Only the head has to be present; the body length is reported as read, without comparing it
  // with nAvailable.
  if (p == nullptr || nAvailable < kHeadSize) return 0;
  const uint16_t nWord = pelkwire::GetLe16(p);
  if (pnKind != nullptr) *pnKind = nWord >> 1;
  if (pnFlag != nullptr) *pnFlag = nWord & 1;
  if (pnBodyLength != nullptr) {
    *pnBodyLength = pelkwire::GetLe32(p + 2);
  }
  return 1;
}
