// The frame queue: bounded adds, look-ups, assembly of packages as mended, and four threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/PacketQueue.h"
#include "platform/Clock.h"

namespace {

// Number of CountedPacket objects alive, shared by all threads. Tests set it to 0 first: after the
// queue is gone a leak leaves it above 0, and a second delete would push it below.
std::atomic<int> g_live{0};

class CountedPacket : public CFramePacket {
 public:
  explicit CountedPacket(int nIndex) {
    m_nFrameIndex = nIndex;
    ++g_live;
  }
  ~CountedPacket() override { --g_live; }
};

std::unique_ptr<CFramePacket> Packet(int nIndex) { return std::make_unique<CountedPacket>(nIndex); }

TEST(PacketQueue, AddBeyondMaximumDropsHeadOnlyWithFlagOne) {
  g_live = 0;
  {
    CPacketQueue q;
    EXPECT_EQ(q.GetMax(), 30);
    // Against the maximum of 30, the 31st add with flag 1 still returns 1; room comes from
    // dropping the head, index 0. With flag 0 the same 31 adds all stay.
    for (int i = 0; i < 31; ++i) EXPECT_EQ(q.Add(Packet(i), 1), 1);
    EXPECT_EQ(q.GetCount(), 30u);
    EXPECT_EQ(g_live.load(), 30);  // the first one's destructor ran
    EXPECT_FALSE(q.VisitIndex(0, false, nullptr));
    CPacketQueue q0;
    for (int i = 0; i < 31; ++i) q0.Add(Packet(i), 0);
    EXPECT_EQ(q0.GetCount(), 31u);
  }
  EXPECT_EQ(g_live.load(), 0);
}

TEST(PacketQueue, LookupsByIndexAndAge) {
  // The clock stands 16 ms before the 32-bit tick wraps, so each packet added here gets arrival
  // tick 0xFFFFFFF0.
  platform::ScopedFakeClock clock(0xFFFFFFF0u);
  CPacketQueue q;
  auto incomplete = Packet(5);
  incomplete->m_nPackageCount = 2;
  q.Add(std::move(incomplete), 1);
  EXPECT_EQ(q.FindIndex(5, true), nullptr);  // incomplete: stays
  EXPECT_EQ(q.GetCount(), 1u);
  q.Add(Packet(-1), 1);  // 0xFFFFFFFF unsigned: the highest
  q.Add(Packet(3), 1);
  // Compared as unsigned, 3 is the lowest of 5, 0xFFFFFFFF and 3. A signed comparison would take
  // -1 instead.
  auto low = q.TakeLowestIndex(false);
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(low->m_nFrameIndex, 3);
  int seen = 0;
  EXPECT_TRUE(q.VisitLowestIndex(true, [&](const CFramePacket& p) { seen = p.m_nFrameIndex; }));
  EXPECT_EQ(seen, -1);  // 5 is incomplete
  // Ages wrap in 32 bits: arrival 0xFFFFFFF0, now 0x10 is 32 ms.
  EXPECT_EQ(CPacketQueue::Age(0xFFFFFFF0u, 0x10u), 32u);
  std::vector<int> order;
  q.CollectByAge(0x10, [&](const CFramePacket& p) { order.push_back(p.m_nFrameIndex); });
  EXPECT_EQ(order, (std::vector<int>{5, -1}));  // queue order; the window passes every packet
  auto due = q.TakeDue(0x10, false);
  ASSERT_NE(due, nullptr);
  EXPECT_EQ(due->m_nFrameIndex, -1);  // from the tail
  EXPECT_EQ(due->m_nArrivalTick, 0xFFFFFFF0u);
  // Equal indexes may stand in the queue side by side. PurgeIndex(7) removes both, leaving the
  // incomplete 5, which PurgeBelow(6) then removes.
  q.Add(Packet(7), 1);
  q.Add(Packet(7), 1);
  q.PurgeIndex(7);
  EXPECT_EQ(q.GetCount(), 1u);
  q.PurgeBelow(6);
  EXPECT_EQ(q.GetCount(), 0u);
}

TEST(FramePacket, AssemblyCountsOnlyWholeFrames) {
  CFramePacket f;
  ASSERT_TRUE(f.AllocFrame(3 * 1024));
  f.m_nPackageCount = 3;
  std::vector<uint8_t> a(1024, 'a'), b(1024, 'b'), c(1024, 'c');
  EXPECT_EQ(f.StorePackage(0, 1024, a.data(), 1024), 1);
  // The result counts packages without a gap from the start: with 0 and 2 stored it stays 1, and
  // storing 1 closes the gap and makes it 3.
  EXPECT_EQ(f.StorePackage(2, 1024, c.data(), 1024), 1);
  EXPECT_FALSE(f.IsComplete());
  EXPECT_EQ(f.StorePackage(1, 1024, b.data(), 1024), 3);
  EXPECT_TRUE(f.IsComplete());
  EXPECT_EQ(f.CountReceived(), 3);
  EXPECT_EQ(f.m_Buffer.GetData()[1024], 'b');
  EXPECT_EQ(f.m_Buffer.GetData()[3 * 1024 - 1], 'c');
}

TEST(FramePacket, OutOfRangePackagesAreIgnored) {
  struct Case {
    int nCount, nIndex, nExpect;
    bool bComplete;
  };
  // A high index no longer completes a frame with missing packages; negative ones write nothing.
  const Case cases[] = {{12, 10, 0, false}, {12, -1, -1, false}, {12, 12, 12, false},
                        {31, 0, 0, false},  {-2, 0, 0, false},   {30, 29, 0, false}};
  for (const Case& c : cases) {
    // The buffer holds a single package, so index 10 would begin at byte 10240, outside it. An
    // index beyond the count comes back unchanged: -1 gives -1, and 12 of 12 gives 12.
    CFramePacket f;
    ASSERT_TRUE(f.AllocFrame(1024));
    std::memset(f.m_Buffer.GetData(), 0, 1024);
    f.m_nPackageCount = c.nCount;
    std::vector<uint8_t> data(1024, 0x55);
    EXPECT_EQ(f.StorePackage(c.nIndex, 1024, data.data(), 1024), c.nExpect) << c.nCount << "/" << c.nIndex;
    EXPECT_EQ(f.IsComplete(), c.bComplete) << c.nCount << "/" << c.nIndex;
    if (c.nIndex < 0) {
      EXPECT_EQ(f.m_Buffer.GetData()[0], 0);
    }
  }
  CFramePacket f;
  EXPECT_FALSE(f.AllocFrame(-1));
  EXPECT_FALSE(f.AllocFrame(CFramePacket::kMaxFrameSize + 1));
}

TEST(PacketQueue, FourThreadsLoseAndDoubleFreeNothing) {
  g_live = 0;
  std::atomic<int> taken{0}, purged{0};
  {
    // The maximum is far above the 40000 loop rounds, so no add drops a head here.
    CPacketQueue q(1 << 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10000; ++i) {
          // The indexes of the four threads overlap, so they compete for the same packets, and
          // adding t below makes neighbouring threads do different operations in the same round.
          const int idx = (i * 4 + t) % 97;
          switch ((i + t) % 3) {
            case 0: q.Add(Packet(idx), 1); break;
            case 1: if (q.FindIndex(idx, false) != nullptr) ++taken; break;
            default:
              q.PurgeBelow(idx % 5);
              ++purged;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    // Emptied only after the joins, when no thread can add another packet.
    q.DeleteAll();
    EXPECT_EQ(q.GetCount(), 0u);
  }
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_GT(purged.load(), 0);
}

}  // namespace
