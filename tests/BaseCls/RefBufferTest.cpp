/*
 * These tests pin down a reference-counted byte buffer: how its capacity grows, how its length is
 * kept within that capacity, and when its last release deletes it. Buffers are mostly filled with
 * a counting pattern, changed by one operation, then compared byte by byte, so a lost or moved
 * byte shows up. The counting tests use a small subclass that reports its own destruction, first
 * on one thread and then on eight. Capacity and length are checked separately, because a wrong
 * capacity can go unnoticed while the content still looks right.
 */
#include "BaseCls/RefBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace {

// Copies just the used bytes, m_nLength of them, so leftovers between length and capacity never
// affect a comparison.
std::vector<uint8_t> Bytes(const CRefBuffer& b) { return std::vector<uint8_t>(b.m_pData, b.m_pData + b.m_nLength); }

// The pattern is the index modulo 256. With nReserve 0 the first appended byte allocates, so
// MakeBuffer(0, 7) has length 7 and capacity 1024.
CRefPtr<CRefBuffer> MakeBuffer(int32_t nReserve, int32_t nFill) {
  CRefPtr<CRefBuffer> p = CRefPtr<CRefBuffer>::Adopt(CreateSizedRefBuffer(nReserve));
  for (int32_t i = 0; i < nFill; ++i) p->AppendByte(static_cast<uint8_t>(i));
  return p;
}

struct GrowthCase {
  const char* name;
  int32_t nReserve;
  int32_t nFill;
  bool bAppendByte;  // else Append
  uint32_t nAdd;
  int32_t nExpectedCapacity;
};

// Growth adds the shortage rounded up to whole 1024-byte steps to the old capacity; the total
// itself is not rounded. A full 6024 plus 2049 bytes is short by 2049, which takes three steps:
// 6024 + 3072 = 9096.
TEST(RefBuffer, GrowthAddsWholeKilobytesToTheCapacity) {
  const GrowthCase cases[] = {
      {"empty + 1", 0, 0, false, 1, 1024},
      {"empty + 1025", 0, 0, false, 1025, 2048},
      {"full 5000 + Append 1", 5000, 5000, false, 1, 6024},
      {"full 5000 + AppendByte", 5000, 5000, true, 1, 6024},
      {"4999 of 5000 + AppendByte", 5000, 4999, true, 1, 5000},
      {"full 6024 + Append 2049", 6024, 6024, false, 2049, 9096},
      {"fits exactly", 100, 90, false, 10, 100},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakeBuffer(c.nReserve, c.nFill);
    // No case fills past its reservation, so the fill must not have grown the buffer before the
    // step under test.
    ASSERT_EQ(c.nReserve, p->m_nCapacity);
    std::vector<uint8_t> add(c.nAdd, 0xAB);
    if (c.bAppendByte)
      p->AppendByte(0xAB);
    else
      EXPECT_EQ(c.nFill + static_cast<int32_t>(c.nAdd), p->Append(add.data(), c.nAdd));
    EXPECT_EQ(c.nExpectedCapacity, p->m_nCapacity);
    ASSERT_EQ(c.nFill + static_cast<int32_t>(c.nAdd), p->m_nLength);
    // Growing may move the data to a new block, so the old bytes are compared again, modulo 256
    // like the fill.
    for (int32_t i = 0; i < c.nFill; ++i) ASSERT_EQ(static_cast<uint8_t>(i), p->m_pData[i]);
    EXPECT_EQ(0xAB, p->m_pData[p->m_nLength - 1]);
  }
}

TEST(RefBuffer, ReserveBelowCapacityKeepsTheBlockAndClampsTheLength) {
  auto p = MakeBuffer(0, 100);
  ASSERT_EQ(1024, p->m_nCapacity);
  const uint8_t* pBlock = p->m_pData;
  // A smaller reservation lowers the recorded capacity and cuts the length from 100 to 10, but the
  // block stays where it is.
  p->Reserve(10);
  EXPECT_EQ(pBlock, p->m_pData);
  EXPECT_EQ(10, p->m_nLength);
  EXPECT_EQ(10, p->m_nCapacity);
  const uint8_t b = 0xEE;
  p->Append(&b, 1);
  // Growth starts from the lowered capacity: 10 + 1024, not 1024 + 1024.
  EXPECT_EQ(1034, p->m_nCapacity);
  std::vector<uint8_t> expected(10);
  std::iota(expected.begin(), expected.end(), 0);
  expected.push_back(0xEE);
  EXPECT_EQ(expected, Bytes(*p));
}

TEST(RefBuffer, AppendByteFromEmptyGrowsOneKilobyteAtATime) {
  auto p = CRefPtr<CRefBuffer>::Adopt(CreateRefBuffer());
  EXPECT_EQ(0, p->m_nCapacity);
  EXPECT_EQ(nullptr, p->m_pData);
  std::vector<int32_t> seen;
  std::vector<uint8_t> input;
  for (int i = 0; i < 3000; ++i) {
    const uint8_t b = static_cast<uint8_t>(i * 7 + 3);
    input.push_back(b);
    p->AppendByte(b);
    // Notes a capacity only when it changes; 3000 bytes therefore leave three entries, the last
    // being 3072.
    if (seen.empty() || seen.back() != p->m_nCapacity) seen.push_back(p->m_nCapacity);
  }
  EXPECT_EQ((std::vector<int32_t>{1024, 2048, 3072}), seen);
  EXPECT_EQ(input, Bytes(*p));
}

TEST(RefBuffer, RemoveCutsOrMovesAndNeverOverflows) {
  struct Case {
    uint32_t nPosition, nCount;
    std::vector<uint8_t> expected;
  };
  // A position at or past the length removes nothing, and a count past the end cuts the tail. In
  // 32 bits 2 + 0xFFFFFFFF wraps to 1, so an end computed that way would lie before the start.
  const Case cases[] = {
      {2, 3, {0, 1, 5, 6}},
      {5, 10, {0, 1, 2, 3, 4}},
      {7, 1, {0, 1, 2, 3, 4, 5, 6}},
      {0, 7, {}},
      {6, 1, {0, 1, 2, 3, 4, 5}},
      {2, 0, {0, 1, 2, 3, 4, 5, 6}},
      // position + count wraps in 32 bits: still only the tail goes.
      {2, 0xFFFFFFFFu, {0, 1}},
      {0xFFFFFFFFu, 2, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Remove(" << c.nPosition << ", " << c.nCount << ")");
    auto p = MakeBuffer(0, 7);
    p->Remove(c.nPosition, c.nCount);
    EXPECT_EQ(c.expected, Bytes(*p));
  }
}

TEST(RefBuffer, LengthStaysWithinCapacitySoAppendCannotMiscountTheRoom) {
  auto p = MakeBuffer(16, 4);
  p->SetLength(100);  // beyond the capacity: a later Append would otherwise see negative free room
  EXPECT_EQ(16, p->m_nLength);
  p->SetLength(-5);
  EXPECT_EQ(0, p->m_nLength);
  p->SetLength(4);
  // 4 + 2^30 is far beyond the capacity, so the length stops at 16.
  p->AddLength(1 << 30);
  EXPECT_EQ(16, p->m_nLength);
  const char sz[] = "xyz";
  // Append returns the new length, 16 + 3 = 19, which puts 'z' at index 18.
  EXPECT_EQ(19, p->Append(sz, 3));
  EXPECT_GE(p->m_nCapacity, 19);
  EXPECT_EQ('z', p->m_pData[18]);
}

TEST(RefBuffer, RefusedReservationLeavesTheBufferUnchanged) {
  auto p = MakeBuffer(0, 3);
  const uint8_t* pBlock = p->m_pData;
  p->Reserve(-1);
  EXPECT_EQ(pBlock, p->m_pData);
  EXPECT_EQ(3, p->m_nLength);
  EXPECT_EQ(1024, p->m_nCapacity);
}

TEST(RefBuffer, GetAtOutsideTheUsedBytesGivesZero) {
  auto p = MakeBuffer(0, 3);
  EXPECT_EQ(2, p->GetAt(2));
  EXPECT_EQ(0, p->GetAt(3));
  EXPECT_EQ(0, p->GetAt(-1));
  // AddByte returns the new length, so the byte it stored sits at index 3.
  EXPECT_EQ(4, p->AddByte(9));
  EXPECT_EQ(9, p->GetAt(3));
}

// Reports its destruction through a counter owned by the test, which must outlive the object.
struct Counted : CRefCounted {
  explicit Counted(std::atomic<int>* pDeleted) : m_pDeleted(pDeleted) {}
  ~Counted() override { m_pDeleted->fetch_add(1); }
  std::atomic<int>* m_pDeleted;
};

TEST(RefCounted, ReleaseDeletesAtZeroAndIgnoresAZeroCount) {
  std::atomic<int> nDeleted{0};
  Counted never(&nDeleted);  // count 0: Release must not delete a stack object
  EXPECT_EQ(0, never.Release());
  EXPECT_EQ(0, never.GetRefCount());
  EXPECT_EQ(0, nDeleted.load());

  auto* p = new Counted(&nDeleted);
  EXPECT_EQ(1, p->AddRef());
  EXPECT_EQ(2, p->AddRef());
  EXPECT_EQ(1, p->Release());
  EXPECT_EQ(0, nDeleted.load());
  EXPECT_EQ(0, p->Release());
  EXPECT_EQ(1, nDeleted.load());

  CRefBuffer* pBuffer = CreateRefBuffer();
  EXPECT_EQ(1, pBuffer->GetRefCount());
  // A created buffer already carries one reference, so a single Release frees it without an AddRef
  // before.
  EXPECT_EQ(0, pBuffer->Release());
  CRefBuffer* pStream = CreateStreamBuffer();
  EXPECT_EQ(5000, pStream->m_nCapacity);
  EXPECT_EQ(0, pStream->m_nLength);
  pStream->Release();
}

TEST(RefCounted, ConcurrentPairsNeverDeleteAndTheLastReleaseDeletesOnce) {
  std::atomic<int> nDeleted{0};
  auto* p = new Counted(&nDeleted);
  p->AddRef();  // the base reference
  std::vector<std::thread> threads;
  // The start gate holds the threads back until they have been created, so that their AddRef and
  // Release calls really overlap.
  std::atomic<bool> bGo{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!bGo.load()) std::this_thread::yield();
      for (int i = 0; i < 100000; ++i) {
        p->AddRef();
        p->Release();
      }
    });
  }
  bGo = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, nDeleted.load());
  EXPECT_EQ(1, p->GetRefCount());

  // Many owners letting go at once: exactly one of them deletes.
  for (int i = 0; i < 7; ++i) p->AddRef();
  // Seven added references plus the base one give eight, one for each thread started below.
  threads.clear();
  std::atomic<int> nZeros{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // After Release the object may be gone, so only the returned count is used.
      if (p->Release() == 0) nZeros.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, nDeleted.load());
  EXPECT_EQ(1, nZeros.load());
}

TEST(SmallClasses, LargeBlockAndStringItemStartAsDescribed) {
  // m_block alone takes 1000000 bytes, which is why the object is put on the heap and not on the
  // stack.
  auto p = std::make_unique<CLargeBlock>();
  EXPECT_EQ(0, p->m_nUsed);
  EXPECT_EQ(1024, p->m_nUnit);
  p->SetFirst(42);
  EXPECT_EQ(42, p->GetFirst());
  p->m_nSlots[3] = 9;
  EXPECT_EQ(0, p->ClearSlots());
  for (int n : p->m_nSlots) EXPECT_EQ(0, n);
  EXPECT_EQ(1000000u, sizeof(p->m_block));
  CStringItem item;
  EXPECT_EQ(0, item.m_wValue);
  EXPECT_TRUE(item.m_strText.empty());
  int x = 0;
  EXPECT_EQ(&x, PassPointer(&x));
}

}  // namespace
