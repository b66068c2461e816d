// A one-link endpoint that carries whole messages: each message is a packet-set encoding on the
// peer's byte stream, cut back into messages on the far side, and the acknowledged bytes are cut
// the same way so the sender learns which messages arrived. Control data is framed alike.
//
// Reassembly runs on the peer's delivery thread; sending on the caller's. Close and Release join
// the peer's threads and must not be called from a sink call.
#pragma once
#include <atomic>
#include <cstdint>

#include "pelk/endpoint/PelkPeer.h"
#include "pelk/message/MessageReassembly.h"

class CPacketSet;
class CPelkMessage;

// The user's sink: the link events, then the messages. Sets are null when they did not decode.
class CPelkMessageSink : public CPelkLinkSink {
 public:
  virtual void OnMessageSet(CPelkMessage* /*pSet*/) {}
  virtual void OnMessage(const uint8_t* /*pData*/, int32_t /*nLength*/, int32_t /*nKind*/) {}
  virtual void OnMessageSetSent(CPelkMessage* /*pSet*/) {}
  virtual void OnMessageSent(const uint8_t* /*pData*/, int32_t /*nLength*/, int32_t /*nKind*/) {}
  virtual void OnControlSet(CPelkMessage* /*pSet*/) {}
  virtual void OnControlMessage(const uint8_t* /*pData*/, int32_t /*nLength*/, int32_t /*nKind*/) {}
  virtual void OnControlSetSent(CPelkMessage* /*pSet*/) {}
  virtual void OnControlMessageSent(const uint8_t* /*pData*/, int32_t /*nLength*/, int32_t /*nKind*/) {}
};

class CPelkMessageStream : public CPelkLink, private CPelkLinkSink, private CPelkChannelSink {
 public:
  CPelkMessageStream();
  ~CPelkMessageStream() override;
  CPelkMessageStream(const CPelkMessageStream&) = delete;
  CPelkMessageStream& operator=(const CPelkMessageStream&) = delete;

  // ---- CPelkLink ----
  const char* GetName() override { return m_szName; }
  void SetName(const char* pszName) override { StoreName(m_szName, pszName); }
  int32_t IsConnected() override { return m_Peer.IsConnected(); }
  int32_t IsBusy() override { return m_Peer.IsBusy(); }
  int32_t GetQueuedBytes() override { return m_Peer.GetQueuedBytes(); }
  int32_t SendRaw(const PelkSockAddr* pAddr, const void* pData, int32_t nLength) override {
    return m_Peer.SendRaw(pAddr, pData, nLength);
  }
  int32_t SendRawTo(const PelkSockAddr* pAddr, const void* pData, int32_t nLength) override {
    return m_Peer.SendRawTo(pAddr, pData, nLength);
  }
  // Raw stream data would break the framing.
  int32_t Send(const void*, int32_t) override { return 0; }
  int32_t SendAndWait(const void* pData, int32_t nLength, uint32_t nMs) override {
    return m_Peer.SendAndWait(pData, nLength, nMs);
  }
  int32_t SendControl(const void* pData, int32_t nLength) override { return m_Peer.SendControl(pData, nLength); }
  int64_t GetPeerKey() override { return m_Peer.GetPeerKey(); }
  int32_t GetQueueLimit() override { return m_Peer.GetQueueLimit(); }
  void SetQueueLimit(int32_t nBytes) override { m_Peer.SetQueueLimit(nBytes); }
  void ClearQueue() override { m_Peer.ClearQueue(); }
  void SetTimeouts(int32_t nConnectS, int32_t nIdleS, float fKeepAliveS) override {
    m_Peer.SetTimeouts(nConnectS, nIdleS, fKeepAliveS);
  }
  // Closes the peer (joining its threads), then resets every state.
  void Close() override;
  void SetSink(CPelkLinkSink*) override {}
  PelkSockAddr* GetLocalAddress(PelkSockAddr* pOut) override { return m_Peer.GetLocalAddress(pOut); }
  PelkSockAddr* GetPeerAddress(PelkSockAddr* pOut) override { return m_Peer.GetPeerAddress(pOut); }
  PelkSockAddr* GetReflexiveAddress(PelkSockAddr* pOut) override { return m_Peer.GetReflexiveAddress(pOut); }
  CPelkStats* GetStats() override { return m_Peer.GetStats(); }
  PelkLinkConfig* GetConfig() override { return m_Peer.GetConfig(); }
  CPelkUserDataBuffer* GetBuffer() override { return m_Peer.GetBuffer(); }
  void SetAckMode(int32_t nMode) override { m_Peer.SetAckMode(nMode); }
  CPathProbe* GetProbe() override { return m_Peer.GetProbe(); }
  void SetRelayId(uint32_t nId) override { m_Peer.SetRelayId(nId); }
  CPelkChannelApi* GetChannelApi() override { return &m_ChannelApi; }
  int32_t SetAvServer(int32_t bEnable, const char* pszIp, int32_t nPort) override {
    return m_Peer.SetAvServer(bEnable, pszIp, nPort);
  }
  int32_t SetProxyServer(int32_t bEnable, const char* pszIp, int32_t nPort) override {
    return m_Peer.SetProxyServer(bEnable, pszIp, nPort);
  }

  // ---- messages ----
  // The caller's set, with the multi-part bit; the caller keeps it.
  int32_t SendSet(CPacketSet* pSet);
  // One plain message of the low 16 bits of the kind; 0 when the set refuses the data.
  int32_t SendMessage(const void* pData, int32_t nLength, int32_t nKind);
  void SetMessageSink(CPelkMessageSink* pSink) { m_pMsgSink.store(pSink); }
  void Release();

  // ---- the endpoint behind it ----
  int32_t Open(const char* pszIp, int32_t nPort) { return m_Peer.Open(pszIp, nPort); }
  int32_t Connect(const char* pszHost, int32_t nPort, int32_t bSync) { return m_Peer.Connect(pszHost, nPort, bSync); }
  CPelkPeer& GetPeer() { return m_Peer; }

  // The reassembly of one direction of one channel (for tests and fuzzing): pieces as the peer
  // reports them.
  void FeedReceived(int32_t nChannel, const uint8_t* pData, int32_t nLength);
  void FeedAcked(int32_t nChannel, const uint8_t* pData, int32_t nLength);
  void FeedControl(int32_t bReceived, const uint8_t* pData, int32_t nLength);

 private:
  class CChannelApi : public CPelkChannelApi {
   public:
    explicit CChannelApi(CPelkMessageStream& owner) : m_Owner(owner) {}
    int32_t GetChannelCount() override;
    int32_t Send(int32_t nChannel, const void* pData, int32_t nLength) override;
    int32_t SendAndWait(int32_t nChannel, const void* pData, int32_t nLength, uint32_t nMs) override;
    int32_t SendSet(int32_t nChannel, CPacketSet* pSet) override;
    int32_t SendMessage(int32_t nChannel, const void* pData, int32_t nLength, int32_t nKind) override;
    void SetChannelSink(CPelkChannelSink* pSink) override { m_Owner.m_pChannelMsgSink.store(pSink); }
    int32_t IsChannelBusy(int32_t nChannel) override;
    int32_t SetChannelQueueLimit(int32_t nChannel, int32_t nBytes) override;
    int32_t GetChannelQueueLimit(int32_t nChannel) override;

   private:
    CPelkMessageStream& m_Owner;
  };

  // CPelkLinkSink (from the peer)
  int32_t OnAcceptRequest(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) override;
  void OnRefused(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) override;
  void OnConnectResult(const PelkSockAddr* pPeer, int32_t nCode, const uint8_t* pData, int32_t nLength) override;
  void OnReceive(const uint8_t* pData, int32_t nLength) override { FeedReceived(0, pData, nLength); }
  void OnSent(const uint8_t* pData, int32_t nLength) override { FeedAcked(0, pData, nLength); }
  void OnControlReceive(const uint8_t* pData, int32_t nLength) override { FeedControl(1, pData, nLength); }
  void OnControlSent(const uint8_t* pData, int32_t nLength) override { FeedControl(0, pData, nLength); }
  void OnClose() override;
  // CPelkChannelSink (from the peer)
  void OnChannelReceive(int32_t nChannel, const uint8_t* pData, int32_t nLength) override;
  void OnChannelSent(int32_t nChannel, const uint8_t* pData, int32_t nLength) override;

  int32_t SendEncoded(int32_t nChannel, CPacketSet* pSet, int32_t nFlag);
  bool HoleLimited(int32_t nChannel);
  // One direction's reassembly: received, or acknowledged by the peer.
  void Feed(bool bReceived, int32_t nChannel, const uint8_t* pData, int32_t nLength);
  // A corrupt head: the link closes and the user hears OnClose.
  void Corrupt();
  void ResetStates();

  char m_szName[kNameSize] = {};
  CChannelApi m_ChannelApi{*this};
  std::atomic<CPelkMessageSink*> m_pMsgSink{nullptr};
  std::atomic<CPelkChannelSink*> m_pChannelMsgSink{nullptr};
  CPelkPeer m_Peer;
  CMessageReassembly m_RecvState[4];
  CMessageReassembly m_AckState[4];
  CMessageReassembly m_CtlRecvState;
  CMessageReassembly m_CtlAckState;
  std::atomic<int32_t> m_bBroken{0};  // after a corrupt head, until the next connect
};
