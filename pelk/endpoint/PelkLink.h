// The joints between a transport link and the code that uses it: the link interface CPelkLink, the
// per-channel operations, the handshake user data, the server-level report interface and the
// forwarder that turns one link's reports into calls on its server's sink. The link-level report
// interfaces (CPelkLinkSink, CPelkChannelSink, CPelkFileSink) are in PelkLinkSink.h.
//
// Every operation has a default that does nothing and returns 0, so a composite endpoint only
// writes the operations it serves.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "pelk/base/PelkAddress.h"
#include "pelk/link/PelkLinkSink.h"
#include "pelk/link/PelkSocketOwner.h"
#include "pelk/wire/SmartBuff.h"

struct PelkLinkConfig;
struct PelkFileInfo;
class CPelkStats;
class CPathProbe;
class CPacketSet;
class CPelkLink;

// Bytes a link sends in the body of its handshake request: at most nPacketSize - 10.
class CPelkUserDataBuffer {
 public:
  CPelkUserDataBuffer() = default;
  CPelkUserDataBuffer(const CPelkUserDataBuffer&) = delete;
  CPelkUserDataBuffer& operator=(const CPelkUserDataBuffer&) = delete;
  virtual ~CPelkUserDataBuffer() = default;

  // 1 and the bytes copied; 0 with the old contents kept when the length is negative or too large.
  virtual int32_t SetData(const void* pData, int32_t nLength);
  // Null while empty.
  virtual const uint8_t* GetData();
  virtual int32_t GetLength();
  void ClearData();

 private:
  std::mutex m_lock;  // the handshake reads it on the worker while a caller may set it
  CSmartBuff m_Data;
  int32_t m_nLength = 0;
};

// Per-channel operations of a link, channels 0 to 3.
class CPelkChannelApi {
 public:
  virtual ~CPelkChannelApi() = default;
  virtual int32_t GetChannelCount() { return 4; }
  virtual int32_t Send(int32_t /*nChannel*/, const void* /*pData*/, int32_t /*nLength*/) { return 0; }
  virtual int32_t SendAndWait(int32_t /*nChannel*/, const void* /*pData*/, int32_t /*nLength*/, uint32_t /*nMs*/) {
    return 0;
  }
  // The two message operations; only a message connection serves them.
  virtual int32_t SendSet(int32_t /*nChannel*/, CPacketSet* /*pSet*/) { return 0; }
  virtual int32_t SendMessage(int32_t /*nChannel*/, const void* /*pData*/, int32_t /*nLength*/, int32_t /*nKind*/) {
    return 0;
  }
  virtual void SetChannelSink(CPelkChannelSink* /*pSink*/) {}
  virtual int32_t IsChannelBusy(int32_t /*nChannel*/) { return 1; }
  virtual int32_t SetChannelQueueLimit(int32_t nChannel, int32_t /*nBytes*/) { return nChannel; }
  virtual int32_t GetChannelQueueLimit(int32_t /*nChannel*/) { return 0; }
};

class CPelkSocket;

// The channel operations of a link that runs on one connection core; channels outside 0 to 3
// are refused.
class CCoreChannelApi : public CPelkChannelApi {
 public:
  explicit CCoreChannelApi(CPelkSocket& core) : m_Core(core) {}
  int32_t Send(int32_t nChannel, const void* pData, int32_t nLength) override;
  int32_t SendAndWait(int32_t nChannel, const void* pData, int32_t nLength, uint32_t nMs) override;
  int32_t IsChannelBusy(int32_t nChannel) override;
  int32_t SetChannelQueueLimit(int32_t nChannel, int32_t nBytes) override;
  int32_t GetChannelQueueLimit(int32_t nChannel) override;

 private:
  CPelkSocket& m_Core;
};

// The user's view of one link (one connection to one peer). It is also what its connection core
// asks of the link (CPelkSocketOwner).
class CPelkLink : public CPelkSocketOwner {
 public:
  static constexpr int32_t kNameSize = 1024;

  virtual ~CPelkLink() = default;
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual void Reserved3() {}
  virtual const char* GetName() { return ""; }
  virtual void SetName(const char* /*pszName*/) {}
  virtual int32_t IsConnected() { return 0; }
  virtual int32_t IsBusy() { return 0; }
  virtual int32_t GetQueuedBytes() { return 0; }
  // One datagram outside the channels; a connected link sends to its peer whatever the address.
  virtual int32_t SendRaw(const PelkSockAddr* /*pAddr*/, const void* /*pData*/, int32_t /*nLength*/) { return 0; }
  virtual int32_t SendRawTo(const PelkSockAddr* /*pAddr*/, const void* /*pData*/, int32_t /*nLength*/) { return 0; }
  // Stream data on channel 0: 1 queued, 0 not connected or empty.
  virtual int32_t Send(const void* /*pData*/, int32_t /*nLength*/) { return 0; }
  virtual int32_t SendAndWait(const void* /*pData*/, int32_t /*nLength*/, uint32_t /*nMs*/) { return 0; }
  virtual int32_t SendControl(const void* /*pData*/, int32_t /*nLength*/) { return 0; }
  virtual int64_t GetPeerKey() { return 0; }
  virtual int32_t GetQueueLimit() { return 0; }
  virtual void SetQueueLimit(int32_t /*nBytes*/) {}
  virtual void ClearQueue() {}
  virtual void SetTimeouts(int32_t /*nConnectS*/, int32_t /*nIdleS*/, float /*fKeepAliveS*/) {}
  virtual void Close() {}
  virtual void SetSink(CPelkLinkSink* /*pSink*/) {}
  // Each fills the caller's record and returns it.
  virtual PelkSockAddr* GetLocalAddress(PelkSockAddr* pOut) {
    if (pOut) *pOut = PelkSockAddr{};
    return pOut;
  }
  virtual PelkSockAddr* GetPeerAddress(PelkSockAddr* pOut) {
    if (pOut) *pOut = PelkSockAddr{};
    return pOut;
  }
  virtual PelkSockAddr* GetReflexiveAddress(PelkSockAddr* pOut) {
    if (pOut) *pOut = PelkSockAddr{};
    return pOut;
  }
  virtual CPelkStats* GetStats() { return nullptr; }
  // Writable in place.
  virtual PelkLinkConfig* GetConfig() { return nullptr; }
  virtual CPelkUserDataBuffer* GetBuffer() { return nullptr; }

  // CPelkSocketOwner
  CPelkLink* GetOwnerLink() override { return this; }
  PelkSockAddr GetOwnerLocalAddress() override {
    PelkSockAddr a;
    GetLocalAddress(&a);
    return a;
  }
  void GetOwnerUserData(const uint8_t** ppData, int32_t* pLength) override;
  virtual void SetAckMode(int32_t /*nMode*/) {}
  virtual CPathProbe* GetProbe() { return nullptr; }
  virtual void SetRelayId(uint32_t /*nId*/) {}
  virtual CPelkChannelApi* GetChannelApi() { return nullptr; }
  virtual int32_t SetAvServer(int32_t /*bEnable*/, const char* /*pszIp*/, int32_t /*nPort*/) { return 0; }
  virtual int32_t SetProxyServer(int32_t /*bEnable*/, const char* /*pszIp*/, int32_t /*nPort*/) { return 0; }
  // Channel 0's bytes not yet acknowledged by the peer: queued plus in flight (GetQueuedBytes counts
  // only the queue, which a slow link empties into its window long before the peer has the bytes).
  virtual int64_t GetPendingBytes() { return 0; }

 protected:
  // The name rule of every link: the whole buffer cleared, at most 1023 characters kept.
  static void StoreName(char (&szName)[kNameSize], const char* pszName);
};

// A server endpoint's reports, the reporting link first, so one object serves every link.
class CPelkServerSink {
 public:
  virtual ~CPelkServerSink() = default;
  virtual int32_t OnAcceptRequest(CPelkLink* /*pLink*/, const PelkSockAddr* /*pPeer*/, const uint8_t* /*pData*/,
                                  int32_t /*nLength*/) {
    return 1;
  }
  virtual void OnRefused(CPelkLink* /*pLink*/, const PelkSockAddr* /*pPeer*/, const uint8_t* /*pData*/,
                         int32_t /*nLength*/) {}
  virtual void OnConnectResult(CPelkLink* /*pLink*/, int32_t /*nCode*/, const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnChannelReceive(CPelkLink* /*pLink*/, int32_t /*nChannel*/, const uint8_t* /*pData*/,
                                int32_t /*nLength*/) {}
  virtual void OnReceive(CPelkLink* /*pLink*/, const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnChannelSent(CPelkLink* /*pLink*/, int32_t /*nChannel*/, const uint8_t* /*pData*/,
                             int32_t /*nLength*/) {}
  virtual void OnSent(CPelkLink* /*pLink*/, const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnControlReceive(CPelkLink* /*pLink*/, const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnControlSent(CPelkLink* /*pLink*/, const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnClose(CPelkLink* /*pLink*/) {}
  virtual void OnReservedEx(CPelkLink* /*pLink*/, int32_t, int32_t, int32_t, int32_t, int32_t) {}
  // 1 receive as a new file, 2 resume, anything else refuses.
  virtual int32_t OnAskResume(CPelkLink* /*pLink*/, const PelkFileInfo* /*pInfo*/, int32_t bFound) {
    return bFound + 1;
  }
  virtual int32_t OnTransferError(CPelkLink* /*pLink*/, int32_t /*nCode*/) { return 0; }
};

// The file-transfer operations of a link.
class CPelkFileInterface {
 public:
  virtual ~CPelkFileInterface() = default;
  virtual double GetProgress(int32_t /*bSender*/) { return 0.0; }
  virtual int32_t SendFile(const char* /*pszPath*/) { return 0; }
  virtual int32_t IsDone(int32_t /*bSender*/) { return 0; }
  virtual void SetSaveDir(const char* /*pszDir*/) {}
  virtual void SetSavePath(const char* /*pszPath*/) {}
  virtual void SetSink(CPelkLinkSink* /*pSink*/) {}
  virtual void Cancel(int32_t /*bSender*/) {}
  virtual void Accept(int32_t /*bResume*/) {}
};

// The link as a file-transfer core uses it.
class CPelkTransferLink {
 public:
  virtual ~CPelkTransferLink() = default;
  // Channel 0: file control (type 10) when bControl is set, else file data (type 8).
  virtual int32_t Send(const void* /*pData*/, int32_t /*nLength*/, int32_t /*bControl*/) { return 0; }
  virtual int32_t IsConnected() { return 0; }
  virtual int32_t IsBusy() { return 0; }
  virtual CPelkStats* GetStats() { return nullptr; }
};

// What the links of one server share for their reports: the sink pointer (swapped by the user while
// the worker reports), the connected-link count and the reflexive-address record.
class CPelkSinkHub {
 public:
  void SetSink(CPelkServerSink* pSink) { m_pSink.store(pSink, std::memory_order_release); }
  CPelkServerSink* GetSink() const { return m_pSink.load(std::memory_order_acquire); }
  int32_t GetConnectedCount() const { return m_nConnected.load(); }
  void AddConnected(int32_t n) { m_nConnected.fetch_add(n); }
  void ResetConnected() { m_nConnected.store(0); }

  void EnableReflexive(bool bEnable);
  bool IsReflexiveEnabled() const { return m_bReflexive.load(); }
  void StoreReflexive(const PelkSockAddr& addr);
  // 1 and the recorded address while the record is enabled, else 0.
  int32_t GetReflexive(PelkSockAddr* pOut);

 private:
  std::atomic<CPelkServerSink*> m_pSink{nullptr};
  std::atomic<int32_t> m_nConnected{0};
  std::atomic<bool> m_bReflexive{false};
  std::mutex m_lock;
  PelkSockAddr m_Reflexive;
};

// The link sink and channel sink of a server's link: every report becomes the server sink's call
// with the link first. With no sink: requests are accepted, file offers refused, transfer errors
// answered 0, everything else dropped.
class CPelkLinkSinkForwarder : public CPelkLinkSink, public CPelkChannelSink {
 public:
  CPelkLinkSinkForwarder() = default;
  CPelkLinkSinkForwarder(CPelkLink* pLink, CPelkSinkHub* pHub) : m_pLink(pLink), m_pHub(pHub) {}
  void Bind(CPelkLink* pLink, CPelkSinkHub* pHub) {
    m_pLink = pLink;
    m_pHub = pHub;
  }

  int32_t OnAcceptRequest(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) override;
  void OnRefused(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) override;
  void OnConnectResult(const PelkSockAddr* pPeer, int32_t nCode, const uint8_t* pData, int32_t nLength) override;
  void OnReceive(const uint8_t* pData, int32_t nLength) override;
  void OnSent(const uint8_t* pData, int32_t nLength) override;
  void OnControlReceive(const uint8_t* pData, int32_t nLength) override;
  void OnControlSent(const uint8_t* pData, int32_t nLength) override;
  void OnClose() override;
  void OnReservedEx(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) override;
  int32_t OnAskResume(const PelkFileInfo* pInfo, int32_t bFound) override;
  int32_t OnTransferError(int32_t nCode) override;

  void OnChannelReceive(int32_t nChannel, const uint8_t* pData, int32_t nLength) override;
  void OnChannelSent(int32_t nChannel, const uint8_t* pData, int32_t nLength) override;

 protected:
  // Runs first on a close: stop and reset the link's file-transfer core.
  virtual void StopFileCore() {}

 private:
  CPelkServerSink* Sink() const { return m_pHub ? m_pHub->GetSink() : nullptr; }

  CPelkLink* m_pLink = nullptr;
  CPelkSinkHub* m_pHub = nullptr;
};
