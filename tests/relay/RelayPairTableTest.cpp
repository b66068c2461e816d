// The relay's flat tables against an ordered map: random inserts, lookups and aging passes that erase
// while they walk (runs that wrap round the array end, entries moved back into erased slots).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>

#include "pelk/relay/RelayDenseTable.h"
#include "pelk/relay/RelayPairTable.h"

namespace {

// Every model key is below nKeys, so equal sizes plus a walk over that range catch missing, extra
// and stale entries. A failed ASSERT returns from this helper only; the calling test goes on.
void ExpectSame(CRelayPairTable& table, const std::map<uint32_t, uint16_t>& model, uint32_t nKeys) {
  ASSERT_EQ(table.size(), model.size());
  for (uint32_t k = 0; k < nKeys; ++k) {
    RelayPairEntry* e = table.Find(k);
    auto it = model.find(k);
    ASSERT_EQ(e != nullptr, it != model.end()) << "key " << k;
    if (e != nullptr) {
      ASSERT_EQ(e->nAge, it->second) << "key " << k;
    }
  }
}

TEST(RelayPairTableTest, MatchesAnOrderedMapThroughInsertsAndAgingPasses) {
  // The fixed seed makes a failure repeat with the same sequence of operations.
  std::mt19937 rng(17);
  // Few keys against a small table: long runs, wrap-around and erasing inside runs are common.
  for (uint32_t nKeys : {8u, 64u, 3000u}) {
    CRelayPairTable table;
    std::map<uint32_t, uint16_t> model;
    for (int round = 0; round < 200; ++round) {
      // With 8 keys this gives 0 to 5 inserts, with 3000 keys 0 to 1501, so a round may age the
      // table without inserting.
      const int nInserts = static_cast<int>(rng() % (nKeys / 2 + 2));
      for (int i = 0; i < nInserts; ++i) {
        const uint32_t k = rng() % nKeys;
        const uint16_t age = static_cast<uint16_t>(rng() % 4);
        RelayPairEntry* e = table.Insert(k);  // a fresh or existing entry
        e->nAge = age;
        e->addr[0] = PelkSockAddr::FromHost(k, 1);  // which key the aging pass sees
        model[k] = age;
      }
      ExpectSame(table, model, nKeys);
      // One pass ages every entry once and drops the old ones.
      std::map<uint32_t, int> seen;
      // Returning true erases the entry. An entry at age 0 or 1 survives as 1 or 2, and one at 2
      // or 3 is dropped. Calls are counted by key because an erase that moves a later entry back
      // could make the walk skip it or visit it twice.
      table.EraseIf([&](RelayPairEntry& e) {
        ++seen[e.addr[0].HostAddr()];
        return ++e.nAge > 2;
      });
      ASSERT_EQ(seen.size(), model.size());
      for (auto& [k, n] : seen) ASSERT_TRUE(model.count(k) == 1 && n == 1) << "key " << k << " seen " << n << " times";
      // The same aging rule on the model; erase() returns the next iterator, so the walk stays
      // valid.
      for (auto it = model.begin(); it != model.end();) {
        it = ++it->second > 2 ? model.erase(it) : std::next(it);
      }
      ExpectSame(table, model, nKeys);
    }
    table.clear();
    model.clear();
    ExpectSame(table, model, nKeys);
    EXPECT_NE(table.Insert(5), nullptr);
    EXPECT_EQ(table.size(), 1u);
  }
}

TEST(RelayPairTableTest, EntriesKeepTheirContentsWhenTheTableGrows) {
  CRelayPairTable table;
  EXPECT_EQ(table.Find(0), nullptr);
  for (uint32_t k = 0; k < 50000; ++k) {
    // The largest product, 49999 * 65537 = 3276784463, still fits in 32 bits, so all the keys
    // differ. The entry is filled before the next Insert and looked up afresh later, so no pointer
    // has to outlive growth.
    RelayPairEntry* e = table.Insert(k * 65537u);
    e->addr[0] = PelkSockAddr::FromHost(k, 1);
    e->nAge = static_cast<uint16_t>(k);
  }
  EXPECT_EQ(table.size(), 50000u);
  for (uint32_t k = 0; k < 50000; ++k) {
    const RelayPairEntry* e = table.Find(k * 65537u);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->addr[0].HostAddr(), k);
    EXPECT_EQ(e->nAge, static_cast<uint16_t>(k));
  }
  EXPECT_EQ(table.Find(1), nullptr);
}

TEST(RelayPairTableTest, DenseTableMatchesAnOrderedMapThroughInsertsErasesAndPasses) {
  std::mt19937 rng(71);
  for (uint32_t nKeys : {8u, 64u, 3000u}) {
    CRelayDenseTable<uint32_t> table;
    std::map<uint32_t, uint32_t> model;
    auto expectSame = [&] {
      ASSERT_EQ(table.size(), model.size());
      for (uint32_t k = 0; k < nKeys; ++k) {
        // Presence must agree before at() is used, because at() throws for an absent key.
        ASSERT_EQ(table.count(k), model.count(k)) << "key " << k;
        if (model.count(k) != 0) {
          ASSERT_EQ(table.at(k), model.at(k)) << "key " << k;
        }
      }
    };
    for (int round = 0; round < 200; ++round) {
      for (int i = static_cast<int>(rng() % (nKeys / 2 + 2)); i > 0; --i) {
        const uint32_t k = rng() % nKeys;
        if (uint32_t* v = table.Find(k)) {
          *v = rng() % 4;
          model[k] = *v;
        } else {
          // The model copies the value through the returned pointer, so one random draw feeds both
          // sides.
          model[k] = *table.Insert(k, rng() % 4);
        }
        if (rng() % 4 == 0) {
          // This key comes from the whole range and may be absent; erasing it must then change
          // nothing.
          const uint32_t gone = rng() % nKeys;
          table.Erase(gone);
          model.erase(gone);
        }
      }
      expectSame();
      std::map<uint32_t, int> seen;
      table.EraseIf([&](uint32_t k, uint32_t& v) {
        ++seen[k];
        return ++v > 2;
      });
      for (auto& [k, n] : seen) ASSERT_TRUE(model.count(k) == 1 && n == 1) << "key " << k << " seen " << n << " times";
      ASSERT_EQ(seen.size(), model.size());
      for (auto it = model.begin(); it != model.end();) {
        it = ++it->second > 2 ? model.erase(it) : std::next(it);
      }
      expectSame();
    }
    // Keys run from 0 to nKeys - 1, so nKeys was never inserted.
    EXPECT_THROW(table.at(nKeys), std::out_of_range);
  }
}

}  // namespace
