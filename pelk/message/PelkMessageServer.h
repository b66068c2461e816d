// A server endpoint whose links carry whole messages: every link is a CPelkMessageConnection that
// sends each message as a packet-set encoding and cuts each channel's bytes back into messages,
// reported to the link's own message sink or the server's. Control data is not framed here.
//
// Reassembly and every sink call run on the server's worker; sending on callers' threads.
#pragma once
#include <atomic>
#include <cstdint>

#include "pelk/endpoint/PelkConnection.h"
#include "pelk/endpoint/PelkServer.h"
#include "pelk/message/MessageReassembly.h"

class CPacketSet;
class CPelkMessage;
class CPelkMessageLink;
class CPelkMessageServerApi;
struct PelkFileInfo;

// The server's reports, the reporting link's message interface first.
class CPelkMessageServerSink {
 public:
  virtual ~CPelkMessageServerSink() = default;
  // The default accepts, the same answer the forwarder gives when no sink is set.
  virtual int32_t OnAcceptRequest(CPelkMessageLink*, const PelkSockAddr*, const uint8_t*, int32_t) { return 1; }
  virtual void OnRefused(CPelkMessageLink*, const PelkSockAddr*, const uint8_t*, int32_t) {}
  // Called for failures as well as successes. On code 0 the reassembly states have been emptied
  // before this call.
  virtual void OnConnectResult(CPelkMessageLink*, int32_t /*nCode*/, const uint8_t*, int32_t) {}
  // The raw calls carry pieces of a channel with a hole limit as they arrived; their ends need not
  // match the ends of messages.
  virtual void OnChannelRawReceive(CPelkMessageLink*, int32_t /*nChannel*/, const uint8_t*, int32_t) {}
  virtual void OnRawReceive(CPelkMessageLink*, const uint8_t*, int32_t) {}
  virtual void OnChannelRawSent(CPelkMessageLink*, int32_t /*nChannel*/, const uint8_t*, int32_t) {}
  virtual void OnRawSent(CPelkMessageLink*, const uint8_t*, int32_t) {}
  virtual void OnControlReceive(CPelkMessageLink*, const uint8_t*, int32_t) {}
  virtual void OnControlSent(CPelkMessageLink*, const uint8_t*, int32_t) {}
  virtual void OnClose(CPelkMessageLink*) {}
  virtual void OnReservedEx(CPelkMessageLink*, int32_t, int32_t, int32_t, int32_t, int32_t) {}
  virtual int32_t OnAskResume(CPelkMessageLink*, const PelkFileInfo*, int32_t /*bFound*/) { return 0; }
  virtual int32_t OnTransferError(CPelkMessageLink*, int32_t /*nCode*/) { return 0; }
  // The set is released right after the call returns, so a sink takes what it needs during the
  // call. Sets that did not decode are not reported.
  virtual void OnChannelMessageSet(CPelkMessageLink*, int32_t /*nChannel*/, CPelkMessage*) {}
  // The bytes lie in the reassembly buffer, after the part table, and hold only until the call
  // returns.
  virtual void OnChannelMessage(CPelkMessageLink*, int32_t /*nChannel*/, const uint8_t*, int32_t, int32_t /*nKind*/) {}
  virtual void OnMessageSet(CPelkMessageLink*, CPelkMessage*) {}
  virtual void OnMessage(CPelkMessageLink*, const uint8_t*, int32_t, int32_t /*nKind*/) {}
  // The calls ending in Sent report this side's own messages, cut again from the acknowledged
  // bytes.
  virtual void OnChannelMessageSetSent(CPelkMessageLink*, int32_t /*nChannel*/, CPelkMessage*) {}
  virtual void OnChannelMessageSent(CPelkMessageLink*, int32_t /*nChannel*/, const uint8_t*, int32_t,
                                    int32_t /*nKind*/) {}
  virtual void OnMessageSetSent(CPelkMessageLink*, CPelkMessage*) {}
  virtual void OnMessageSent(CPelkMessageLink*, const uint8_t*, int32_t, int32_t /*nKind*/) {}
};

// One link's own reports.
class CPelkMessageLinkSink {
 public:
  virtual ~CPelkMessageLinkSink() = default;
  // Called before the server sink's OnClose, which follows in any case if that sink is set.
  virtual void OnClose(CPelkMessageLink*) {}
  // Takes the place of the server sink's call and is not made in addition to it.
  virtual void OnControlReceive(CPelkMessageLink*, const uint8_t*, int32_t) {}
  virtual void Reserved0(CPelkMessageLink*) {}
  // The message calls here are made only while the server has a sink too; without one Feed reports
  // to nobody.
  virtual void OnChannelMessage(CPelkMessageLink*, int32_t /*nChannel*/, const uint8_t*, int32_t, int32_t /*nKind*/) {}
  // Gets only sets that arrive without a channel number; the others go to the server's
  // OnChannelMessageSet.
  virtual void OnMessageSet(CPelkMessageLink*, CPelkMessage*) {}
  virtual void OnMessage(CPelkMessageLink*, const uint8_t*, int32_t, int32_t /*nKind*/) {}
  virtual void Reserved1(CPelkMessageLink*) {}
  virtual void OnChannelMessageSent(CPelkMessageLink*, int32_t /*nChannel*/, const uint8_t*, int32_t,
                                    int32_t /*nKind*/) {}
  virtual void OnMessageSetSent(CPelkMessageLink*, CPelkMessage*) {}
  virtual void OnMessageSent(CPelkMessageLink*, const uint8_t*, int32_t, int32_t /*nKind*/) {}
};

// What a user of one link works with; both sends go out on channel 0.
class CPelkMessageLink {
 public:
  virtual ~CPelkMessageLink() = default;
  virtual CPelkLink* GetLink() = 0;
  // The caller's set with the multi-part bit, on channel 0; the caller keeps it.
  virtual int32_t SendSet(CPacketSet* pSet) = 0;
  // Gives 0 when no set could be allocated or encoded, otherwise what the channel's Send returned.
  virtual int32_t SendMessage(const void* pData, int32_t nLength, int32_t nKind) = 0;
  // Null hands the link's reports back to the server's sink. The sink is not owned, and a reuse of
  // the link drops it.
  virtual void SetMessageSink(CPelkMessageLinkSink* pSink) = 0;
  virtual CPelkMessageServerApi* GetMessageServer() = 0;
};

class CPelkMessageServerApi {
 public:
  virtual ~CPelkMessageServerApi() = default;
  virtual CPelkServer* GetServer() = 0;
  // Can return null, so the result has to be tested before use.
  virtual CPelkMessageLink* FindOrCreate(int64_t nKey) = 0;
  virtual void SetMessageSink(CPelkMessageServerSink* pSink) = 0;
  // Clears the message sink, then closes and deletes the server.
  virtual void Release() = 0;
};

class CPelkMessageServer;

// One object is both the transport link and the message link. The inherited core raises events,
// m_MsgForwarder receives them, and the Feed methods cut their bytes into messages for the link's
// sink or the server's.
class CPelkMessageConnection : public CPelkConnection, public CPelkMessageLink {
 public:
  explicit CPelkMessageConnection(CPelkMessageServer* pServer);
  ~CPelkMessageConnection() override;

  // ---- CPelkMessageLink ----
  CPelkLink* GetLink() override { return this; }
  int32_t SendSet(CPacketSet* pSet) override { return m_MsgApi.SendSet(0, pSet); }
  int32_t SendMessage(const void* pData, int32_t nLength, int32_t nKind) override {
    return m_MsgApi.SendMessage(0, pData, nLength, nKind);
  }
  void SetMessageSink(CPelkMessageLinkSink* pSink) override { m_pLinkSink.store(pSink); }
  CPelkMessageServerApi* GetMessageServer() override;

  // Returns the framing channel API, so callers who ask for channels can send messages on 0 to 3
  // and not just on channel 0.
  CPelkChannelApi* GetChannelApi() override { return &m_MsgApi; }
  void OnReuse() override;

  // The reassembly entries (the server's worker; tests and fuzzing call them directly).
  void FeedReceived(int32_t nChannel, bool bThroughChannelSink, const uint8_t* pData, int32_t nLength);
  // bThroughChannelSink only chooses between the sink calls with and without a channel number.
  void FeedAcked(int32_t nChannel, bool bThroughChannelSink, const uint8_t* pData, int32_t nLength);

  // Public so that the two route tables, which stand outside the class, can name it.
  struct FeedRoutes;  // the sink calls of one direction, received or acknowledged

 private:
  // Stands between the core and the connection as both link sink and channel sink. It holds
  // nothing but a reference to its owner and is a member of that owner, so the reference stays
  // valid for its whole life.
  class CForwarder : public CPelkLinkSink, public CPelkChannelSink {
   public:
    explicit CForwarder(CPelkMessageConnection& owner) : m_Owner(owner) {}
    int32_t OnAcceptRequest(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) override;
    void OnRefused(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) override;
    void OnConnectResult(const PelkSockAddr* pPeer, int32_t nCode, const uint8_t* pData, int32_t nLength) override;
    // Data that comes without a channel number belongs to channel 0.
    void OnReceive(const uint8_t* pData, int32_t nLength) override { m_Owner.FeedReceived(0, false, pData, nLength); }
    void OnSent(const uint8_t* pData, int32_t nLength) override { m_Owner.FeedAcked(0, false, pData, nLength); }
    void OnControlReceive(const uint8_t* pData, int32_t nLength) override;
    void OnControlSent(const uint8_t* pData, int32_t nLength) override;
    void OnClose() override;
    void OnReservedEx(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) override;
    int32_t OnAskResume(const PelkFileInfo* pInfo, int32_t bFound) override;
    int32_t OnTransferError(int32_t nCode) override;
    // The true makes the resulting report name the channel, even for channel 0.
    void OnChannelReceive(int32_t nChannel, const uint8_t* pData, int32_t nLength) override {
      m_Owner.FeedReceived(nChannel, true, pData, nLength);
    }
    void OnChannelSent(int32_t nChannel, const uint8_t* pData, int32_t nLength) override {
      m_Owner.FeedAcked(nChannel, true, pData, nLength);
    }

   private:
    CPelkMessageConnection& m_Owner;
  };
  // Adds framing to the core's channel API: both methods encode a packet set and pass the bytes to
  // the inherited Send.
  class CMessageChannelApi : public CCoreChannelApi {
   public:
    CMessageChannelApi(CPelkSocket& core, CPelkMessageConnection& owner) : CCoreChannelApi(core), m_Owner(owner) {}
    int32_t SendSet(int32_t nChannel, CPacketSet* pSet) override;
    int32_t SendMessage(int32_t nChannel, const void* pData, int32_t nLength, int32_t nKind) override;

   private:
    CPelkMessageConnection& m_Owner;
  };

  CPelkMessageServerSink* ServerSink() const;
  bool HoleLimited(int32_t nChannel);
  void Feed(const FeedRoutes& r, bool bReceived, int32_t nChannel, bool bThroughChannelSink, const uint8_t* pData,
            int32_t nLength);
  // Reached when a head announces a body above kMaxBody. With the length unusable there is no
  // telling where the next head starts, so the link is ended.
  void Corrupt();
  void ResetStates();

  // Not owned; it is the server whose NewConnection built this link.
  CPelkMessageServer* m_pMsgServer;
  // The forwarder only stores the reference while the connection is still being built.
  CForwarder m_MsgForwarder{*this};
  CMessageChannelApi m_MsgApi;
  // Atomic because SetMessageSink may run on a caller's thread while the worker reads the pointer.
  std::atomic<CPelkMessageLinkSink*> m_pLinkSink{nullptr};
  // Bytes from the peer, one state per channel. The states have no lock, so they stay with the
  // worker.
  CMessageReassembly m_RecvState[4];
  // This side's own bytes as they are acknowledged, kept apart because the two directions are
  // separate streams with their own message boundaries.
  CMessageReassembly m_AckState[4];
  // Set by Corrupt. While it is 1 Feed drops data; a successful connect or OnReuse clears it.
  std::atomic<int32_t> m_bBroken{0};
  std::atomic<int32_t> m_bCounted{0};  // this link's connect is in the server's count
};

// Supplies message connections to the plain server through NewConnection and adds one sink that
// its links share.
class CPelkMessageServer : public CPelkServer, public CPelkMessageServerApi {
 public:
  CPelkMessageServer() = default;
  ~CPelkMessageServer() override;

  // ---- CPelkMessageServerApi ----
  CPelkServer* GetServer() override { return this; }
  CPelkMessageLink* FindOrCreate(int64_t nKey) override;
  void SetMessageSink(CPelkMessageServerSink* pSink) override { m_pMsgSink.store(pSink); }
  void Release() override;
  CPelkMessageServerSink* GetMessageSink() const { return m_pMsgSink.load(); }

 protected:
  CPelkConnection* NewConnection() override;

 private:
  // Not owned. Events load it as they happen, so the sink has to live until it has been replaced
  // and calls already under way have returned.
  std::atomic<CPelkMessageServerSink*> m_pMsgSink{nullptr};
};
