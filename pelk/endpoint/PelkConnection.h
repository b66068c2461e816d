// One pooled link of a server endpoint: the connection to one peer key, with its own connection
// core and handshake user data. Everything it reports goes to the server's sink with the link
// first. A link whose last reference goes is reset and kept for the next peer.
//
// Delivery: each link has its own delivery queue, drained by the server's worker, so a packet can
// never outlive its link's current life: reuse empties the queue, and a packet meant for an old
// peer cannot reach the link's next one.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "pelk/endpoint/ConnectionTable.h"
#include "pelk/endpoint/PelkLink.h"
#include "pelk/link/PelkSocket.h"
#include "pelk/net/UdpHost.h"

class CPelkServer;

class CPelkConnection : public CPelkLink, public CPelkTableLink {
 public:
  explicit CPelkConnection(CPelkServer* pServer);
  ~CPelkConnection() override;
  CPelkConnection(const CPelkConnection&) = delete;
  CPelkConnection& operator=(const CPelkConnection&) = delete;

  // ---- CPelkLink ----
  const char* GetName() override { return m_szName; }
  void SetName(const char* pszName) override;
  int32_t IsConnected() override { return m_Core.IsConnected(); }
  int32_t IsBusy() override { return m_Core.IsBusy(0); }
  int32_t GetQueuedBytes() override { return m_Core.GetQueuedBytes(); }
  int64_t GetPendingBytes() override { return m_Core.GetPendingBytes(); }
  int32_t SendRaw(const PelkSockAddr* pAddr, const void* pData, int32_t nLength) override;
  // A server link sends nothing outside its own peer.
  int32_t SendRawTo(const PelkSockAddr*, const void*, int32_t) override { return 0; }
  int32_t Send(const void* pData, int32_t nLength) override;
  int32_t SendAndWait(const void* pData, int32_t nLength, uint32_t nMs) override;
  int32_t SendControl(const void* pData, int32_t nLength) override;
  int64_t GetPeerKey() override { return m_nKey.load(); }
  int32_t GetQueueLimit() override { return m_Core.GetQueueLimit(0); }
  void SetQueueLimit(int32_t nBytes) override { m_Core.SetQueueLimit(0, nBytes); }
  void ClearQueue() override { m_Core.ClearQueue(); }
  void SetTimeouts(int32_t nConnectS, int32_t nIdleS, float fKeepAliveS) override {
    m_Core.SetTimeouts(nConnectS, nIdleS, fKeepAliveS);
  }
  // Asks the server to remove this link.
  void Close() override;
  // The server's sink stays in charge of every report.
  void SetSink(CPelkLinkSink*) override {}
  PelkSockAddr* GetLocalAddress(PelkSockAddr* pOut) override;
  // Before a handshake this side started has an answer: the address given to Connect.
  PelkSockAddr* GetPeerAddress(PelkSockAddr* pOut) override;
  PelkSockAddr* GetReflexiveAddress(PelkSockAddr* pOut) override;
  CPelkStats* GetStats() override { return m_Core.GetStats(); }
  PelkLinkConfig* GetConfig() override { return m_Core.GetConfig(); }
  CPelkUserDataBuffer* GetBuffer() override { return &m_UserData; }
  void SetAckMode(int32_t nMode) override { m_Core.SetAckMode(nMode); }
  CPathProbe* GetProbe() override { return m_Core.GetProbe(); }
  void SetRelayId(uint32_t nId) override { m_Core.SetRelayId(nId); }
  CPelkChannelApi* GetChannelApi() override { return &m_ChannelApi; }
  int32_t SetAvServer(int32_t bEnable, const char* pszIp, int32_t nPort) override;
  int32_t SetProxyServer(int32_t bEnable, const char* pszIp, int32_t nPort) override;

  // ---- server-connection operations ----
  CPelkServer* GetServer() const { return m_pServer; }
  void SetTag(int32_t nTag) { m_nTag.store(nTag); }
  int32_t GetTag() const { return m_nTag.load(); }
  // Lists an unconnected link in the server's object table so the worker drives its handshake.
  void Register();
  // A release at zero references is a caller's fault: reported, nothing else happens.
  int32_t Release() override;
  // The core's tick, then the count of ticks spent unconnected.
  void OnTick() override;
  int32_t Pump() override { return m_Core.Pump(); }
  // A packet popped from this link's delivery queue: received (1) or acknowledged (0).
  void Deliver(CPelkPacket* pPacket, int32_t bReceived) { m_Core.Deliver(pPacket, bReceived); }

  // ---- table part ----
  int32_t GetUnconnectedTicks() override { return m_nUnconnectedTicks.load(); }
  void CloseCore() override { m_Core.Close(); }
  void SetPeerKey(int64_t nKey) override;
  // To the connect address, or the address the key names when none was given.
  int32_t SendHandshakeRequest() override;
  int32_t IsConnectDone() override;
  void OnNotify() override {}
  void OnReuse() override;

  // The file-transfer operations; no transfer runs on a server link yet, so they answer 0.
  CPelkFileInterface* GetFileInterface() { return &m_FileInterface; }

  // ---- for the server ----
  CPelkSocket& GetCore() { return m_Core; }
  CDualPacketQueue& GetQueue() { return m_Queue; }
  void SetConnectAddress(const PelkSockAddr& addr);
  PelkSockAddr GetConnectAddress();

 private:
  // Until a file-transfer core lives here every offer is refused at once (message 54), so the
  // sender ends instead of waiting; other file packets are dropped.
  class CRefusingFileSink : public CPelkFileSink {
   public:
    explicit CRefusingFileSink(CPelkConnection* pOwner) : m_pOwner(pOwner) {}
    void OnFileControl(const uint8_t* pData, int32_t nLength) override;

   private:
    CPelkConnection* m_pOwner;
  };
  class CCloseListener : public CPelkCloseListener {
   public:
    explicit CCloseListener(CPelkConnection* pOwner) : m_pOwner(pOwner) {}
    void OnLinkClosed() override;

   private:
    CPelkConnection* m_pOwner;
  };

  char m_szName[kNameSize] = {};
  CCoreChannelApi m_ChannelApi{m_Core};
  CPelkFileInterface m_FileInterface;
  CPelkLinkSinkForwarder m_Forwarder;
  CPelkUserDataBuffer m_UserData;
  CRefusingFileSink m_FileSink{this};
  CCloseListener m_CloseListener{this};
  std::atomic<int32_t> m_nTag{0};
  std::mutex m_AddrLock;
  PelkSockAddr m_ConnectAddress;
  CPelkServer* m_pServer;
  CDualPacketQueue m_Queue;
  CPelkSocket m_Core;
  std::atomic<int64_t> m_nKey{0};
  std::atomic<int32_t> m_nUnconnectedTicks{0};
};
