/*
 * Checks a byte ring built from fixed-size nodes, and a lock that can be switched off. The ring
 * tests write known sequences, read them back and compare bytes, node counts and the read offset.
 * One case shares a stop flag between a writer thread and the reading test thread; the lock case
 * uses a second thread to prove exclusion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "pelk/stream/PelkStreamSocket.h"

namespace {

std::vector<uint8_t> Seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(RingBuffer, EachWriteTakesWholeNodesAndReadsFreeThem) {
  CRingBuffer ring;
  EXPECT_EQ(ring.GetTotalNodes(), 8193);
  const auto data = Seq(3000);
  EXPECT_EQ(ring.Write(data.data(), 3000), 3000);
  EXPECT_EQ(ring.GetUsedNodes(), 3);  // 1472 + 1472 + 56
  const auto small = Seq(100, 7);
  EXPECT_EQ(ring.Write(small.data(), 100), 100);
  EXPECT_EQ(ring.GetUsedNodes(), 4) << "a short write still starts a node of its own";

  std::vector<uint8_t> out(5000);
  EXPECT_EQ(ring.Read(out.data(), 100), 100);
  EXPECT_EQ(ring.GetReadOffset(), 100);
  EXPECT_EQ(ring.GetUsedNodes(), 4);
  // 2900 bytes remain of the first write and 100 of the second, so one read crosses the boundary
  // between writes and returns 3000.
  EXPECT_EQ(ring.Read(out.data() + 100, 4900), 3000);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3000), data);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), out.begin() + 3000));
  EXPECT_EQ(ring.GetUsedNodes(), 0);
  EXPECT_FALSE(ring.HasData());
  EXPECT_EQ(ring.Read(out.data(), 10), 0);
}

TEST(RingBuffer, WrapsAroundTheChainKeepingOrder) {
  CRingBuffer ring(16, 3);  // four nodes
  std::vector<uint8_t> got;
  uint8_t next = 0;
  // Each round uses three of the four nodes, so 50 rounds pass through 150 and cross the end of
  // the chain many times.
  for (int round = 0; round < 50; ++round) {
    const auto chunk = Seq(40, next);  // three nodes: 16 + 16 + 8
    next = static_cast<uint8_t>(next + 40);
    ASSERT_EQ(ring.Write(chunk.data(), 40), 40);
    std::vector<uint8_t> out(40);
    ASSERT_EQ(ring.Read(out.data(), 40), 40);
    got.insert(got.end(), out.begin(), out.end());
  }
  std::vector<uint8_t> expect(2000);
  for (size_t i = 0; i < expect.size(); ++i) expect[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(got, expect);
}

TEST(RingBuffer, AFullRingWaitsForTheReaderAndEndsOnTheStopFlag) {
  CRingBuffer ring(8, 1);  // two nodes
  const auto data = Seq(32);
  std::atomic<int> stop{0};
  std::atomic<int> stored{-1};
  std::thread writer([&] { stored = ring.Write(data.data(), 32, &stop); });
  // The reader drains two nodes: the writer continues into them.
  std::vector<uint8_t> out;
  // 32 bytes need four nodes but only two exist, so reaching 24 proves that the writer reused a
  // drained node.
  while (out.size() < 24) {
    uint8_t buf[8];
    const int n = ring.Read(buf, 8);
    out.insert(out.end(), buf, buf + n);
    std::this_thread::yield();
  }
  // Now stop: the writer gives up on what still does not fit instead of hanging.
  stop = 1;
  ring.Wake();
  writer.join();
  EXPECT_GE(stored.load(), 24);
  uint8_t rest[32];
  const int n = ring.Read(rest, 32);
  out.insert(out.end(), rest, rest + n);
  EXPECT_EQ(static_cast<int>(out.size()), stored.load());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));

  // A stopped writer on a full ring returns at once.
  CRingBuffer full(8, 0);
  EXPECT_EQ(full.Write(data.data(), 8, &stop), 8);
  EXPECT_EQ(full.Write(data.data(), 8, &stop), 0);
}

TEST(RingBuffer, ClearEmptiesIt) {
  CRingBuffer ring;
  const auto data = Seq(2000);
  ring.Write(data.data(), 2000);
  uint8_t b[10];
  ring.Read(b, 10);
  // The short read leaves an offset of 10 in the first of two nodes, so Clear has both to reset.
  ring.Clear();
  EXPECT_EQ(ring.GetUsedNodes(), 0);
  EXPECT_EQ(ring.GetReadOffset(), 0);
  EXPECT_EQ(ring.Read(b, 10), 0);
}

TEST(OptionalLock, ActsOnlyWhenEnabled) {
  COptionalLock off;
  off.Enter();  // nothing to take
  off.Leave();
  COptionalLock on(true);
  on.Init(true);  // made once
  on.Enter();
  on.Enter();  // recursive
  std::atomic<bool> taken{false};
  std::thread other([&] {
    on.Enter();
    taken = true;
    on.Leave();
  });
  std::this_thread::yield();
  EXPECT_FALSE(taken.load());
  // Both Enter calls need their Leave before the other thread can get in and the join can return.
  on.Leave();
  on.Leave();
  other.join();
  EXPECT_TRUE(taken.load());
}

}  // namespace
