// The socket layer under the UDP host: loopback datagrams, a receive that Wake and Close end, bind
// failures that leak nothing, address text and the local address hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "support/FakeUdpNode.h"

#ifdef __linux__
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

using platform::DatagramSocket;
using platform::SockAddrIn;

namespace {

SockAddrIn Loopback(uint16_t port = 0) { return platform::MakeSockAddr("127.0.0.1", port); }

// Opens on an ephemeral loopback port and returns the address bound.
SockAddrIn OpenLoopback(DatagramSocket& s) {
  SockAddrIn a;
  EXPECT_TRUE(s.Open(Loopback()));
  EXPECT_TRUE(s.GetLocalAddress(&a));
  return a;
}

#ifdef __linux__
long CurrentTid() { return syscall(SYS_gettid); }
// True once the thread sleeps in the kernel (here: inside poll).
bool ThreadIsSleeping(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}
#endif

// Runs ReceiveFrom on its own thread and reports when it is blocked in it (Linux: asleep in the
// kernel; elsewhere: about to call it).
class BlockedReceiver {
 public:
  explicit BlockedReceiver(DatagramSocket& s) : m_socket(s) {
    m_thread = std::thread([this] {
#ifdef __linux__
      m_tid = CurrentTid();
#endif
      m_entered = true;
      char buf[64];
      m_result = m_socket.ReceiveFrom(buf, sizeof buf, nullptr);
      m_done = true;
    });
  }
  ~BlockedReceiver() {
    if (m_thread.joinable()) m_thread.join();
  }
  bool WaitBlocked() {
    if (!testsupport::WaitUntil([&] { return m_entered.load(); })) return false;
#ifdef __linux__
    return testsupport::WaitUntil([&] { return ThreadIsSleeping(m_tid.load()); });
#else
    return true;
#endif
  }
  void Join() { m_thread.join(); }
  bool Done() const { return m_done; }
  int Result() const { return m_result; }

 private:
  DatagramSocket& m_socket;
  std::thread m_thread;
  std::atomic<bool> m_entered{false};
  std::atomic<bool> m_done{false};
  std::atomic<int> m_result{0};
  std::atomic<long> m_tid{0};
};

SockAddrIn OpenAddress(const DatagramSocket& s) {
  SockAddrIn a;
  EXPECT_TRUE(s.GetLocalAddress(&a));
  return a;
}

}  // namespace

TEST(DatagramSocketTest, LoopbackRoundTripKeepsBytesAndSource) {
  DatagramSocket a, b;
  const SockAddrIn addrA = OpenLoopback(a);
  const SockAddrIn addrB = OpenLoopback(b);
  ASSERT_NE(platform::GetHostPort(addrA), 0);
  ASSERT_NE(platform::GetHostPort(addrA), platform::GetHostPort(addrB));
  b.SetReceiveBuffer(1 << 20);

  std::vector<char> in(65536);
  for (int size : {1, 10, 1472, 65507}) {
    SCOPED_TRACE(size);
    std::string out(static_cast<size_t>(size), '\0');
    for (int i = 0; i < size; ++i) out[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 1);
    ASSERT_EQ(a.SendTo(out.data(), size, addrB), size);
    SockAddrIn from;
    const int n = b.ReceiveFrom(in.data(), static_cast<int>(in.size()), &from, 10000);
    ASSERT_EQ(n, size);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), static_cast<size_t>(size)), 0);
    EXPECT_TRUE(platform::SameEndpoint(from, addrA)) << platform::EndpointText(from);
    EXPECT_EQ(from.sin_family, platform::kAfInet);
  }
}

// A batch with runs of equal datagrams (sent as one segmented message each on Linux), a shorter
// datagram ending a run, a run longer than the system splits at once, and another receiver in the
// middle: every datagram arrives whole, once, in order, from the sender. The second case makes the
// system refuse segmented messages (no UDP checksum), so the batch goes one datagram a message.
TEST(DatagramSocketTest, SendBatchDeliversEveryDatagramWholeAndInOrder) {
  struct Piece {
    int receiver;  // 0: b, 1: c
    int count;
    int size;
  };
  const Piece pieces[] = {{0, 40, 1024}, {0, 1, 700}, {1, 3, 1024}, {0, 2, 26}, {0, 70, 600}, {1, 1, 1}};
  for (const bool bRefuseSegments : {false, true}) {
    SCOPED_TRACE(bRefuseSegments ? "segments refused" : "segments allowed");
#ifndef __linux__
    if (bRefuseSegments) continue;
#endif
    DatagramSocket a, b, c;
    OpenLoopback(a);
    const SockAddrIn to[2] = {OpenLoopback(b), OpenLoopback(c)};
    b.SetReceiveBuffer(1 << 20);
    c.SetReceiveBuffer(1 << 20);
#ifdef __linux__
    if (bRefuseSegments) {
      const int one = 1;
      ASSERT_EQ(setsockopt(static_cast<int>(a.GetHandle()), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
#endif
    std::vector<std::string> datagrams;
    std::vector<platform::DatagramSlot> slots;
    std::vector<std::string> expected[2];
    for (const Piece& piece : pieces) {
      for (int i = 0; i < piece.count; ++i) {
        std::string d(static_cast<size_t>(piece.size), '\0');
        for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<char>(datagrams.size() * 31 + k);
        expected[piece.receiver].push_back(d);
        datagrams.push_back(d);
        platform::DatagramSlot slot;
        slot.size = piece.size;
        slot.addr = to[piece.receiver];
        slots.push_back(slot);
      }
    }
    for (size_t i = 0; i < slots.size(); ++i) slots[i].data = datagrams[i].data();
    ASSERT_EQ(a.SendBatch(slots.data(), static_cast<int>(slots.size())), static_cast<int>(slots.size()));

    DatagramSocket* receivers[2] = {&b, &c};
    for (int r = 0; r < 2; ++r) {
      SCOPED_TRACE(r);
      std::vector<std::string> got;
      std::vector<char> buffers(64 * 2048);
      platform::DatagramSlot in[64];
      while (got.size() < expected[r].size()) {
        for (int i = 0; i < 64; ++i) {
          in[i].data = buffers.data() + i * 2048;
          in[i].size = 2048;
        }
        const int n = receivers[r]->ReceiveBatch(in, 64, 10000);
        ASSERT_GT(n, 0) << "after " << got.size() << " of " << expected[r].size();
        for (int i = 0; i < n; ++i) {
          ASSERT_GE(in[i].length, 0);
          EXPECT_TRUE(platform::SameEndpoint(in[i].addr, Loopback(platform::GetHostPort(OpenAddress(a)))));
          got.emplace_back(static_cast<const char*>(in[i].data), static_cast<size_t>(in[i].length));
        }
      }
      ASSERT_EQ(got.size(), expected[r].size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[r][i]) << "datagram " << i;
    }
  }
}

// Wake ends a receive that is already blocked, and every later receive returns at once, so a loop
// that re-enters before it sees its stop flag cannot block on the handle again.
TEST(DatagramSocketTest, WakeEndsABlockedReceiveForGood) {
  const int fdsBefore = testsupport::CountOpenDescriptors();
  {
    DatagramSocket s;
    OpenLoopback(s);
    BlockedReceiver r(s);
    ASSERT_TRUE(r.WaitBlocked());
    EXPECT_FALSE(r.Done());
    s.Wake();
    r.Join();
    EXPECT_EQ(r.Result(), DatagramSocket::kWoken);
    char buf[8];
    EXPECT_EQ(s.ReceiveFrom(buf, sizeof buf, nullptr), DatagramSocket::kWoken);
    s.Close();
    EXPECT_FALSE(s.IsOpen());
  }
  KESTRO_SKIP_UNLESS_COUNTED(fdsBefore, "open descriptors");
  EXPECT_EQ(testsupport::CountOpenDescriptors(), fdsBefore);
}

// Close from another thread while a receive is blocked wakes the receiver before the handle goes,
// instead of hanging or leaving the receiver on a number the system may hand out again.
TEST(DatagramSocketTest, CloseDuringBlockedReceiveWakesTheReceiver) {
  DatagramSocket s;
  OpenLoopback(s);
  BlockedReceiver r(s);
  ASSERT_TRUE(r.WaitBlocked());
  s.Close();
  r.Join();
  EXPECT_EQ(r.Result(), DatagramSocket::kWoken);
  EXPECT_FALSE(s.IsOpen());
  // A fresh Open clears the wake and receives again.
  DatagramSocket peer;
  OpenLoopback(peer);
  const SockAddrIn addr = OpenLoopback(s);
  ASSERT_EQ(peer.SendTo("x", 1, addr), 1);
  char buf[8];
  EXPECT_EQ(s.ReceiveFrom(buf, sizeof buf, nullptr, 10000), 1);
}

TEST(DatagramSocketTest, BindOnPortInUseFailsAndLeaksNoDescriptor) {
  DatagramSocket holder;
  const SockAddrIn used = OpenLoopback(holder);
  const int fdsBefore = testsupport::CountOpenDescriptors();
  for (int i = 0; i < 3; ++i) {
    DatagramSocket s;
    EXPECT_FALSE(s.Open(used));
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(s.GetHandle(), platform::kInvalidSocket);
    char buf[4];
    EXPECT_EQ(s.SendTo("x", 1, used), platform::kSocketError);
    EXPECT_EQ(s.ReceiveFrom(buf, sizeof buf, nullptr), DatagramSocket::kWoken);
  }
  KESTRO_SKIP_UNLESS_COUNTED(fdsBefore, "open descriptors");
  EXPECT_EQ(testsupport::CountOpenDescriptors(), fdsBefore);
  if (fdsBefore >= 0) {
    // The probe does see sockets: one more open socket shows.
    DatagramSocket extra;
    OpenLoopback(extra);
    EXPECT_GT(testsupport::CountOpenDescriptors(), fdsBefore);
  }
}

// A detached handle stays open and usable in blocking mode, and a second socket can adopt it.
TEST(DatagramSocketTest, DetachHandsTheSocketOverToAdopt) {
  DatagramSocket first, second, peer;
  const SockAddrIn addr = OpenLoopback(first);
  OpenLoopback(peer);
  const platform::SocketHandle h = first.Detach();
  ASSERT_NE(h, platform::kInvalidSocket);
  EXPECT_FALSE(first.IsOpen());
  ASSERT_TRUE(second.Adopt(h));
  SockAddrIn local;
  ASSERT_TRUE(second.GetLocalAddress(&local));
  EXPECT_TRUE(platform::SameEndpoint(local, addr));
  ASSERT_EQ(peer.SendTo("abc", 3, addr), 3);
  char buf[8];
  EXPECT_EQ(second.ReceiveFrom(buf, sizeof buf, nullptr, 10000), 3);
  EXPECT_FALSE(DatagramSocket().Adopt(platform::kInvalidSocket));
}

TEST(DatagramSocketTest, OptionsApplyToAnOpenSocketOnly) {
  DatagramSocket s;
  EXPECT_FALSE(s.SetTtl(255));
  OpenLoopback(s);
  EXPECT_TRUE(s.SetSendBuffer(1 << 20));
  EXPECT_TRUE(s.SetReceiveBuffer(1 << 20));
  EXPECT_TRUE(s.SetTtl(255));
  s.SetTos(8);  // some stacks refuse TOS; the transport ignores the result
}

TEST(SocketAddressTest, DottedTextParsesStrictly) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t bytes[4];
  };
  const Case cases[] = {
      {"127.0.0.1", true, {127, 0, 0, 1}},
      {"10.1.2.3", true, {10, 1, 2, 3}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"256.1.1.1", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1.2.3.4 ", false, {}},
      {" 1.2.3.4", false, {}},
      {"01.2.3.4", false, {}},
      {"1..3.4", false, {}},
      {"1.2.3.", false, {}},
      {"1.2.3.1000", false, {}},
      {"a.b.c.d", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t addr = 0x12345678;
    EXPECT_EQ(platform::TryParseIPv4(c.text, &addr), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::memcmp(&addr, c.bytes, 4), 0);
      EXPECT_EQ(platform::FormatIPv4(addr), c.text);
    } else {
      EXPECT_EQ(platform::ParseIPv4(c.text), platform::kInaddrNone);
    }
  }
}

TEST(SocketAddressTest, RecordIsLaidOutAsSockaddrIn) {
  const SockAddrIn a = platform::MakeSockAddr("127.0.0.1", 0x1234);
  uint8_t raw[16];
  std::memcpy(raw, &a, 16);
  const uint8_t expected[16] = {2, 0, 0x12, 0x34, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(raw, expected, 16), 0);
  EXPECT_EQ(platform::GetHostPort(a), 0x1234);
  EXPECT_EQ(platform::EndpointText(a), "127.0.0.1:4660");
  EXPECT_EQ(platform::NetToHost32(platform::HostToNet32(0x01020304u)), 0x01020304u);
}

TEST(SocketAddressTest, LocalIpTextComesFromTheHookWhileOneIsInstalled) {
  std::string before;
  const bool hadDefault = platform::GetLocalIpText(&before);
  {
    platform::ScopedLocalIp pin("127.0.0.1");
    std::string text;
    ASSERT_TRUE(platform::GetLocalIpText(&text));
    EXPECT_EQ(text, "127.0.0.1");
  }
  std::string after;
  EXPECT_EQ(platform::GetLocalIpText(&after), hadDefault);
  EXPECT_EQ(after, before);
  if (hadDefault) {
    EXPECT_TRUE(platform::TryParseIPv4(after, nullptr)) << after;
  }
}

TEST(SocketAddressTest, ResolvesNumericTextAndLocalhost) {
  uint32_t addr = 0;
  ASSERT_TRUE(platform::ResolveIPv4("127.0.0.1", &addr));
  EXPECT_EQ(platform::FormatIPv4(addr), "127.0.0.1");
  ASSERT_TRUE(platform::ResolveIPv4("localhost", &addr));
  EXPECT_EQ(platform::FormatIPv4(addr).rfind("127.", 0), 0u);
  EXPECT_FALSE(platform::ResolveIPv4("", &addr));
}
