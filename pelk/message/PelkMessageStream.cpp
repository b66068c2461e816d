/*
 * Carries whole messages over a single peer link. Sending encodes a packet set and puts its bytes
 * on a channel; received and acknowledged bytes pass through reassembly states, one per channel
 * and direction with a further pair for control data, and come out as sink calls. Channels with a
 * hole limit skip this and deliver raw pieces to the channel sink. A corrupt stream closes the
 * link and stops parsing until the next successful connect.
 */
#include "pelk/message/PelkMessageStream.h"

#include "pelk/base/PelkSettings.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/PacketSet.h"

CPelkMessageStream::CPelkMessageStream() {
  // The object is its own sink in both roles; the casts name the base class that each setter is to
  // get.
  m_Peer.SetSink(static_cast<CPelkLinkSink*>(this));
  m_Peer.GetCore().SetChannelSink(static_cast<CPelkChannelSink*>(this));
}

CPelkMessageStream::~CPelkMessageStream() {
  // The peer has this object as its sink, so it is closed while the states still exist.
  m_Peer.Close();
  ResetStates();
}

void CPelkMessageStream::Close() {
  m_Peer.Close();
  ResetStates();
}

void CPelkMessageStream::Release() {
  // The sink is detached before closing. Because of the delete, the object must come from new and
  // must not be touched after this call.
  SetMessageSink(nullptr);
  Close();
  delete this;
}

void CPelkMessageStream::ResetStates() {
  for (auto& s : m_RecvState) s.Reset();
  for (auto& s : m_AckState) s.Reset();
  m_CtlRecvState.Reset();
  m_CtlAckState.Reset();
}

// The set must not be null, which the callers see to, and it stays theirs. A flag of 1 marks a
// multi-part set, 0 a plain message.
int32_t CPelkMessageStream::SendEncoded(int32_t nChannel, CPacketSet* pSet, int32_t nFlag) {
  const uint8_t* p = pSet->Encode(nFlag);
  const int32_t n = pSet->GetEncodedSize();
  if (p == nullptr) return 0;
  return m_Peer.GetCore().Send(nChannel, p, n, kPelkTypeStream);
}

int32_t CPelkMessageStream::SendSet(CPacketSet* pSet) { return pSet != nullptr ? SendEncoded(0, pSet, 1) : 0; }

int32_t CPelkMessageStream::SendMessage(const void* pData, int32_t nLength, int32_t nKind) {
  return m_ChannelApi.SendMessage(0, pData, nLength, nKind);
}

// The range test is needed because OnChannelReceive and OnChannelSent ask before Feed has checked
// the number: channel 7 gives false here and is then dropped by Feed.
bool CPelkMessageStream::HoleLimited(int32_t nChannel) {
  PelkLinkConfig* pConfig = m_Peer.GetConfig();
  return pConfig != nullptr && nChannel >= 0 && nChannel < 4 && pConfig->nHoleLimit[nChannel] != 0;
}

void CPelkMessageStream::Corrupt() {
  // Set first, so data that arrives during the close is no longer parsed.
  m_bBroken.store(1);
  m_Peer.GetCore().Close();
  OnClose();
}

void CPelkMessageStream::FeedReceived(int32_t nChannel, const uint8_t* pData, int32_t nLength) {
  Feed(true, nChannel, pData, nLength);
}

void CPelkMessageStream::FeedAcked(int32_t nChannel, const uint8_t* pData, int32_t nLength) {
  Feed(false, nChannel, pData, nLength);
}

void CPelkMessageStream::Feed(bool bReceived, int32_t nChannel, const uint8_t* pData, int32_t nLength) {
  if (nChannel < 0 || nChannel > 3 || m_bBroken.load()) return;
  CPelkMessageSink* pSink = m_pMsgSink.load();
  CPelkChannelSink* pChannel = m_pChannelMsgSink.load();
  // The direction only selects the sink methods, the state and how many messages one call may
  // report; the rest of the path is shared.
  const auto onSet = bReceived ? &CPelkMessageSink::OnMessageSet : &CPelkMessageSink::OnMessageSetSent;
  const auto onMessage = bReceived ? &CPelkMessageSink::OnMessage : &CPelkMessageSink::OnMessageSent;
  const auto onChannel = bReceived ? &CPelkChannelSink::OnChannelMessage : &CPelkChannelSink::OnChannelMessageSent;
  const bool bChannel0 = nChannel == 0;
  CMessageReassembly::Report report;
  // Plain messages on channel 0 use pSink without a test inside the function, which this condition
  // makes valid. On channels 1 to 3 either sink is enough, as sets go to pSink and plain messages
  // to pChannel. Otherwise the report stays empty and messages are consumed unseen.
  if (bChannel0 ? pSink != nullptr : (pSink != nullptr || pChannel != nullptr)) {
    report = [&](const PelkMessageView& v) {
      if (v.bSet) {
        if (pSink) (pSink->*onSet)(v.pSet);
      } else if (bChannel0) {
        (pSink->*onMessage)(v.pData, v.nLength, v.nKind);
      } else if (pChannel) {
        (pChannel->*onChannel)(nChannel, v.pData, v.nLength, v.nKind);
      }
    };
  }
  CMessageReassembly& state = bReceived ? m_RecvState[nChannel] : m_AckState[nChannel];
  if (state.Feed(pData, nLength, bReceived, report) < 0) Corrupt();
}

void CPelkMessageStream::FeedControl(int32_t bReceived, const uint8_t* pData, int32_t nLength) {
  // Control data shares the broken mark with the channels, so a corrupt head in either one stops
  // both.
  if (m_bBroken.load()) return;
  CPelkMessageSink* pSink = m_pMsgSink.load();
  CMessageReassembly::Report report;
  if (pSink != nullptr) {
    report = [&](const PelkMessageView& v) {
      if (bReceived) {
        if (v.bSet) pSink->OnControlSet(v.pSet);
        else pSink->OnControlMessage(v.pData, v.nLength, v.nKind);
      } else {
        if (v.bSet) pSink->OnControlSetSent(v.pSet);
        else pSink->OnControlMessageSent(v.pData, v.nLength, v.nKind);
      }
    };
  }
  // Control bytes need states of their own, since mixing them into a channel's buffer would shift
  // its message boundaries.
  CMessageReassembly& state = bReceived ? m_CtlRecvState : m_CtlAckState;
  if (state.Feed(pData, nLength, bReceived != 0, report) < 0) Corrupt();
}

int32_t CPelkMessageStream::OnAcceptRequest(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) {
  CPelkMessageSink* pSink = m_pMsgSink.load();
  return pSink != nullptr ? pSink->OnAcceptRequest(pPeer, pData, nLength) : 1;
}

void CPelkMessageStream::OnRefused(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) {
  if (CPelkMessageSink* pSink = m_pMsgSink.load()) pSink->OnRefused(pPeer, pData, nLength);
}

void CPelkMessageStream::OnConnectResult(const PelkSockAddr* pPeer, int32_t nCode, const uint8_t* pData,
                                         int32_t nLength) {
  if (nCode == 0) {
    // Bytes left from the last connection would otherwise be taken for the first head of this one.
    // The sink is told afterwards, when parsing is possible again.
    ResetStates();
    m_bBroken.store(0);
  }
  if (CPelkMessageSink* pSink = m_pMsgSink.load()) pSink->OnConnectResult(pPeer, nCode, pData, nLength);
}

// Corrupt calls this too, so a corrupt stream ends with the same report as an ordinary close.
void CPelkMessageStream::OnClose() {
  if (CPelkMessageSink* pSink = m_pMsgSink.load()) pSink->OnClose();
  ResetStates();
}

void CPelkMessageStream::OnChannelReceive(int32_t nChannel, const uint8_t* pData, int32_t nLength) {
  if (HoleLimited(nChannel)) {
    // Raw pieces go to the channel sink alone and are dropped when none is set.
    if (CPelkChannelSink* p = m_pChannelMsgSink.load()) p->OnChannelReceive(nChannel, pData, nLength);
    return;
  }
  FeedReceived(nChannel, pData, nLength);
}

void CPelkMessageStream::OnChannelSent(int32_t nChannel, const uint8_t* pData, int32_t nLength) {
  if (HoleLimited(nChannel)) {
    if (CPelkChannelSink* p = m_pChannelMsgSink.load()) p->OnChannelSent(nChannel, pData, nLength);
    return;
  }
  FeedAcked(nChannel, pData, nLength);
}

// ---- per-channel forms

int32_t CPelkMessageStream::CChannelApi::GetChannelCount() { return m_Owner.m_Peer.GetChannelApi()->GetChannelCount(); }

int32_t CPelkMessageStream::CChannelApi::Send(int32_t nChannel, const void* pData, int32_t nLength) {
  // No head is added here. On a channel without a hole limit, a message stream at the far end
  // would read the first 6 bytes as one.
  return m_Owner.m_Peer.GetChannelApi()->Send(nChannel, pData, nLength);
}

int32_t CPelkMessageStream::CChannelApi::SendAndWait(int32_t nChannel, const void* pData, int32_t nLength,
                                                      uint32_t nMs) {
  return m_Owner.m_Peer.GetChannelApi()->SendAndWait(nChannel, pData, nLength, nMs);
}

int32_t CPelkMessageStream::CChannelApi::SendSet(int32_t nChannel, CPacketSet* pSet) {
  if (pSet == nullptr || nChannel < 0 || nChannel > 3) return 0;
  return m_Owner.SendEncoded(nChannel, pSet, 1);
}

int32_t CPelkMessageStream::CChannelApi::SendMessage(int32_t nChannel, const void* pData, int32_t nLength,
                                                      int32_t nKind) {
  if (nChannel < 0 || nChannel > 3) return 0;
  CPacketSet* pSet = AllocPacketSet();
  if (pSet == nullptr) return 0;
  pSet->SetKind(nKind & 0xFFFF);
  int32_t nResult = 0;
  // A part that cannot be added skips the send and leaves the result at 0; the set is released
  // either way.
  if (pSet->AddPart(pData, nLength)) nResult = m_Owner.SendEncoded(nChannel, pSet, 0);
  pSet->Release();
  return nResult;
}

int32_t CPelkMessageStream::CChannelApi::IsChannelBusy(int32_t nChannel) {
  // Like Send, the three forms from here on pass the channel number to the peer's API unchecked.
  return m_Owner.m_Peer.GetChannelApi()->IsChannelBusy(nChannel);
}

int32_t CPelkMessageStream::CChannelApi::SetChannelQueueLimit(int32_t nChannel, int32_t nBytes) {
  return m_Owner.m_Peer.GetChannelApi()->SetChannelQueueLimit(nChannel, nBytes);
}

int32_t CPelkMessageStream::CChannelApi::GetChannelQueueLimit(int32_t nChannel) {
  return m_Owner.m_Peer.GetChannelApi()->GetChannelQueueLimit(nChannel);
}
