// A table of values under 32-bit keys whose values sit side by side in one array, found through a
// flat open-addressing index (linear probing, at most half full, seeded multiply-shift hash). The
// relay server keeps its registrations here: its maintenance pass walks all of them every 200 ms
// on the worker that forwards, and a walk over one array is a short sequential read where a walk
// over linked nodes scattered on the heap stalls forwarding for milliseconds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

template <class T>
class CRelayDenseTable {
 public:
  CRelayDenseTable() {
    std::random_device random;
    m_nMultiplier = ((uint64_t{random()} << 32) | random()) | 1;
  }

  T* Find(uint32_t nKey) {
    const size_t i = FindSlot(nKey);
    return i != kNone ? &m_Values[m_Index[i].nValue - 1].second : nullptr;
  }
  const T* Find(uint32_t nKey) const {
    const size_t i = FindSlot(nKey);
    return i != kNone ? &m_Values[m_Index[i].nValue - 1].second : nullptr;
  }
  // As a map's: 0 or 1; the value, or std::out_of_range.
  size_t count(uint32_t nKey) const { return FindSlot(nKey) != kNone ? 1 : 0; }
  const T& at(uint32_t nKey) const {
    if (const T* p = Find(nKey)) return *p;
    throw std::out_of_range("no value under the key");
  }
  // A new value under a key not listed yet (it may move every value).
  T* Insert(uint32_t nKey, const T& value) {
    if ((m_Values.size() + 1) * 2 > m_Index.size()) Grow();
    m_Values.emplace_back(nKey, value);
    size_t i = Home(nKey);
    while (m_Index[i].nValue != 0) i = (i + 1) & m_nMask;
    m_Index[i] = {nKey, static_cast<uint32_t>(m_Values.size())};
    return &m_Values.back().second;
  }
  void Erase(uint32_t nKey) {
    const size_t i = FindSlot(nKey);
    if (i != kNone) EraseSlot(i);
  }
  size_t size() const { return m_Values.size(); }
  void clear() {
    m_Values.clear();
    for (Slot& s : m_Index) s = Slot{};
  }
  // Removes every value for which pred(key, value) is true; pred sees each value once.
  template <class Pred>
  void EraseIf(Pred pred) {
    for (size_t k = 0; k < m_Values.size();) {
      if (pred(m_Values[k].first, m_Values[k].second)) {
        EraseSlot(FindSlot(m_Values[k].first));  // the last value moves here: look at k again
      } else {
        ++k;
      }
    }
  }
  const std::vector<std::pair<uint32_t, T>>& Values() const { return m_Values; }

 private:
  static constexpr size_t kNone = ~size_t{0};
  struct Slot {
    uint32_t nKey = 0;
    uint32_t nValue = 0;  // index into m_Values + 1; 0: empty
  };
  size_t Home(uint32_t nKey) const { return static_cast<size_t>((uint64_t{nKey} * m_nMultiplier) >> m_nShift); }
  size_t FindSlot(uint32_t nKey) const {
    if (m_Values.empty()) return kNone;
    for (size_t i = Home(nKey);; i = (i + 1) & m_nMask) {
      if (m_Index[i].nValue == 0) return kNone;
      if (m_Index[i].nKey == nKey) return i;
    }
  }
  void Grow() {
    const size_t nCapacity = m_Index.empty() ? 16 : m_Index.size() * 2;
    m_Index.assign(nCapacity, Slot{});
    m_nMask = nCapacity - 1;
    m_nShift = 64;
    for (size_t n = nCapacity; n > 1; n >>= 1) --m_nShift;
    for (size_t k = 0; k < m_Values.size(); ++k) {
      size_t i = Home(m_Values[k].first);
      while (m_Index[i].nValue != 0) i = (i + 1) & m_nMask;
      m_Index[i] = {m_Values[k].first, static_cast<uint32_t>(k + 1)};
    }
  }
  // Drops the value of index slot i: the last value takes its place in the array, and later
  // index slots of the run move back so no lookup meets a gap.
  void EraseSlot(size_t i) {
    const uint32_t nValue = m_Index[i].nValue;
    if (nValue != m_Values.size()) {
      const size_t j = FindSlot(m_Values.back().first);
      m_Values[nValue - 1] = std::move(m_Values.back());
      m_Index[j].nValue = nValue;
    }
    m_Values.pop_back();
    size_t hole = i;
    for (size_t j = (i + 1) & m_nMask; m_Index[j].nValue != 0; j = (j + 1) & m_nMask) {
      const size_t home = Home(m_Index[j].nKey);
      const bool bHomeAfterHole = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (bHomeAfterHole) continue;
      m_Index[hole] = m_Index[j];
      hole = j;
    }
    m_Index[hole] = Slot{};
  }

  std::vector<std::pair<uint32_t, T>> m_Values;
  std::vector<Slot> m_Index;  // a power of two long, or empty
  size_t m_nMask = 0;
  uint32_t m_nShift = 64;
  uint64_t m_nMultiplier = 1;
};
