/*
 * Runs TCP sockets over loopback: a connection with a bulk transfer, a refused connection, and
 * receives ended by fake time or by Close. Listeners bind to port 0 and PortOf then reads the port
 * the system chose, so no fixed port has to be free.
 */
#include "platform/TcpSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Clock.h"

namespace {

platform::SockAddrIn Loopback(uint16_t port) { return platform::MakeSockAddr("127.0.0.1", port); }

uint16_t PortOf(const platform::TcpSocket& s) {
  platform::SockAddrIn a;
  return s.GetLocalAddress(&a) ? platform::GetHostPort(a) : 0;
}

TEST(TcpSocket, ConnectSendReceiveAndRefusal) {
  platform::TcpSocket listener, client, server;
  ASSERT_TRUE(listener.Listen(Loopback(0)));
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(client.Connect(Loopback(PortOf(listener)), 5000));
  ASSERT_TRUE(listener.Accept(&server, 5000));
  const std::string big(3 << 20, 'q');
  // Needs its own thread: 3 MiB can exceed what the socket buffers hold, so SendAll may block
  // until the loop below reads. Shutdown then ends that loop.
  std::thread sender([&] { EXPECT_TRUE(client.SendAll(big.data(), big.size())); client.Shutdown(); });
  std::string got;
  char buf[65536];
  for (int n; (n = server.Receive(buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  sender.join();
  // A plain comparison keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(got == big);

  const uint16_t closedPort = PortOf(listener);
  listener.Close();
  platform::TcpSocket refused;
  ASSERT_TRUE(refused.Open());
  EXPECT_FALSE(refused.Connect(Loopback(closedPort), 5000));
  EXPECT_EQ(platform::kSockErrRefused, platform::GetLastSocketError());
}

TEST(TcpSocket, BoundedWaitsEndOnFakeTime) {
  platform::TcpSocket listener, client, server;
  ASSERT_TRUE(listener.Listen(Loopback(0)));
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(client.Connect(Loopback(PortOf(listener)), 5000));
  ASSERT_TRUE(listener.Accept(&server, 5000));
  // Installed after connecting, so the timeouts above ran on real time.
  platform::ScopedFakeClock clock;
  std::atomic<int> result{1};
  std::thread reader([&] {
    char c;
    result = client.ReceiveFor(&c, 1, 3000);
  });
  while (platform::TimedWaiterCount() == 0) std::this_thread::yield();
  // One millisecond short of the 3000 ms limit, so result must still hold its initial 1.
  clock->Advance(2999);
  EXPECT_EQ(1, result.load());
  clock->Advance(1);
  reader.join();
  EXPECT_EQ(platform::TcpSocket::kTimedOut, result.load());

  // Close from another thread ends an endless receive.
  std::thread blocked([&] {
    char c;
    result = client.Receive(&c, 1);
  });
  // May come before or during the receive; either way the result must not be positive.
  client.Close();
  blocked.join();
  EXPECT_LE(result.load(), 0);
  EXPECT_FALSE(listener.Accept(&server, 0));
}

}  // namespace
