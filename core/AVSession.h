// A media manager's connection to its remote users (actors): the actor list, the session's two
// sockets over the reliable-UDP transport, the short-lived connect thread and the stop path.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "BaseCls/Object.h"
#include "BaseCls/SyncObjects.h"
#include "BaseCls/TimerThread.h"
#include "core/MediaPaths.h"
#include "pelk/stream/TransportSocket.h"
#include "platform/Sync.h"
#include "platform/Types.h"

class CAVSession;
class CXDTPMessage;

// Connect flags.
constexpr int kAVConnectRelay = 0x04;
constexpr int kAVConnectProxy = 0x08;
constexpr int kAVConnectListen = 0x40;
constexpr int kAVConnectAcceptMessage = 0x80;

// Actor states.
constexpr int kActorNew = 0;
constexpr int kActorConnecting = 2;
constexpr int kActorConnected = 3;

// The owner's callbacks. OnActorConnected runs on the connect thread or on the transport's delivery
// thread; the actor stays valid for the call even when the host removes it meanwhile.
class CAVSessionSink {
 public:
  virtual ~CAVSessionSink() = default;
  virtual void OnActorConnected(CAVSession* /*pSession*/, CActorItem* /*pActor*/) {}
  // A link is about to be made or taken: none of its bytes has been read yet, so a reader starts
  // anew here. The peer may send before OnActorConnected, which can wait on the host.
  virtual void OnLinkStarting(CAVSession* /*pSession*/) {}
  virtual void OnMessage(CXDTPMessage* /*pMessage*/) {}
  // Bytes read from the session's link (count 0 or -1 included).
  virtual void OnStreamData(const uint8_t* /*pData*/, int /*nCount*/) {}
  // Whole frames from the socket's own readers (ReadAudioFrame, ReadVideoFrame).
  virtual void OnAudioFrame(const uint8_t* /*pData*/, int /*nLength*/) {}
  virtual void OnVideoFrame(const std::string& /*strFormat*/, const uint8_t* /*pData*/, int /*nSize*/,
                            int /*nKeyFrame*/) {}
};

// One remote user. Held by shared ownership: a library thread that reads an actor keeps it alive
// while the host removes it.
class CActorItem : public CObject {
 public:
  CActorItem(const std::string& strLogin, const std::string& strAddress, int nPort, int nExtra);
  ~CActorItem() override;

  // 2 is always taken (1); 3 unless already 3 (1, else 0); anything else changes nothing (0).
  int SetState(int nState);
  int GetState() const { return m_nState.load(); }
  IRemoteVideoGraph* GetGraph() const { return m_pGraph.get(); }

  const std::string m_strLogin;
  const int m_nExtra;

  // The address a connect goes to; a relay notice may change it while a thread reads it.
  void GetAddress(std::string* pAddress, int* pPort) const;
  void GetSecondAddress(std::string* pAddress, int* pPort) const;
  void SetAddresses(const std::string& strAddress, int nPort, const std::string& strAddress2, int nPort2);

 private:
  mutable std::mutex m_AddrLock;
  std::string m_strAddress;
  int m_nPort;
  std::string m_strAddress2;
  int m_nPort2 = 0;
  std::unique_ptr<IRemoteVideoGraph> m_pGraph;
  std::atomic<int> m_nState{kActorNew};
};

class CAVSessionSocket;

// The transport calls a session makes on its sockets. The default forwards to the reliable-UDP
// transport; tests script them.
class ISessionSocketOps {
 public:
  virtual ~ISessionSocketOps() = default;
  virtual int Socket(CAVSessionSocket& s, int nType, int nValue) = 0;
  virtual int SetAvServer(CAVSessionSocket& s, int bEnable, const char* pszHost, int nPort) = 0;
  virtual int SetProxyServer(CAVSessionSocket& s, int bEnable, const char* pszHost, int nPort) = 0;
  virtual int Bind(CAVSessionSocket& s, int nPort, const char* pszAddress) = 0;
  virtual int Listen(CAVSessionSocket& s, int nBacklog) = 0;
  virtual int Connect(CAVSessionSocket& s, const char* pszHost, int nPort) = 0;
  virtual int Accept(CAVSessionSocket& listener, CAVSessionSocket& target) = 0;
  virtual int CloseFirstWaiting(CAVSessionSocket& listener) = 0;
  virtual int Receive(CAVSessionSocket& s, void* pBuffer, int nLength) = 0;
  virtual int Send(CAVSessionSocket& s, const void* pData, int nLength) = 0;
  virtual int IsConnected(CAVSessionSocket& s) = 0;
  virtual void Close(CAVSessionSocket& s) = 0;
  // Bytes the socket sent that its peer has not acknowledged yet.
  virtual int64_t GetQueuedBytes(CAVSessionSocket& /*s*/) { return 0; }
};
ISessionSocketOps& GetTransportSocketOps();

// The session's socket: turns the transport's notifications into session events.
class CAVSessionSocket : public CTransportSocket {
 public:
  static constexpr int kReceiveBufferSize = 5000;

  explicit CAVSessionSocket(CAVSession* pSession) : m_pSession(pSession) {}
  ~CAVSessionSocket() override = default;

  void OnAccept(int nError) override;
  void OnReceive(int nError) override;
  int OnAcceptRequest() override;
  // The local host's name resolved to its first IPv4 address, as dotted text.
  static bool GetLocalHostAddress(std::string& strOut);

  // Readers for a caller that pulls whole frames off the link itself instead of taking OnReceive
  // (nothing in the library does). Each hands frames to the session's owner until the session is
  // closing, polling the socket every kPollMs; a link that goes away marks the session closing, and
  // so does a length no sender writes, since the stream cannot be resynchronised after it.
  static constexpr uint32_t kPollMs = 10;
  void ReadAudioFrame();
  void ReadVideoFrame();

  CAVSession* GetSession() const { return m_pSession; }

 private:
  // Fills the buffer from the link; false (with the session marked closing when the link is gone)
  // once the session is closing. bHeader: while nothing of the buffer has arrived, a link that is
  // down counts as gone too, not only a failed read.
  bool ReadWhole(uint8_t* pOut, int nLength, bool bHeader);

  CAVSession* m_pSession;
};

// The session's reconnect timer: ticks run ConnectActor of its session once one is set. Nothing sets
// one or starts it.
class CReconnectTimer : public CTimerThread {
 public:
  CReconnectTimer() = default;
  ~CReconnectTimer() { Stop(false); }
  void SetSession(CAVSession* pSession) { m_pSession = pSession; }
  void OnTimer(int nArgument) override;

 private:
  std::atomic<CAVSession*> m_pSession{nullptr};
};

class CAVSession {
 public:
  static constexpr int kMaxAttempts = 3;

  explicit CAVSession(CAVSessionSink* pOwner = nullptr, bool bVideo = false);
  virtual ~CAVSession();
  CAVSession(const CAVSession&) = delete;
  CAVSession& operator=(const CAVSession&) = delete;

  // Actor list; logins compare without regard to case (multi-byte aware).
  std::shared_ptr<CActorItem> FindActor(const char* pszLogin);
  std::shared_ptr<CActorItem> AddActor(const char* pszLogin, const char* pszAddress, int nPort, int nExtra);
  bool RemoveActor(const char* pszLogin);
  std::shared_ptr<CActorItem> GetFirstActor();
  void DeleteAllActors();
  size_t GetActorCount();

  int CreateSocket(int nPort, int nFlags);
  int Start();
  void ConnectActor();
  bool ConnectTo(CActorItem& actor);
  void Stop();
  bool IsTimerRunning() const { return m_Timer.IsRunning(); }
  void StopTimer() { m_Timer.Stop(true); }

  // Not on the library's roads.
  bool IsActive() const { return m_nState.load() != 0 && m_nState.load() != 4; }
  int GetLocalPort();
  bool AcceptsAddressKind(int nKind) const;
  void OnRelayNotice(CXDTPMessage& message);
  int SendGoAway();

  // For media threads: Send's result, or -1 while closing or without an active socket. Never inside a
  // socket that a close is deleting.
  int SendOnActiveSocket(const void* pData, int nLength);
  // The active socket's bytes not yet acknowledged by the peer, under the same hold as
  // SendOnActiveSocket; 0 while closing or without an active socket.
  int64_t GetActiveQueuedBytes();

  void SetHostWindow(HWND hWnd) { m_hHostWnd = hWnd; }
  HWND GetHostWindow() const { return m_hHostWnd.load(); }
  void SetLocalName(const char* pszName);
  void SetAvServer(const char* pszHost, int nPort);
  void SetProxyServer(const char* pszHost, int nPort);
  void SetOwner(CAVSessionSink* pOwner) { m_pOwner = pOwner; }
  CAVSessionSink* GetOwner() const { return m_pOwner.load(); }
  bool IsVideo() const { return m_bVideo; }
  bool IsClosing() const { return m_bClosing.load() != 0; }
  // A reader found the link gone or the stream broken.
  void MarkClosing() { m_bClosing = 1; }
  int GetAttemptCount() const { return m_nAttempts.load(); }
  int GetState() const { return m_nState.load(); }
  int GetFlags() const { return m_nFlags.load(); }
  CAVSessionSocket* GetActiveSocket() const { return m_pActiveSocket.load(); }
  CAVSessionSocket& GetMainSocket() { return m_MainSocket; }
  CAVSessionSocket& GetAcceptedSocket() { return m_AcceptedSocket; }
  // Tests script the transport; null restores the real one. Set before any socket is made.
  void SetSocketOps(ISessionSocketOps* pOps);
  ISessionSocketOps& Ops() { return *m_pOps; }

  // The socket events (delivery thread).
  int OnAcceptRequest(CAVSessionSocket& socket);
  void OnAccept(CAVSessionSocket& socket);
  void OnReceive(CAVSessionSocket& socket);

 private:
  // Keeps a close from deleting a socket a sender is inside; gives up at once while one is closing.
  class CSendGuard;
  void CloseSocket(CAVSessionSocket& socket);
  void WaitForConnectThread();
  bool HasLiveLink();

  std::atomic<int> m_nAttempts{0};
  std::atomic<HWND> m_hHostWnd{nullptr};
  std::mutex m_AddrLock;
  std::string m_strAvServerHost;
  int m_nAvServerPort = 0;
  std::string m_strProxyHost;
  int m_nProxyPort = 0;
  std::atomic<CAVSessionSink*> m_pOwner;
  std::string m_strLocalName;
  CAVSessionSocket m_MainSocket{this};
  CAVSessionSocket m_AcceptedSocket{this};
  std::atomic<CAVSessionSocket*> m_pActiveSocket{nullptr};
  std::atomic<int> m_nState{0};
  std::vector<std::shared_ptr<CActorItem>> m_Actors;
  CMyCriticalSection m_ActorLock;
  CMyCriticalSection m_StopLock;
  CReconnectTimer m_Timer;
  int m_nAddressKindMask = 7;
  std::atomic<int> m_bConnecting{0};
  std::atomic<int> m_bClosing{0};
  const bool m_bVideo;
  std::atomic<int> m_bListening{0};
  std::atomic<int> m_nFlags{0};
  std::unique_ptr<platform::PumpableThread> m_pConnectThread;  // under the actor lock
  ISessionSocketOps* m_pOps;
  std::shared_mutex m_SocketGuard;
  std::atomic<int> m_nSocketsClosing{0};
};
