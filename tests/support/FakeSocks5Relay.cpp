/*
 * Carries UDP datagrams between one client and everyone else, putting a 10-byte header on what
 * goes to the client and stripping it from what the client sends. SetClient enters the proxy in a
 * registry shared by all proxies, and OnDatagram, on the node's receive thread, searches it for
 * destinations that sit behind another proxy. Where both locks are held, the registry's is taken
 * before a proxy's own.
 */
#include "support/FakeSocks5Relay.h"

#include <algorithm>
#include <cstring>

namespace testsupport {

namespace {

// Every live proxy, so that a datagram for another proxy's client goes through that proxy.
std::mutex g_registryLock;
std::vector<FakeSocks5Relay*> g_proxies;

}  // namespace

std::string Socks5Header(const platform::SockAddrIn& addr) {
  std::string h(10, '\0');
  h[3] = 1;
  std::memcpy(&h[4], &addr.sin_addr, 4);
  std::memcpy(&h[8], &addr.sin_port, 2);
  return h;
}

// Leaves the registry first so that no other proxy can pick this one, then joins the receive
// thread while the members OnDatagram uses still exist.
FakeSocks5Relay::~FakeSocks5Relay() {
  {
    std::lock_guard<std::mutex> lock(g_registryLock);
    g_proxies.erase(std::remove(g_proxies.begin(), g_proxies.end(), this), g_proxies.end());
  }
  Stop();
}

void FakeSocks5Relay::SetClient(const platform::SockAddrIn& client) {
  {
    std::lock_guard<std::mutex> lock(m_proxyLock);
    m_client = client;
    m_hasClient = true;
  }
  std::lock_guard<std::mutex> lock(g_registryLock);
  if (std::find(g_proxies.begin(), g_proxies.end(), this) == g_proxies.end()) g_proxies.push_back(this);
}

std::vector<Datagram> FakeSocks5Relay::FromClient() const {
  std::lock_guard<std::mutex> lock(m_proxyLock);
  return m_fromClient;
}

std::vector<Datagram> FakeSocks5Relay::Rejected() const {
  std::lock_guard<std::mutex> lock(m_proxyLock);
  return m_rejected;
}

void FakeSocks5Relay::OnDatagram(const Datagram& d) {
  platform::SockAddrIn client;
  {
    std::lock_guard<std::mutex> lock(m_proxyLock);
    if (!m_hasClient) return;
    client = m_client;
    if (platform::SameEndpoint(d.from, client)) {
      if (d.bytes.size() < 10 || d.bytes.compare(0, 4, std::string("\0\0\0\1", 4)) != 0) {
        m_rejected.push_back(d);
        return;
      }
      m_fromClient.push_back(d);
    }
  }
  if (!platform::SameEndpoint(d.from, client)) {
    Output(client, Socks5Header(d.from) + d.bytes);
    return;
  }
  // The size check above guarantees bytes 4 to 9. They are copied unswapped, since header and
  // socket address are both in network order.
  platform::SockAddrIn dst = platform::MakeSockAddr(0u, 0);
  std::memcpy(&dst.sin_addr, &d.bytes[4], 4);
  std::memcpy(&dst.sin_port, &d.bytes[8], 2);
  {
    // A destination that is itself behind one of the proxies is reached through that proxy.
    std::lock_guard<std::mutex> lock(g_registryLock);
    // Sent straight to dst, the datagram would reach the other client without a header and from a
    // socket that is not its proxy's.
    for (FakeSocks5Relay* p : g_proxies) {
      std::lock_guard<std::mutex> plock(p->m_proxyLock);
      if (p->m_hasClient && platform::SameEndpoint(p->m_client, dst)) {
        dst = p->GetAddress();
        break;
      }
    }
  }
  Output(dst, d.bytes.substr(10));
}

}  // namespace testsupport
