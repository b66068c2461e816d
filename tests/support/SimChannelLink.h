// A stand-in for the connection core around the reliable channels, for tests and benchmarks that
// drive channels over the simulated network: each endpoint owns four data channel pairs and the
// control pair, the estimators and the statistics, a send queue per channel, the send-ready list
// and the per-tick duties (acknowledgement flush, retransmission pass, congestion timer). It keeps
// to the channel's host contract (ChannelHost.h) and nothing more: no handshake, no keep-alive.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "SimNetwork.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/base/PelkClock.h"
#include "pelk/link/Channel.h"
#include "pelk/link/CongestionControl.h"
#include "pelk/wire/PacketList.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/link/PelkStats.h"
#include "pelk/link/RttEstimator.h"

namespace testsupport {

class SimChannelEndpoint : public CChannelHost {
 public:
  static constexpr int kControl = 4;  // index of the control pair

  // Every channel starts reset with the default link configuration.
  SimChannelEndpoint(SimNetwork& net, int nEndpoint);
  ~SimChannelEndpoint();

  // Resets channels, queues, estimators and statistics (after changing the configuration).
  void Reset();
  PelkLinkConfig& Config() { return m_config; }
  void SetAckMode(int32_t nMode) { m_nAckMode = nMode; }

  CChannel& SendChannel(int n) { return m_send[n]; }
  CChannel& ReceiveChannel(int n) { return m_receive[n]; }
  CRttEstimator& Rtt() { return m_rtt; }
  CCongestionControl& Congestion() { return m_cc; }
  CPelkStats& Stats() { return m_stats; }

  // Queues one packet of payload (at most GetMaxPayload bytes) on data channel 0-3, or on the
  // control channel for kind 9.
  void Queue(int nChannel, const void* pData, int32_t nLength, int32_t nKind = kPelkTypeStream);
  size_t QueuedPackets(int nChannel) const { return m_queues[nChannel].size(); }
  // Moves queued packets into channels that may send and sends every datagram made ready.
  int32_t Pump();
  // The per-tick duties; the link's SimChannelPair calls it every nTickMs.
  void OnTick();

  // Observers: in-order data and in-order acknowledgements, by channel index (4: control).
  std::function<void(int nChannel, CPelkPacket* pPacket)> onReceived;
  std::function<void(int nChannel, CPelkPacket* pPacket)> onAcked;
  // Every datagram put on the wire, after sealing.
  std::function<void(const uint8_t* pData, int32_t nLength)> onWire;

  // CChannelHost
  CPelkStats& HostStats() override { return m_stats; }
  CRttEstimator& HostRtt() override { return m_rtt; }
  CCongestionControl& HostCongestion() override { return m_cc; }
  const PelkLinkConfig& HostConfig() override { return m_config; }
  int32_t HostAckMode() override { return m_nAckMode; }
  CUdpSocket* HostCurrentSocket() override { return nullptr; }
  void PushReceived(CPelkPacket* pPacket) override;
  void PushAcked(CPelkPacket* pPacket) override;
  int32_t SendNow(CPelkPacket* pPacket) override;
  void QueueTransmit(CPelkPacket* pPacket) override;
  void HostSendDone(CChannel& channel) override;

  int32_t SendDoneCount() const { return m_nSendDone; }

 private:
  void OnDatagram(const uint8_t* pData, int32_t nLength);
  void Wire(CPelkPacket* pPacket);
  int IndexOf(const CChannel* pChannel) const;

  SimNetwork& m_net;
  int m_nEndpoint;
  PelkLinkConfig m_config;
  int32_t m_nAckMode = 2;
  CRttEstimator m_rtt;
  CCongestionControl m_cc;
  CPelkStats m_stats;
  CChannel m_send[5];
  CChannel m_receive[5];
  std::deque<CPelkPacket*> m_queues[5];
  CPacketList m_ready{false};
  CPelkPacket m_scratch;
  uint32_t m_nTicks = 0;
  uint32_t m_dwCongestionTimer = 0;
  int32_t m_nSendDone = 0;
};

// Two endpoints over one SimNetwork, ticked every nTickMs and pumped after every event.
class SimChannelPair {
 public:
  SimChannelPair(platform::FakeClock& clock, uint64_t nSeed);
  SimNetwork& Net() { return m_net; }
  SimChannelEndpoint& A() { return m_a; }
  SimChannelEndpoint& B() { return m_b; }

 private:
  SimNetwork m_net;
  SimChannelEndpoint m_a;
  SimChannelEndpoint m_b;
};

}  // namespace testsupport
