// Two connection cores back to back over the simulated network, on the fake clock. Each side has a
// link (local address and handshake user data), a sender that records every datagram before it
// goes on the wire (and may drop it), a delivery queue drained after every network event, and a
// sink that records every report. The cores tick every 25 ms and pump after every event, as the
// UDP host's worker does.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SimNetwork.h"
#include "pelk/endpoint/PelkLink.h"
#include "pelk/link/PelkSocket.h"
#include "pelk/net/UdpHost.h"
#include "platform/Clock.h"
#include "support/PelkCoreKit.h"

namespace pelktest {

inline PelkSockAddr Addr(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint16_t port) {
  return PelkSockAddr::FromHost((a << 24) | (b << 16) | (c << 8) | d, port);
}

inline uint16_t Get16(const std::vector<uint8_t>& v, size_t off) {
  return static_cast<uint16_t>(v[off] | (v[off + 1] << 8));
}
inline uint32_t Get32(const std::vector<uint8_t>& v, size_t off) {
  return static_cast<uint32_t>(v[off]) | (static_cast<uint32_t>(v[off + 1]) << 8) |
         (static_cast<uint32_t>(v[off + 2]) << 16) | (static_cast<uint32_t>(v[off + 3]) << 24);
}
inline int TypeOf(const std::vector<uint8_t>& v) { return v.size() >= 10 ? (v[9] >> 2) & 0x0F : -1; }
inline bool IsStep(const std::vector<uint8_t>& v, uint32_t nStep) {
  return TypeOf(v) == kPelkTypeHandshake && v.size() >= 35 && Get32(v, 5) == nStep;
}

// Everything a core reports, in order of arrival.
class Recorder : public CPelkLinkSink, public CPelkChannelSink, public CPelkFileSink, public CPelkCloseListener {
 public:
  struct ConnectResult {
    int32_t nCode;
    PelkSockAddr addr;
    std::string userData;
  };
  int32_t OnAcceptRequest(const PelkSockAddr*, const uint8_t* p, int32_t n) override {
    ++nAcceptRequests;
    lastRequestData.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return nAcceptAnswer;
  }
  void OnRefused(const PelkSockAddr*, const uint8_t*, int32_t) override { ++nRefused; }
  void OnConnectResult(const PelkSockAddr* pAddr, int32_t nCode, const uint8_t* p, int32_t n) override {
    connectResults.push_back({nCode, *pAddr, std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n))});
  }
  void OnReceive(const uint8_t* p, int32_t n) override { received[0].append(reinterpret_cast<const char*>(p), n); }
  void OnSent(const uint8_t*, int32_t n) override { sentBytes[0] += static_cast<uint64_t>(n); }
  void OnControlReceive(const uint8_t* p, int32_t n) override {
    control.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  void OnControlSent(const uint8_t*, int32_t n) override { controlSent += static_cast<uint64_t>(n); }
  void OnClose() override { ++nCloses; }
  void OnSendDone() override { ++nSendDone; }
  void OnChannelReceive(int32_t ch, const uint8_t* p, int32_t n) override {
    channelReceived[ch & 3].append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  void OnChannelSent(int32_t ch, const uint8_t*, int32_t n) override { channelSent[ch & 3] += static_cast<uint64_t>(n); }
  void OnFileData(const uint8_t* p, int32_t n) override { fileData.append(reinterpret_cast<const char*>(p), n); }
  void OnFileControl(const uint8_t* p, int32_t n) override {
    fileControl.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  void OnFileDataAcked(const uint8_t*, int32_t n) override { fileAcked += static_cast<uint64_t>(n); }
  void OnLinkClosed() override { ++nLinkClosed; }

  int32_t nAcceptAnswer = 1;
  int nAcceptRequests = 0;
  std::string lastRequestData;
  int nRefused = 0;
  std::vector<ConnectResult> connectResults;
  std::string received[4];
  uint64_t sentBytes[4] = {};
  std::string control;
  uint64_t controlSent = 0;
  std::string channelReceived[4];
  uint64_t channelSent[4] = {};
  std::string fileData;
  std::string fileControl;
  uint64_t fileAcked = 0;
  int nCloses = 0;
  int nSendDone = 0;
  int nLinkClosed = 0;
};

struct WireRecord {
  uint32_t dwTime;
  PelkSockAddr to;
  std::vector<uint8_t> bytes;
};

// One endpoint of the pair: the core and what it is wired to.
class Side : public CPelkSender {
 public:
  Side(testsupport::SimNetwork& net, int nIndex, const PelkSockAddr& local, const PelkSockAddr& remote)
      : m_net(net), m_nIndex(nIndex), m_Remote(remote) {
    m_Link.m_Local = local;
    testsupport::WireCore(core, m_Link, *this, queue, events);
    core.SetChannelSink(&events);
    core.SetFileSink(&events);
    core.SetCloseListener(&events);
  }

  int32_t SendTo(CUdpSocket*, const PelkSockAddr& to, const void* pData, int32_t nLength) override {
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    WireRecord r{platform::NowMs(), to, std::vector<uint8_t>(p, p + nLength)};
    const bool bDrop = bDead || (dropFilter && dropFilter(r.bytes));
    if (bRecordWire) sent.push_back(r);
    if (!bDrop) m_net.Send(m_nIndex, pData, nLength);
    return nLength;
  }
  void Wake(int32_t, int32_t) override {}

  // A datagram from the network: verified like the UDP layer does, then handed to the core.
  void Receive(const uint8_t* pData, int32_t nLength) {
    if (bDead || nLength < kPelkHeaderSize) return;
    testsupport::FeedDatagram(core, pData, nLength, m_Remote);
  }
  // The delivery thread: alternates received and acknowledged packets until both lists are empty.
  void Drain() {
    if (bHoldDelivery) return;
    while (testsupport::DeliverRound(core, queue)) {
    }
  }
  void PumpAll() {
    for (int i = 0; i < 100000 && core.Pump(); ++i) {
    }
  }
  std::vector<WireRecord> SentOfType(int nType) const {
    std::vector<WireRecord> out;
    for (const auto& r : sent) {
      if (TypeOf(r.bytes) == nType) out.push_back(r);
    }
    return out;
  }

  testsupport::CoreLink m_Link;
  CDualPacketQueue queue;
  Recorder events;
  std::vector<WireRecord> sent;
  bool bRecordWire = true;
  bool bDead = false;  // neither sends nor receives: the peer is gone
  bool bHoldDelivery = false;  // the delivery thread is busy elsewhere
  std::function<bool(const std::vector<uint8_t>&)> dropFilter;
  CPelkSocket core;  // last: its destructor still sends its close datagrams through this side

 private:
  testsupport::SimNetwork& m_net;
  int m_nIndex;
  PelkSockAddr m_Remote;
};

// A connects, B accepts. A is 10.0.0.1:4000, B 10.0.0.2:5000.
class CorePair {
 public:
  static constexpr uint32_t kTickMs = 25;

  explicit CorePair(uint64_t nSeed = 1, uint32_t nStartMs = 100000)
      : m_clock(nStartMs),
        net(*m_clock, nSeed),
        a(net, 0, Addr(10, 0, 0, 1, 4000), Addr(10, 0, 0, 2, 5000)),
        b(net, 1, Addr(10, 0, 0, 2, 5000), Addr(10, 0, 0, 1, 4000)) {
    net.SetReceiver(0, [this](const uint8_t* p, int32_t n) { a.Receive(p, n); });
    net.SetReceiver(1, [this](const uint8_t* p, int32_t n) { b.Receive(p, n); });
    net.AddTimer(kTickMs, [this] {
      if (bTickA && !a.bDead) a.core.OnTick();
      if (bTickB && !b.bDead) b.core.OnTick();
    });
    net.SetAfterEvent([this] { Service(); });
    // A synchronous Connect waits by running the network until its event is set.
    auto hook = [this](CPelkEvent* pEvent, uint32_t nMs) {
      net.RunUntil([pEvent] { return pEvent != nullptr && pEvent->Wait(0) != 0; }, nMs);
    };
    a.core.SetWaitHook(hook);
    b.core.SetWaitHook(hook);
  }

  void Service() {
    if (!a.bDead) a.PumpAll();
    if (!b.bDead) b.PumpAll();
    a.Drain();
    b.Drain();
  }

  // The asynchronous road: A's handshake request every 200 ms, as a server endpoint's poll does,
  // until A's connect ends. True when both sides report connected.
  bool ConnectByPolling(uint32_t nMaxMs = 12000) {
    const PelkSockAddr target = Addr(10, 0, 0, 2, 5000);
    const uint32_t dwStart = Now();
    while (Now() - dwStart < nMaxMs) {
      // The poll stops once the peer has answered (the link has left its initial state).
      if (a.core.GetState() == CPelkSocket::kIdle && !a.core.GetConnectFailed()) {
        a.core.SendHandshakeRequest(target);
        Service();
      }
      if (net.RunUntil([this] { return Connected() || a.core.GetConnectFailed(); }, 200)) break;
    }
    return Connected();
  }
  bool Connected() const { return a.core.IsConnected() && b.core.IsConnected(); }
  uint32_t Now() const { return platform::NowMs(); }

 private:
  platform::ScopedFakeClock m_clock;

 public:
  testsupport::SimNetwork net;
  Side a;
  Side b;
  bool bTickA = true;
  bool bTickB = true;
};

}  // namespace pelktest
