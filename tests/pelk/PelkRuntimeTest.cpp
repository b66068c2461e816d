// The transport's runtime: settings, pooled reference counts, locks, packet lists, events,
// threads and the CRC table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pelk/wire/Crc32.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/PacketList.h"
#include "pelk/base/PelkClock.h"
#include "pelk/base/PelkObject.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/base/PelkThread.h"
#include "pelk/wire/SmartBuff.h"
#include "platform/Clock.h"

namespace {

TEST(PelkRuntime, SettingsAndLinkDefaults) {
  const PelkSettings& s = GetPelkSettings();
  EXPECT_EQ(s.nPacketSize, 1024);
  EXPECT_EQ(s.nTickMs, 25);
  EXPECT_EQ(s.nAckDelayMs, 50);
  EXPECT_EQ(s.nMinRtoMs, 400);
  EXPECT_EQ(s.nMaxRtoMs, 10000);
  EXPECT_EQ(s.nAckEvery, 2);
  EXPECT_EQ(s.nInitWindow, 2048);
  // The packet size of 1024 less the 10-byte header.
  EXPECT_EQ(GetMaxPayload(), 1014);

  PelkLinkConfig c;
  // Filling the struct with a pattern first exposes a field that InitLinkConfig leaves unset.
  std::memset(&c, 0x5A, sizeof c);
  InitLinkConfig(&c);
  int32_t fields[11];
  // This keeps the copy within both buffers and stops compilation when a field is added, so the
  // expected list gets updated too.
  static_assert(sizeof c == sizeof fields, "eleven 32-bit fields");
  std::memcpy(fields, &c, sizeof fields);
  const int32_t expect[11] = {128, 0, 0, 0, 0, 0, 25, 25, 25, 25, 0};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(fields[i], expect[i]) << "field " << i;
}

// AllocPacket hands out a packet with one reference that belongs to the caller, who must release
// it.
TEST(PelkRuntime, ProcessWideObjects) {
  EXPECT_EQ(GetPelkClock(), GetPelkClock());
  CPelkPacket* a = AllocPacket();
  CPelkPacket* b = AllocPacket();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(b->GetRefCount(), 1);
  a->Release();
  b->Release();
}

// Counts its lives so pool tests can see recycling and destruction.
struct Counters {
  // Atomic because pooled objects can be released from several threads. The objects keep a
  // reference to these counters, so the counters must outlive them and their pool.
  std::atomic<int> nCreated{0}, nDestroyed{0}, nReused{0};
};

class CountedObject : public CPelkObject {
 public:
  explicit CountedObject(Counters& c) : m_c(c) { ++m_c.nCreated; }
  ~CountedObject() override { ++m_c.nDestroyed; }
  void OnReuse() override { ++m_c.nReused; }

 private:
  Counters& m_c;
};

class CountedFactory : public CPelkObjectFactory {
 public:
  explicit CountedFactory(Counters& c) : m_c(c) {}
  // A new object starts with a count of 0; it is the pool's Get that raises it to 1.
  CPelkObject* Create() override { return new CountedObject(m_c); }

 private:
  Counters& m_c;
};

// AddRef returns the count before the change and Release the count after it, so the two cannot be
// compared directly. An object without a pool is deleted at 0 and OnReuse is not called.
TEST(PelkRuntime, AddRefReturnsCountBeforeAndLastReleaseDestroysUnpooled) {
  Counters c;
  CPelkObject* p = new CountedObject(c);
  EXPECT_EQ(p->AddRef(), 0);
  EXPECT_EQ(p->AddRef(), 1);
  EXPECT_EQ(p->Release(), 1);
  EXPECT_EQ(c.nDestroyed, 0);
  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(c.nDestroyed, 1);
  EXPECT_EQ(c.nReused, 0);
}

TEST(PelkRuntime, PoolRecyclesFirstInFirstOutAndKeepsAtMost1025) {
  Counters c;
  CountedFactory factory(c);
  {
    // The inner block ends the pool's life before the last check, so its destructor's work can be
    // counted.
    CObjectPool pool(&factory);
    CPelkObject* p = pool.Get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetRefCount(), 1);
    EXPECT_EQ(p->GetOwner(), &pool);
    EXPECT_EQ(p->Release(), 0);
    EXPECT_EQ(pool.GetFreeCount(), 1);
    EXPECT_EQ(pool.Get(), p) << "a released object is the next one handed out";
    // The three calls are the first Get, the Release and the second Get.
    EXPECT_EQ(c.nReused, 3) << "OnReuse runs on every Get and on the way back";
    p->Release();

    std::vector<CPelkObject*> objects;
    // The first Get takes the object just released and the other 1029 are created, so the total
    // created is 1030.
    for (int i = 0; i < 1030; ++i) objects.push_back(pool.Get());
    const int nCreatedBefore = c.nCreated;
    EXPECT_EQ(nCreatedBefore, 1030);
    for (int i = 0; i < 1025; ++i) objects[static_cast<size_t>(i)]->Release();
    EXPECT_EQ(pool.GetFreeCount(), 1025);
    EXPECT_EQ(c.nDestroyed, 0);
    objects[1025]->Release();
    EXPECT_EQ(pool.GetFreeCount(), 1025) << "a list of 1025 takes no more";
    EXPECT_EQ(c.nDestroyed, 1);
    // Objects 1026 to 1029 find the list full and are destroyed as well, making 5; the 1025 on the
    // list follow when the pool goes.
    for (size_t i = 1026; i < objects.size(); ++i) objects[i]->Release();
    EXPECT_EQ(c.nDestroyed, 5);
  }
  EXPECT_EQ(c.nDestroyed, c.nCreated) << "the pool destroys its free list";
}

// The reference from Get is held throughout, so the count cannot reach 0 while the threads run. A
// lost or doubled update would leave a count other than 1 or send the object back early.
TEST(PelkRuntime, ConcurrentReferencesReturnObjectToPoolExactlyOnce) {
  Counters c;
  CountedFactory factory(c);
  CObjectPool pool(&factory);
  CPelkObject* p = pool.Get();
  const int nReusedAfterGet = c.nReused;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([p] {
      for (int i = 0; i < 100000; ++i) {
        p->AddRef();
        p->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p->GetRefCount(), 1);
  EXPECT_EQ(pool.GetFreeCount(), 0);
  EXPECT_EQ(c.nReused, nReusedAfterGet);
  p->Release();
  EXPECT_EQ(pool.GetFreeCount(), 1);
  EXPECT_EQ(c.nReused, nReusedAfterGet + 1);
}

// The early return leaves unlocking to the guard's destructor. On the other path the guard is
// already unlocked, and its destructor must not unlock again.
int LockAndLeaveEarly(CPelkLock& lock, bool bEarly) {
  CPelkAutoLock guard(lock);
  if (bEarly) return 1;
  guard.Unlock();
  guard.Unlock();  // a second Unlock is harmless
  return 2;
}

TEST(PelkRuntime, AutoLockReleasesOnEveryWayOut) {
  CPelkLock lock(true);
  for (bool bEarly : {true, false}) {
    LockAndLeaveEarly(lock, bEarly);
    bool bTaken = false;
    // The attempt is made on another thread, because success on a thread that might itself still
    // hold the lock would not prove that it was released.
    std::thread other([&] {
      bTaken = lock.TryLock();
      if (bTaken) lock.Unlock();
    });
    other.join();
    EXPECT_TRUE(bTaken) << (bEarly ? "early return" : "explicit unlock");
  }
  CPelkLock off;  // a new lock is disabled and costs nothing
  EXPECT_FALSE(off.IsEnabled());
  CPelkAutoLock guard(off);
}

// The caller gets the one reference and must release it after handing the packet on. The
// terminating zero of the text is not copied.
CPelkPacket* BytesPacket(const char* text) {
  CPelkPacket* p = AllocPacket();
  const int32_t n = static_cast<int32_t>(std::strlen(text));
  std::memcpy(p->Resize(n), text, static_cast<size_t>(n));
  return p;
}

TEST(PelkRuntime, PacketListReadSplitsThePartlyReadPacket) {
  CPacketList list;
  CPelkPacket* p = BytesPacket("abcdefgh");
  list.PushBack(p);
  // The list takes a reference of its own, so the pusher still has to release the one it holds.
  EXPECT_EQ(p->GetRefCount(), 2);
  p->Release();
  char out[16] = {};
  EXPECT_EQ(list.Read(out, 5), 5);
  EXPECT_EQ(std::string(out, 5), "abcde");
  // Five of eight bytes are gone, but the packet stays at the front, shortened to "fgh".
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.GetByteCount(), 3);
  ASSERT_NE(list.Peek(), nullptr);
  EXPECT_EQ(list.Peek()->GetLength(), 3);

  CPelkPacket* q = BytesPacket("XYZ");
  list.PushBack(q);
  q->Release();
  CPelkPacket* r = BytesPacket("12");
  list.PushFront(r);
  r->Release();
  std::memset(out, 0, sizeof out);
  // Asking for more than is there returns what there is: "12" from the front, the leftover "fgh",
  // then "XYZ", 8 bytes in all.
  EXPECT_EQ(list.Read(out, 100), 8);
  EXPECT_EQ(std::string(out, 8), "12fghXYZ");
  EXPECT_EQ(list.GetByteCount(), 0);
  EXPECT_EQ(list.Read(out, 4), 0);
  EXPECT_EQ(list.Pop(), nullptr);
}

TEST(PelkRuntime, PacketListMoveToBackFindsBySeq) {
  CPacketList list(false);
  for (int32_t seq = 1; seq <= 3; ++seq) {
    CPelkPacket* p = AllocPacket();
    // The header must have its full size, and be cleared, before the sequence number is written
    // into it.
    p->Resize(kPelkHeaderSize);
    p->Zero();
    p->SetSeq(seq);
    list.PushBack(p);
    p->Release();
  }
  ASSERT_NE(list.MoveToBack(1), nullptr);
  // An unknown number returns null and leaves the order as it was.
  EXPECT_EQ(list.MoveToBack(7), nullptr);
  std::vector<int32_t> order;
  // Pop passes the list's reference to the caller, hence the Release.
  while (CPelkPacket* p = list.Pop()) {
    order.push_back(p->GetSeq());
    p->Release();
  }
  EXPECT_EQ(order, (std::vector<int32_t>{2, 3, 1}));
}

TEST(PelkRuntime, PacketListSurvivesConcurrentProducersAndConsumer) {
  CPacketList list;
  constexpr int kPerProducer = 5000;
  std::atomic<int> nPopped{0};
  std::thread consumer([&] {
    // The loop ends only after all 10000 packets have been popped, so a lost packet shows as a
    // hang.
    while (nPopped < 2 * kPerProducer) {
      if (CPelkPacket* p = list.Pop()) {
        p->Release();
        ++nPopped;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        CPelkPacket* p = BytesPacket("x");
        list.PushBack(p);
        // The consumer may already have popped and released this packet; the producer's own
        // reference keeps it valid until here.
        p->Release();
      }
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_EQ(nPopped, 2 * kPerProducer);
  EXPECT_EQ(list.GetByteCount(), 0);
}

TEST(PelkRuntime, EventWaitsOnTheProcessClock) {
  platform::ScopedFakeClock clock(5000);
  CPelkEvent event;
  EXPECT_EQ(event.Wait(0), 0);
  std::atomic<int32_t> nResult{-1};
  std::atomic<uint32_t> dwWoke{0};
  std::atomic<bool> bDone{false};
  std::thread waiter([&] {
    nResult = event.Wait(50);
    dwWoke = CPelkClock::Now();
    // Set last, so the result and the wake time are in place when the main thread sees it and
    // stops advancing the clock.
    bDone = true;
  });
  // Fake time moves in small steps until the wait gives up; it never ends on real time.
  while (!bDone) {
    clock->Advance(1);
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(nResult, 0);
  // Only the lower bound is checked, since the main thread may move the clock on before the waiter
  // reads it.
  EXPECT_GE(dwWoke - 5000u, 50u);
  event.Set();
  // A set event stays set: both waits succeed, and it takes Reset to clear it.
  EXPECT_EQ(event.Wait(50), 1);
  EXPECT_EQ(event.Wait(), 1);
  event.Reset();
  EXPECT_EQ(event.Wait(0), 0);
}

class CountingThread : public CPelkThread {
 public:
  // The join belongs in this class: by the time the base destructor runs, the members that Run
  // uses are already gone.
  ~CountingThread() override { Join(); }
  int32_t Run() override {
    ++nRuns;
    // An exception that left the thread's entry function would end the process, so the base class
    // has to catch it.
    if (bThrow) throw std::runtime_error("body failed");
    return 0;
  }
  std::atomic<int> nRuns{0};
  bool bThrow = false;
};

TEST(PelkRuntime, ThreadStartsOnceUntilJoinedAndSurvivesAThrowingBody) {
  CountingThread t;
  t.bThrow = true;
  EXPECT_EQ(t.Start(), 1);
  EXPECT_EQ(t.Start(), 0) << "a started thread is not started again before Join";
  t.Join();
  EXPECT_EQ(t.nRuns, 1);
  EXPECT_FALSE(t.IsStarted());
  EXPECT_EQ(t.Start(), 1);
  t.Join();
  EXPECT_EQ(t.nRuns, 2);
  t.Join();  // joining an ended thread again does nothing
}

class ThreeBodies : public CPelkRunnable {
 public:
  void ThreadBody0() override { ++nCalls[0]; }
  void ThreadBody1() override { ++nCalls[1]; }
  void ThreadBody2() override { ++nCalls[2]; }
  // Atomic because the bodies run on the runner's thread.
  std::atomic<int> nCalls[3] = {};
};

TEST(PelkRuntime, RunnerRunsTheChosenBody) {
  // Declared outside the block so that it outlives the runner, whose last run may still be using
  // it.
  ThreeBodies owner;
  {
    CPelkRunner runner;
    // Index 7 matches no body and runs none, which is why the three counts stay at exactly 1.
    for (int32_t nIndex : {2, 0, 7, 1}) runner.Start(&owner, nIndex);  // each Start joins the last run
  }  // the destructor joins
  EXPECT_EQ(owner.nCalls[0], 1);
  EXPECT_EQ(owner.nCalls[1], 1);
  EXPECT_EQ(owner.nCalls[2], 1);
}

// The table entries are those of the common reflected CRC-32, but the result for "abc" is not the
// 0x352441C2 that the common algorithm gives, so a library routine cannot replace this one. Empty
// input gives 0.
TEST(PelkRuntime, Crc32Pins) {
  const CCrc32Table table;
  EXPECT_EQ(table.Entry(0), 0u);
  EXPECT_EQ(table.Entry(1), 0x77073096u);
  EXPECT_EQ(table.Entry(255), 0x2D02EF8Du);
  EXPECT_EQ(Crc32("abc", 3), 0xB37F2436u);
  EXPECT_EQ(Crc32("", 0), 0u);
}

}  // namespace
