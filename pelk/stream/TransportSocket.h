// The socket object of the sessions: stream-socket operations forwarded by type. Type 3 is the
// reliable-UDP stream socket. Types 1 and 2 (plain TCP) are not built: their operations keep the
// shape and answer "not supported" (0, or -1 where a byte count is expected).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pelk/base/PelkAddress.h"
#include "platform/Sync.h"

class CPelkStreamSocket;

class CTransportSocket {
 public:
  CTransportSocket();
  virtual ~CTransportSocket();
  CTransportSocket(const CTransportSocket&) = delete;
  CTransportSocket& operator=(const CTransportSocket&) = delete;

  // A connection waits to be accepted (delivery thread).
  virtual void OnAccept(int /*nError*/) {}
  // Whether an incoming handshake may become a link (UDP host's worker); 0 refuses it at once.
  virtual int OnAcceptRequest() { return 1; }
  // Data can be read (delivery thread).
  virtual void OnReceive(int /*nError*/) {}

  int Socket(int nType, int nValue);
  int Bind(int nPort, const char* pszAddress);
  int Listen(int nBacklog);
  int Connect(const char* pszHost, int nPort);
  int Accept(CTransportSocket* pTarget);
  int Receive(void* pBuffer, int nLength, int nFlags = 0);
  int Send(const void* pData, int nLength, int nFlags = 0);
  void Close();
  // Closes the first link waiting to be accepted, without taking it; 1 when there was one.
  int CloseFirstWaiting();
  int ShutDown();
  int GetSockName(void* pAddr, int* pLength);
  int GetPeerName(void* pAddr, int* pLength);
  intptr_t GetHandle() { return 0; }
  int SetAvServer(int bEnable, const char* pszHost, int nPort);
  int SetProxyServer(int bEnable, const char* pszHost, int nPort);
  void GetLocalAddr(PelkSockAddr* pOut);
  void GetPeerAddr(PelkSockAddr* pOut);
  int WaitReadable(uint32_t nMs);
  int WaitWritable(uint32_t nMs);
  platform::Event* GetConnectedEvent() { return &m_Connected; }
  platform::Event* GetReadableEvent() { return &m_Readable; }
  platform::Event* GetWritableEvent() { return &m_Writable; }
  int IsConnected();
  // Bytes sent and not yet acknowledged by the peer (queued or in flight); 0 without a link.
  int64_t GetQueuedBytes();
  int CreateAndBind(int nPort, int nType, const char* pszAddress, int nValue);

  int GetType() const { return m_nType.load(); }
  // For tests and the owner's thread: the pointer may be gone after any Close.
  CPelkStreamSocket* GetStreamSocket() {
    std::lock_guard<std::mutex> guard(m_UseLock);
    return m_pStreamSocket;
  }
  // Calls now inside the stream socket (tests).
  int GetCallsInside() {
    std::lock_guard<std::mutex> guard(m_UseLock);
    return m_nCallsInside;
  }

 private:
  // Keeps the stream socket alive for one call: Close detaches it at once, so no new call finds it,
  // and deletes it only once every call that found it has left.
  class CUse {
   public:
    explicit CUse(CTransportSocket& owner);
    ~CUse();
    CUse(const CUse&) = delete;
    CUse& operator=(const CUse&) = delete;
    CPelkStreamSocket* Get() const { return m_pStream; }
    explicit operator bool() const { return m_pStream != nullptr; }
    CPelkStreamSocket* operator->() const { return m_pStream; }

   private:
    CTransportSocket& m_Owner;
    CPelkStreamSocket* m_pStream;
  };

  // Atomic: an accept on the delivery thread gives a target its stream socket while media threads
  // may already look at it.
  std::atomic<int> m_nType{0};
  [[maybe_unused]] void* m_pNotifySocket = nullptr;  // the TCP form; not built
  std::mutex m_UseLock;                // guards the pointer and the count below
  std::condition_variable m_UseDone;   // the last call left
  CPelkStreamSocket* m_pStreamSocket = nullptr;
  int m_nCallsInside = 0;
  std::mutex m_CloseLock;              // one Close at a time
  int m_nValue = 0;
  platform::Event m_Readable{true, false};
  platform::Event m_Writable{true, true};
  platform::Event m_Connected{true, false};
};

// Winsock wrappers of the TCP form; without it each gives its "not a TCP socket" answer.
int TransportStartup(int nType, int nVersion, void* pData);
void* TransportCreateEvent(int nType);
int TransportCloseEvent(int nType, void* hEvent);
int TransportResetEvent(int nType, void* hEvent);
int TransportEventSelect(CTransportSocket* pSocket, void* hEvent, long nEvents);
// Waits for any (or all) of the events; the index of the first signalled one, or -1 on time-out.
int TransportWaitForEvents(int nCount, platform::Event** ppEvents, int bAll, uint32_t nMs);
int TransportEnumNetworkEvents(CTransportSocket* pSocket, void* hEvent, void* pOut);
int TransportSelect(CTransportSocket* pSocket, void* pRead, void* pWrite, void* pError, void* pTimeout);
int TransportCheckResult(CTransportSocket* pSocket, int nIgnored, int nResult);
int TransportAsyncSelect(CTransportSocket* pSocket, void* hWnd, unsigned nMessage, long nEvents);
