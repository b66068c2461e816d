/*
 * Receives UDP datagrams on a thread of its own, logs them and passes each to OnDatagram, while
 * Output sends through configurable faults. Output either drops a datagram, sends it, or parks it
 * in the delay queue or the single reorder slot; the receive thread, ReleaseDue and Flush empty
 * the queue later. Log, knobs, counters and held datagrams share m_lock, which is released before
 * anything is sent. A derived class that overrides OnDatagram has to call Stop in its own
 * destructor, because the thread would otherwise outlive that class's members.
 */
#include "support/FakeUdpNode.h"

#include <chrono>
#include <filesystem>

#include "platform/Clock.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace testsupport {

FakeUdpNode::FakeUdpNode() = default;

FakeUdpNode::~FakeUdpNode() { Stop(); }

// Stopping first lets a running node be started again. The address is read before the thread
// starts, as the thread compares senders with it.
bool FakeUdpNode::Start(uint16_t port) {
  Stop();
  if (!m_socket.Open(platform::MakeSockAddr("127.0.0.1", port))) return false;
  if (!m_socket.GetLocalAddress(&m_address)) {
    m_socket.Close();
    return false;
  }
  m_socket.SetReceiveBuffer(1 << 20);
  m_socket.SetSendBuffer(1 << 20);
  m_thread = std::thread([this] { ThreadBody(); });
  return true;
}

// The thread is woken and joined before the socket closes, so it never receives on a closed one.
// The log and the counters survive.
void FakeUdpNode::Stop() {
  m_socket.Wake();
  if (m_thread.joinable()) m_thread.join();
  m_socket.Close();
  std::lock_guard<std::mutex> lock(m_lock);
  m_delayed.clear();
  m_hasReorderHeld = false;
}

// Restarts the count and the generator, so the same knobs, seed and sequence of sends lose the
// same datagrams again. Fault counts carry on, and datagrams already held stay held.
void FakeUdpNode::SetFaults(const FaultKnobs& knobs) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_knobs = knobs;
  m_outputIndex = 0;
  m_random.seed(knobs.seed);
}

FaultCounts FakeUdpNode::GetFaultCounts() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_counts;
}

int FakeUdpNode::SendRaw(const platform::SockAddrIn& to, const std::string& bytes) {
  return m_socket.SendTo(bytes.data(), static_cast<int>(bytes.size()), to);
}

void FakeUdpNode::Output(const platform::SockAddrIn& to, const std::string& bytes) {
  std::vector<Held> now;
  bool delaying;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    delaying = m_knobs.delayMs > 0;
    // Counts from 1, dropped datagrams included: dropEvery 3 loses the 3rd, 6th and 9th.
    const int index = ++m_outputIndex;
    if (m_knobs.dropEvery > 0 && index % m_knobs.dropEvery == 0) {
      ++m_counts.dropped;
      return;
    }
    if (m_knobs.dropPercent > 0 && static_cast<int>(m_random() % 100) < m_knobs.dropPercent) {
      ++m_counts.dropped;
      return;
    }
    const int copies = (m_knobs.duplicateEvery > 0 && index % m_knobs.duplicateEvery == 0) ? 2 : 1;
    if (copies == 2) ++m_counts.duplicated;
    for (int i = 0; i < copies; ++i) {
      Held h{to, bytes, platform::NowMs() + m_knobs.delayMs};
      // Delay takes precedence: while it is on, the reorder slot is not filled.
      if (m_knobs.delayMs > 0) {
        ++m_counts.delayed;
        m_delayed.push_back(std::move(h));
        continue;
      }
      // A, B, C, D leave as B, A, D, C: A waits, B goes out with A behind it, and the slot is free
      // again for C.
      if (m_knobs.reorder && !m_hasReorderHeld) {
        m_reorderHeld = std::move(h);
        m_hasReorderHeld = true;
        ++m_counts.reordered;
        continue;
      }
      now.push_back(std::move(h));
      if (m_hasReorderHeld) {
        now.push_back(std::move(m_reorderHeld));
        m_hasReorderHeld = false;
      }
    }
    m_counts.sent += static_cast<int>(now.size());
  }
  for (const Held& h : now) SendRaw(h.to, h.bytes);
  // An empty datagram to ourselves gets the thread to look at the clock from now on.
  if (delaying) SendRaw(m_address, std::string());
}

void FakeUdpNode::SendHeldLocked(std::vector<Held>* out, bool all) {
  const uint32_t now = platform::NowMs();
  // The signed difference survives the 32-bit clock wrapping: now 5 and due 0xFFFFFFFB give 10, so
  // it is due. Only the front is tested, so a later datagram with a shorter delay waits its turn.
  while (!m_delayed.empty() &&
         (all || static_cast<int32_t>(now - m_delayed.front().dueMs) >= 0)) {
    out->push_back(std::move(m_delayed.front()));
    m_delayed.pop_front();
  }
  // The reorder slot has no due time that counts; it empties on the next undelayed send or on
  // Flush.
  if (all && m_hasReorderHeld) {
    out->push_back(std::move(m_reorderHeld));
    m_hasReorderHeld = false;
  }
  m_counts.sent += static_cast<int>(out->size());
}

void FakeUdpNode::ReleaseDue() {
  std::vector<Held> due;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    SendHeldLocked(&due, false);
  }
  for (const Held& h : due) SendRaw(h.to, h.bytes);
}

void FakeUdpNode::Flush() {
  std::vector<Held> all;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    SendHeldLocked(&all, true);
  }
  for (const Held& h : all) SendRaw(h.to, h.bytes);
}

std::vector<Datagram> FakeUdpNode::Received() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_received;
}

size_t FakeUdpNode::ReceivedCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_received.size();
}

bool FakeUdpNode::WaitForReceived(size_t n, uint32_t guardMs) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(guardMs),
                            [&] { return m_received.size() >= n; });
}

void FakeUdpNode::ClearReceived() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_received.clear();
}

void FakeUdpNode::ThreadBody() {
  std::vector<char> buffer(65536);
  for (;;) {
    bool holding;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      holding = !m_delayed.empty();
    }
    // While datagrams are delayed, look at the process clock every few milliseconds.
    platform::SockAddrIn from;
    // The process clock can move without any traffic, so a blocking receive would miss due
    // datagrams. With nothing delayed, the thread sleeps until a datagram or Wake.
    const int n = m_socket.ReceiveFrom(buffer.data(), static_cast<int>(buffer.size()), &from,
                                       holding ? 5 : platform::kInfinite);
    if (n == platform::DatagramSocket::kWoken) break;
    // Output's empty datagram to this node is neither logged nor passed on; an empty one from
    // elsewhere is.
    if (n == 0 && platform::SameEndpoint(from, m_address)) {
      // our own wake-up
    } else if (n >= 0) {
      Datagram d{from, std::string(buffer.data(), static_cast<size_t>(n))};
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_received.push_back(d);
      }
      m_changed.notify_all();
      // Runs without m_lock, so an override may call Output. Waiters are notified before this, so
      // WaitForReceived can return while OnDatagram is still working.
      OnDatagram(d);
    }
    ReleaseDue();
  }
}

int CountOpenDescriptors() {
#ifdef _WIN32
  DWORD count = 0;
  // Wine answers 0 here: no count to compare.
  if (!GetProcessHandleCount(GetCurrentProcess(), &count) || count == 0) return -1;
  return static_cast<int>(count);
#else
  std::error_code ec;
  int n = 0;
  // The listing's own descriptor is counted too, equally in each call, so differences between two
  // counts hold.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
#endif
}

int CountThreads() {
#ifdef _WIN32
  return -1;
#else
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
#endif
}

// Tests pred before the clock, so a condition that already holds succeeds even with a guard of 0.
bool WaitUntil(const std::function<bool()>& pred, uint32_t guardMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
