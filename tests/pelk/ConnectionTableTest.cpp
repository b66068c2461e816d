// The server's tables over links that only record what the tables do with them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "pelk/endpoint/ConnectionTable.h"

namespace {

// Counts over the whole test program, so a test must compare against the value it read at its
// start.
std::atomic<int> g_destroyed{0};

// The public fields are both the answers a link gives and the record of what it was asked. A test
// sets the state it needs and then reads the counters after a table operation.
class FakeLink : public CPelkTableLink {
 public:
  ~FakeLink() override { ++g_destroyed; }
  void OnTick() override {
    // Counted before the callback runs, so a callback that removes the link does not lose the
    // tick.
    ++nTicks;
    if (onTick) onTick(this);
  }
  int32_t Pump() override { return nPumpResult; }
  int32_t IsConnected() override { return bConnected; }
  int32_t GetUnconnectedTicks() override { return nUnconnected; }
  void CloseCore() override { ++nCloses; }
  void SetPeerKey(int64_t nKey) override { nPeerKey = nKey; }
  int32_t SendHandshakeRequest() override {
    ++nRequests;
    return 1;
  }
  int32_t IsConnectDone() override { return bDone; }
  void OnNotify() override { ++nNotifies; }
  // Clears the connection state but leaves the counters, the pump result, the key and onTick as
  // they were. The counters therefore span several uses of one object.
  void OnReuse() override {
    bConnected = 0;
    nUnconnected = 0;
    bDone = 0;
    ++nReuses;
  }

  int32_t bConnected = 0;
  int32_t nUnconnected = 0;
  int32_t bDone = 0;
  int32_t nPumpResult = 0;
  int nTicks = 0, nCloses = 0, nRequests = 0, nNotifies = 0, nReuses = 0;
  int64_t nPeerKey = -1;
  std::function<void(FakeLink*)> onTick;
};

class FakeFactory : public CPelkObjectFactory {
 public:
  CPelkObject* Create() override {
    ++nCreated;
    return new FakeLink;
  }
  // Shows whether a link was newly made or came back from the pool.
  int nCreated = 0;
};

class ConnectionTableTest : public ::testing::Test {
 protected:
  // Creates the link if the key is not listed, so use it as a lookup only for keys known to be
  // present; to check for absence use Contains.
  FakeLink* Link(int64_t key) { return static_cast<FakeLink*>(m_table.FindOrCreate(key)); }

  // The order of these three matters: the table is given the factory's address, and destruction
  // runs backwards, so the object table lets go of its links before the table with the pool goes
  // away.
  FakeFactory m_factory;
  CConnectionTable m_table{&m_factory};
  CObjectTable m_objects;
};

TEST_F(ConnectionTableTest, FindOrCreateListsOneLinkPerKeyWithTheTablesReference) {
  FakeLink* a = Link(42);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, Link(42));
  // The one reference is the table's own; FindOrCreate gives the caller none, even on a repeated
  // call.
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(a->nPeerKey, 42);
  EXPECT_EQ(m_factory.nCreated, 1);
  EXPECT_NE(Link(-42), a);
  EXPECT_EQ(m_table.GetCount(), 2);

  EXPECT_EQ(m_objects.Insert(a, 42), 1);
  EXPECT_EQ(a->GetRefCount(), 2);
  EXPECT_EQ(m_objects.Insert(a, 42), 0);  // listed already: no second reference
  EXPECT_EQ(a->GetRefCount(), 2);
  EXPECT_EQ(m_objects.Find(42), a);
  EXPECT_EQ(m_objects.Find(7), nullptr);
}

TEST_F(ConnectionTableTest, PurgeTakesEveryStaleLinkInOnePassAndKeepsTheRest) {
  const int32_t limit = CConnectionTable::PurgeTicks();
  ASSERT_EQ(limit, 2400);
  struct Case {
    int64_t key;
    int32_t ticks;
    int32_t connected;
    bool purged;
  };
  // Stale links interleaved with fresh ones, negative keys among them.
  const Case cases[] = {
      {-9, limit, 0, true},      {-5, limit - 1, 0, false}, {0, limit + 500, 0, true},
      {3, 0, 0, false},          {8, limit, 0, true},       {11, limit * 3, 1, false},
  };
  // Purging starts at the limit itself: 2400 ticks go, 2399 stay. The link with key 11 has 7200
  // ticks but is connected, so it stays. Keys -9, 0 and 8 leave, which gives 3 free links, and of
  // the remaining three only -5 and 3 are unconnected.
  for (const Case& c : cases) {
    FakeLink* l = Link(c.key);
    l->nUnconnected = c.ticks;
    l->bConnected = c.connected;
  }
  m_table.PurgeIdle();
  for (const Case& c : cases) EXPECT_EQ(m_table.Contains(c.key), !c.purged) << c.key;
  EXPECT_EQ(m_table.GetPool().GetFreeCount(), 3);
  EXPECT_EQ(m_table.GetUnconnectedCount(), 2);
}

TEST_F(ConnectionTableTest, LinkInBothTablesReturnsToThePoolOnlyAfterBothLetGo) {
  FakeLink* a = Link(1);
  FakeLink* b = Link(2);
  m_objects.Insert(a, 1);
  m_objects.Insert(b, 2);
  // Each link has two references at this point; the removal drops the first table's.
  m_table.Remove(1);
  m_table.Remove(2);
  EXPECT_EQ(m_table.GetPool().GetFreeCount(), 0);  // the object table still holds both
  EXPECT_EQ(a->GetRefCount(), 1);

  // The worker's pass: only unconnected links are asked to send, only finished ones leave.
  b->bConnected = 1;
  b->bDone = 1;
  m_objects.PollAll();
  m_objects.NotifyAll();
  EXPECT_EQ(a->nRequests, 1);
  EXPECT_EQ(b->nRequests, 0);
  EXPECT_EQ(b->nNotifies, 1);
  m_objects.PurgeDone();
  EXPECT_EQ(m_objects.GetCount(), 1);
  EXPECT_EQ(m_table.GetPool().GetFreeCount(), 1);
  EXPECT_EQ(b->nReuses, 2);  // handed out, then taken back

  // a goes back to the pool here, after b did so in PurgeDone, which is why b is handed out first
  // below.
  m_objects.Clear();
  EXPECT_EQ(m_table.GetPool().GetFreeCount(), 2);
  // Recycled links come back first in, first out.
  EXPECT_EQ(Link(3), b);
  EXPECT_EQ(Link(4), a);
  EXPECT_EQ(m_factory.nCreated, 2);
}

TEST_F(ConnectionTableTest, PoolKeepsAtMost1025FreeLinks) {
  const int before = g_destroyed.load();
  for (int64_t k = 0; k < 1030; ++k) Link(k);
  m_table.ReleaseAll();
  EXPECT_EQ(m_table.GetCount(), 0);
  EXPECT_EQ(m_table.GetPool().GetFreeCount(), 1025);
  // 1030 links are released and 1025 fit in the pool, so the other 5 are destroyed.
  EXPECT_EQ(g_destroyed.load() - before, 5);
}

TEST_F(ConnectionTableTest, LinkMayRemoveItselfWhileTheTableTicksIt) {
  for (int64_t k = 1; k <= 5; ++k) Link(k);
  // Key 2 closes on its tick and asks for its removal, as a link whose idle time ran out does.
  Link(2)->onTick = [this](FakeLink* self) { m_table.Remove(self->nPeerKey); };
  Link(4)->nPumpResult = 1;
  // The link with key 2 is removed in the middle of this pass, and the walk must still reach each
  // remaining link exactly once.
  m_table.TickAll();
  EXPECT_FALSE(m_table.Contains(2));
  // Key 2 is left out because Link(2) would list it again and take the free link the next check
  // counts.
  for (int64_t k : {1, 3, 4, 5}) EXPECT_EQ(Link(k)->nTicks, 1) << k;
  EXPECT_EQ(m_table.GetPool().GetFreeCount(), 1);
  EXPECT_EQ(m_table.PumpAll(), 1);

  m_table.CloseAll();
  for (int64_t k : {1, 3, 4, 5}) EXPECT_EQ(Link(k)->nCloses, 1) << k;
  EXPECT_EQ(m_table.GetCount(), 4);  // closing leaves them listed
}

TEST_F(ConnectionTableTest, RekeyMovesTheLinkAndDropsWhatHeldTheNewKey) {
  FakeLink* a = Link(10);
  Link(20);
  // The link that held key 20 goes back to the pool, and the moved link is told its new key, so
  // one link remains listed.
  m_table.Rekey(10, 20);
  EXPECT_FALSE(m_table.Contains(10));
  EXPECT_EQ(Link(20), a);
  EXPECT_EQ(a->nPeerKey, 20);
  EXPECT_EQ(m_table.GetPool().GetFreeCount(), 1);
  m_table.Rekey(99, 100);  // unknown keys are ignored
  EXPECT_EQ(m_table.GetCount(), 1);
}

// Each key has its own counter starting at 0, and a key and its negative are separate.
TEST(IdMapTest, CountsPerKey) {
  CIdMap ids;
  EXPECT_EQ(ids.Next(5), 0);
  EXPECT_EQ(ids.Next(5), 1);
  EXPECT_EQ(ids.Next(-5), 0);
  EXPECT_EQ(ids.Next(5), 2);
  EXPECT_EQ(ids.Next(-5), 1);
}

}  // namespace
