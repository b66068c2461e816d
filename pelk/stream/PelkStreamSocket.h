// The reliable-UDP stream socket over a server endpoint, and its receive ring.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pelk/base/PelkThread.h"
#include "pelk/endpoint/PelkLink.h"

class CPelkServer;
class CTransportSocket;

// A critical section that can be left off: Enter and Leave act only when it was enabled.
class COptionalLock {
 public:
  COptionalLock() = default;
  explicit COptionalLock(bool bEnable) { Init(bEnable); }
  ~COptionalLock() = default;
  COptionalLock(const COptionalLock&) = delete;
  COptionalLock& operator=(const COptionalLock&) = delete;

  void Init(bool bEnable) {
    m_bEnabled = bEnable;
    if (bEnable && !m_bMade) {
      m_pLock = std::make_unique<std::recursive_mutex>();
      m_bMade = true;
    }
  }
  bool IsEnabled() const { return m_bEnabled; }
  void Enter() {
    if (m_bEnabled) m_pLock->lock();
  }
  void Leave() {
    if (m_bEnabled) m_pLock->unlock();
  }
  // BasicLockable, for scoped locks and condition waits.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  bool m_bEnabled = false;
  bool m_bMade = false;
  std::unique_ptr<std::recursive_mutex> m_pLock;
};

// Received stream bytes in arrival order: a chain of nodes of one size, each write starting a new node.
class CRingBuffer {
 public:
  static constexpr int kNodeSize = 1472;
  static constexpr int kNodeCount = 8192;  // besides the first

  explicit CRingBuffer(int nNodeSize = kNodeSize, int nNodeCount = kNodeCount);
  ~CRingBuffer();
  CRingBuffer(const CRingBuffer&) = delete;
  CRingBuffer& operator=(const CRingBuffer&) = delete;

  // Stores the bytes, waiting for the reader while every node holds data. The wait ends when the
  // reader frees a node or Wake is called with a stop flag set; the bytes not stored are dropped.
  // Returns the bytes stored.
  int Write(const uint8_t* pData, int nLength, const std::atomic<int>* pStop = nullptr,
            const std::atomic<int>* pStop2 = nullptr);
  // Copies up to nLength bytes in order; returns the number copied (0 when empty).
  int Read(uint8_t* pBuffer, int nLength);
  // The read node holds data.
  bool HasData();
  // Drops everything stored.
  void Clear();
  // Wakes a waiting writer so it looks at its stop flag again.
  void Wake();

  int GetNodeSize() const { return m_nNodeSize; }
  int GetTotalNodes() const { return static_cast<int>(m_Nodes.size()); }
  int GetUsedNodes();
  int GetReadOffset();

 private:
  struct Node {
    int nFill = -1;  // -1 while free
  };
  uint8_t* NodeData(size_t nNode) { return m_pBlock.get() + nNode * static_cast<size_t>(m_nNodeSize); }

  std::vector<Node> m_Nodes;
  // Every node's bytes in one block, left uninitialised: a new socket touches no page it has not
  // written, and an accept does not build and zero 12 MB before its link is reported.
  std::unique_ptr<uint8_t[]> m_pBlock;
  size_t m_nRead = 0;   // read node
  size_t m_nWrite = 0;  // write node
  size_t m_nUsed = 0;   // nodes holding data
  int m_nReadOffset = 0;
  int m_nNodeSize;
  COptionalLock m_Lock{true};
  std::condition_variable_any m_Freed;
};

// The type-3 implementation of the transport socket: a server endpoint and one of its links. The socket
// that binds an endpoint is its sink and routes each link's reports to the socket that owns the link
// (itself after a connect, or a socket that took an accepted link).
//
// Lock order: list lock, then a socket's link lock; the queue lock is taken alone. No lock is held
// while Connect waits, and the queue lock is released before the owner hears of a waiting link.
class CPelkStreamSocket : public CPelkServerSink {
 public:
  static constexpr int kAcceptQueueLimit = 6;
  static constexpr uint32_t kConnectMarginMs = 1000;

  explicit CPelkStreamSocket(CTransportSocket* pOwner);
  ~CPelkStreamSocket() override;
  CPelkStreamSocket(const CPelkStreamSocket&) = delete;
  CPelkStreamSocket& operator=(const CPelkStreamSocket&) = delete;

  int Create();
  int Bind(const char* pszAddress, int nPort);
  int Listen(int nBacklog);
  // Blocks until connected, refused, stopped by Close, or the link's connect time-out plus a margin.
  int Connect(const char* pszHost, int nPort);
  // Hands the first waiting link to the target; waits while none waits, until Close.
  int Accept(CPelkStreamSocket* pTarget);
  // Closes the first waiting link without handing it out; 1 when there was one.
  int CloseFirstWaiting();
  int Send(const void* pData, int nLength);
  int Receive(void* pBuffer, int nLength);
  void Close();
  int IsConnected();
  int SetAvServer(int bEnable, const char* pszHost, int nPort);
  int SetProxyServer(int bEnable, const char* pszHost, int nPort);
  PelkSockAddr* GetLocalAddress(PelkSockAddr* pOut);
  PelkSockAddr* GetPeerAddress(PelkSockAddr* pOut);
  int CanSend();
  int HasData();
  // The link's channel-0 bytes not yet acknowledged (queued plus in flight); 0 without a link.
  int64_t GetQueuedBytes();

  // CPelkServerSink
  // The owner decides (the transport socket answers 1 unless a subclass knows better).
  int32_t OnAcceptRequest(CPelkLink*, const PelkSockAddr*, const uint8_t*, int32_t) override;
  void OnConnectResult(CPelkLink* pLink, int32_t nCode, const uint8_t* pData, int32_t nLength) override;
  // A refused handshake ends our Connect at once.
  void OnRefused(CPelkLink* pLink, const PelkSockAddr*, const uint8_t*, int32_t) override {
    if (pLink != nullptr && pLink == m_pLink.load()) m_bStop = 1;
  }
  void OnReceive(CPelkLink* pLink, const uint8_t* pData, int32_t nLength) override;
  void OnSent(CPelkLink* pLink, const uint8_t* pData, int32_t nLength) override;
  void OnClose(CPelkLink* pLink) override;
  // A session link takes no files.
  int32_t OnAskResume(CPelkLink*, const PelkFileInfo*, int32_t) override { return 0; }
  int32_t OnTransferError(CPelkLink*, int32_t) override { return 0; }

  CRingBuffer& GetRing() { return *m_pRing; }
  size_t GetAcceptQueueSize();
  size_t GetAttachedCount();

 private:
  CPelkStreamSocket* FindAttached(CPelkLink* pLink);  // under the list lock
  void Attach(CPelkStreamSocket* pSocket);
  void Detach(CPelkStreamSocket* pSocket);
  void ForgetLink();

  CTransportSocket* m_pOwner;
  std::unique_ptr<CRingBuffer> m_pRing;
  CPelkServer* m_pServer = nullptr;
  std::vector<CPelkLink*> m_AcceptQueue;
  std::vector<CPelkStreamSocket*> m_Attached;
  std::atomic<CPelkLink*> m_pLink{nullptr};
  std::atomic<CPelkStreamSocket*> m_pListener{nullptr};  // the socket whose endpoint serves our link
  int m_nBacklog = 5;
  // Sets the stop flag and ends every wait of Connect and Accept.
  void Stop();

  std::atomic<int> m_bStop{0};
  std::atomic<int> m_nConnecting{0};  // a Connect is using the endpoint's link
  // Set on a connect result and on Stop: a waiting Connect looks again.
  CPelkEvent m_ConnectEvent;
  // Set when a link joins the accept queue and on Stop: a waiting Accept looks again.
  CPelkEvent m_AcceptEvent;
  // Close waits on it until no Connect uses the endpoint's link.
  std::mutex m_ConnectingLock;
  std::condition_variable m_ConnectingDone;
  // The ring OnReceive is writing into (delivery thread), so Close can wake a writer waiting there.
  std::mutex m_WritingLock;
  CRingBuffer* m_pWritingRing = nullptr;
  std::recursive_mutex m_ListLock;
  std::recursive_mutex m_QueueLock;
  std::recursive_mutex m_LinkLock;
};
