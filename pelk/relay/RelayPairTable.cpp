/*
 * Keeps the pair entries in one power-of-two slot array, where the top bits of the hash pick an
 * entry's home and a mask wraps the probe. Insert, Grow and EraseAt together keep the two rules on
 * which Find's loop rests: at least half the slots are empty, and no empty slot lies between an
 * entry and its home.
 */
#include "pelk/relay/RelayPairTable.h"

#include <random>

CRelayPairTable::CRelayPairTable() {
  std::random_device random;
  m_nMultiplier = ((uint64_t{random()} << 32) | random()) | 1;
}

CRelayPairTable::~CRelayPairTable() = default;

RelayPairEntry* CRelayPairTable::Insert(uint32_t nRelayId) {
  if (RelayPairEntry* e = Find(nRelayId)) return e;
  // With 16 slots the ninth entry doubles the table first, as (8 + 1) * 2 = 18 exceeds 16.
  if ((m_nSize + 1) * 2 > m_nCapacity) Grow();
  size_t i = Home(nRelayId);
  while (m_pSlots[i].bUsed) i = (i + 1) & m_nMask;
  Slot& s = m_pSlots[i];
  s.entry = RelayPairEntry{};
  s.nKey = nRelayId;
  s.bUsed = true;
  ++m_nSize;
  return &s.entry;
}

void CRelayPairTable::Grow() {
  const size_t nCapacity = m_nCapacity != 0 ? m_nCapacity * 2 : 16;
  std::unique_ptr<Slot[]> pOld = std::move(m_pSlots);
  const size_t nOld = m_nCapacity;
  m_pSlots.reset(new Slot[nCapacity]);
  m_nCapacity = nCapacity;
  m_nMask = nCapacity - 1;
  m_nShift = 64;
  for (size_t n = nCapacity; n > 1; n >>= 1) --m_nShift;
  for (size_t k = 0; k < nOld; ++k) {
    if (!pOld[k].bUsed) continue;
    size_t i = Home(pOld[k].nKey);
    while (m_pSlots[i].bUsed) i = (i + 1) & m_nMask;
    m_pSlots[i] = pOld[k];
  }
}

void CRelayPairTable::EraseAt(size_t i) {
  size_t hole = i;
  for (size_t j = (i + 1) & m_nMask; m_pSlots[j].bUsed; j = (j + 1) & m_nMask) {
    // An entry may fill the hole when its home is not in (hole, j]: its probe passed the hole.
    const size_t home = Home(m_pSlots[j].nKey);
    // The second form covers a wrapped range: with 16 slots, hole 14 and j 1, home 15 stays while
    // home 13 moves back.
    const bool bHomeAfterHole = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (bHomeAfterHole) continue;
    m_pSlots[hole] = m_pSlots[j];
    hole = j;
  }
  m_pSlots[hole].bUsed = false;
  --m_nSize;
}

void CRelayPairTable::clear() {
  for (size_t k = 0; k < m_nCapacity; ++k) m_pSlots[k].bUsed = false;
  m_nSize = 0;
}
