// Shared pieces of the endpoint tests: recording sinks, stranger datagrams and a driver that moves a
// fake clock while the endpoints' threads catch up.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pelk/endpoint/PelkLink.h"
#include "pelk/base/PelkSettings.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "support/FakeUdpNode.h"
#include "support/StrangerSocket.h"

namespace endpointtest {

inline uint16_t PortOf(CPelkLink& link) {
  PelkSockAddr a;
  link.GetLocalAddress(&a);
  return a.HostPort();
}

template <class Endpoint>
inline uint16_t PortOfEndpoint(Endpoint& e) {
  PelkSockAddr a;
  e.GetLocalAddress(&a);
  return a.HostPort();
}

inline platform::SockAddrIn Loopback(uint16_t port) { return platform::MakeSockAddr("127.0.0.1", port); }

inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// A step-1 handshake request (36 bytes), optionally behind a relay header naming a sender id.
inline std::string HandshakeRequest(bool relayHeader = false, uint32_t senderId = 0) {
  std::string body(26, '\0');
  body[0] = 2;       // addressee family, little-endian
  body[16] = 128;    // window 128
  std::string relay;
  if (relayHeader) {
    relay.assign(10, '\0');
    for (int i = 0; i < 4; ++i) relay[static_cast<size_t>(6 + i)] = static_cast<char>((senderId >> (8 * i)) & 0xFF);
  }
  return testsupport::MakeTransportDatagram(relayHeader ? 0x08 : 0x00, 1, 0x0C, relay + body);
}

struct Event {
  std::string what;
  CPelkLink* link;
  int32_t value;
  std::thread::id thread;
};

// Reports in order of arrival, each with the thread it came on.
class EventLog {
 public:
  void Note(const char* what, CPelkLink* l, int32_t v) {
    std::lock_guard<std::mutex> g(m);
    events.push_back({what, l, v, std::this_thread::get_id()});
  }
  void Note(const char* what, int32_t v) { Note(what, nullptr, v); }
  std::vector<Event> Events(const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.what == what) out.push_back(e);
    return out;
  }
  size_t Count(const std::string& what) { return Events(what).size(); }

  std::mutex m;  // also guards what a derived sink records
  std::vector<Event> events;
};

// Every report of a server, with the thread it came on and each link's received bytes.
class RecordingServerSink : public CPelkServerSink, public EventLog {
 public:
  int32_t OnAcceptRequest(CPelkLink* l, const PelkSockAddr*, const uint8_t*, int32_t n) override {
    Note("accept", l, n);
    return accept.load();
  }
  void OnRefused(CPelkLink* l, const PelkSockAddr*, const uint8_t*, int32_t n) override { Note("refused", l, n); }
  void OnConnectResult(CPelkLink* l, int32_t code, const uint8_t*, int32_t) override { Note("connect", l, code); }
  void OnChannelReceive(CPelkLink* l, int32_t ch, const uint8_t* p, int32_t n) override {
    std::lock_guard<std::mutex> g(m);
    channelData[{l, ch}].append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  void OnReceive(CPelkLink* l, const uint8_t* p, int32_t n) override {
    if (onReceive) onReceive(l);
    std::lock_guard<std::mutex> g(m);
    data[l].append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  void OnSent(CPelkLink* l, const uint8_t*, int32_t n) override {
    std::lock_guard<std::mutex> g(m);
    sent[l] += n;
  }
  void OnClose(CPelkLink* l) override { Note("close", l, 0); }
  int32_t OnAskResume(CPelkLink* l, const PelkFileInfo*, int32_t found) override {
    Note("ask", l, found);
    return 0;
  }

  std::string Data(CPelkLink* l) {
    std::lock_guard<std::mutex> g(m);
    return data[l];
  }
  size_t DataSize(CPelkLink* l) {
    std::lock_guard<std::mutex> g(m);
    return data[l].size();
  }
  std::string ChannelData(CPelkLink* l, int32_t ch) {
    std::lock_guard<std::mutex> g(m);
    return channelData[{l, ch}];
  }

  std::atomic<int32_t> accept{1};
  std::function<void(CPelkLink*)> onReceive;
  std::map<CPelkLink*, std::string> data;
  std::map<std::pair<CPelkLink*, int32_t>, std::string> channelData;
  std::map<CPelkLink*, int64_t> sent;
};

// Moves a fake clock in steps, letting the endpoints' threads settle between steps, until the
// predicate holds or maxMs of fake time passed. Returns the predicate. Settled means: no datagram
// waits unread in a socket of the process and at least `waiters` threads are blocked with nothing
// to wake them (an endpoint's host worker and its delivery thread each count once they are idle).
// The real-time bound only guards against a hang; fake time never moves while a thread still works.
template <class Pred>
bool DriveUntil(platform::FakeClock& clock, Pred pred, uint32_t maxMs, uint32_t stepMs = 5, size_t waiters = 0) {
  using std::chrono::steady_clock;
  auto settled = [waiters] {
    return !platform::AnyDatagramWaiting() && platform::BlockedThreadCount() >= waiters;
  };
  for (uint32_t spent = 0; spent <= maxMs; spent += stepMs) {
    if (pred()) return true;
    const auto guard = steady_clock::now() + std::chrono::seconds(2);
    while (!settled() && !pred() && steady_clock::now() < guard) std::this_thread::yield();
    if (pred()) return true;
    clock.Advance(stepMs);
  }
  // Datagrams sent in the last steps may still be on their way through a busy machine.
  const auto guard = steady_clock::now() + std::chrono::seconds(2);
  while (!pred() && !settled() && steady_clock::now() < guard) std::this_thread::yield();
  return pred();
}

}  // namespace endpointtest
