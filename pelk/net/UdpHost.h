// The datagram engine under every transport endpoint: its UDP sockets, the receive list their
// receive threads fill, the relay and proxy settings they read, and one worker that hands each
// received datagram to the owner, ticks the owner every nTickMs and lets it pump its send queues.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "pelk/net/DeliveryQueue.h"
#include "pelk/net/HostSinks.h"
#include "pelk/wire/PacketList.h"
#include "pelk/base/PelkAddress.h"
#include "pelk/base/PelkThread.h"
#include "pelk/net/UdpSocket.h"
#include "platform/Socket.h"

class CPelkPacket;

class CUdpHost : public CPelkRunnable {
 public:
  // Received datagrams the worker handles in one turn before it ticks and pumps on its own.
  static constexpr int32_t kTurnDatagrams = 256;
  // Pumps in one turn (each sends at most one datagram) before the worker looks for received ones.
  static constexpr int32_t kTurnPumps = 256;

  CUdpHost();  // WSAStartup(2.2)

  // Through the link's socket when it has one (that socket's result); otherwise through the current
  // socket (result 0); with neither, 0.
  virtual int32_t Send(CUdpSocket* pLinkSocket, const PelkSockAddr& to, const void* pData, int32_t nLength);
  // Cuts the worker's idle wait short when bFlag is non-zero; the second value is ignored. Only a
  // worker that waits is signalled, so a busy worker costs its callers no system call.
  virtual void Wake(int32_t bFlag, int32_t nIgnored);
  // 1 (default): the worker pops received datagrams; 0: it calls OnIdle instead.
  virtual void SetReceiveMode(int32_t bMode);
  virtual ~CUdpHost();  // Stop, then WSACleanup
  // Stops, wraps the handle in a socket, lists it and starts the worker. 1, or 0 when the handle
  // cannot be used (the worker then runs without a socket, as after a failed Open).
  virtual int32_t Attach(platform::SocketHandle hSocket);
  // Stops (closing every earlier socket), binds a new socket and starts the worker, which runs even
  // when the bind failed. 1 when bound, else 0.
  virtual int32_t Open(const char* pszAddr, uint16_t nPort);
  // Stops the worker and closes every socket; received datagrams still listed are dropped.
  virtual void Stop();
  // Ticks the owner when more than nTickMs have passed since the last tick.
  virtual void OnTick();

  CUdpHost(const CUdpHost&) = delete;
  CUdpHost& operator=(const CUdpHost&) = delete;

  // The current socket's local address, or all zeros without one.
  PelkSockAddr GetLocalAddress(PelkSockAddr* pOut = nullptr) const;
  // One more socket beside the current one (or Open when there is none). 1 when bound.
  int32_t OpenAnother(const char* pszAddr, uint16_t nPort);
  // The current socket's handle, left open, when close-on-stop is 0 (else 0); then Stop.
  platform::SocketHandle TakeSocket();
  // From the receive threads: lists the packet (taking a reference) and wakes the worker.
  void Enqueue(CPelkPacket* pPacket);
  // A receive thread's batch, in arrival order, under one lock and with at most one wake-up; the
  // host adopts the callers' references.
  void EnqueueBatch(CPelkPacket* const* ppPackets, int32_t n);
  // Closes and deletes every socket.
  void CloseAll();
  static int32_t GetLocalIpText(char* pBuffer, int32_t nSize) { return CUdpSocket::GetLocalIpText(pBuffer, nSize); }
  void SetCloseOnStop(int32_t bClose) { m_bCloseOnStop.store(bClose); }

  // The owner's sinks; set before Open.
  void SetTickSink(CPelkTickSink* pSink) { m_pTickSink.store(pSink); }
  void SetPacketSink(CPelkPacketSink* pSink) { m_pPacketSink.store(pSink); }

  // The relay and proxy settings read by the sockets at every send and receive.
  void SetRelay(int32_t bEnable, const PelkSockAddr& addr);
  void SetProxy(int32_t bEnable, const PelkSockAddr& addr);
  // The same from the dotted text and host-order port the endpoints' callers give.
  void SetRelay(int32_t bEnable, const char* pszIp, int32_t nPort);
  void SetProxy(int32_t bEnable, const char* pszIp, int32_t nPort);
  CUdpRouting GetRouting() const;

  CUdpSocket* GetCurrentSocket() const { return m_pCurrent.load(); }
  int32_t IsStopped() const { return m_bStopped.load(); }
  // Datagrams waiting for the worker.
  int32_t GetPendingCount() const { return m_recvQueue.GetCount(); }

  void ThreadBody0() override { WorkerLoop(); }

 protected:
  void WorkerLoop();

 private:
  CPelkTickSink* TickSink() const;
  CPelkPacketSink* PacketSink() const;
  void StartWorker();
  // Milliseconds until the next tick is due (0 when it is due now).
  uint32_t TimeToNextTick() const;

  std::atomic<CPelkTickSink*> m_pTickSink{nullptr};
  std::atomic<CPelkPacketSink*> m_pPacketSink{nullptr};
  std::atomic<CUdpSocket*> m_pCurrent{nullptr};
  mutable std::mutex m_routingLock;
  CUdpRouting m_routing;
  std::map<platform::SocketHandle, CUdpSocket*> m_mapSockets;
  CPacketRefQueue m_recvQueue;
  CPelkRunner m_worker;
  CPelkEvent m_wakeEvent;
  // Counts wake requests; the worker waits only when none came since its turn began.
  std::atomic<uint64_t> m_nWakeSeq{0};
  std::atomic<bool> m_bWaiting{false};
  CUdpSendBatch m_sendBatch;  // the worker's outgoing datagrams of one turn
  CDeferredSignals m_signals;  // the delivery wake-ups of one turn
  std::atomic<uint32_t> m_dwLastTick;
  std::atomic<int32_t> m_nReceiveMode{1};
  std::atomic<int32_t> m_bCloseOnStop{1};
  std::atomic<int32_t> m_bStopped{1};
};
