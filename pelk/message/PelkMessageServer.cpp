/*
 * Runs message links on top of the plain server and connection classes. Events from a link's core
 * reach its forwarder, which hands data to Feed; Feed picks the reassembly state for the channel
 * and direction and turns finished messages into calls on the link's own sink or the server's.
 * Sending goes the other way: a packet set is encoded and its bytes go out on one channel. A
 * stream that cannot be cut into messages marks the link broken, and its data is ignored until a
 * new connect or a reuse clears the mark.
 */
#include "pelk/message/PelkMessageServer.h"

#include <new>

#include "pelk/base/PelkSettings.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/PacketSet.h"

// ---------------------------------------------------------------- server

CPelkMessageServer::~CPelkMessageServer() {
  // Cleared first, so the links' forwarders find no server sink from here on.
  m_pMsgSink.store(nullptr);
  // The links report to this object's sink: close them while it still exists.
  Close();
}

// Creating this type here is what makes the downcast in FindOrCreate valid. A failed allocation
// gives null instead of an exception.
CPelkConnection* CPelkMessageServer::NewConnection() { return new (std::nothrow) CPelkMessageConnection(this); }

CPelkMessageLink* CPelkMessageServer::FindOrCreate(int64_t nKey) {
  CPelkConnection* pLink = CPelkServer::FindOrCreate(nKey);
  // CPelkMessageLink is the second base of the connection, so the pointer has to pass through the
  // derived type to be adjusted.
  return pLink != nullptr ? static_cast<CPelkMessageConnection*>(pLink) : nullptr;
}

void CPelkMessageServer::Release() {
  SetMessageSink(nullptr);
  CPelkServer::Release();
}

// ---------------------------------------------------------------- connection

CPelkMessageConnection::CPelkMessageConnection(CPelkMessageServer* pServer)
    : CPelkConnection(pServer), m_pMsgServer(pServer), m_MsgApi(GetCore(), *this) {
  // Done in the body, when the forwarder member already exists.
  GetCore().SetSink(&m_MsgForwarder);
  GetCore().SetChannelSink(&m_MsgForwarder);
}

CPelkMessageConnection::~CPelkMessageConnection() {
  // The forwarder and the states are destroyed before the base class is, so the core is closed
  // while they still exist.
  GetCore().Close();
  ResetStates();
}

CPelkMessageServerApi* CPelkMessageConnection::GetMessageServer() { return m_pMsgServer; }

CPelkMessageServerSink* CPelkMessageConnection::ServerSink() const {
  // Loaded anew at each call, so a sink cleared by Release is gone for the next event.
  return m_pMsgServer != nullptr ? m_pMsgServer->GetMessageSink() : nullptr;
}

void CPelkMessageConnection::ResetStates() {
  for (auto& s : m_RecvState) s.Reset();
  for (auto& s : m_AckState) s.Reset();
}

// Wipes what the previous use left: half-read messages, the link's sink, the broken mark and the
// count flag. The flag is cleared without lowering the server's count, which is the work of
// OnClose, so a counted link has to be reported closed before it is reused.
void CPelkMessageConnection::OnReuse() {
  ResetStates();
  m_pLinkSink.store(nullptr);
  m_bBroken.store(0);
  m_bCounted.store(0);
  CPelkConnection::OnReuse();
}

// Indexes without a range check, because Feed has tested the channel before it asks. A link with
// no config counts as unlimited.
bool CPelkMessageConnection::HoleLimited(int32_t nChannel) {
  PelkLinkConfig* pConfig = GetCore().GetConfig();
  return pConfig != nullptr && pConfig->nHoleLimit[nChannel] != 0;
}

void CPelkMessageConnection::Corrupt() {
  // Set before closing, so that data arriving from now on is dropped at the top of Feed.
  m_bBroken.store(1);
  GetCore().Close();
  // Runs the close handling directly: the sinks are told and the states emptied. The count flag
  // keeps a second pass from lowering the server's count again.
  m_MsgForwarder.OnClose();
}

// Which sink calls report a direction's messages: the received ones or the acknowledged ones.
struct CPelkMessageConnection::FeedRoutes {
  void (CPelkMessageServerSink::*channelRaw)(CPelkMessageLink*, int32_t, const uint8_t*, int32_t);
  void (CPelkMessageServerSink::*raw)(CPelkMessageLink*, const uint8_t*, int32_t);
  void (CPelkMessageServerSink::*channelSet)(CPelkMessageLink*, int32_t, CPelkMessage*);
  void (CPelkMessageLinkSink::*linkSet)(CPelkMessageLink*, CPelkMessage*);
  void (CPelkMessageServerSink::*set)(CPelkMessageLink*, CPelkMessage*);
  void (CPelkMessageLinkSink::*linkChannelMessage)(CPelkMessageLink*, int32_t, const uint8_t*, int32_t, int32_t);
  void (CPelkMessageServerSink::*channelMessage)(CPelkMessageLink*, int32_t, const uint8_t*, int32_t, int32_t);
  void (CPelkMessageLinkSink::*linkMessage)(CPelkMessageLink*, const uint8_t*, int32_t, int32_t);
  void (CPelkMessageServerSink::*message)(CPelkMessageLink*, const uint8_t*, int32_t, int32_t);
};

namespace {
using Routes = CPelkMessageConnection::FeedRoutes;
// Initialisers are matched by position. The nine member types all differ, so a swap within one
// table does not compile, but a received call put into the acknowledged table would.
constexpr Routes kReceivedRoutes{
    &CPelkMessageServerSink::OnChannelRawReceive, &CPelkMessageServerSink::OnRawReceive,
    &CPelkMessageServerSink::OnChannelMessageSet, &CPelkMessageLinkSink::OnMessageSet,
    &CPelkMessageServerSink::OnMessageSet,        &CPelkMessageLinkSink::OnChannelMessage,
    &CPelkMessageServerSink::OnChannelMessage,    &CPelkMessageLinkSink::OnMessage,
    &CPelkMessageServerSink::OnMessage};
constexpr Routes kAckedRoutes{
    &CPelkMessageServerSink::OnChannelRawSent,        &CPelkMessageServerSink::OnRawSent,
    &CPelkMessageServerSink::OnChannelMessageSetSent, &CPelkMessageLinkSink::OnMessageSetSent,
    &CPelkMessageServerSink::OnMessageSetSent,        &CPelkMessageLinkSink::OnChannelMessageSent,
    &CPelkMessageServerSink::OnChannelMessageSent,    &CPelkMessageLinkSink::OnMessageSent,
    &CPelkMessageServerSink::OnMessageSent};
}  // namespace

void CPelkMessageConnection::FeedReceived(int32_t nChannel, bool bThroughChannelSink, const uint8_t* pData,
                                          int32_t nLength) {
  Feed(kReceivedRoutes, true, nChannel, bThroughChannelSink, pData, nLength);
}

void CPelkMessageConnection::FeedAcked(int32_t nChannel, bool bThroughChannelSink, const uint8_t* pData,
                                       int32_t nLength) {
  // The false selects m_AckState and limits each call to one message, even if more are complete in
  // the buffer.
  Feed(kAckedRoutes, false, nChannel, bThroughChannelSink, pData, nLength);
}

void CPelkMessageConnection::Feed(const FeedRoutes& r, bool bReceived, int32_t nChannel, bool bThroughChannelSink,
                                  const uint8_t* pData, int32_t nLength) {
  if (nChannel < 0 || nChannel > 3 || m_bBroken.load()) return;
  CPelkMessageServerSink* pServer = ServerSink();
  // A channel with a hole limit bypasses reassembly: its pieces go to the server's sink just as
  // they came, and the link's own sink is not called.
  if (HoleLimited(nChannel)) {
    if (pServer != nullptr) {
      if (bThroughChannelSink) {
        (pServer->*r.channelRaw)(this, nChannel, pData, nLength);
      } else {
        (pServer->*r.raw)(this, pData, nLength);
      }
    }
    return;
  }
  CMessageReassembly::Report report;
  // Read once, so the messages cut from this piece all go to the same sink even if SetMessageSink
  // runs meanwhile.
  CPelkMessageLinkSink* pLink = m_pLinkSink.load();
  // Without a server sink complete messages are consumed and reported to nobody.
  if (pServer != nullptr) {
    // Capturing by reference works because the reassembly calls the function only before
    // state.Feed returns.
    report = [&](const PelkMessageView& v) {
      if (v.bSet) {
        if (v.pSet == nullptr) return;  // a set that did not decode is dropped
        // Sets that come with a channel number go to the server even when the link has a sink,
        // since the link sink has no per-channel set call.
        if (bThroughChannelSink) {
          (pServer->*r.channelSet)(this, nChannel, v.pSet);
        } else if (pLink) {
          (pLink->*r.linkSet)(this, v.pSet);
        } else {
          (pServer->*r.set)(this, v.pSet);
        }
      } else if (bThroughChannelSink) {
        if (pLink) {
          (pLink->*r.linkChannelMessage)(this, nChannel, v.pData, v.nLength, v.nKind);
        } else {
          (pServer->*r.channelMessage)(this, nChannel, v.pData, v.nLength, v.nKind);
        }
      } else if (pLink) {
        (pLink->*r.linkMessage)(this, v.pData, v.nLength, v.nKind);
      } else {
        (pServer->*r.message)(this, v.pData, v.nLength, v.nKind);
      }
    };
  } else {
    report = [](const PelkMessageView&) {};
  }
  // The state depends on channel and direction alone, so channel 0 uses the same one whichever way
  // its data comes in.
  CMessageReassembly& state = bReceived ? m_RecvState[nChannel] : m_AckState[nChannel];
  // Corrupt empties the states and tells the sinks, so it waits until the reassembly loop has
  // returned.
  if (state.Feed(pData, nLength, bReceived, report) < 0) Corrupt();
}

// ---- link events

int32_t CPelkMessageConnection::CForwarder::OnAcceptRequest(const PelkSockAddr* pPeer, const uint8_t* pData,
                                                            int32_t nLength) {
  CPelkMessageServerSink* pSink = m_Owner.ServerSink();
  return pSink != nullptr ? pSink->OnAcceptRequest(&m_Owner, pPeer, pData, nLength) : 1;
}

void CPelkMessageConnection::CForwarder::OnRefused(const PelkSockAddr* pPeer, const uint8_t* pData,
                                                   int32_t nLength) {
  // With a link sink set, a refusal is reported to nobody: the server's sink is passed over and
  // the link sink has no call for it.
  if (m_Owner.m_pLinkSink.load() != nullptr) return;
  if (CPelkMessageServerSink* pSink = m_Owner.ServerSink()) pSink->OnRefused(&m_Owner, pPeer, pData, nLength);
}

void CPelkMessageConnection::CForwarder::OnConnectResult(const PelkSockAddr* /*pPeer*/, int32_t nCode,
                                                         const uint8_t* pData, int32_t nLength) {
  if (nCode == 0) {
    // A half message left from an earlier connection would otherwise be read as the start of the
    // first new one.
    m_Owner.ResetStates();
    m_Owner.m_bBroken.store(0);
    // The exchange returns the old flag, so a repeated success adds nothing until the flag has
    // been cleared again.
    if (m_Owner.m_pMsgServer != nullptr && !m_Owner.m_bCounted.exchange(1)) m_Owner.m_pMsgServer->GetHub().AddConnected(1);
  }
  if (CPelkMessageServerSink* pSink = m_Owner.ServerSink()) pSink->OnConnectResult(&m_Owner, nCode, pData, nLength);
}

void CPelkMessageConnection::CForwarder::OnControlReceive(const uint8_t* pData, int32_t nLength) {
  // The link's sink takes the place of the server's, which gets control data only when the link
  // has none.
  if (CPelkMessageLinkSink* pLink = m_Owner.m_pLinkSink.load()) {
    pLink->OnControlReceive(&m_Owner, pData, nLength);
  } else if (CPelkMessageServerSink* pSink = m_Owner.ServerSink()) {
    pSink->OnControlReceive(&m_Owner, pData, nLength);
  }
}

void CPelkMessageConnection::CForwarder::OnControlSent(const uint8_t* pData, int32_t nLength) {
  if (m_Owner.m_pLinkSink.load() != nullptr) return;
  if (CPelkMessageServerSink* pSink = m_Owner.ServerSink()) pSink->OnControlSent(&m_Owner, pData, nLength);
}

void CPelkMessageConnection::CForwarder::OnClose() {
  // As a plain server link: the close lowers the connected count once.
  if (m_Owner.m_bCounted.exchange(0) && m_Owner.m_pMsgServer != nullptr) m_Owner.m_pMsgServer->GetHub().AddConnected(-1);
  // Both sinks hear of the close, the link's first, and the states are emptied only afterwards.
  if (CPelkMessageLinkSink* pLink = m_Owner.m_pLinkSink.load()) pLink->OnClose(&m_Owner);
  if (CPelkMessageServerSink* pSink = m_Owner.ServerSink()) pSink->OnClose(&m_Owner);
  m_Owner.ResetStates();
}

void CPelkMessageConnection::CForwarder::OnReservedEx(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
  if (CPelkMessageServerSink* pSink = m_Owner.ServerSink()) pSink->OnReservedEx(&m_Owner, a, b, c, d, e);
}

int32_t CPelkMessageConnection::CForwarder::OnAskResume(const PelkFileInfo* pInfo, int32_t bFound) {
  CPelkMessageServerSink* pSink = m_Owner.ServerSink();
  // Without a sink nobody decided to take a file.
  return pSink != nullptr ? pSink->OnAskResume(&m_Owner, pInfo, bFound) : 0;
}

int32_t CPelkMessageConnection::CForwarder::OnTransferError(int32_t nCode) {
  CPelkMessageServerSink* pSink = m_Owner.ServerSink();
  return pSink != nullptr ? pSink->OnTransferError(&m_Owner, nCode) : 0;
}

// ---- sending

int32_t CPelkMessageConnection::CMessageChannelApi::SendSet(int32_t nChannel, CPacketSet* pSet) {
  if (pSet == nullptr || nChannel < 0 || nChannel > 3) return 0;
  // The argument 1 marks the encoding as a set, which the receiver tests to tell it from a plain
  // message. The size is asked for only after the encoding has succeeded.
  const uint8_t* p = pSet->Encode(1);
  if (p == nullptr) return 0;
  return Send(nChannel, p, pSet->GetEncodedSize());
}

int32_t CPelkMessageConnection::CMessageChannelApi::SendMessage(int32_t nChannel, const void* pData, int32_t nLength,
                                                                int32_t nKind) {
  if (nChannel < 0 || nChannel > 3) return 0;
  CPacketSet* pSet = AllocPacketSet();
  if (pSet == nullptr) return 0;
  pSet->SetKind(nKind & 0xFFFF);
  pSet->AddPart(pData, nLength);
  int32_t nResult = 0;
  // The bytes come from the set, so it is released only after Send has returned. A failed encoding
  // leaves the result at 0.
  if (const uint8_t* p = pSet->Encode(0)) nResult = Send(nChannel, p, pSet->GetEncodedSize());
  pSet->Release();
  return nResult;
}
