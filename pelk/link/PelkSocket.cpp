/*
 * Runs one connection over a UDP port that belongs to an endpoint below it: a four-step handshake,
 * four stream channels, one control channel, keep-alive and close. Outgoing data is copied by Send
 * into queues, moved into the channels by Schedule, and put on the wire by Pump one datagram per
 * call. Incoming datagrams enter at OnPacket; received data, acknowledged packets and notices then
 * pass through the dual queue to Deliver, which calls the sinks. OnTick drives retries and
 * time-outs. m_WorkLock guards the protocol state, while m_nState is atomic so that Send and
 * Deliver can test it without the lock.
 */
#include "pelk/link/PelkSocket.h"
#include "pelk/wire/PacketPool.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pelk/base/AddressHelper.h"
#include "pelk/wire/Handshake.h"
#include "pelk/base/PelkAssert.h"
#include "pelk/base/PelkClock.h"
#include "platform/Socket.h"

namespace {

constexpr const char* kFile = "PelkSocket";
// Fixed labels handed to PelkAssertFailed along with kFile. They tell the failing checks apart and
// do not follow the position of the code; all three missing-queue checks share 496.
constexpr int kLineNoLinkConfig = 475;
constexpr int kLineNoLinkStats = 480;
constexpr int kLineNoQueue = 496;
constexpr int kLineStep3NoLink = 722;
constexpr int kLineBadChannel = 888;

// Bit 0 of the handshake status byte. Steps 2 and 4 set it to accept, and a step 2 without it is a
// refusal.
constexpr uint8_t kStatusAccepted = 0x01;
constexpr int32_t kCloseLength = 18;
// Nothing acknowledges a close datagram, so several copies go out in a row and losing some of them
// still ends the link. Extra copies do no harm, since PostCloseNotice acts only on the first.
constexpr int32_t kCloseRepeats = 4;
constexpr int32_t kRefusalCloseRepeats = 3;
// Largest datagram assembled on the stack: a full handshake plus a relay header, with room to spare.
constexpr int32_t kStackDatagram = 2048;

// The 8-bit slot counter shared by every core of the process.
std::atomic<uint8_t> g_nScheduleCounter{0};

uint32_t Now() { return CPelkClock::Now(); }
uint16_t Now16() { return CPelkClock::Now16(); }

// The table key of an address with id 0 (the layout of the address helper).
int64_t AddressKey(const PelkSockAddr& a) {
  if (CAddressHelper* pHelper = GetAddressHelper()) return pHelper->ToKey(a, 0);
  // Without a helper the key has the address in bits 32-63, the port in bits 16-31 and the id 0
  // below. The bytes are read as stored, in network order: port 8080 (0x1F90) is read as 0x901F,
  // so loopback on that port gives 0x0100007F901F0000.
  const uint64_t nAddr = pelkwire::GetLe32(&a.nAddr);
  const uint64_t nPort = pelkwire::GetLe16(&a.nPort);
  return static_cast<int64_t>((nAddr << 32) | (nPort << 16));
}

// nNetAddr is already in network order and is stored as it is; only the port is converted from
// host order. Converting both would swap the address.
PelkSockAddr MakeAddress(uint32_t nNetAddr, uint16_t nHostPort) {
  PelkSockAddr a;
  a.nFamily = PelkSockAddr::kFamilyInet;
  a.nPort = platform::HostToNet16(nHostPort);
  a.nAddr = nNetAddr;
  return a;
}

}  // namespace

// InitLinkConfig has to run before Reset, because Reset ends by building the send schedule from
// the weights in m_Config. There is no owner or link until Attach, so nothing can be posted to the
// delivery side yet.
CPelkSocket::CPelkSocket() : m_Probe(this) {
  const PelkSettings& s = GetPelkSettings();
  for (auto& n : m_nQueueLimit) n.store(s.nPacketSize * kDefaultQueueLimitPackets);
  InitLinkConfig(&m_Config);
  m_SendReady.Init(false);
  m_Congestion.SetOwner(this);
  for (int i = 0; i < 4; ++i) {
    m_SendChannels[i].Attach(this, i, 1);
    m_RecvChannels[i].Attach(this, i, 0);
  }
  m_ControlSend.Attach(this, 0, 1);
  m_ControlRecv.Attach(this, 0, 0);
  Reset();
}

// Close comes first, while the state is still intact: it tells a connected peer and wakes a thread
// waiting in Connect. The queued packets are dropped after that.
CPelkSocket::~CPelkSocket() {
  Close();
  std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
  m_SendReady.Clear();
  m_ControlQueue.Clear();
  for (auto& q : m_SendQueues) q.Clear();
}

// Puts the configuration back to its defaults, so settings changed through GetConfig have to be
// made after this call. A null owner detaches the core: m_pLink becomes null and the notices are
// no longer posted.
void CPelkSocket::Attach(CPelkSocketOwner* pOwner) {
  std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
  m_pOwner = pOwner;
  m_pLink = pOwner != nullptr ? pOwner->GetOwnerLink() : nullptr;
  for (int i = 0; i < 4; ++i) {
    m_SendChannels[i].Attach(this, i, 1);
    m_RecvChannels[i].Attach(this, i, 0);
  }
  m_ControlSend.Attach(this, 0, 1);
  m_ControlRecv.Attach(this, 0, 0);
  InitLinkConfig(&m_Config);
}

void CPelkSocket::SetWaitHook(WaitHook hook) {
  std::lock_guard<std::mutex> guard(m_WaitHookLock);
  m_WaitHook = std::move(hook);
}

// The hook is copied under its lock and called after the lock is released, so a hook that blocks
// or installs another hook cannot deadlock here. Without a hook, a null event means a plain sleep
// of nMs.
void CPelkSocket::Wait(CPelkEvent* pEvent, uint32_t nMs) {
  WaitHook hook;
  {
    std::lock_guard<std::mutex> guard(m_WaitHookLock);
    hook = m_WaitHook;
  }
  if (hook) {
    hook(pEvent, nMs);
  } else if (pEvent != nullptr) {
    pEvent->Wait(nMs);
  } else {
    platform::SleepMs(nMs);
  }
}

// Clamps first, then rounds down to a multiple of 8: 1003, if it lies within the limits, becomes
// 1000. Both ends run the announced window through this function, which is how they arrive at the
// same value.
int32_t CPelkSocket::BoundWindow(int32_t nWindow) {
  const int32_t n = std::clamp(nWindow, kMinWindow, kMaxWindow);
  return n & ~7;
}

// Stamps the clock on types from stream to file control just before sending, then computes the
// check, so the check is taken from the header as it leaves. A path ping is type 13, above file
// control at 10, and keeps its clock; its echo needs that to measure the round trip. A null or too
// short buffer is left untouched.
void CPelkSocket::SealBytes(uint8_t* p, int32_t nLength) {
  if (p == nullptr || nLength < kPelkHeaderSize) return;
  const int32_t nType = pelkwire::DatagramType(p);
  if (nType >= kPelkTypeStream && nType <= kPelkTypeFileControl) {
    pelkwire::PutLe16(p + pelkwire::kClockOffset, Now16());
  }
  pelkwire::PutLe16(p + pelkwire::kCheckOffset, CPelkPacket::ComputeCheck(p));
}

PelkSockAddr CPelkSocket::GetPeerAddress() {
  std::lock_guard<std::mutex> guard(m_AddrLock);
  return m_PeerAddress;
}

PelkSockAddr CPelkSocket::GetReflexiveAddress() {
  std::lock_guard<std::mutex> guard(m_AddrLock);
  return m_ReflexiveAddress;
}

PelkLinkConfig* CPelkSocket::GetConfig() {
  if (m_pLink == nullptr) PelkAssertFailed(kFile, kLineNoLinkConfig);
  return &m_Config;
}

CPelkStats* CPelkSocket::GetStats() {
  if (m_pLink == nullptr) PelkAssertFailed(kFile, kLineNoLinkStats);
  return &m_Stats;
}

void CPelkSocket::Trace(const PelkSockAddr& addr) {
  if (CAddressHelper* pHelper = GetAddressHelper()) pHelper->Trace(addr);
}

// Returns a pointer into the owner's memory, not a copy, so it has to be used before the owner
// changes that data. The length is cut to one maximum payload; missing or empty data gives null
// and 0.
void CPelkSocket::GetHandshakeUserData(const uint8_t** ppData, int32_t* pLength) {
  *ppData = nullptr;
  *pLength = 0;
  if (m_pOwner == nullptr) return;
  const uint8_t* p = nullptr;
  int32_t n = 0;
  m_pOwner->GetOwnerUserData(&p, &n);
  if (p == nullptr || n <= 0) return;
  *ppData = p;
  *pLength = std::min(n, GetMaxPayload());
}

// An address is our own if it equals the local address or is loopback on the local port. With
// local port 7000, loopback port 7000 counts as self and loopback port 7001 does not. Without an
// owner the local address is unknown and the answer is 0.
int32_t CPelkSocket::IsSelf(const PelkSockAddr& addr) {
  if (m_pOwner == nullptr) return 0;
  const PelkSockAddr local = m_pOwner->GetOwnerLocalAddress();
  const int64_t nKey = AddressKey(addr);
  if (nKey == AddressKey(local)) return 1;
  PelkSockAddr loopback = local;
  loopback.nAddr = platform::HostToNet32(0x7F000001u);
  return nKey == AddressKey(loopback) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Lifetime

void CPelkSocket::ResetChannels() {
  // Queued stream data is dropped together with the channel state, so bytes meant for an earlier
  // link are never numbered into a new one. The control queue is cleared by Reset, not here.
  for (int i = 0; i < 4; ++i) {
    m_SendChannels[i].Reset();
    m_RecvChannels[i].Reset();
    m_SendQueues[i].Clear();
  }
  m_ControlSend.Reset();
  m_ControlRecv.Reset();
}

void CPelkSocket::Reset() {
  std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
  // A new epoch makes the notices posted before this point outdated: Deliver still reports them
  // but no longer lets them reset the core.
  m_nEpoch.fetch_add(1);
  m_nState.store(kIdle);
  m_SendReady.Clear();
  m_ControlQueue.Clear();
  ResetChannels();
  m_Stats.Reset();
  m_Rtt.Reset();
  m_Congestion.Reset();
  const uint32_t dwNow = Now();
  m_nKeepAliveNo = 1;
  m_nTickCount = 0;
  // Dating the timers 300 ms back makes them look as if they had already run for a while. The
  // unsigned arithmetic also works just after the clock starts or wraps: at 100 the stored value
  // is 4294967096, and 100 minus that is 300 again.
  m_dwCongestionTimer = m_dwConnectedTime = m_dwLastSend = dwNow - 300;
  m_dwConnectStart = 0;
  m_dwHandshakeStart = dwNow;
  m_dwLastStep3 = dwNow - 300;
  m_bClosing.store(0);
  m_bConnectStarted.store(0);
  m_bConnectFailed.store(0);
  m_bSentRequest.store(0);
  m_nAnnouncedWindow = 0;
  m_wStep2SecondClock = 0;
  RebuildSchedule();
}

// Blocks the caller until the link is up, refused, aborted by Close or timed out. Reset comes
// first, so even a call that fails on a null host or our own address has dropped the previous link
// state. A numeric address is tried before a name lookup.
int32_t CPelkSocket::Connect(const char* pszHost, uint16_t nPort) {
  Reset();
  if (pszHost == nullptr) return 0;
  uint32_t nNetAddr = 0;
  if (!platform::TryParseIPv4(pszHost, &nNetAddr) && !platform::ResolveIPv4(pszHost, &nNetAddr)) return 0;
  const PelkSockAddr addr = MakeAddress(nNetAddr, nPort);
  if (IsSelf(addr)) return 0;
  m_nPeerKey.store(AddressKey(addr));
  m_bAbort.store(0);
  m_ConnectEvent.Reset();

  const uint32_t dwStart = Now();
  // Sends a request, then waits for at most kConnectRetryMs, which covers lost requests.
  // m_WorkLock is not held during the wait, since OnPacket needs it to process the reply. Close
  // sets the event too, so waking up proves nothing and the state is read again each time.
  while (m_bAbort.load() == 0 && Now() - dwStart < m_nConnectTimeoutMs.load()) {
    SendHandshakeRequest(addr);
    Wait(&m_ConnectEvent, kConnectRetryMs);
    const int32_t nState = m_nState.load();
    if (nState == kRefused) {
      Reset();
      return 0;
    }
    if (nState == kConnected) return 1;
  }
  // The final message may have been handled between the last look at the state and this lock.
  // Without the second check, Reset would discard a link that has just come up.
  std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
  if (m_nState.load() == kConnected) return 1;
  // The attempt is over: a late reply must not start a handshake nobody waits for.
  Reset();
  m_bConnectFailed.store(1);
  return 0;
}

// The state changes before the notice is posted because PostNotice drops notices while the core is
// idle. The core stays closed until Deliver has reported the result and reset it.
void CPelkSocket::EndAttempt(const PelkSockAddr& addr, int32_t nCode) {
  m_bConnectFailed.store(1);
  m_nState.store(kClosed);
  PostNotice(addr, nCode, nullptr, 0);
}

// Meant to be called repeatedly: the first call starts the attempt's clock, later ones resend.
// Returns 0 once the connect time has run out and 1 otherwise, also for our own address, where the
// failure is told through the notice.
int32_t CPelkSocket::SendHandshakeRequest(const PelkSockAddr& addr) {
  std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
  const uint32_t dwNow = Now();
  if (m_bConnectStarted.load() == 0) {
    m_bConnectFailed.store(0);
    m_bConnectStarted.store(1);
    m_dwConnectStart = dwNow;
  }
  const int32_t nState = m_nState.load();
  if (dwNow - m_dwConnectStart > m_nConnectTimeoutMs.load()) {
    // Report the end of the attempt once, however often the owner keeps polling.
    if (!(nState == kClosed && m_bConnectFailed.load() != 0)) EndAttempt(addr, kNoticeTimeout);
    return 0;
  }
  if (IsSelf(addr)) {
    if (!(nState == kClosed && m_bConnectFailed.load() != 0)) EndAttempt(addr, kNoticeSelf);
    return 1;
  }
  // An idle core asks for a link (step 1) and a handshaking one repeats its confirmation (step 3).
  // In other states the step stays 0, which the receiving switch does not answer.
  uint32_t nStep = 0;
  if (nState == kIdle) nStep = 1;
  if (nState == kHandshaking) nStep = 3;
  m_Config.nWindow = BoundWindow(m_Config.nWindow);
  // Repeats sent from here keep the largest window announced so far, because step 4 later adopts
  // m_nAnnouncedWindow as the link's window.
  m_nAnnouncedWindow = std::max(m_nAnnouncedWindow, m_Config.nWindow);
  m_bSentRequest.store(1);
  // A repeated confirmation echoes the reply's clock, so the accepting side's first sample is sane.
  const uint16_t wSecond = nStep == 3 ? m_wStep2SecondClock : 0;
  if (nStep == 3) m_dwLastStep3 = dwNow;
  // Shifting the state left leaves bit 0 clear, so neither a request nor a confirmation carries
  // the accepted flag.
  SendHandshake(addr, nStep, Now16(), static_cast<uint16_t>(m_nAnnouncedWindow), wSecond,
                static_cast<uint8_t>((nState << 1) & 0xFE));
  return 1;
}

// Builds one handshake message together with the owner's user data. User data beyond the room in
// the stack buffer goes to a heap buffer instead. The message is sent only if Encode reports
// exactly the expected size; otherwise nothing goes out and the retry timers have to cover it.
void CPelkSocket::SendHandshake(const PelkSockAddr& to, uint32_t nStep, uint16_t wClock, uint16_t wWindow,
                                uint16_t wSecondClock, uint8_t bStatus) {
  pelkhs::Fields f;
  f.wClock = wClock;
  f.nStep = nStep;
  f.addressee = to;
  f.wWindow = wWindow;
  f.wSecondClock = wSecondClock;
  f.bStatus = bStatus;
  int32_t nUser = 0;
  GetHandshakeUserData(&f.pUserData, &nUser);
  f.nUserData = static_cast<uint32_t>(nUser);
  uint8_t buf[pelkhs::kFixedSize + 1024 + 16];
  std::vector<uint8_t> big;
  uint8_t* p = buf;
  const size_t n = pelkhs::EncodedSize(f.nUserData);
  if (n > sizeof buf) {
    big.resize(n);
    p = big.data();
  }
  if (pelkhs::Encode(f, p, n) == n) SendRaw(to, p, static_cast<int32_t>(n));
}

// Records the window it sends in m_nAnnouncedWindow, so that step 4, which brings no window of its
// own, lets this side adopt the value the peer was told. The send time kept here paces the repeats
// in OnTick.
void CPelkSocket::SendStep3(const PelkSockAddr& to, uint16_t wSecondClock) {
  m_Config.nWindow = BoundWindow(m_Config.nWindow);
  m_nAnnouncedWindow = m_Config.nWindow;
  m_dwLastStep3 = Now();
  SendHandshake(to, 3, Now16(), static_cast<uint16_t>(m_Config.nWindow), wSecondClock, 0);
}

void CPelkSocket::StartRtt(uint32_t nSample) {
  const PelkSettings& s = GetPelkSettings();
  // A seed longer than any allowed time-out cannot be a round trip; keep the reset values.
  if (nSample > static_cast<uint32_t>(s.nMaxRtoMs)) return;
  // A sample of 40 ms gives a minimum of 40, a smoothed time of 80 and a time-out of 120. A sample
  // of 0, possible on a fast network, counts as 1 so that none of the three becomes zero.
  const float f = static_cast<float>(nSample <= 1 ? 1 : nSample);
  m_Rtt.SetMinRtt(f);
  m_Rtt.SetSrtt(2.0f * f);
  m_Rtt.SetRto(3.0f * f);
}

// The abort flag is set before the lock is taken, so a Connect loop sees it even if the lock is
// busy. The close has to be sent while the state is still connected, because SendClose checks for
// that. Setting the event ends a wait in Connect at once.
void CPelkSocket::Close() {
  m_bAbort.store(1);
  std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
  if (m_nState.load() == kConnected) {
    m_bClosing.store(1);
    SendClose();
    m_nState.store(kClosed);
  }
  m_ConnectEvent.Set();
}

// Sends the outcome of a connect through the received-packet queue, so the sink hears of it from
// Deliver and in order with the data. The result code travels in m_nState and the epoch in
// m_nSentHighest. Nothing is posted without a link or while idle. Release gives up this function's
// own reference, pushed or not.
void CPelkSocket::PostNotice(const PelkSockAddr& addr, int32_t nCode, const uint8_t* pData, int32_t nLength) {
  if (m_pLink == nullptr || m_nState.load() == kIdle) return;
  CDualPacketQueue* pQueue = m_pQueue.load();
  if (pQueue == nullptr) {
    PelkAssertFailed(kFile, kLineNoQueue);
    return;
  }
  CPelkPacket* p = AllocPacket();
  if (p == nullptr) return;
  if (nLength < 0 || pData == nullptr) nLength = 0;
  if (uint8_t* pBytes = p->ResizePayload(nLength)) {
    std::memset(pBytes, 0, kPelkHeaderSize);
    if (nLength > 0) std::memcpy(pBytes + kPelkHeaderSize, pData, static_cast<size_t>(nLength));
    p->SetType(kPelkTypeNotice);
    p->m_nKind = kNoticeConnectResult;
    p->m_nState = static_cast<uint8_t>(nCode);
    p->m_nSentHighest = static_cast<int32_t>(m_nEpoch.load());  // a notice is never sent: its epoch
    p->m_Address = addr;
    p->m_pLink = m_pLink;
    pQueue->PushReceived(p);
  }
  p->Release();
}

void CPelkSocket::PostCloseNotice() {
  // Testing for connected and then leaving that state makes the report happen once: of four close
  // datagrams from the peer, the first posts the notice and the other three find the state already
  // closed.
  if (m_pLink == nullptr || m_nState.load() != kConnected) return;
  m_nState.store(kClosed);
  CDualPacketQueue* pQueue = m_pQueue.load();
  if (pQueue == nullptr) {
    PelkAssertFailed(kFile, kLineNoQueue);
    return;
  }
  CPelkPacket* p = AllocPacket();
  if (p == nullptr) return;
  if (uint8_t* pBytes = p->Resize(kPelkHeaderSize)) {
    std::memset(pBytes, 0, kPelkHeaderSize);
    p->SetType(kPelkTypeNotice);
    p->m_nKind = kNoticeClose;
    p->m_nSentHighest = static_cast<int32_t>(m_nEpoch.load());
    p->m_Address = GetPeerAddress();
    p->m_pLink = m_pLink;
    pQueue->PushReceived(p);
  }
  p->Release();
}

// ---------------------------------------------------------------------------------------------
// Receiving

namespace {
// The relay header's relay id: little-endian bytes 16-19.
uint32_t RelayIdOf(const uint8_t* p) {
  return uint32_t{p[16]} | (uint32_t{p[17]} << 8) | (uint32_t{p[18]} << 16) | (uint32_t{p[19]} << 24);
}
}  // namespace

void CPelkSocket::OnPacket(CPelkPacket* pPacket) {
  if (pPacket == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
  pPacket->m_pLink = m_pLink;
  // Each datagram that gets here restarts the silence count, which OnTick raises and compares with
  // the idle time-out.
  m_nIdleTicks.store(0);
  int32_t nLength = pPacket->GetLength();
  if (nLength < kPelkHeaderSize) return;
  const int32_t nType = pPacket->GetType();

  if (nType == kPelkTypePathPing) {
    // A ping with number 0 is a question: it goes back with number 1 and the asker's clock still
    // in it, whether or not a link is up. Number 1 is the answer to our own ping.
    if (pPacket->GetSeq() == 0) {
      pPacket->SetSeq(1);
      SendRaw(pPacket->m_Address, pPacket->GetData(), kPelkHeaderSize);
    } else {
      // The cast keeps the difference right when the 16-bit clock wraps: sent at 65500 and
      // received at 30 gives 66 ms.
      m_Probe.SetResult(static_cast<uint16_t>(Now16() - pPacket->GetClock()));
    }
    return;
  }
  const uint8_t nFlags = pPacket->GetFlags();
  // Relay and punch traffic belongs to the hooks and ends here even when no hook is installed, so
  // such a datagram is never taken for link data.
  if (nFlags & (kPelkFlagRelayProbe | kPelkFlagRelaySession)) {
    if (CPelkRelayHook* pRelay = m_pRelay.load()) pRelay->OnRelayPacket(pPacket);
    return;
  }
  if (nFlags & kPelkFlagPunch) {
    if (CPelkPunchHook* pPunch = m_pPunch.load()) pPunch->OnPunchPacket(pPacket);
    return;
  }
  // Has to be cleared for each datagram, because step 1 copies it into m_nRelayId: a leftover
  // value would send the answer to a direct request through the relay.
  m_nArrivalRelayId = 0;
  if (nFlags & kPelkFlagRelayHeader) {
    // A relay header that is not all there cannot be stripped.
    if (nLength < kPelkHeaderSize + kPelkRelayHeaderSize) return;
    uint8_t* p = pPacket->GetData();
    // A relayed link hears only its own pair through the relay.
    const uint32_t nArrivalId = RelayIdOf(p);
    const uint32_t nOwnId = m_nRelayId.load();
    if (nOwnId != 0 && nArrivalId != nOwnId && m_nState.load() == kConnected) return;
    m_nArrivalRelayId = nArrivalId;
    // Closes the gap left by the relay header. In a 50-byte datagram, 30 payload bytes move from
    // offset 20 to offset 10 and 40 bytes remain. Source and target can overlap, which is why this
    // is a memmove.
    std::memmove(p + kPelkHeaderSize, p + kPelkHeaderSize + kPelkRelayHeaderSize,
                 static_cast<size_t>(nLength - kPelkHeaderSize - kPelkRelayHeaderSize));
    nLength -= kPelkRelayHeaderSize;
    pPacket->Resize(nLength);  // shrinking keeps the block and its bytes
  }

  const bool bConnected = m_nState.load() == kConnected;
  const int32_t nChannel = pPacket->GetChannel();
  switch (nType) {
    case kPelkTypeKeepAlive:
    case kPelkTypeKeepAliveEcho:
      OnKeepAlive(pPacket);
      break;
    case kPelkTypeHandshake:
      HandleHandshake(pPacket);
      break;
    case kPelkTypeSack:
      SendChannel(nChannel).OnAckPacket(pPacket);
      ++m_Stats.m_nDataAcks;
      ++m_Stats.m_nAllAcks;
      break;
    case kPelkTypeClose:
      if (bConnected) {
        m_Stats.UpdateRates();
        PostCloseNotice();
      }
      break;
    case kPelkTypeMinRtt:
      // Nothing sends it; from a connected peer only, and never a zero or absurd round trip.
      if (bConnected) {
        const float c = static_cast<float>(
            std::clamp<int32_t>(pPacket->GetClock(), 1, GetPelkSettings().nMaxRtoMs));
        m_Rtt.SetMinRtt(c);
        m_Rtt.SetSrtt(2.0f * c);
        m_Rtt.SetRto(3.0f * c);
      }
      break;
    case kPelkTypeStream:
    case kPelkTypeFileData:
    case kPelkTypeFileControl:
      if (bConnected) m_RecvChannels[nChannel].OnData(pPacket);
      break;
    case kPelkTypeControl:
      if (bConnected) m_ControlRecv.OnData(pPacket);
      break;
    case kPelkTypeControlAck:
      m_ControlSend.OnAckPacket(pPacket);
      ++m_Stats.m_nAllAcks;
      break;
    case kPelkTypeCumulativeAck:
      SendChannel(nChannel).OnCumulativeAck(pPacket->GetSeq());
      break;
    default:
      break;
  }
}

// Step 1 asks, step 2 answers, step 3 confirms and step 4 finishes. The accepting side is
// connected once step 3 arrives, the asking side once step 4 does. Since any of them can be lost,
// each case also has to cope with repeats. A message that does not decode is ignored.
void CPelkSocket::HandleHandshake(CPelkPacket* pPacket) {
  pelkhs::Fields f;
  if (!pelkhs::Decode(pPacket->GetData(), static_cast<size_t>(pPacket->GetLength()), &f)) return;
  const PelkSockAddr src = pPacket->m_Address;
  const int32_t nUser = static_cast<int32_t>(f.nUserData);
  const uint32_t dwNow = Now();
  int32_t nState = m_nState.load();

  // A request soon after connecting is taken for a late duplicate and only gets step 2 again.
  // After kRestartWindowMs it means a new start: the old link is closed without an answer, and
  // once Deliver has reset the core, a repeated request can be accepted.
  if (nState == kConnected && f.nStep == 1 && dwNow - m_dwConnectedTime > kRestartWindowMs) {
    PostCloseNotice();  // the peer started over
    return;
  }
  // Answers leave through the socket the last handshake message came in on, since SendRaw uses
  // m_pCurrentSocket.
  if (pPacket->m_pSocket != m_pCurrentSocket.load()) m_pCurrentSocket.store(pPacket->m_pSocket);

  switch (f.nStep) {
    case 1: {
      // Only an idle or closed core asks the sink. A repeated request gets the earlier decision
      // again, so the sink is not asked twice for one attempt. The sink is called with m_WorkLock
      // held.
      if (nState != kHandshaking && nState != kConnected && nState != kRefused) {
        CPelkLinkSink* pSink = m_pSink.load();
        if (pSink == nullptr || pSink->OnAcceptRequest(&src, f.pUserData, nUser) != 0) {
          // Also clears m_bConnectStarted, which marks this core as the accepting side: it then
          // ignores step 4 and OnTick applies the time-out for accepted requests. It must come
          // before the state is stored, as it sets the state to idle.
          Reset();
          // Answer the way the request came: through the relay (its pair key) or direct (0).
          m_nRelayId.store(m_nArrivalRelayId);
          m_nState.store(kHandshaking);
          m_dwHandshakeStart = dwNow;
        } else {
          m_nState.store(kRefused);
        }
        nState = m_nState.load();
      }
      // Returns the asker's clock and adds our own. The asker sends ours back in step 3, so if we
      // stamp 1000 here and step 3 arrives at 1045, the first round trip sample is 45 ms.
      SendHandshake(src, 2, f.wClock, 0, Now16(), nState == kRefused ? 0 : kStatusAccepted);
      break;
    }
    case 2: {
      if (nState != kHandshaking && nState != kConnected) {
        // Only an attempt of our own may be answered; otherwise a stray reply would open a link
        // that no accept decision ever saw.
        if (m_bConnectStarted.load() == 0) return;
        // A refusal wakes Connect, which then resets and returns 0. The close datagrams are sent
        // directly because SendClose works only on a connected link.
        if ((f.bStatus & kStatusAccepted) == 0) {
          m_nState.store(kRefused);
          m_ConnectEvent.Set();
          if (CPelkLinkSink* pSink = m_pSink.load()) pSink->OnRefused(&src, f.pUserData, nUser);
          uint8_t close[kPelkHeaderSize];
          pelkwire::WriteBareHeader(close, kPelkTypeClose);
          for (int i = 0; i < kRefusalCloseRepeats; ++i) SendRaw(src, close, kPelkHeaderSize);
          return;
        }
        // An acceptance that arrives after a refusal does not revive the attempt.
        if (nState == kRefused) return;
        m_nState.store(kHandshaking);
        m_dwHandshakeStart = dwNow;
        // m_AddrLock is not recursive, so this guard has to end with its block before the next
        // block takes the same lock.
        std::lock_guard<std::mutex> addrGuard(m_AddrLock);
        m_ReflexiveAddress = f.addressee;
      }
      {
        std::lock_guard<std::mutex> addrGuard(m_AddrLock);
        m_HandshakePeer = src;
      }
      m_wStep2SecondClock = f.wSecondClock;
      SendStep3(src, f.wSecondClock);
      break;
    }
    case 3: {
      // Only the first confirmation sets up the link. A repeat means the peer missed the final
      // message, so it just gets step 4 again and the running channels are left alone.
      if (nState == kHandshaking) {
        {
          std::lock_guard<std::mutex> addrGuard(m_AddrLock);
          m_PeerAddress = src;
          m_ReflexiveAddress = f.addressee;
        }
        m_bClosing.store(0);
        // The configuration is the core's own, so only a missing link can be reported here.
        if (m_pLink == nullptr) PelkAssertFailed(kFile, kLineStep3NoLink);
        // The peer's window sizes our acknowledgement maps: keep it within what they can hold.
        m_Config.nWindow = BoundWindow(f.wWindow);
        // The channels are cleared before the state becomes connected. Send queues data as soon as
        // it sees that state and does not take m_WorkLock, so the opposite order could wipe its
        // first pieces.
        ResetChannels();
        m_nState.store(kConnected);
        m_dwConnectedTime = dwNow;
        PostNotice(src, kNoticeConnected, f.pUserData, nUser);
        StartRtt(static_cast<uint16_t>(Now16() - f.wSecondClock));
      } else if (nState != kConnected) {
        Reset();
        return;
      }
      SendHandshake(src, 4, f.wClock, 0, 0, kStatusAccepted);
      break;
    }
    case 4: {
      if (nState == kConnected) return;
      if (nState != kHandshaking) {
        Reset();
        return;
      }
      // Only the side that confirmed (sent step 3) takes a final message.
      if (m_bConnectStarted.load() == 0) return;
      {
        std::lock_guard<std::mutex> addrGuard(m_AddrLock);
        m_PeerAddress = src;
        m_ReflexiveAddress = f.addressee;
      }
      m_bClosing.store(0);
      m_Config.nWindow = BoundWindow(m_nAnnouncedWindow);
      ResetChannels();
      m_nState.store(kConnected);
      m_dwConnectedTime = dwNow;
      // Set after the state is stored, so that Connect reads connected when it wakes.
      m_ConnectEvent.Set();
      // Step 4 carries back the clock we put into step 3, so the difference is a full round trip.
      StartRtt(static_cast<uint16_t>(Now16() - f.wClock));
      PostNotice(src, kNoticeConnected, f.pUserData, nUser);
      break;
    }
    default:
      return;
  }
  Trace(src);
}

void CPelkSocket::PushReceived(CPelkPacket* pPacket) {
  CDualPacketQueue* pQueue = m_pQueue.load();
  if (pQueue == nullptr) {
    PelkAssertFailed(kFile, kLineNoQueue);
    return;
  }
  pPacket->m_pLink = m_pLink;
  pQueue->PushReceived(pPacket);
}

void CPelkSocket::PushAcked(CPelkPacket* pPacket) {
  CDualPacketQueue* pQueue = m_pQueue.load();
  if (pQueue == nullptr) {
    PelkAssertFailed(kFile, kLineNoQueue);
    return;
  }
  pPacket->m_pLink = m_pLink;
  pQueue->PushAcked(pPacket);
}

void CPelkSocket::HostSendDone(CChannel& /*channel*/) {
  // Reported from the delivery thread once the last acknowledged packet has been handed to the
  // sink (CheckSendDone), so OnSendDone never overtakes an OnSent.
}

void CPelkSocket::CheckSendDone(CPelkPacket* pPacket) {
  const int32_t nChannel = pPacket->m_nChannelNo & 3;
  // While data waits in the send queue nothing is done: skip the lock the worker holds for its
  // turn, so the delivery thread does not queue behind it once per acknowledged packet. Emptying
  // the queue numbers its packets, so this packet can no longer be the last one.
  if (!m_SendQueues[nChannel].IsEmpty()) return;
  bool bDone = false;
  {
    std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
    CChannel& ch = SendChannel(nChannel);
    // Only the report of the highest numbered packet counts. With packets 7, 8 and 9 sent, the
    // next number is 10 and only the report of 9 can raise OnSendDone, even if all three were
    // acknowledged together. The queue is checked again because it was first read without the
    // lock.
    bDone = m_nState.load() == kConnected && m_SendQueues[nChannel].IsEmpty() && ch.IsIdle() &&
            pPacket->GetSeq() == PelkSeqAdd(ch.GetNextNumber(), -1);
  }
  if (bDone) {
    if (CPelkLinkSink* pSink = m_pSink.load()) pSink->OnSendDone();
  }
}

// bReceived tells data from the peer apart from our own packets that were acknowledged. Notices
// are handled in every state, data only while connected, so packets still waiting after a close
// are dropped. The sinks are called without m_WorkLock.
void CPelkSocket::Deliver(CPelkPacket* pPacket, int32_t bReceived) {
  if (pPacket == nullptr || pPacket->GetLength() < kPelkHeaderSize) return;
  const int32_t nType = pPacket->GetType();
  CPelkLinkSink* pSink = m_pSink.load();
  if (nType == kPelkTypeNotice) {
    // A notice that reaches us after a new handshake began (a reset since it was posted) must not
    // reset that newer connection.
    auto resetIfCurrent = [&](bool bFailed) {
      std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
      if (static_cast<uint32_t>(pPacket->m_nSentHighest) != m_nEpoch.load()) return;
      Reset();
      if (bFailed) m_bConnectFailed.store(1);
    };
    // The order is sink, reset, listener. A sink that calls Connect from its callback raises the
    // epoch, so resetIfCurrent leaves the new attempt alone. The listener comes last and finds the
    // old link already cleared.
    if (pPacket->m_nKind == kNoticeConnectResult) {
      const int32_t nCode = pPacket->m_nState;
      if (pSink != nullptr) {
        pSink->OnConnectResult(&pPacket->m_Address, nCode, pPacket->GetPayload(), pPacket->GetPayloadLength());
      }
      if (nCode != kNoticeConnected) {
        resetIfCurrent(true);
        if (CPelkCloseListener* pListener = m_pCloseListener.load()) pListener->OnLinkClosed();
      }
    } else if (pPacket->m_nKind == kNoticeClose) {
      if (pSink != nullptr) pSink->OnClose();
      resetIfCurrent(false);
      if (CPelkCloseListener* pListener = m_pCloseListener.load()) pListener->OnLinkClosed();
    }
    return;
  }
  if (m_nState.load() != kConnected) return;
  const uint8_t* pData = pPacket->GetPayload();
  const int32_t nLength = pPacket->GetPayloadLength();
  CPelkChannelSink* pChannelSink = m_pChannelSink.load();
  CPelkFileSink* pFileSink = m_pFileSink.load();
  const bool bPerChannel = m_Config.bChannelDelivery != 0;
  if (bReceived) {
    const int32_t nChannel = pPacket->GetChannel();
    switch (nType) {
      case kPelkTypeStream:
        if (bPerChannel || nChannel != 0) {
          if (pChannelSink != nullptr) pChannelSink->OnChannelReceive(nChannel, pData, nLength);
        } else if (pSink != nullptr) {
          pSink->OnReceive(pData, nLength);
        }
        break;
      case kPelkTypeFileData:
        if (pFileSink != nullptr) pFileSink->OnFileData(pData, nLength);
        break;
      case kPelkTypeControl:
        if (pSink != nullptr) pSink->OnControlReceive(pData, nLength);
        break;
      case kPelkTypeFileControl:
        if (pFileSink != nullptr) pFileSink->OnFileControl(pData, nLength);
        break;
      default:
        break;
    }
    return;
  }
  // For our own packets the channel is the one QueueData stored in the packet; the mask keeps it
  // within the four channels.
  const int32_t nChannel = pPacket->m_nChannelNo & 3;
  switch (nType) {
    case kPelkTypeStream:
      if (bPerChannel || nChannel != 0) {
        if (pChannelSink != nullptr) pChannelSink->OnChannelSent(nChannel, pData, nLength);
      } else if (pSink != nullptr) {
        pSink->OnSent(pData, nLength);
      }
      break;
    case kPelkTypeFileData:
      if (pFileSink != nullptr) pFileSink->OnFileDataAcked(pData, nLength);
      break;
    case kPelkTypeControl:
      if (pSink != nullptr) pSink->OnControlSent(pData, nLength);
      return;  // the control channel has no send-done report
    default:
      break;
  }
  CheckSendDone(pPacket);
}

// ---------------------------------------------------------------------------------------------
// Sending

int32_t CPelkSocket::QueueData(int32_t nChannel, const uint8_t* pData, int32_t nLength, int32_t nKind) {
  CPelkPacket* p = AllocPacket();
  if (p == nullptr) return 0;
  uint8_t* pBytes = p->ResizePayload(nLength);
  if (pBytes == nullptr) {
    p->Release();
    return 0;
  }
  p->Zero();
  p->m_nKind = static_cast<uint8_t>(nKind);
  p->m_pLink = m_pLink;
  p->m_nChannelNo = static_cast<uint8_t>(nChannel);
  std::memcpy(pBytes + kPelkHeaderSize, pData, static_cast<size_t>(nLength));
  // Control data has a single queue of its own whatever nChannel says, and Schedule serves it
  // ahead of the stream channels.
  if (nKind == kPelkTypeControl) {
    m_ControlQueue.PushBack(p);
  } else {
    m_SendQueues[nChannel].PushBack(p);
  }
  p->Release();
  if (CPelkSender* pSender = m_pSender.load()) pSender->Wake(1, 1);
  return 1;
}

// Cuts the data into pieces of at most one payload: with a maximum of 1000, 2500 bytes become
// 1000, 1000 and 500. m_SendLock keeps the pieces of two callers from mixing. The bytes are
// copied, so the caller's buffer is free on return. If a piece cannot be queued the result is 0,
// but the pieces before it stay queued.
int32_t CPelkSocket::Send(int32_t nChannel, const void* pData, int32_t nLength, int32_t nKind) {
  CPelkAutoLock guard(m_SendLock);
  if (m_nState.load() != kConnected || nLength <= 0 || pData == nullptr) return 0;
  if (nChannel < 0 || nChannel > 3) {
    PelkAssertFailed(kFile, kLineBadChannel);
    return 0;
  }
  if (nKind < kPelkTypeStream || nKind > kPelkTypeFileControl) return 0;
  const int32_t nPiece = GetMaxPayload();
  const uint8_t* p = static_cast<const uint8_t*>(pData);
  int32_t nLeft = nLength;
  while (nLeft > 0) {
    const int32_t n = std::min(nLeft, nPiece);
    if (!QueueData(nChannel, p, n, nKind)) return 0;
    p += n;
    nLeft -= n;
  }
  return 1;
}

int32_t CPelkSocket::SendAndWait(int32_t nChannel, const void* pData, int32_t nLength, uint32_t nMs) {
  // Send takes the same lock again while it is held here, so m_SendLock has to allow its owner to
  // enter twice. It is released before the wait, so that other senders are not held up until this
  // data is acknowledged.
  CPelkAutoLock guard(m_SendLock);
  if (nLength > 0) {
    if (!Send(nChannel, pData, nLength, kPelkTypeStream)) return 0;
    guard.Unlock();
  }
  // Drained means nothing left in the send queue either: right after Send the pieces are still
  // queued and the channel itself looks idle.
  auto drained = [&] {
    if (nChannel < 0 || nChannel > 3) return false;
    std::lock_guard<std::recursive_mutex> work(m_WorkLock);
    return m_SendQueues[nChannel].IsEmpty() && m_SendChannels[nChannel].IsIdle();
  };
  // Polls in steps of about 1 ms, so nMs is a count of turns and not an exact deadline. The check
  // after the loop gives nMs 0 one look and catches data that drained during the last wait.
  for (uint32_t i = 0; i < nMs; ++i) {
    if (m_nState.load() != kConnected) break;
    if (drained()) return 1;
    Wait(nullptr, 1);
  }
  return drained() ? 1 : 0;
}

// Works on a copy: the clock, check and relay header never get into the caller's packet, so a
// resend starts from the same bytes with a fresh clock. Returns -1 without a sender, without data
// or for less than a header.
int32_t CPelkSocket::SendRaw(const PelkSockAddr& addr, const void* pData, int32_t nLength) {
  CPelkSender* pSender = m_pSender.load();
  if (pSender == nullptr || pData == nullptr || nLength < kPelkHeaderSize) return -1;
  uint8_t local[kStackDatagram];
  std::vector<uint8_t> big;
  uint8_t* buf = local;
  const int32_t nRoom = nLength + kPelkRelayHeaderSize;
  if (nRoom > kStackDatagram) {
    big.resize(static_cast<size_t>(nRoom));
    buf = big.data();
  }
  const uint8_t* pIn = static_cast<const uint8_t*>(pData);
  PelkRelayRoute route;
  CPelkRelayHook* pRelay = m_pRelay.load();
  const uint32_t nRelayId = m_nRelayId.load();
  // Relayed layout: the header in bytes 0-9, the peer's address in 10-13, its port in 14-15, the
  // relay id in 16-19 with the low byte first, then the payload. A 30-byte packet leaves as 40
  // bytes and goes to the relay server instead of addr. The flag is set before sealing, so the
  // check is computed with it in place.
  if (pRelay != nullptr && pRelay->FindRoute(nRelayId, &route)) {
    std::memcpy(buf, pIn, kPelkHeaderSize);
    std::memcpy(buf + 10, &route.peer.nAddr, 4);  // both kept in network order
    std::memcpy(buf + 14, &route.peer.nPort, 2);
    for (int i = 0; i < 4; ++i) buf[16 + i] = static_cast<uint8_t>(nRelayId >> (8 * i));
    std::memcpy(buf + 20, pIn + kPelkHeaderSize, static_cast<size_t>(nLength - kPelkHeaderSize));
    buf[0] = static_cast<uint8_t>(buf[0] | kPelkFlagRelayHeader);
    SealBytes(buf, nRoom);
    Trace(addr);
    return pSender->SendTo(m_pCurrentSocket.load(), route.server, buf, nRoom);
  }
  std::memcpy(buf, pIn, static_cast<size_t>(nLength));
  SealBytes(buf, nLength);
  return pSender->SendTo(m_pCurrentSocket.load(), addr, buf, nLength);
}

// Sends the bytes exactly as given, with no clock, check or relay header added, so the caller has
// to pass a finished datagram.
int32_t CPelkSocket::SendRawTo(const PelkSockAddr& addr, const void* pData, int32_t nLength) {
  CPelkSender* pSender = m_pSender.load();
  if (pSender == nullptr || pData == nullptr || nLength <= 0) return -1;
  return pSender->SendTo(m_pCurrentSocket.load(), addr, pData, nLength);
}

int CPelkSocket::SendProbeDatagram(const uint8_t* pData, int nLength) {
  return SendRaw(GetPeerAddress(), pData, nLength);
}

int32_t CPelkSocket::SendNow(CPelkPacket* pPacket) {
  if (pPacket == nullptr || m_nState.load() != kConnected) return 0;
  std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
  const int32_t r = SendRaw(GetPeerAddress(), pPacket->GetData(), pPacket->GetLength());
  const uint32_t dwNow = Now();
  pPacket->m_dwSendTime = dwNow;
  pPacket->m_nState = 2;
  ++pPacket->m_nSendCount;
  m_dwLastSend = dwNow;
  return r;
}

void CPelkSocket::QueueTransmit(CPelkPacket* pPacket) {
  // State 1 means waiting in m_SendReady, and Pump turns it into 2 once the packet is sent.
  // SendNow skips this queue and sets 2 directly.
  pPacket->m_nState = 1;
  m_SendReady.PushBack(pPacket);
  if (CPelkSender* pSender = m_pSender.load()) pSender->Wake(1, 1);
}

int32_t CPelkSocket::MoveQueued(int32_t nChannel, int32_t nBudget, bool bBudgetPerPacket) {
  CChannel& ch = SendChannel(nChannel);
  int32_t nMoved = 0;
  while (m_nState.load() == kConnected && ch.CanSend() && (!bBudgetPerPacket || nMoved < nBudget)) {
    // PopInto gets the channel's unacknowledged counter, so the bytes are counted there before
    // they leave the queue. GetPendingBytes relies on this to miss no packet on the move.
    CPelkPacket* p = m_SendQueues[nChannel].PopInto(ch.UnackedCounter());
    if (p == nullptr) break;
    ch.Send(p, p->m_nKind, true);
    p->Release();
    ++nMoved;
  }
  return nMoved;
}

void CPelkSocket::Schedule() {
  if (m_nState.load() != kConnected) return;
  // Control packets go first and take no part in the slots, so a full stream channel cannot hold
  // them back.
  while (m_nState.load() == kConnected && m_ControlSend.CanSend()) {
    CPelkPacket* p = m_ControlQueue.Pop();
    if (p == nullptr) break;
    m_ControlSend.Send(p, p->m_nKind);
    p->Release();
  }
  m_ControlSend.TransmitIfAllowed();

  // Each turn serves the channel named by the next slot. The counter is shared by all cores, so
  // one core does not necessarily see its slots in sequence.
  const uint8_t nSlot = static_cast<uint8_t>(g_nScheduleCounter.fetch_add(1) % kScheduleSlots);
  const int32_t c = m_Schedule[nSlot] & 3;
  const int32_t nBudget = 2 * GetPelkSettings().nAckEvery;
  int32_t nMoved = MoveQueued(c, nBudget, true);
  if (nMoved == 0) {
    // If the chosen channel moved nothing, the turn goes to the lower ones: an empty channel 2
    // passes it to 0, then to 1. Higher channels wait for their own slot. The budget is checked
    // only between channels here, so a single channel may exceed it.
    for (int32_t j = 0; j < c && nMoved < nBudget; ++j) nMoved += MoveQueued(j, nBudget, false);
  }
  for (auto& ch : m_SendChannels) ch.TransmitIfAllowed();
}

void CPelkSocket::RebuildSchedule() { BuildSendSchedule(m_Schedule, m_Config.nWeight, Now(), m_Random); }

// Sends at most one datagram and returns 1 if it did, so the caller repeats until it gets 0. The
// punch and relay hooks run before the lock and in every state, as they may have work before a
// link exists.
int32_t CPelkSocket::Pump() {
  if (CPelkPunchHook* pPunch = m_pPunch.load()) pPunch->PumpPunch();
  if (CPelkRelayHook* pRelay = m_pRelay.load()) pRelay->PumpRelay();
  std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
  if (m_nState.load() != kConnected || m_bClosing.load() != 0) return 0;
  Schedule();
  CPelkPacket* p = m_SendReady.Pop();
  if (p == nullptr) return 0;
  SendRaw(GetPeerAddress(), p->GetData(), p->GetLength());
  // The channel is told before the send count goes up, so it sees the number of earlier sends.
  if (p->m_pChannel != nullptr) p->m_pChannel->OnTransmitted(p);
  ++p->m_nSendCount;
  p->m_nState = 2;
  const uint32_t dwNow = Now();
  p->m_dwSendTime = dwNow;
  m_dwLastSend = dwNow;
  p->Release();
  return 1;
}

void CPelkSocket::OnCongestionTimer() {
  if (m_nState.load() != kConnected) return;
  const uint32_t dwNow = Now();
  // Runs at most once per smoothed round trip: at 80 ms, the first tick at least 80 ms after the
  // last run triggers it.
  if (dwNow - m_dwCongestionTimer >= static_cast<uint32_t>(m_Rtt.GetSrtt())) {
    m_Congestion.OnTimer();
    m_dwCongestionTimer = dwNow;
  }
}

void CPelkSocket::OnTick() {
  std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
  const int32_t nState = m_nState.load();
  if (nState == kIdle || nState == kClosed) return;
  const PelkSettings& s = GetPelkSettings();
  const uint32_t dwNow = Now();
  m_nIdleTicks.fetch_add(1);
  ++m_nTickCount;
  // Rebuilds the schedule about every 10 seconds, which is also when changed channel weights take
  // effect on a running link. With a 10 ms tick that is every 1000 ticks.
  if (m_nTickCount % static_cast<uint32_t>(10000 / s.nTickMs) == 0) RebuildSchedule();

  if (nState == kHandshaking) {
    if (m_bConnectStarted.load() != 0) {
      // Our own attempt: it ends at the connect time-out, and the confirmation keeps going out, so
      // neither a lost confirmation nor a lost final message leaves the connect hanging.
      if (dwNow - m_dwConnectStart > m_nConnectTimeoutMs.load()) {
        PelkSockAddr target;
        {
          std::lock_guard<std::mutex> addrGuard(m_AddrLock);
          target = m_HandshakePeer;
        }
        EndAttempt(target, kNoticeTimeout);
        return;
      }
      if (dwNow - m_dwLastStep3 >= kConnectRetryMs) SendStep3(m_HandshakePeer, m_wStep2SecondClock);
    } else if (dwNow - m_dwHandshakeStart > m_nConnectTimeoutMs.load()) {
      // An accepted request whose confirmation never came: nobody waits on it, go back to idle.
      Reset();
      return;
    }
  }

  OnCongestionTimer();
  for (int i = 0; i < 4; ++i) {
    m_RecvChannels[i].Tick();
    m_SendChannels[i].Tick();
  }
  m_ControlRecv.Tick();
  m_ControlSend.Tick();
  // Looks for packets to resend about every 50 ms: every 5 ticks of 10 ms. A tick longer than 50
  // ms would divide to 0, so the floor of 1 prevents a modulo by zero.
  if (m_nTickCount % static_cast<uint32_t>(std::max(1, 50 / s.nTickMs)) == 0) {
    for (auto& ch : m_SendChannels) ch.RetransmitPass();
    m_ControlSend.RetransmitPass();
  }
  // The idle time is counted in ticks: 30 seconds at 10 ms per tick is 3000, and the link is
  // closed when the count goes above that.
  if (m_nState.load() == kConnected &&
      static_cast<uint32_t>(m_nIdleTicks.load()) > m_nIdleTimeoutMs.load() / static_cast<uint32_t>(s.nTickMs)) {
    m_Stats.UpdateRates();
    PostCloseNotice();
  }
  const uint32_t nKeepTicks = std::max<uint32_t>(1, m_nKeepAliveMs.load() / static_cast<uint32_t>(s.nTickMs));
  // Only the side that sent a request probes, and only after it has sent nothing for the
  // keep-alive time; the other side just echoes. Any data sent in between moves m_dwLastSend and
  // makes the probe unnecessary.
  if (m_nTickCount % nKeepTicks == 0 && m_bSentRequest.load() != 0 && Now() - m_dwLastSend > m_nKeepAliveMs.load()) {
    SendKeepAlive();
  }
  m_Stats.m_fRttVar = m_Rtt.GetRttVar();
  m_Stats.m_fSrtt = m_Rtt.GetSrtt();
  m_Stats.m_fMinRtt = m_Rtt.GetMinRtt();
  m_Stats.m_fWindow = static_cast<float>(m_Congestion.GetWindow());
  // The window and sequence figures describe channel 0 only.
  m_Stats.m_nSendBase = m_SendChannels[0].GetBase();
  m_Stats.m_nSendWindowEnd = m_SendChannels[0].GetWindowEnd();
  m_Stats.m_nRecvBase = m_RecvChannels[0].GetBase();
  m_Stats.m_nRecvWindowEnd = m_RecvChannels[0].GetWindowEnd();
  m_Stats.m_nInFlight = m_SendChannels[0].GetInFlightCount();
  m_Stats.m_nSendNext = m_SendChannels[0].GetNextNumber();
  m_Stats.UpdateRates();
}

void CPelkSocket::SendKeepAlive() {
  if (m_nState.load() != kConnected) return;
  CPelkPacket* p = AllocPacket();
  if (p == nullptr) return;
  if (uint8_t* pBytes = p->Resize(kPelkHeaderSize)) {
    std::memset(pBytes, 0, kPelkHeaderSize);
    p->SetType(kPelkTypeKeepAlive);
    p->SetSeq(static_cast<int32_t>(m_nKeepAliveNo++));
    p->SetClock(Now16());
    SendNow(p);
  }
  p->Release();
  m_dwLastSend = Now();
}

void CPelkSocket::OnKeepAlive(CPelkPacket* pPacket) {
  if (pPacket->GetType() == kPelkTypeKeepAlive) {
    if (m_nState.load() == kConnected) {
      // The received packet itself is turned into the echo, so its number goes back and lets the
      // sender match it.
      pPacket->SetType(kPelkTypeKeepAliveEcho);
      SendNow(pPacket);
      m_dwLastSend = Now();
    }
  } else if (m_nKeepAliveNo == static_cast<uint32_t>(pPacket->GetSeq()) + 1) {
    // Only the echo of the newest probe counts. After probe 5 the counter is 6, so echo 5 is used
    // and a late echo 4 is ignored.
    m_Rtt.AddSample(pPacket->GetClock());
  }
}

void CPelkSocket::SendClose() {
  if (m_nState.load() != kConnected) return;
  uint8_t close[kCloseLength] = {};
  pelkwire::WriteBareHeader(close, kPelkTypeClose);
  const PelkSockAddr peer = GetPeerAddress();
  for (int i = 0; i < kCloseRepeats; ++i) SendRaw(peer, close, kCloseLength);
}

void CPelkSocket::SendMinRtt() {
  uint8_t d[kPelkHeaderSize];
  pelkwire::WriteBareHeader(d, kPelkTypeMinRtt, static_cast<uint16_t>(m_Rtt.GetMinRtt()));
  SendRaw(GetPeerAddress(), d, kPelkHeaderSize);
}

int32_t CPelkSocket::SetTimeouts(int32_t nConnectS, int32_t nIdleS, float fKeepAliveS) {
  // Whole seconds with floors of 6; the upper bound only keeps the milliseconds in range.
  constexpr int32_t kMaxSeconds = 1000000;
  const int32_t nConnect = std::clamp(nConnectS, 6, kMaxSeconds);
  const int32_t nIdle = std::clamp(nIdleS, 6, kMaxSeconds);
  float fKeep = fKeepAliveS > 2.0f ? fKeepAliveS : 2.0f;  // NaN takes the floor too
  if (fKeep > static_cast<float>(kMaxSeconds)) fKeep = static_cast<float>(kMaxSeconds);
  // The limits are applied before this point, so the products fit: 1000000 seconds is 1000000000
  // ms. Input of 3, 20 and 0.5 stores 6000, 20000 and 2000 ms, and the return value is the
  // keep-alive time actually used, 2000.
  m_nConnectTimeoutMs.store(static_cast<uint32_t>(nConnect) * 1000u);
  m_nIdleTimeoutMs.store(static_cast<uint32_t>(nIdle) * 1000u);
  const int32_t nKeepMs = static_cast<int32_t>(fKeep * 1000.0f);
  m_nKeepAliveMs.store(static_cast<uint32_t>(nKeepMs));
  return nKeepMs;
}

int32_t CPelkSocket::IsBusy(int32_t nChannel) {
  // An invalid channel counts as busy, so a caller that waits for room does not go on to send.
  // Exactly at the limit is not busy yet. Send does not check the limit itself; holding back is up
  // to the caller.
  if (nChannel < 0 || nChannel > 3) return 1;
  return m_SendQueues[nChannel].GetByteCount() > m_nQueueLimit[nChannel].load() ? 1 : 0;
}

int32_t CPelkSocket::GetQueueLimit(int32_t nChannel) const {
  if (nChannel < 0 || nChannel > 3) return 0;
  return m_nQueueLimit[nChannel].load();
}

void CPelkSocket::SetQueueLimit(int32_t nChannel, int32_t nBytes) {
  if (nChannel < 0 || nChannel > 3) return;
  m_nQueueLimit[nChannel].store(nBytes);
}

// Drops only the data of channel 0 that has no number yet. Packets already handed to the channel
// are still sent and acknowledged.
void CPelkSocket::ClearQueue() { m_SendQueues[0].Clear(); }

int32_t CPelkSocket::GetQueuedBytes() const { return static_cast<int32_t>(m_SendQueues[0].GetByteCount()); }

int64_t CPelkSocket::GetPendingBytes() const {
  // The queue first: a packet moving on is counted by the channel before it leaves the queue.
  const int64_t nQueued = m_SendQueues[0].GetByteCountOrdered();
  return nQueued + m_SendChannels[0].GetUnackedBytes();
}

int32_t CPelkSocket::IsChannelIdle(int32_t nChannel) {
  if (nChannel < 0 || nChannel > 3) return 0;
  std::lock_guard<std::recursive_mutex> guard(m_WorkLock);
  // Looks at the channel alone, so data still in the send queue does not count; SendAndWait checks
  // both.
  return m_SendChannels[nChannel].IsIdle() ? 1 : 0;
}

int32_t CPelkSocket::SetAvServer(int32_t bEnable, const char* pszIp, int32_t nPort) {
  CPelkSender* pSender = m_pSender.load();
  return pSender != nullptr ? pSender->SetRelay(bEnable, pszIp, nPort) : 0;
}

int32_t CPelkSocket::SetProxyServer(int32_t bEnable, const char* pszIp, int32_t nPort) {
  CPelkSender* pSender = m_pSender.load();
  return pSender != nullptr ? pSender->SetProxy(bEnable, pszIp, nPort) : 0;
}
