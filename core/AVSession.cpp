/*
 * Runs one audio or video link to a peer: it either dials the first listed actor on a worker
 * thread or listens and accepts one live caller at a time, then hands incoming data to the owner
 * sink. CreateSocket prepares the main socket from the stored addresses and flags, and Start
 * launches the dialling. Senders hold the sockets shared through CSendGuard, while CloseSocket
 * needs them exclusively. Stop raises m_bClosing first, so that read loops, retries and guards
 * give up, then closes both sockets and waits for the connect thread.
 */
#include "core/AVSession.h"

#include <algorithm>
#include <thread>

#include "BaseCls/AVLog.h"
#include "BaseCls/RefBuffer.h"
#include "BaseCls/XDTPMessage.h"
#include "BaseCls/XDTPResponse.h"
#include "audio/AudioFrameStream.h"
#include "core/NotifyMessage.h"
#include "core/VideoFrameHeader.h"
#include "platform/Clock.h"
#include "platform/HostWindow.h"
#include "platform/Socket.h"
#include "platform/Text.h"

namespace {

CStaticAVLog s_log;

// Null becomes an empty string, because constructing a std::string from a null pointer is
// undefined.
std::string Text(const char* psz) { return psz != nullptr ? std::string(psz) : std::string(); }

bool SameLogin(const CActorItem& actor, const char* pszLogin) {
  return platform::MbsICmp(actor.m_strLogin, Text(pszLogin)) == 0;
}

// The reliable-UDP transport under the session's sockets.
class CTransportSocketOps : public ISessionSocketOps {
 public:
  int Socket(CAVSessionSocket& s, int nType, int nValue) override { return s.Socket(nType, nValue); }
  int SetAvServer(CAVSessionSocket& s, int bEnable, const char* pszHost, int nPort) override {
    return s.SetAvServer(bEnable, pszHost, nPort);
  }
  int SetProxyServer(CAVSessionSocket& s, int bEnable, const char* pszHost, int nPort) override {
    return s.SetProxyServer(bEnable, pszHost, nPort);
  }
  int Bind(CAVSessionSocket& s, int nPort, const char* pszAddress) override { return s.Bind(nPort, pszAddress); }
  int Listen(CAVSessionSocket& s, int nBacklog) override { return s.Listen(nBacklog); }
  int Connect(CAVSessionSocket& s, const char* pszHost, int nPort) override { return s.Connect(pszHost, nPort); }
  int Accept(CAVSessionSocket& listener, CAVSessionSocket& target) override { return listener.Accept(&target); }
  int CloseFirstWaiting(CAVSessionSocket& listener) override { return listener.CloseFirstWaiting(); }
  int Receive(CAVSessionSocket& s, void* pBuffer, int nLength) override { return s.Receive(pBuffer, nLength, 0); }
  int Send(CAVSessionSocket& s, const void* pData, int nLength) override { return s.Send(pData, nLength, 0); }
  int IsConnected(CAVSessionSocket& s) override { return s.IsConnected(); }
  void Close(CAVSessionSocket& s) override { s.Close(); }
  int64_t GetQueuedBytes(CAVSessionSocket& s) override { return s.GetQueuedBytes(); }
};

}  // namespace

// Allocated once and not deleted, so code still running during process exit keeps a valid object.
ISessionSocketOps& GetTransportSocketOps() {
  static CTransportSocketOps* s_pOps = new CTransportSocketOps();
  return *s_pOps;
}

// ---- CActorItem -----------------------------------------------------------------------------------

CActorItem::CActorItem(const std::string& strLogin, const std::string& strAddress, int nPort, int nExtra)
    : m_strLogin(strLogin), m_nExtra(nExtra), m_strAddress(strAddress), m_nPort(nPort) {
  // With no factory registered, or one that returns nothing, the actor simply has no playback
  // graph; users of m_pGraph must allow for that.
  if (auto& make = GetMediaPathFactories().makeGraph) m_pGraph = make();
  if (m_pGraph) m_pGraph->SetLogin(m_strLogin);
}

CActorItem::~CActorItem() {
  m_pGraph.reset();  // the playback graph goes first
}

// Returns 1 when the caller may act on the change. Connecting is accepted from any state; any
// value other than connecting or connected leaves the state alone and gives 0.
int CActorItem::SetState(int nState) {
  if (nState == kActorConnecting) {
    m_nState = kActorConnecting;
    return 1;
  }
  if (nState == kActorConnected) {
    // The atomic exchange lets just one of several racing callers see 1, which OnRelayNotice uses
    // to announce an actor once.
    return m_nState.exchange(kActorConnected) != kActorConnected ? 1 : 0;
  }
  return 0;
}

// Copies address and port under one lock, so a caller can't pair an old address with a new port.
// Either pointer may be null.
void CActorItem::GetAddress(std::string* pAddress, int* pPort) const {
  std::lock_guard<std::mutex> guard(m_AddrLock);
  if (pAddress != nullptr) *pAddress = m_strAddress;
  if (pPort != nullptr) *pPort = m_nPort;
}

void CActorItem::GetSecondAddress(std::string* pAddress, int* pPort) const {
  std::lock_guard<std::mutex> guard(m_AddrLock);
  if (pAddress != nullptr) *pAddress = m_strAddress2;
  if (pPort != nullptr) *pPort = m_nPort2;
}

void CActorItem::SetAddresses(const std::string& strAddress, int nPort, const std::string& strAddress2, int nPort2) {
  std::lock_guard<std::mutex> guard(m_AddrLock);
  m_strAddress = strAddress;
  m_nPort = nPort;
  m_strAddress2 = strAddress2;
  m_nPort2 = nPort2;
}

// ---- CAVSessionSocket -----------------------------------------------------------------------------

void CAVSessionSocket::OnAccept(int) { m_pSession->OnAccept(*this); }

void CAVSessionSocket::OnReceive(int) { m_pSession->OnReceive(*this); }

int CAVSessionSocket::OnAcceptRequest() { return m_pSession->OnAcceptRequest(*this); }

// False means the host name itself could not be read, and strOut is then untouched. A name that
// does not resolve still returns true with strOut empty, so callers must check both.
bool CAVSessionSocket::GetLocalHostAddress(std::string& strOut) {
  std::string strName;
  if (!platform::GetLocalHostName(&strName)) return false;
  uint32_t nAddr = 0;
  strOut = platform::ResolveIPv4(strName, &nAddr) ? platform::FormatIPv4(nAddr) : std::string();
  return true;
}

// Collects exactly nLength bytes however the transport splits them. For nLength 10, receives of 4,
// 0 and 6 fill offsets 0 to 3, sleep one poll interval, then fill 4 to 9. False means the session
// is closing and the buffer must not be used.
bool CAVSessionSocket::ReadWhole(uint8_t* pOut, int nLength, bool bHeader) {
  ISessionSocketOps& ops = m_pSession->Ops();
  int nFilled = 0;
  while (nFilled < nLength) {
    if (m_pSession->IsClosing()) return false;
    const int n = ops.Receive(*this, pOut + nFilled, nLength - nFilled);
    // A count of 0 normally means no data yet. It ends the stream only before the first byte of a
    // header with the link down, which is a clean frame boundary; a negative count ends it
    // anywhere.
    if (n < 0 || (n == 0 && bHeader && nFilled == 0 && ops.IsConnected(*this) == 0)) {
      m_pSession->MarkClosing();
      return false;
    }
    nFilled += n;
    if (n == 0) platform::SleepMs(kPollMs);
  }
  return !m_pSession->IsClosing();
}

void CAVSessionSocket::ReadAudioFrame() {
  std::vector<uint8_t> frame;
  while (!m_pSession->IsClosing()) {
    uint8_t prefix[audioframe::kPrefixBytes];
    if (!ReadWhole(prefix, sizeof(prefix), true)) return;
    const int32_t nLength = audioframe::DecodeLength(prefix);
    // The length comes from the peer, so it is checked before it sizes the buffer. After a bad one
    // the start of the next frame can't be located, hence the whole stream is given up.
    if (!audioframe::LengthInBounds(nLength)) {
      s_log->Log("ReadAudioFrame: frame length %d out of range, stream abandoned", nLength);
      m_pSession->MarkClosing();
      return;
    }
    frame.resize(static_cast<size_t>(nLength));
    if (nLength > 0 && !ReadWhole(frame.data(), nLength, false)) return;
    // The buffer is reused for the next frame, so the owner must copy whatever it keeps after the
    // call returns.
    if (CAVSessionSink* pOwner = m_pSession->GetOwner()) pOwner->OnAudioFrame(frame.data(), nLength);
  }
}

// Same loop as ReadAudioFrame, but a fixed header supplies the size, format name and key-frame
// value. It occupies its thread until the session closes or the stream fails.
void CAVSessionSocket::ReadVideoFrame() {
  std::vector<uint8_t> frame;
  while (!m_pSession->IsClosing()) {
    uint8_t headerBytes[videowire::kHeaderSize];
    if (!ReadWhole(headerBytes, sizeof(headerBytes), true)) return;
    const VIDEO_FRAME_HEADER header = videowire::ReadHeader(headerBytes);
    if (!videowire::SizeInBounds(header.nFrameSize)) {
      s_log->Log("ReadVideoFrame: frame size %d out of range, stream abandoned", header.nFrameSize);
      m_pSession->MarkClosing();
      return;
    }
    frame.resize(static_cast<size_t>(header.nFrameSize));
    if (!ReadWhole(frame.data(), header.nFrameSize, false)) return;
    if (CAVSessionSink* pOwner = m_pSession->GetOwner())
      pOwner->OnVideoFrame(videowire::FormatName(header), frame.data(), header.nFrameSize, header.nKeyFrame);
  }
}

// ---- CReconnectTimer ------------------------------------------------------------------------------

void CReconnectTimer::OnTimer(int) {
  // Each tick draws on the same attempt count as the connect thread, so the timer can't extend the
  // number of tries.
  if (CAVSession* pSession = m_pSession.load()) pSession->ConnectActor();
}

// ---- CAVSession -----------------------------------------------------------------------------------

// A shared hold on the session's sockets. It is refused, rather than waited for, while a close runs or
// the session stops: the close may be waiting for the very thread that asks.
class CAVSession::CSendGuard {
 public:
  explicit CSendGuard(CAVSession& session) : m_session(session) {
    for (;;) {
      if (Blocked()) return;
      if (m_session.m_SocketGuard.try_lock_shared()) {
        // A close may have raised its counter between the first check and the lock. Looking again
        // hands the lock back, so the closer isn't kept waiting by a newcomer.
        if (Blocked()) {
          m_session.m_SocketGuard.unlock_shared();
          return;
        }
        m_bHeld = true;
        return;
      }
      // The shared lock was not obtained although no close was seen; the next pass either gets it
      // or finds the close counted.
      std::this_thread::yield();
    }
  }
  ~CSendGuard() { Release(); }
  // May be called early and again by the destructor: clearing m_bHeld prevents a second unlock.
  void Release() {
    if (m_bHeld) m_session.m_SocketGuard.unlock_shared();
    m_bHeld = false;
  }
  explicit operator bool() const { return m_bHeld; }

 private:
  bool Blocked() const { return m_session.m_bClosing.load() != 0 || m_session.m_nSocketsClosing.load() != 0; }
  CAVSession& m_session;
  bool m_bHeld = false;
};

CAVSession::CAVSession(CAVSessionSink* pOwner, bool bVideo)
    : m_pOwner(pOwner), m_bVideo(bVideo), m_pOps(&GetTransportSocketOps()) {}

// Stop empties the actor list before the timer is stopped, so a late tick on a dialling session
// finds no actor and returns.
CAVSession::~CAVSession() {
  Stop();
  StopTimer();
  DeleteAllActors();
  // The sockets go with their members; the transport closes what is left.
}

// Null restores the transport, so m_pOps always points at something callable.
void CAVSession::SetSocketOps(ISessionSocketOps* pOps) { m_pOps = pOps != nullptr ? pOps : &GetTransportSocketOps(); }

void CAVSession::SetLocalName(const char* pszName) { m_strLocalName = Text(pszName); }

// Only stores the values; they reach the socket at the next CreateSocket whose flags include the
// relay.
void CAVSession::SetAvServer(const char* pszHost, int nPort) {
  std::lock_guard<std::mutex> guard(m_AddrLock);
  m_strAvServerHost = Text(pszHost);
  m_nAvServerPort = nPort;
}

void CAVSession::SetProxyServer(const char* pszHost, int nPort) {
  std::lock_guard<std::mutex> guard(m_AddrLock);
  m_strProxyHost = Text(pszHost);
  m_nProxyPort = nPort;
}

std::shared_ptr<CActorItem> CAVSession::FindActor(const char* pszLogin) {
  CScopedLock lock(m_ActorLock);
  for (const auto& p : m_Actors) {
    if (SameLogin(*p, pszLogin)) return p;
  }
  return nullptr;
}

std::shared_ptr<CActorItem> CAVSession::AddActor(const char* pszLogin, const char* pszAddress, int nPort, int nExtra) {
  CScopedLock lock(m_ActorLock);
  // FindActor takes m_ActorLock again on this thread, so the lock must be re-entrant. An existing
  // login is returned as it stands: the new address, port and extra value are ignored.
  if (auto p = FindActor(pszLogin)) return p;
  auto p = std::make_shared<CActorItem>(Text(pszLogin), Text(pszAddress), nPort, nExtra);
  m_Actors.push_back(p);
  return p;
}

bool CAVSession::RemoveActor(const char* pszLogin) {
  std::shared_ptr<CActorItem> pDoomed;  // released after the lock: its graph may take time
  {
    CScopedLock lock(m_ActorLock);
    auto it = std::find_if(m_Actors.begin(), m_Actors.end(), [&](const auto& p) { return SameLogin(*p, pszLogin); });
    if (it == m_Actors.end()) return false;
    pDoomed = std::move(*it);
    m_Actors.erase(it);
  }
  return true;
}

std::shared_ptr<CActorItem> CAVSession::GetFirstActor() {
  CScopedLock lock(m_ActorLock);
  return m_Actors.empty() ? nullptr : m_Actors.front();
}

void CAVSession::DeleteAllActors() {
  // Declared outside the locked block so the actors are released after the lock is dropped. An
  // actor still held elsewhere, as in ConnectActor, lives until that holder lets go.
  std::vector<std::shared_ptr<CActorItem>> doomed;
  {
    CScopedLock lock(m_ActorLock);
    doomed.swap(m_Actors);
  }
}

size_t CAVSession::GetActorCount() {
  CScopedLock lock(m_ActorLock);
  return m_Actors.size();
}

void CAVSession::CloseSocket(CAVSessionSocket& socket) {
  // Raised before waiting for the exclusive lock, so new guards are refused while current holders
  // finish. It is a count, not a flag, because closes can overlap: with two running, guards stay
  // refused until it falls from 2 to 0. A thread holding a CSendGuard must not come here, as it
  // would wait for itself.
  ++m_nSocketsClosing;
  {
    std::unique_lock<std::shared_mutex> guard(m_SocketGuard);
    m_pOps->Close(socket);
  }
  --m_nSocketsClosing;
}

int CAVSession::CreateSocket(int nPort, int nFlags) {
  s_log->Log("CreateSocket in");
  m_nFlags = nFlags;
  m_bListening = (nFlags & kAVConnectListen) != 0 ? 1 : 0;
  s_log->Log("CreateSocket in2");
  // Any earlier main socket is closed first, so the call can be repeated with other flags.
  CloseSocket(m_MainSocket);
  if (!m_pOps->Socket(m_MainSocket, 3, m_bListening.load())) return 0;
  std::string strAvHost, strProxyHost;
  int nAvPort, nProxyPort;
  {
    // Copied out so that the address lock is not held during the transport calls.
    std::lock_guard<std::mutex> guard(m_AddrLock);
    strAvHost = m_strAvServerHost;
    nAvPort = m_nAvServerPort;
    strProxyHost = m_strProxyHost;
    nProxyPort = m_nProxyPort;
  }
  if (nFlags & kAVConnectRelay) m_pOps->SetAvServer(m_MainSocket, 1, strAvHost.c_str(), nAvPort);
  if (nFlags & kAVConnectProxy) m_pOps->SetProxyServer(m_MainSocket, 1, strProxyHost.c_str(), nProxyPort);
  if (!m_pOps->Bind(m_MainSocket, nPort, nullptr)) return 0;
  if (m_bListening.load() && !m_pOps->Listen(m_MainSocket, 5)) return 0;
  return 1;
}

int CAVSession::Start() {
  s_log->Log("Start in");
  // Held until m_pConnectThread is stored. The new thread needs the same lock in GetFirstActor, so
  // it can't reach the owner before WaitForConnectThread is able to recognise it.
  CScopedLock lock(m_ActorLock);
  s_log->Log("Start in 2");
  if (m_pConnectThread != nullptr) {
    // A second Start during dialling succeeds without launching another thread.
    if (m_pConnectThread->IsRunning()) return 1;
    m_pConnectThread->Join();  // ended: its handle is closed here
    m_pConnectThread.reset();
  }
  m_nState = 2;
  s_log->Log("Start OUT");
  auto pThread = std::make_unique<platform::PumpableThread>();
  if (!pThread->Start([this] { ConnectActor(); })) return 0;
  m_pConnectThread = std::move(pThread);
  return 1;
}

void CAVSession::ConnectActor() {
  s_log->Log("ConnectActor in");
  // A listening session never dials, and a timer tick that arrives during an attempt is dropped
  // here.
  if (m_bListening.load() || m_bConnecting.load()) return;
  std::shared_ptr<CActorItem> pActor = GetFirstActor();  // kept alive while the host may remove it
  if (pActor == nullptr) return;
  if (pActor->GetState() == kActorNew) pActor->SetState(kActorConnecting);
  if (pActor->GetState() != kActorConnecting) return;
  for (;;) {
    // The count belongs to the session's whole life: three attempts in all.
    if (m_nAttempts.load() > 2) return;
    ++m_nAttempts;
    if (m_bClosing.load()) return;
    if (ConnectTo(*pActor)) break;
  }
  pActor->SetState(kActorConnected);
  // Set before the owner is told, so that it can already send from inside OnActorConnected.
  m_pActiveSocket = &m_MainSocket;
  s_log->Log("连接成功");
  CAVSessionSink* pOwner = m_pOwner.load();
  if (pOwner != nullptr && !m_bClosing.load()) pOwner->OnActorConnected(this, pActor.get());
}

bool CAVSession::ConnectTo(CActorItem& actor) {
  m_bConnecting = 1;
  std::string strAddress;
  int nPort = 0;
  // Works on a copy, so the actor's address lock is free while Connect runs.
  actor.GetAddress(&strAddress, &nPort);
  if (CAVSessionSink* pOwner = m_pOwner.load()) pOwner->OnLinkStarting(this);
  const bool bOk = m_pOps->Connect(m_MainSocket, strAddress.c_str(), nPort) != 0;
  if (bOk) {
    if (HWND hWnd = m_hHostWnd.load()) platform::PostHostMessage(hWnd, WM_AV_CONNECTED, 0, 0);
  }
  m_bConnecting = 0;
  return bOk;
}

void CAVSession::WaitForConnectThread() {
  std::unique_ptr<platform::PumpableThread> pThread;
  {
    CScopedLock lock(m_ActorLock);
    if (m_pConnectThread == nullptr) return;
    if (m_pConnectThread->GetId() == std::this_thread::get_id()) return;  // a stop from its own work
    // The handle is taken out under the lock but joined after it is released, since the connect
    // thread may itself need m_ActorLock to finish.
    pThread = std::move(m_pConnectThread);
  }
  // Blocks until the thread ends while serving the caller's sent messages; a quit taken meanwhile is
  // posted again with its code once the thread is gone.
  pThread->JoinPumping();
}

void CAVSession::Stop() {
  CScopedLock stop(m_StopLock);
  // Must come before the closes: the retry loop tests it before each attempt, and senders arriving
  // after the closes are still refused.
  m_bClosing = 1;
  CloseSocket(m_AcceptedSocket);
  CloseSocket(m_MainSocket);
  WaitForConnectThread();
  DeleteAllActors();
  m_nState = 0;
}

// Takes no guard itself; the accept handlers call it while holding one, which keeps the socket
// from being closed during the test.
bool CAVSession::HasLiveLink() {
  CAVSessionSocket* pActive = m_pActiveSocket.load();
  return pActive != nullptr && m_pOps->IsConnected(*pActive) != 0;
}

int CAVSession::OnAcceptRequest(CAVSessionSocket&) {
  // Only a listening session with no live link takes a caller; anyone else is refused at the handshake.
  if (!m_bListening.load()) return 0;
  CSendGuard guard(*this);
  if (!guard) return 0;
  return HasLiveLink() ? 0 : 1;
}

void CAVSession::OnAccept(CAVSessionSocket& socket) {
  CSendGuard guard(*this);
  if (!guard) return;  // stopping: nothing is posted or marked; the endpoint closes the link
  if (&socket != &m_MainSocket) return;
  // Repeats the test made in OnAcceptRequest, because another link may have come up since that
  // answer.
  if (!m_bListening.load() || HasLiveLink()) {
    // Completed in a race with the decision: it never becomes the session's link.
    m_pOps->CloseFirstWaiting(socket);
    return;
  }
  // The guard is still held here, so the owner must not close the session's sockets from this
  // callback.
  if (CAVSessionSink* pOwner = m_pOwner.load()) pOwner->OnLinkStarting(this);
  if (!m_pOps->Accept(socket, m_AcceptedSocket)) return;
  if (HWND hWnd = m_hHostWnd.load()) {
    if (m_nFlags.load() & kAVConnectAcceptMessage) platform::PostHostMessage(hWnd, WM_AV_ACCEPTED, 0, 0);
    platform::PostHostMessage(hWnd, WM_AV_CONNECTED, 0, 0);
  }
  s_log->Log("接受成功");
  // The caller is matched to the first actor, not by login. With an empty list the link still
  // becomes active, but OnActorConnected is not called.
  std::shared_ptr<CActorItem> pActor = GetFirstActor();
  if (pActor != nullptr) pActor->SetState(kActorConnected);
  m_pActiveSocket = &m_AcceptedSocket;
  guard.Release();  // never held across the owner's send to the host
  CAVSessionSink* pOwner = m_pOwner.load();
  if (pOwner != nullptr && pActor != nullptr) pOwner->OnActorConnected(this, pActor.get());
}

void CAVSession::OnReceive(CAVSessionSocket& socket) {
  uint8_t buffer[CAVSessionSocket::kReceiveBufferSize];
  // One receive per notification. The count is passed on unchanged, so the owner must handle zero
  // and negative values before touching the buffer.
  const int nCount = m_pOps->Receive(socket, buffer, sizeof(buffer));
  if (CAVSessionSink* pOwner = m_pOwner.load()) pOwner->OnStreamData(buffer, nCount);
}

// Returns -1 when the session is closing or has no active socket, otherwise the transport's own
// result. The guard lasts through Send, so a close waits for it.
int CAVSession::SendOnActiveSocket(const void* pData, int nLength) {
  if (m_bClosing.load()) return -1;
  CSendGuard guard(*this);
  if (!guard) return -1;
  CAVSessionSocket* pActive = m_pActiveSocket.load();
  if (pActive == nullptr) return -1;
  return m_pOps->Send(*pActive, pData, nLength);
}

// Zero can mean an empty queue, but also no link or a close in progress, so it does not prove that
// data was delivered.
int64_t CAVSession::GetActiveQueuedBytes() {
  if (m_bClosing.load()) return 0;
  CSendGuard guard(*this);
  if (!guard) return 0;
  CAVSessionSocket* pActive = m_pActiveSocket.load();
  if (pActive == nullptr) return 0;
  return m_pOps->GetQueuedBytes(*pActive);
}

int CAVSession::GetLocalPort() {
  // The transport answers the socket name only for its TCP forms.
  uint8_t addr[16] = {};
  int nLength = sizeof(addr);
  if (!m_MainSocket.GetSockName(addr, &nLength)) return 0;
  // The port sits in bytes 2 and 3, high byte first: 0x1F and 0x90 give 8080.
  return (addr[2] << 8) | addr[3];
}

bool CAVSession::AcceptsAddressKind(int nKind) const {
  // Only the low 16 bits select the kind, so 0x00010002 is treated as 2 and needs mask bit 0x02,
  // which kind 3 shares. Kind 0 passes whatever the mask.
  switch (nKind & 0xFFFF) {
    case 0: return true;
    case 1: return (m_nAddressKindMask & 0x01) != 0;
    case 2:
    case 3: return (m_nAddressKindMask & 0x02) != 0;
    case 4: return (m_nAddressKindMask & 0x04) != 0;
    default: return false;
  }
}

void CAVSession::OnRelayNotice(CXDTPMessage& message) {
  const std::string strLogin = message.GetProperty("LoginName");
  std::shared_ptr<CActorItem> pActor = FindActor(strLogin.c_str());
  // Unknown logins and repeated notices stop here, so a repeat neither overwrites the addresses
  // nor notifies the owner again.
  if (pActor == nullptr || !pActor->SetState(kActorConnected)) return;
  pActor->SetAddresses(message.GetProperty("FromAddr"), message.GetPropertyInt("FromPort"),
                       message.GetProperty("ToAddr"), message.GetPropertyInt("ToPort"));
  if (CAVSessionSink* pOwner = m_pOwner.load()) pOwner->OnActorConnected(this, pActor.get());
}

// Returns 0 when no server is set or no buffer could be made, and -1 when the guard is refused.
// Stop causes that refusal, so the message has to be sent before it.
int CAVSession::SendGoAway() {
  {
    std::lock_guard<std::mutex> guard(m_AddrLock);
    if (m_strAvServerHost.empty()) return 0;
  }
  CXDTPResponse message;
  message.SetCommand("AVGOA");
  CRefBuffer* pBuffer = CreateStreamBuffer();
  if (pBuffer == nullptr) return 0;
  message.WriteToBuffer(pBuffer);
  int nResult = -1;
  {
    CSendGuard guard(*this);
    if (guard) nResult = m_pOps->Send(m_MainSocket, pBuffer->GetData(), pBuffer->GetLength());
  }
  // Reached whether or not the send took place, so the buffer reference is given back on both
  // paths.
  pBuffer->Release();
  return nResult;
}
