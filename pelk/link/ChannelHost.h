// The narrow interface through which channels and the congestion estimators reach the connection
// core that owns them. The core implements it; tests implement it with a fake.
#pragma once
#include <cstdint>

class CChannel;
class CPelkPacket;
class CPelkStats;
class CRttEstimator;
class CCongestionControl;
class CUdpSocket;
struct PelkLinkConfig;

class CChannelHost {
 public:
  // The core's shared state. The configuration is read live: nWindow may change after a reset.
  virtual CPelkStats& HostStats() = 0;
  virtual CRttEstimator& HostRtt() = 0;
  virtual CCongestionControl& HostCongestion() = 0;
  virtual const PelkLinkConfig& HostConfig() = 0;
  // 1: acknowledge every data packet at once (still subject to the 50 ms / 2-pending test).
  virtual int32_t HostAckMode() = 0;
  // Data that arrived on another socket than this one is dropped.
  virtual CUdpSocket* HostCurrentSocket() = 0;

  // In-order received data and in-order acknowledged sent packets, for the delivery thread. Each
  // takes a reference of its own.
  virtual void PushReceived(CPelkPacket* pPacket) = 0;
  virtual void PushAcked(CPelkPacket* pPacket) = 0;
  // Sends an acknowledgement at once (sealed on the way out); the caller keeps its reference.
  virtual int32_t SendNow(CPelkPacket* pPacket) = 0;
  // Appends a packet (already marked state 1) to the send-ready list, taking a reference, and
  // wakes the pump. The pump sends it, then calls the channel's OnTransmitted, adds 1 to its send
  // count and marks it state 2.
  virtual void QueueTransmit(CPelkPacket* pPacket) = 0;
  // The channel has nothing left to send or acknowledge (the link sink's OnSendDone).
  virtual void HostSendDone(CChannel& channel) = 0;

 protected:
  ~CChannelHost() = default;
};
