// A UDP socket on 127.0.0.1 with its own receive thread, a log of what it received and fault knobs
// for what it sends: the base of the fake relay, the fake SOCKS5 proxy and the stranger socket.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"

namespace testsupport {

struct Datagram {
  platform::SockAddrIn from;
  std::string bytes;
};

// Applied to every datagram a node sends with Output.
struct FaultKnobs {
  int dropEvery = 0;        // drop every k-th datagram (0: off)
  int dropPercent = 0;      // drop this share, chosen by a generator seeded with seed
  uint32_t seed = 1;
  int duplicateEvery = 0;   // send every k-th datagram twice (0: off)
  bool reorder = false;     // hold one datagram back and send it after the next
  uint32_t delayMs = 0;     // hold each datagram until the process clock has moved on this far
};

struct FaultCounts {
  int sent = 0;
  int dropped = 0;
  int duplicated = 0;
  int reordered = 0;
  int delayed = 0;
};

class FakeUdpNode {
 public:
  FakeUdpNode();
  virtual ~FakeUdpNode();
  FakeUdpNode(const FakeUdpNode&) = delete;
  FakeUdpNode& operator=(const FakeUdpNode&) = delete;

  // Binds 127.0.0.1:port (0: an ephemeral port) and starts the receive thread.
  bool Start(uint16_t port = 0);
  // Ends and joins the receive thread, then closes the socket. Held datagrams are dropped.
  void Stop();

  platform::SockAddrIn GetAddress() const { return m_address; }
  uint16_t GetPort() const { return platform::GetHostPort(m_address); }

  void SetFaults(const FaultKnobs& knobs);
  FaultCounts GetFaultCounts() const;
  // Sends through the fault knobs.
  void Output(const platform::SockAddrIn& to, const std::string& bytes);
  // Sends at once, past the knobs. The result of sendto.
  int SendRaw(const platform::SockAddrIn& to, const std::string& bytes);
  // Sends the delayed datagrams that are due on the process clock (the thread also does this).
  void ReleaseDue();
  // Sends every held datagram now, in order.
  void Flush();

  std::vector<Datagram> Received() const;
  size_t ReceivedCount() const;
  // Waits until n datagrams have been received. The guard only keeps a broken run from hanging.
  bool WaitForReceived(size_t n, uint32_t guardMs = 10000) const;
  void ClearReceived();

 protected:
  // Called on the receive thread for every datagram, after it was logged.
  virtual void OnDatagram(const Datagram& d) { (void)d; }

 private:
  struct Held {
    platform::SockAddrIn to;
    std::string bytes;
    uint32_t dueMs;
  };
  void ThreadBody();
  void SendHeldLocked(std::vector<Held>* out, bool all);

  platform::DatagramSocket m_socket;
  platform::SockAddrIn m_address{};
  std::thread m_thread;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<Datagram> m_received;
  FaultKnobs m_knobs;
  FaultCounts m_counts;
  int m_outputIndex = 0;
  std::mt19937 m_random{1};
  std::deque<Held> m_delayed;
  bool m_hasReorderHeld = false;
  Held m_reorderHeld;
};

// Process probes for leak checks: open descriptors (/proc/self/fd, or the Windows handle count) and
// threads (/proc/self/task). -1 where the system cannot tell.
int CountOpenDescriptors();
int CountThreads();

}  // namespace testsupport

// Ends a leak check visibly where the probe cannot count (Wine answers no handle or thread count), so
// a comparison of -1 with -1 never passes for a check that ran.
#define KESTRO_SKIP_UNLESS_COUNTED(n, what) \
  if ((n) < 0) GTEST_SKIP() << (what) << " cannot be counted on this system; the leak check does not run"

namespace testsupport {

// Waits, on real time, until pred() is true; the guard only keeps a broken run from hanging.
bool WaitUntil(const std::function<bool()>& pred, uint32_t guardMs = 10000);

}  // namespace testsupport
