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

// Wake-ups of delivery threads that a host worker's turn owes, given once at the end of the turn
// (at most once per event), so a turn that hands a hundred packets over wakes their reader once.
// While installed on a thread (Scope), CDualPacketQueue defers its signals to it.
class CDeferredSignals {
 public:
  static constexpr int32_t kMaxEvents = 16;
  void Add(CPelkEvent* pEvent);
  void Flush();
  static CDeferredSignals* Current();

  class Scope {
   public:
    explicit Scope(CDeferredSignals* pSignals);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CDeferredSignals* m_pSignals;
    CDeferredSignals* m_pPrevious;
  };

 private:
  CPelkEvent* m_events[kMaxEvents] = {};
  int32_t m_nCount = 0;
};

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
  CPacketQueue m_recvQueue;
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

// The hand-over from the threads that process datagrams to the thread that calls the user: received
// in-order data and acknowledged sent data, one wake event for both. The event is set only when a
// list goes from empty to not empty, and the delivery thread takes each list whole (Take), so a
// busy hand-over costs one lock per batch on the taking side and no wake-up per packet.
class CDualPacketQueue {
 public:
  CDualPacketQueue() = default;
  ~CDualPacketQueue();  // Clear
  CDualPacketQueue(const CDualPacketQueue&) = delete;
  CDualPacketQueue& operator=(const CDualPacketQueue&) = delete;

  // The event to set on every push (not owned).
  void SetEvent(CPelkEvent* pEvent) { m_pEvent.store(pEvent); }
  // Both take a reference of their own; the event is set when the list was empty.
  void PushReceived(CPelkPacket* pPacket);
  void PushAcked(CPelkPacket* pPacket);
  // The first packet of the received list (1) or the acknowledged list (0), whose reference passes to
  // the caller, or null at once when it is empty.
  CPelkPacket* Pop(int32_t bReceived);
  // Up to nMax packets of one list, oldest first; their references pass to the caller. Take the
  // lists after resetting the event and before waiting on it, so no push is missed.
  int32_t Take(int32_t bReceived, CPelkPacket** ppOut, int32_t nMax);
  int32_t GetCount(int32_t bReceived) const;
  void Clear();

 private:
  void Signal();

  std::atomic<CPelkEvent*> m_pEvent{nullptr};
  CPacketQueue m_received;
  CPacketQueue m_acked;
};
