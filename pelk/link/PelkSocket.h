// The connection core of one link: the four-step handshake, dispatch of every received datagram,
// delivery of data, acknowledgements and notices to the link's sinks, sending over four weighted
// data channels and a control channel, the tick duties, keep-alive and close.
//
// States: 0 idle, 1 handshaking, 2 connected, 3 refused, 4 closed.
//
// Threads: OnPacket, OnTick and Pump run on the endpoint's worker; Deliver on its delivery thread;
// Connect, Send, Close and the setters on callers' threads. One recursive work lock serialises the
// worker's operations with Reset, the handshake requests and Close, so no channel is ever touched by
// two threads at once. The sinks that run on the worker (OnAcceptRequest, OnRefused) are called with
// that lock held and must not wait for a thread that calls into this core; the delivery sinks run
// without it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "pelk/link/Channel.h"
#include "pelk/link/ChannelHost.h"
#include "pelk/link/CongestionControl.h"
#include "pelk/wire/PacketList.h"
#include "pelk/link/PathProbe.h"
#include "pelk/base/PelkAddress.h"
#include "pelk/link/PelkLinkSink.h"
#include "pelk/base/PelkObject.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/link/PelkStats.h"
#include "pelk/base/PelkThread.h"
#include "pelk/link/RttEstimator.h"
#include "pelk/link/SendSchedule.h"
#include "pelk/wire/SmartBuff.h"
#include "pelk/link/PelkSender.h"
#include "pelk/link/PelkSocketOwner.h"
#include "pelk/net/DeliveryQueue.h"
#include "pelk/net/HostSinks.h"

class CPelkLink;
class CUdpSocket;

// A relay path to a peer: the relay server to send to and the peer behind it.
struct PelkRelayRoute {
  PelkSockAddr server;
  PelkSockAddr peer;
};

// What the core needs of the relay client: the datagrams flagged 0x02/0x04, its pump, and the
// route for a link's relay id on every raw send.
class CPelkRelayHook {
 public:
  virtual ~CPelkRelayHook() = default;
  virtual void OnRelayPacket(CPelkPacket* /*pPacket*/) {}
  virtual int32_t PumpRelay() { return 0; }
  // 1 and the route when the relay id has one.
  virtual int32_t FindRoute(uint32_t /*nRelayId*/, PelkRelayRoute* /*pRoute*/) { return 0; }
};

// What the core needs of the hole-punch client: the datagrams flagged 0x01 and its pump.
class CPelkPunchHook {
 public:
  virtual ~CPelkPunchHook() = default;
  virtual void OnPunchPacket(CPelkPacket* /*pPacket*/) {}
  virtual int32_t PumpPunch() { return 0; }
};

class CPelkSocket : public CPelkPacketSink, public CPelkTickSink, private CChannelHost, private CPathProbeCore {
 public:
  enum State { kIdle = 0, kHandshaking = 1, kConnected = 2, kRefused = 3, kClosed = 4 };
  enum NoticeCode { kNoticeConnected = 0, kNoticeTimeout = 3, kNoticeSelf = 4 };
  enum NoticeKind { kNoticeConnectResult = 3, kNoticeClose = 5 };

  static constexpr int32_t kMinWindow = 8;
  static constexpr int32_t kMaxWindow = 720;
  static constexpr uint32_t kConnectRetryMs = 250;
  static constexpr uint32_t kRestartWindowMs = 2000;
  static constexpr int32_t kDefaultQueueLimitPackets = 100;
  // Waits up to nMs for the event (null: just waits). Tests replace it to drive a simulated network.
  using WaitHook = std::function<void(CPelkEvent* pEvent, uint32_t nMs)>;

  CPelkSocket();
  ~CPelkSocket() override;  // Close
  CPelkSocket(const CPelkSocket&) = delete;
  CPelkSocket& operator=(const CPelkSocket&) = delete;

  // ---- wiring (before the core is used) ----
  // Once, by the link after construction: channels get their core, the configuration its defaults.
  void Attach(CPelkSocketOwner* pOwner);
  void SetSender(CPelkSender* pSender) { m_pSender.store(pSender); }
  void SetDeliveryQueue(CDualPacketQueue* pQueue) { m_pQueue.store(pQueue); }
  void SetSink(CPelkLinkSink* pSink) { m_pSink.store(pSink); }
  CPelkLinkSink* GetSink() const { return m_pSink.load(); }
  void SetChannelSink(CPelkChannelSink* pSink) { m_pChannelSink.store(pSink); }
  void SetFileSink(CPelkFileSink* pSink) { m_pFileSink.store(pSink); }
  void SetCloseListener(CPelkCloseListener* pListener) { m_pCloseListener.store(pListener); }
  void SetRelayHook(CPelkRelayHook* pRelay) { m_pRelay.store(pRelay); }
  void SetPunchHook(CPelkPunchHook* pPunch) { m_pPunch.store(pPunch); }
  void SetRelayId(uint32_t nId) { m_nRelayId.store(nId); }
  uint32_t GetRelayId() const { return m_nRelayId.load(); }
  // The socket this core sends on and accepts data from (null: the endpoint's current one).
  void SetCurrentSocket(CUdpSocket* pSocket) { m_pCurrentSocket.store(pSocket); }
  CUdpSocket* GetCurrentSocket() const { return m_pCurrentSocket.load(); }
  void SetWaitHook(WaitHook hook);
  CPelkLink* GetLink() const { return m_pLink; }

  // ---- lifetime and handshake ----
  // Synchronous connect on the caller's thread: 1 connected, 0 otherwise.
  int32_t Connect(const char* pszHost, uint16_t nPort);
  // One handshake request (step 1 from state 0, step 3 from state 1), or the end of the attempt.
  // 0 after the connect time-out, else 1.
  int32_t SendHandshakeRequest(const PelkSockAddr& addr);
  void Close();
  void Reset();
  int32_t IsSelf(const PelkSockAddr& addr);
  int32_t IsConnected() const { return m_nState.load() == kConnected ? 1 : 0; }
  int32_t GetState() const { return m_nState.load(); }
  int32_t GetConnectFailed() const { return m_bConnectFailed.load(); }
  // 1 while an attempt this side started has not ended.
  int32_t IsConnectStarted() const { return m_bConnectStarted.load(); }
  void SetPeerKey(int64_t nKey) { m_nPeerKey.store(nKey); }
  int64_t GetPeerKey() const { return m_nPeerKey.load(); }
  void SetConnectionNo(uint16_t n) { m_nConnectionNo.store(n); }
  uint16_t GetConnectionNo() const { return m_nConnectionNo.load(); }
  void SetParent(intptr_t nValue) { m_nParent.store(nValue); }
  intptr_t GetParent() const { return m_nParent.load(); }
  PelkSockAddr GetPeerAddress();
  PelkSockAddr GetReflexiveAddress();
  CPathProbe* GetProbe() { return &m_Probe; }
  PelkLinkConfig* GetConfig();
  CPelkStats* GetStats();
  // Read-only views for owners and tests; take the figures from the worker's thread or at rest.
  const CRttEstimator& GetRtt() const { return m_Rtt; }
  const CCongestionControl& GetCongestion() const { return m_Congestion; }

  // ---- worker ----
  void OnPacket(CPelkPacket* pPacket) override;
  int32_t Pump() override;
  void OnIdle() override {}
  void OnTick() override;
  // One packet popped from the delivery queue, on the delivery thread: received (1) or acknowledged (0).
  void Deliver(CPelkPacket* pPacket, int32_t bReceived);

  // ---- sending ----
  // Queues user data in pieces of nPacketSize - 10 bytes. Kinds: 7 stream, 8 file data, 9 control
  // (always the control channel), 10 file control. 1 when queued, 0 when not connected, empty, or
  // the channel or kind is not one of those.
  int32_t Send(int32_t nChannel, const void* pData, int32_t nLength, int32_t nKind);
  // Send then wait up to nMs checks 1 ms apart for the channel to drain; 1 when it drained.
  int32_t SendAndWait(int32_t nChannel, const void* pData, int32_t nLength, uint32_t nMs);
  // One complete datagram (header included), relayed when the relay id has a route. Sealed on a
  // copy, so several threads may call it at once.
  int32_t SendRaw(const PelkSockAddr& addr, const void* pData, int32_t nLength);
  // The bytes unchanged and unsealed on the current socket.
  int32_t SendRawTo(const PelkSockAddr& addr, const void* pData, int32_t nLength);
  int32_t SendNow(CPelkPacket* pPacket) override;
  // Connect and idle seconds (at least 6), keep-alive seconds (at least 2.0); returns the keep-alive ms.
  int32_t SetTimeouts(int32_t nConnectS, int32_t nIdleS, float fKeepAliveS);
  uint32_t GetConnectTimeout() const { return m_nConnectTimeoutMs.load(); }
  uint32_t GetIdleTimeout() const { return m_nIdleTimeoutMs.load(); }
  uint32_t GetKeepAliveTimeout() const { return m_nKeepAliveMs.load(); }
  void SetAckMode(int32_t nMode) { m_nAckMode.store(nMode <= 0 ? 1 : nMode); }
  int32_t GetAckMode() const { return m_nAckMode.load(); }
  int32_t IsBusy() { return IsBusy(0); }
  int32_t IsBusy(int32_t nChannel);
  int32_t GetQueueLimit(int32_t nChannel = 0) const;
  void SetQueueLimit(int32_t nBytes) { SetQueueLimit(0, nBytes); }
  void SetQueueLimit(int32_t nChannel, int32_t nBytes);
  void ClearQueue();
  int32_t GetQueuedBytes() const;
  // Channel 0's bytes still to be delivered: queued, plus sent and not yet acknowledged.
  int64_t GetPendingBytes() const;
  int32_t IsChannelIdle(int32_t nChannel);
  // Relay and proxy of the UDP host behind the sender; nothing when the sender is not a host.
  int32_t SetAvServer(int32_t bEnable, const char* pszIp, int32_t nPort);
  int32_t SetProxyServer(int32_t bEnable, const char* pszIp, int32_t nPort);
  void SendKeepAlive();
  void OnKeepAlive(CPelkPacket* pPacket);
  void SendClose();
  void SendMinRtt();

  // The window bound applied to the peer's announcement and to local settings: 8..720, whole bytes
  // of acknowledgement map.
  static int32_t BoundWindow(int32_t nWindow);
  // Seals a datagram in place: the clock for data types 7 to 10, then the check.
  static void SealBytes(uint8_t* pData, int32_t nLength);

 private:
  // CChannelHost
  CPelkStats& HostStats() override { return m_Stats; }
  CRttEstimator& HostRtt() override { return m_Rtt; }
  CCongestionControl& HostCongestion() override { return m_Congestion; }
  const PelkLinkConfig& HostConfig() override { return m_Config; }
  int32_t HostAckMode() override { return m_nAckMode.load(); }
  CUdpSocket* HostCurrentSocket() override { return m_pCurrentSocket.load(); }
  void PushReceived(CPelkPacket* pPacket) override;
  void PushAcked(CPelkPacket* pPacket) override;
  void QueueTransmit(CPelkPacket* pPacket) override;
  void HostSendDone(CChannel& channel) override;

  // CPathProbeCore
  int IsProbeConnected() override { return m_nState.load() == kConnected ? 1 : 0; }
  int SendProbeDatagram(const uint8_t* pData, int nLength) override;
  void ProbeWait(uint32_t nMs) override { Wait(nullptr, nMs); }

  void Wait(CPelkEvent* pEvent, uint32_t nMs);
  void HandleHandshake(CPelkPacket* pPacket);
  void SendHandshake(const PelkSockAddr& to, uint32_t nStep, uint16_t wClock, uint16_t wWindow,
                     uint16_t wSecondClock, uint8_t bStatus);
  void SendStep3(const PelkSockAddr& to, uint16_t wSecondClock);
  // Starts the round-trip estimator from the handshake's sample.
  void StartRtt(uint32_t nSample);
  void EndAttempt(const PelkSockAddr& addr, int32_t nCode);
  void PostNotice(const PelkSockAddr& addr, int32_t nCode, const uint8_t* pData, int32_t nLength);
  void PostCloseNotice();
  void ResetChannels();
  void Schedule();
  void RebuildSchedule();
  void OnCongestionTimer();
  int32_t QueueData(int32_t nChannel, const uint8_t* pData, int32_t nLength, int32_t nKind);
  int32_t MoveQueued(int32_t nChannel, int32_t nBudget, bool bBudgetPerPacket);
  void CheckSendDone(CPelkPacket* pPacket);
  void GetHandshakeUserData(const uint8_t** ppData, int32_t* pLength);
  void Trace(const PelkSockAddr& addr);
  CChannel& SendChannel(int32_t nChannel) { return m_SendChannels[nChannel & 3]; }

  std::recursive_mutex m_WorkLock;
  CPelkLock m_SendLock{true};  // one Send's pieces stay together

  CPelkSocketOwner* m_pOwner = nullptr;
  CPelkLink* m_pLink = nullptr;  // the owner's link, named in delivered packets
  std::atomic<CDualPacketQueue*> m_pQueue{nullptr};
  std::atomic<CPelkSender*> m_pSender{nullptr};
  std::atomic<CPelkLinkSink*> m_pSink{nullptr};
  std::atomic<CPelkChannelSink*> m_pChannelSink{nullptr};
  std::atomic<CPelkFileSink*> m_pFileSink{nullptr};
  std::atomic<CPelkCloseListener*> m_pCloseListener{nullptr};
  std::atomic<CPelkRelayHook*> m_pRelay{nullptr};
  std::atomic<CPelkPunchHook*> m_pPunch{nullptr};
  std::atomic<uint32_t> m_nRelayId{0};
  std::atomic<CUdpSocket*> m_pCurrentSocket{nullptr};
  WaitHook m_WaitHook;
  std::mutex m_WaitHookLock;

  CPathProbe m_Probe;
  CRttEstimator m_Rtt;
  CCongestionControl m_Congestion;
  CPelkStats m_Stats;
  PelkLinkConfig m_Config;
  CChannel m_SendChannels[4];
  CChannel m_RecvChannels[4];
  CChannel m_ControlSend;
  CChannel m_ControlRecv;
  CPacketList m_SendQueues[4];
  CPacketList m_ControlQueue;
  CPacketList m_SendReady{false};  // worker only (under the work lock)
  CPelkEvent m_ConnectEvent;

  // Addresses: written by the worker during the handshake, read by callers.
  std::mutex m_AddrLock;
  PelkSockAddr m_PeerAddress;
  PelkSockAddr m_ReflexiveAddress;
  PelkSockAddr m_HandshakePeer;  // where the step 3 of a running attempt goes

  std::atomic<int32_t> m_nState{kIdle};
  std::atomic<uint32_t> m_nEpoch{0};  // counts resets; notices carry the value of their time
  std::atomic<int32_t> m_nIdleTicks{0};
  std::atomic<int32_t> m_bConnectStarted{0};
  std::atomic<int32_t> m_bConnectFailed{0};
  std::atomic<int32_t> m_bAbort{0};
  std::atomic<int32_t> m_bClosing{0};
  std::atomic<int32_t> m_bSentRequest{0};
  std::atomic<int64_t> m_nPeerKey{0};
  std::atomic<uint16_t> m_nConnectionNo{0};
  std::atomic<intptr_t> m_nParent{0};
  std::atomic<uint32_t> m_nConnectTimeoutMs{10000};
  std::atomic<uint32_t> m_nIdleTimeoutMs{10000};
  std::atomic<uint32_t> m_nKeepAliveMs{3500};
  std::atomic<int32_t> m_nAckMode{2};
  std::atomic<int32_t> m_nQueueLimit[4];

  // Worker state (under the work lock).
  uint32_t m_dwConnectStart = 0;
  uint32_t m_dwHandshakeStart = 0;  // entry into state 1
  uint32_t m_dwLastStep3 = 0;
  uint32_t m_dwConnectedTime = 0;
  uint32_t m_dwLastSend = 0;
  uint32_t m_dwCongestionTimer = 0;
  int32_t m_nAnnouncedWindow = 0;
  uint16_t m_wStep2SecondClock = 0;
  uint32_t m_nKeepAliveNo = 1;
  uint32_t m_nTickCount = 0;
  uint32_t m_nArrivalRelayId = 0;  // relay id of the datagram being handled (0: direct)
  uint8_t m_Schedule[kScheduleSlots] = {};
  CPelkRandom m_Random;
};
