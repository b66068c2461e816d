// A transport endpoint with exactly one link: one UDP port and one connection core talking to one
// remote peer. A delivery thread hands received and acknowledged packets to the core, which calls
// the link's sink; a connect thread serves the non-blocking Connect.
//
// While connected, only the peer's address reaches the core: a stranger's datagram (a close, a late
// handshake request, forged data) is dropped before it can touch the transfer.
//
// Close and Release join the endpoint's threads (the delivery thread while pumping the calling
// thread's window messages) and must not be called from a sink call.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "pelk/punch/HolePunchClient.h"
#include "pelk/endpoint/PelkLink.h"
#include "pelk/link/PelkSocket.h"
#include "pelk/base/PelkThread.h"
#include "pelk/relay/RelayClient.h"
#include "pelk/endpoint/UdpHostSender.h"
#include "pelk/net/UdpHost.h"
#include "platform/Socket.h"
#include "platform/Sync.h"

class CPelkPeer : public CPelkLink {
 public:
  // Packets of one list delivered per hand-off.
  static constexpr int32_t kDeliverBatch = 256;

  CPelkPeer();
  ~CPelkPeer() override;  // Close
  CPelkPeer(const CPelkPeer&) = delete;
  CPelkPeer& operator=(const CPelkPeer&) = delete;

  // ---- CPelkLink ----
  const char* GetName() override { return m_szName; }
  void SetName(const char* pszName) override { StoreName(m_szName, pszName); }
  int32_t IsConnected() override { return m_Socket.IsConnected(); }
  int32_t IsBusy() override { return m_Socket.IsBusy(0); }
  int32_t GetQueuedBytes() override { return m_Socket.GetQueuedBytes(); }
  int64_t GetPendingBytes() override { return m_Socket.GetPendingBytes(); }
  int32_t SendRaw(const PelkSockAddr* pAddr, const void* pData, int32_t nLength) override;
  int32_t SendRawTo(const PelkSockAddr* pAddr, const void* pData, int32_t nLength) override;
  int32_t Send(const void* pData, int32_t nLength) override;
  int32_t SendAndWait(const void* pData, int32_t nLength, uint32_t nMs) override;
  int32_t SendControl(const void* pData, int32_t nLength) override;
  int64_t GetPeerKey() override { return m_Socket.GetPeerKey(); }
  int32_t GetQueueLimit() override { return m_Socket.GetQueueLimit(0); }
  void SetQueueLimit(int32_t nBytes) override { m_Socket.SetQueueLimit(0, nBytes); }
  void ClearQueue() override { m_Socket.ClearQueue(); }
  void SetTimeouts(int32_t nConnectS, int32_t nIdleS, float fKeepAliveS) override {
    m_Socket.SetTimeouts(nConnectS, nIdleS, fKeepAliveS);
  }
  void Close() override;
  void SetSink(CPelkLinkSink* pSink) override { m_Socket.SetSink(pSink); }
  PelkSockAddr* GetLocalAddress(PelkSockAddr* pOut) override;
  PelkSockAddr* GetPeerAddress(PelkSockAddr* pOut) override;
  PelkSockAddr* GetReflexiveAddress(PelkSockAddr* pOut) override;
  CPelkStats* GetStats() override { return m_Socket.GetStats(); }
  PelkLinkConfig* GetConfig() override { return m_Socket.GetConfig(); }
  CPelkUserDataBuffer* GetBuffer() override { return &m_UserData; }
  void SetAckMode(int32_t nMode) override { m_Socket.SetAckMode(nMode); }
  CPathProbe* GetProbe() override { return m_Socket.GetProbe(); }
  void SetRelayId(uint32_t nId) override { m_Socket.SetRelayId(nId); }
  CPelkChannelApi* GetChannelApi() override { return &m_ChannelApi; }
  int32_t SetAvServer(int32_t bEnable, const char* pszIp, int32_t nPort) override;
  int32_t SetProxyServer(int32_t bEnable, const char* pszIp, int32_t nPort) override;

  // ---- peer operations ----
  // Closes, then opens the UDP port (null: all interfaces) and starts the delivery thread. Non-zero
  // on success.
  int32_t Open(const char* pszIp, int32_t nPort);
  int32_t OpenAnother(const char* pszIp, int32_t nPort);
  // bSync: connects on the caller's thread, 1 connected or 0. Otherwise starts the connect thread and
  // returns 1; a failure is reported to the sink as OnConnectResult code 3 (no answer, or a host
  // that does not resolve, with a zero address) or 4 (the address is this endpoint's own).
  int32_t Connect(const char* pszHost, int32_t nPort, int32_t bSync);
  // Closes, then adopts an already bound socket.
  int32_t Attach(platform::SocketHandle hSocket);
  platform::SocketHandle TakeSocket() { return m_Host.TakeSocket(); }
  void Release();
  void SetParent(intptr_t nValue) { m_Socket.SetParent(nValue); }
  CPunchClient* GetPunchClient() { return &m_PunchClient; }
  CRelayClient* GetRelayClient() { return &m_RelayClient; }

  // The connection core, for an endpoint that embeds this peer (the file transfer wires its file
  // sink here) and for tests.
  CPelkSocket& GetCore() { return m_Socket; }
  CUdpHost& GetHost() { return m_Host; }
  int32_t IsClosed() const { return m_bClosed.load(); }
  std::thread::id GetDeliveryThreadId() const { return m_DeliverThread.GetId(); }

 private:
  // Between the host and the core: drops what a stranger sends to a connected link.
  class CPeerFilter : public CPelkPacketSink {
   public:
    explicit CPeerFilter(CPelkPeer* pOwner) : m_pOwner(pOwner) {}
    void OnPacket(CPelkPacket* pPacket) override;
    int32_t Pump() override { return m_pOwner->m_Socket.Pump(); }

   private:
    CPelkPeer* m_pOwner;
  };

  void DeliveryLoop();
  void ConnectLoop();
  void StartDelivery();
  void ReportConnectFailure(const PelkSockAddr& addr, int32_t nCode);

  char m_szName[kNameSize] = {};
  CCoreChannelApi m_ChannelApi{m_Socket};
  CPelkUserDataBuffer m_UserData;
  CPeerFilter m_Filter{this};
  CPelkEvent m_Wake;
  CDualPacketQueue m_Queue;
  CUdpHost m_Host;
  CUdpHostSender m_Sender{&m_Host};
  CPelkSocket m_Socket;
  CPunchClient m_PunchClient;
  CRelayClient m_RelayClient;
  std::mutex m_ConnectLock;  // the connect thread's target
  std::string m_strConnectHost;
  uint16_t m_nConnectPort = 0;
  std::atomic<int32_t> m_bClosed{0};
  platform::PumpableThread m_DeliverThread;
  platform::PumpableThread m_ConnectThread;
};
