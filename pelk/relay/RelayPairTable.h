// The relay server's pair table: relay id to the two users of a pair. Every relayed datagram looks
// its pair up here, so it is one flat open-addressing array of cache-line slots (linear probing,
// at most half full): a lookup touches one or two adjacent lines whatever the table's size, and
// nothing is allocated except when the table grows on a new pair. Relay ids come from users'
// names, so the hash is seeded per table: nobody can line ids up into one long probe run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pelk/base/PelkAddress.h"

class CUdpSocket;

struct RelayPairEntry {
  PelkSockAddr addr[2];
  CUdpSocket* pSocket[2] = {nullptr, nullptr};
  uint16_t nAge = 0;
};

class CRelayPairTable {
 public:
  CRelayPairTable();
  ~CRelayPairTable();
  CRelayPairTable(const CRelayPairTable&) = delete;
  CRelayPairTable& operator=(const CRelayPairTable&) = delete;

  // The entry under the relay id, or null.
  RelayPairEntry* Find(uint32_t nRelayId) {
    if (m_nSize == 0) return nullptr;
    for (size_t i = Home(nRelayId);; i = (i + 1) & m_nMask) {
      Slot& s = m_pSlots[i];
      if (!s.bUsed) return nullptr;
      if (s.nKey == nRelayId) return &s.entry;
    }
  }
  // The entry under the relay id; a new, empty one when there was none (the table may grow, which
  // moves every entry).
  RelayPairEntry* Insert(uint32_t nRelayId);
  size_t size() const { return m_nSize; }
  void clear();
  // Removes every entry for which pred(entry) is true; pred sees each entry once.
  template <class Pred>
  void EraseIf(Pred pred);

 private:
  struct alignas(64) Slot {
    RelayPairEntry entry;
    uint32_t nKey = 0;
    bool bUsed = false;
  };
  // Multiply-shift with a random odd multiplier: one multiplication, and ids chosen without
  // knowing the multiplier collide no more often than random ones.
  size_t Home(uint32_t nKey) const { return static_cast<size_t>((uint64_t{nKey} * m_nMultiplier) >> m_nShift); }
  void Grow();
  // Empties slot i and moves later entries of its run back, so no lookup meets a gap.
  void EraseAt(size_t i);

  std::unique_ptr<Slot[]> m_pSlots;
  size_t m_nCapacity = 0;  // a power of two, or 0
  size_t m_nMask = 0;
  size_t m_nSize = 0;
  uint32_t m_nShift = 64;  // 64 - log2(capacity)
  uint64_t m_nMultiplier = 1;
};

template <class Pred>
void CRelayPairTable::EraseIf(Pred pred) {
  if (m_nSize == 0) return;
  // Start just after an empty slot: no run crosses it, so erasing only ever moves entries not yet
  // visited back into the current slot, and each entry is seen once.
  size_t start = 0;
  while (m_pSlots[start].bUsed) ++start;
  size_t i = (start + 1) & m_nMask;
  for (size_t n = 1; n < m_nCapacity; ++n) {
    while (m_pSlots[i].bUsed && pred(m_pSlots[i].entry)) EraseAt(i);
    i = (i + 1) & m_nMask;
  }
}
