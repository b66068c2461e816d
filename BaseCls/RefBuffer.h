// Reference-counted objects and the library's growable byte buffer.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "BaseCls/Object.h"

// Base of every object that several owners share. The count starts at 0; each owner calls AddRef once
// and Release once, and the last Release deletes the object.
class CRefCounted {
 public:
  CRefCounted() = default;
  virtual ~CRefCounted() = default;
  CRefCounted(const CRefCounted&) = delete;
  CRefCounted& operator=(const CRefCounted&) = delete;

  // Returns the new count.
  int32_t AddRef();
  // Returns the remaining count. At 0 the object is deleted; a count that is already 0 is left alone
  // (nothing is deleted and 0 is returned).
  int32_t Release();
  int32_t GetRefCount() const { return m_nRef.load(std::memory_order_acquire); }

 protected:
  std::atomic<int32_t> m_nRef{0};
};

// Growable byte buffer. Growth adds whole kilobytes to the current capacity, so a buffer reserved to
// 5000 bytes grows to 6024, 7048 and so on. Contents are not locked: one thread uses a buffer at a time.
// A block that cannot be allocated leaves the buffer as it was.
class CRefBuffer : public CRefCounted {
 public:
  CRefBuffer() = default;
  ~CRefBuffer() override;

  // Sets the counted capacity to n. Below the current capacity the block stays and only the count
  // (and a longer length) shrinks; above it a new block is allocated. Negative n is refused.
  void Reserve(int32_t n);
  // The used length, kept within 0..capacity so that later appends cannot miscount the free room.
  void SetLength(int32_t n);
  // For callers that wrote n bytes into the free room themselves.
  void AddLength(int32_t n);
  // Copies n bytes behind the used bytes; returns the new length (unchanged when the block cannot grow).
  int32_t Append(const void* pSource, uint32_t n);
  void AppendData(const void* pSource, uint32_t n) { Append(pSource, n); }
  // Appends one byte; grows by exactly 1024 only when the buffer is full.
  void AppendByte(uint8_t b);
  // Appends one byte through Append; returns the new length.
  int32_t AddByte(uint8_t b);
  // The byte at index; 0 for an index outside the used bytes.
  uint8_t GetAt(int32_t index) const;
  // Removes count bytes at position; a range past the end cuts the tail.
  void Remove(uint32_t position, uint32_t count);

  uint8_t* GetData() { return m_pData; }
  const uint8_t* GetData() const { return m_pData; }
  int32_t GetLength() const { return m_nLength; }
  int32_t GetCapacity() const { return m_nCapacity; }
  int32_t GetFreeRoom() const { return m_nCapacity - m_nLength; }
  std::string ToString() const { return std::string(reinterpret_cast<const char*>(m_pData), m_pData ? m_nLength : 0); }

  uint8_t* m_pData = nullptr;
  int32_t m_nLength = 0;
  int32_t m_nCapacity = 0;

 private:
  bool Reallocate(int64_t nNewCapacity);
};

// Factories: each buffer already holds one reference, which the caller gives back with Release.
// They return null only when the buffer object itself cannot be allocated.
CRefBuffer* CreateRefBuffer();
CRefBuffer* CreateSizedRefBuffer(int32_t n);
CRefBuffer* CreateStreamBuffer();  // 5000 bytes reserved

constexpr int32_t kStreamBufferSize = 5000;

// Holds one reference to a counted object and gives it back when it goes.
template <class T>
class CRefPtr {
 public:
  CRefPtr() = default;
  // Takes over a reference the caller already owns (as the factories hand out).
  static CRefPtr Adopt(T* p) {
    CRefPtr r;
    r.m_p = p;
    return r;
  }
  // Adds a reference of its own.
  explicit CRefPtr(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  CRefPtr(const CRefPtr& o) : CRefPtr(o.m_p) {}
  CRefPtr(CRefPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  CRefPtr& operator=(CRefPtr o) noexcept {
    T* t = m_p;
    m_p = o.m_p;
    o.m_p = t;
    return *this;
  }
  ~CRefPtr() {
    if (m_p) m_p->Release();
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // Hands the reference to the caller.
  T* Detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }

 private:
  T* m_p = nullptr;
};

// Small classes that nothing in the library constructs; kept so the set is complete.
class CLargeBlock {
 public:
  static constexpr int kBlockSize = 1000000;
  CLargeBlock();
  virtual ~CLargeBlock() = default;
  void SetFirst(int32_t n) { m_nFirst = n; }
  int32_t GetFirst() const { return m_nFirst; }
  int32_t GetSecond() const { return m_nSecond; }
  uint8_t GetFlag() const { return m_bFlag; }
  int32_t ClearSlots();

  int32_t m_nFirst = 0;
  int32_t m_nSecond = 0;
  uint8_t m_block[kBlockSize];
  int32_t m_nUsed;
  int32_t m_nUnit;
  uint8_t m_bFlag = 0;
  int32_t m_nSlots[10] = {};
};

class CStringItem : public CObject {
 public:
  CStringItem() = default;
  ~CStringItem() override = default;
  uint16_t m_wValue = 0;
  std::string m_strText;
};

class CVirtualBaseA {
 public:
  virtual ~CVirtualBaseA() = default;
};
class CVirtualBaseB {
 public:
  virtual ~CVirtualBaseB() = default;
};
class CVirtualBaseC {
 public:
  virtual ~CVirtualBaseC() = default;
};

void* PassPointer(void* p);
