// The datagram engine under every transport endpoint: its UDP sockets, the receive list their
// receive threads fill, the relay and proxy settings they read, and one worker that hands each
// received datagram to the owner, ticks the owner every nTickMs and lets it pump its send queues.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "pelk/wire/PacketList.h"
#include "pelk/base/PelkAddress.h"
#include "pelk/base/PelkThread.h"
#include "pelk/net/UdpSocket.h"
#include "platform/Socket.h"

class CPelkPacket;

// The owner's tick.
class CPelkTickSink {
 public:
  virtual ~CPelkTickSink() = default;
  virtual void OnTick() {}
};

// The owner's datagram and send-pump operations, all run on the host's worker.
class CPelkPacketSink {
 public:
  virtual ~CPelkPacketSink() = default;
  // A received datagram; the host releases its reference after the call.
  virtual void OnPacket(CPelkPacket* /*pPacket*/) {}
  // Non-zero when the owner had something to send (the worker then does not wait).
  virtual int32_t Pump() { return 0; }
  // Called in place of OnPacket while the receive mode is 0.
  virtual void OnIdle() {}
};

class CUdpHost : public CPelkRunnable {
 public:
  static constexpr uint32_t kIdleWaitMs = 5;

  CUdpHost();  // WSAStartup(2.2)

  // Through the link's socket when it has one (that socket's result); otherwise through the current
  // socket (result 0); with neither, 0.
  virtual int32_t Send(CUdpSocket* pLinkSocket, const PelkSockAddr& to, const void* pData, int32_t nLength);
  // Cuts the worker's idle wait short when bFlag is non-zero; the second value is ignored.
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
  int32_t GetPendingCount() const { return m_recvList.GetCount(); }

  void ThreadBody0() override { WorkerLoop(); }

 protected:
  void WorkerLoop();

 private:
  CPelkTickSink* TickSink() const;
  CPelkPacketSink* PacketSink() const;
  void StartWorker();

  std::atomic<CPelkTickSink*> m_pTickSink{nullptr};
  std::atomic<CPelkPacketSink*> m_pPacketSink{nullptr};
  std::atomic<CUdpSocket*> m_pCurrent{nullptr};
  mutable std::mutex m_routingLock;
  CUdpRouting m_routing;
  std::map<platform::SocketHandle, CUdpSocket*> m_mapSockets;
  CPacketList m_recvList;
  CPelkRunner m_worker;
  CPelkEvent m_wakeEvent;
  std::atomic<uint32_t> m_dwLastTick;
  std::atomic<int32_t> m_nReceiveMode{1};
  std::atomic<int32_t> m_bCloseOnStop{1};
  std::atomic<int32_t> m_bStopped{1};
};

// The hand-over from the threads that process datagrams to the thread that calls the user: received
// in-order data and acknowledged sent data, one wake event for both. Lists lock every operation.
class CDualPacketQueue {
 public:
  CDualPacketQueue() = default;
  ~CDualPacketQueue();  // Clear
  CDualPacketQueue(const CDualPacketQueue&) = delete;
  CDualPacketQueue& operator=(const CDualPacketQueue&) = delete;

  // The event to set on every push (not owned).
  void SetEvent(CPelkEvent* pEvent) { m_pEvent.store(pEvent); }
  // Both take a reference of their own and set the event.
  void PushReceived(CPelkPacket* pPacket);
  void PushAcked(CPelkPacket* pPacket);
  // The first packet of the received list (1) or the acknowledged list (0), whose reference passes to
  // the caller, or null at once when it is empty.
  CPelkPacket* Pop(int32_t bReceived);
  int32_t GetCount(int32_t bReceived) const;
  void Clear();

 private:
  std::atomic<CPelkEvent*> m_pEvent{nullptr};
  CPacketList m_received;
  CPacketList m_acked;
};
