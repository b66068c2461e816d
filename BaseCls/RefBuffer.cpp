/*
 * Implements a shared-ownership count and a byte buffer built on it. The buffer methods keep the
 * length between 0 and the capacity, and the free-room sums depend on that. New blocks come from
 * Reallocate alone, which changes the fields only after the allocation has succeeded.
 */
#include "BaseCls/RefBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

int32_t CRefCounted::AddRef() { return m_nRef.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t CRefCounted::Release() {
  // One atomic step that never goes below 0: a check-then-decrement could let two callers free twice.
  int32_t n = m_nRef.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the test for 0 runs again on the fresh count. The
  // acquire-release order lets the deleting thread see what the other owners wrote.
  do {
    if (n <= 0) return 0;
  } while (!m_nRef.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  if (n - 1 == 0) {
    delete this;
    return 0;
  }
  return n - 1;
}

CRefBuffer::~CRefBuffer() { delete[] m_pData; }

bool CRefBuffer::Reallocate(int64_t nNewCapacity) {
  if (nNewCapacity < 0 || nNewCapacity > std::numeric_limits<int32_t>::max()) return false;
  // At least one byte is requested, so a capacity of 0 still has a block.
  uint8_t* pNew = new (std::nothrow) uint8_t[nNewCapacity > 0 ? static_cast<size_t>(nNewCapacity) : 1];
  if (!pNew) return false;
  // Callers ask only for more than the current capacity, so the used bytes fit.
  if (m_pData && m_nLength > 0) std::memcpy(pNew, m_pData, static_cast<size_t>(m_nLength));
  delete[] m_pData;
  m_pData = pNew;
  m_nCapacity = static_cast<int32_t>(nNewCapacity);
  return true;
}

void CRefBuffer::Reserve(int32_t n) {
  if (n < 0) return;
  if (m_nCapacity >= n) {
    if (m_nLength > n) m_nLength = n;
    // Later growth starts from this smaller count, even though the block itself is larger.
    m_nCapacity = n;
    return;
  }
  Reallocate(n);
}

void CRefBuffer::SetLength(int32_t n) {
  if (n < 0) n = 0;
  if (n > m_nCapacity) n = m_nCapacity;
  m_nLength = n;
}

void CRefBuffer::AddLength(int32_t n) {
  const int64_t nLength = std::clamp<int64_t>(static_cast<int64_t>(m_nLength) + n, 0, m_nCapacity);
  m_nLength = static_cast<int32_t>(nLength);
}

int32_t CRefBuffer::Append(const void* pSource, uint32_t n) {
  if (n == 0 || !pSource) return m_nLength;
  const int64_t nFree = static_cast<int64_t>(m_nCapacity) - m_nLength;
  if (static_cast<int64_t>(n) > nFree) {
    // With 4990 of 5000 bytes used, appending 100 falls 90 short, which rounds up to 1024 and
    // gives 6024. The source must not lie in this buffer, because growing frees the old block
    // before the copy.
    const int64_t nShortfall = static_cast<int64_t>(m_nLength) + n - m_nCapacity;
    const int64_t nGrowth = (nShortfall + 1023) / 1024 * 1024;
    if (!Reallocate(static_cast<int64_t>(m_nCapacity) + nGrowth)) return m_nLength;
  }
  std::memcpy(m_pData + m_nLength, pSource, n);
  m_nLength += static_cast<int32_t>(n);
  return m_nLength;
}

void CRefBuffer::AppendByte(uint8_t b) {
  if (m_nLength >= m_nCapacity) {
    if (!Reallocate(static_cast<int64_t>(m_nCapacity) + 1024)) return;
  }
  m_pData[m_nLength++] = b;
}

int32_t CRefBuffer::AddByte(uint8_t b) { return Append(&b, 1); }

uint8_t CRefBuffer::GetAt(int32_t index) const {
  if (index < 0 || index >= m_nLength || !m_pData) return 0;
  return m_pData[index];
}

void CRefBuffer::Remove(uint32_t position, uint32_t count) {
  const uint32_t nLength = static_cast<uint32_t>(m_nLength);
  if (position >= nLength) return;
  // Compared against the room left, so position + count cannot overflow.
  if (count > nLength - position) {
    m_nLength = static_cast<int32_t>(position);
    return;
  }
  // The two ranges may overlap, which memcpy does not allow.
  std::memmove(m_pData + position, m_pData + position + count, nLength - position - count);
  m_nLength -= static_cast<int32_t>(count);
}

CRefBuffer* CreateRefBuffer() {
  CRefBuffer* p = new (std::nothrow) CRefBuffer();
  if (p) p->AddRef();
  return p;
}

CRefBuffer* CreateSizedRefBuffer(int32_t n) {
  CRefBuffer* p = CreateRefBuffer();
  // If the reservation fails, the caller still gets a buffer, with capacity 0.
  if (p) p->Reserve(n);
  return p;
}

CRefBuffer* CreateStreamBuffer() { return CreateSizedRefBuffer(kStreamBufferSize); }

CLargeBlock::CLargeBlock() : m_nUsed(0), m_nUnit(1024) {}

int32_t CLargeBlock::ClearSlots() {
  for (int32_t& n : m_nSlots) n = 0;
  return 0;
}

void* PassPointer(void* p) { return p; }
