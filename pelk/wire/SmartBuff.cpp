/*
 * Keeps a datagram in one growable heap block that ends in three guard bytes, and edits its
 * 10-byte header in place. The resizing calls may replace the block, so a pointer obtained before
 * one must not be used after it. An outgoing packet gets its header fields and payload first and
 * is sealed last; an incoming one is copied in and has its check compared at once.
 */
#include "pelk/wire/SmartBuff.h"
#include "pelk/wire/PacketPool.h"

#include <cstring>
#include <limits>
#include <new>

#include "pelk/base/PelkAssert.h"
#include "pelk/base/PelkClock.h"
#include "pelk/base/PelkSettings.h"

namespace {
constexpr int kGuardLine = 67;
constexpr uint8_t kGuard0 = 0xEF;
constexpr uint8_t kGuard1 = 0xFF;
}  // namespace

CSmartBuff::~CSmartBuff() { delete[] m_pData; }

// The marks sit at the end of the block, not of the data: with capacity 103 they are bytes 100 to
// 102 even when the length is 10.
void CSmartBuff::WriteGuard() {
  m_pData[m_nCapacity - 3] = kGuard0;
  m_pData[m_nCapacity - 2] = kGuard1;
  m_pData[m_nCapacity - 1] = 0;
}

void CSmartBuff::ReportBrokenGuard() { PelkAssertFailed("SmartBuff", kGuardLine, 0); }

uint8_t* CSmartBuff::Resize(int32_t n) {
  if (n < 0 || n > std::numeric_limits<int32_t>::max() - 3) return nullptr;
  const int32_t nNeed = n + 3;
  if (m_pData == nullptr || m_nCapacity < nNeed) {
    uint8_t* pNew = new (std::nothrow) uint8_t[static_cast<size_t>(nNeed)];
    // The old block goes even when the allocation failed, so length and capacity must drop to 0
    // with it. ResizeKeep and Reserve keep the old block in that case.
    delete[] m_pData;
    m_pData = pNew;
    if (pNew == nullptr) {
      m_nLength = m_nCapacity = 0;
      return nullptr;
    }
    m_nCapacity = nNeed;
  }
  m_nLength = n;
  WriteGuard();
  return m_pData;
}

uint8_t* CSmartBuff::ResizeKeep(int32_t n) {
  if (n < 0 || n > std::numeric_limits<int32_t>::max() - 3) return nullptr;
  // Resize cannot reallocate here, so the bytes held stay in place.
  if (m_pData != nullptr && m_nCapacity >= n + 3) return Resize(n);
  uint8_t* pNew = new (std::nothrow) uint8_t[static_cast<size_t>(n) + 3];
  if (pNew == nullptr) return nullptr;
  if (m_pData != nullptr) std::memcpy(pNew, m_pData, static_cast<size_t>(m_nLength < n ? m_nLength : n));
  delete[] m_pData;
  m_pData = pNew;
  m_nCapacity = n + 3;
  m_nLength = n;
  WriteGuard();
  return m_pData;
}

bool CSmartBuff::Reserve(int32_t n) {
  if (n < 0 || n > std::numeric_limits<int32_t>::max() - 3) return false;
  if (m_pData != nullptr && m_nCapacity >= n + 3) return true;
  uint8_t* pNew = new (std::nothrow) uint8_t[static_cast<size_t>(n) + 3];
  if (pNew == nullptr) return false;
  if (m_pData != nullptr) std::memcpy(pNew, m_pData, static_cast<size_t>(m_nLength));
  delete[] m_pData;
  m_pData = pNew;
  m_nCapacity = n + 3;
  WriteGuard();
  return true;
}

void CSmartBuff::FreeBlock() {
  delete[] m_pData;
  m_pData = nullptr;
  m_nLength = m_nCapacity = 0;
}

void CSmartBuff::Zero() {
  uint8_t* p = GetData();
  if (p != nullptr) std::memset(p, 0, static_cast<size_t>(m_nLength));
}

void CPelkPacket::SetSeq(int32_t n) {
  uint8_t* p = Header();
  if (p == nullptr) return;
  pelkwire::PutLe32(p + pelkwire::kSeqOffset, static_cast<uint32_t>(n));
}

uint8_t* CPelkPacket::GetHeaderTail() {
  uint8_t* p = Header();
  return p != nullptr ? p + 3 : nullptr;
}

uint8_t* CPelkPacket::GetPayload() {
  uint8_t* p = Header();
  return p != nullptr ? p + kPelkHeaderSize : nullptr;
}

const uint8_t* CPelkPacket::GetPayload() const {
  const uint8_t* p = Header();
  return p != nullptr ? p + kPelkHeaderSize : nullptr;
}

int32_t CPelkPacket::GetPayloadLength() const {
  const int32_t n = GetLength();
  return n > kPelkHeaderSize ? n - kPelkHeaderSize : 0;
}

// A datagram shorter than the header is stored but still returns 0. pData must not point into this
// packet, since Resize may free its block.
int32_t CPelkPacket::Assign(const void* pData, int32_t nLength) {
  if (nLength < 0 || (nLength > 0 && pData == nullptr)) return 0;
  uint8_t* p = Resize(nLength);
  if (p == nullptr) return 0;
  if (nLength > 0) std::memcpy(p, pData, static_cast<size_t>(nLength));
  return Verify();
}

int32_t CPelkPacket::AppendPayload(const void* pData, int32_t nLength) {
  if (nLength < 0 || (nLength > 0 && pData == nullptr)) return 0;
  const int32_t nHad = GetPayloadLength();
  if (nHad + nLength > GetMaxPayload()) return 0;
  // Under 10 bytes there is no whole header, so one is zeroed below. Five bytes appended to an
  // empty packet give length 15, with the payload at byte 10.
  const int32_t nOld = GetLength() < kPelkHeaderSize ? 0 : GetLength();
  uint8_t* p = ResizeKeep(kPelkHeaderSize + nHad + nLength);
  if (p == nullptr) return 0;
  if (nOld == 0) std::memset(p, 0, kPelkHeaderSize);
  if (nLength > 0) std::memcpy(p + kPelkHeaderSize + nHad, pData, static_cast<size_t>(nLength));
  return 1;
}

// With clock 0x0010, seq 1 and info 0x1C the sum is 0x2D and the check 0xFFD2. An all-zero header
// would need 0xFFFF, so it does not verify.
uint16_t CPelkPacket::ComputeCheck(const uint8_t* h) {
  const uint32_t w3 = pelkwire::GetLe16(h + 3);
  const uint32_t w5 = pelkwire::GetLe16(h + 5);
  const uint32_t w7 = pelkwire::GetLe16(h + 7);
  return static_cast<uint16_t>(~(w3 + w5 + w7 + h[pelkwire::kInfoOffset]) & 0xFFFF);
}

void CPelkPacket::Seal() {
  if (Header() == nullptr) return;
  // Every numbered data type carries the clock its acknowledgement echoes as a round-trip sample.
  const int32_t nType = GetType();
  if (nType >= kPelkTypeStream && nType <= kPelkTypeFileControl) SetClock(CPelkClock::Now16());
  // The check covers the clock, so it comes after the stamp; a later change to clock, seq or info
  // needs another Seal.
  SetHeaderWord(1, ComputeCheck(Header()));
}

int32_t CPelkPacket::Verify() const {
  const uint8_t* p = Header();
  if (p == nullptr) return 0;
  return GetCheck() == ComputeCheck(p) ? 1 : 0;
}

// Resets bookkeeping only; the bytes and the length stay as they were.
void CPelkPacket::OnReuse() {
  m_pChannel = nullptr;
  m_dwSendTime = CPelkClock::Now();
  m_dwTimeout = 0;
  m_nSentHighest = 0;
  m_pSocket = nullptr;
  m_pLink = nullptr;
  m_bAcked = 0;
  m_nDupCount = 0;
  m_nSendCount = 0;
  m_nState = 0;
  m_nKind = 0;
  m_bFastPick = 0;
  m_nChannelNo = 0;
}
