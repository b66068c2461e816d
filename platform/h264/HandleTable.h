// Handles of the codec libraries: positive, never a live one reused. Each handle's state has its own
// lock, so calls on different handles run side by side.
#pragma once
#include <climits>
#include <map>
#include <memory>
#include <mutex>

namespace h264 {

template <typename State>
class HandleTable {
 public:
  int Add() {
    std::lock_guard<std::mutex> g(m_mutex);
    for (;;) {
      const int h = m_next;
      m_next = m_next == INT_MAX ? 1 : m_next + 1;
      if (m_items.find(h) == m_items.end()) {
        m_items.emplace(h, std::make_shared<State>());
        return h;
      }
    }
  }
  void Remove(int h) {
    std::shared_ptr<State> gone;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      auto it = m_items.find(h);
      if (it == m_items.end()) return;
      gone = std::move(it->second);
      m_items.erase(it);
    }
    // A call in flight on this handle keeps the state alive until it returns.
    std::lock_guard<std::mutex> g(gone->lock);
  }
  std::shared_ptr<State> Find(int h) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_items.find(h);
    return it == m_items.end() ? nullptr : it->second;
  }

 private:
  std::mutex m_mutex;
  std::map<int, std::shared_ptr<State>> m_items;
  int m_next = 1;
};

// Picture sizes the libraries take: even sides, and at most this many pixels (a 4096 x 2304 frame).
inline bool SizeSupported(int w, int h) {
  return w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0 && static_cast<long long>(w) * h <= 4096LL * 2304LL;
}
inline long long DibBytes24(int w, int h) { return (((long long)w * 24 + 31) / 32) * 4 * h; }

}  // namespace h264
