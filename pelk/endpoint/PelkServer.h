// The transport endpoint that holds many links on one UDP port: one CPelkConnection per peer key,
// made when a handshake request arrives from an unknown source or when the user connects. Its
// worker delivers every link's reports to the user's CPelkServerSink and drives the handshakes of
// the links it connects.
//
// Threads: the caller's (Open, Close, Connect, setters: one thread at a time), the UDP host's worker
// (datagrams, ticks, pumps; OnAcceptRequest and OnRefused run there) and this server's worker
// (every other sink call). Close joins both, the worker while pumping the calling thread's window
// messages, so a sink blocked in a SendMessage to the closing thread is served. Close must not be
// called from inside a sink call of the same server.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "pelk/endpoint/ConnectionTable.h"
#include "pelk/punch/HolePunchClient.h"
#include "pelk/endpoint/PelkConnection.h"
#include "pelk/endpoint/PelkLink.h"
#include "pelk/link/PelkSocket.h"
#include "pelk/base/PelkThread.h"
#include "pelk/relay/RelayClient.h"
#include "pelk/net/UdpHost.h"
#include "platform/Sync.h"

class CPelkServer : public CPelkSender, public CPelkPacketSink, public CPelkTickSink, private CPelkObjectFactory {
 public:
  // Links not yet connected beyond which a stranger's handshake request makes no new link.
  static constexpr int32_t kMaxUnconnectedLinks = 256;
  // Packets of one list of one link delivered per hand-off.
  static constexpr int32_t kDeliverBatch = 256;
  static constexpr uint32_t kMaintenanceMs = 200;

  CPelkServer();
  ~CPelkServer() override;  // Close
  CPelkServer(const CPelkServer&) = delete;
  CPelkServer& operator=(const CPelkServer&) = delete;

  // ---- CPelkSender (for the links' cores) ----
  int32_t SendTo(CUdpSocket* pSocket, const PelkSockAddr& to, const void* pData, int32_t nLength) override;
  void Wake(int32_t bFlag, int32_t nValue) override;

  void SetReceiveMode(int32_t bMode) { m_Host.SetReceiveMode(bMode); }
  // Closes, opens the UDP port (null: all interfaces; port 0: an ephemeral one), starts the worker.
  // 1, or 0 when the port cannot be bound (the server stays closed).
  int32_t Open(const char* pszIp, int32_t nPort);
  int32_t OpenAnother(const char* pszIp, int32_t nPort);
  int32_t Attach(platform::SocketHandle hSocket);
  platform::SocketHandle TakeSocket() { return m_Host.TakeSocket(); }
  void Close();
  // Clears the sink, closes and deletes the server.
  void Release();
  // Unlists the link from both tables and closes its core.
  void RemoveConnection(CPelkConnection* pLink);
  void SetSink(CPelkServerSink* pSink) { m_Hub.SetSink(pSink); }
  CPelkServerSink* GetSink() const { return m_Hub.GetSink(); }
  // For links made or reused from now on; the third value is ignored (keep-alive stays 3.5 s).
  void SetLinkTimeouts(int32_t nConnectS, int32_t nIdleS, float fIgnored = 3.5f);
  void GetLinkTimeouts(int32_t* pConnectS, int32_t* pIdleS);
  PelkSockAddr* GetLocalAddress(PelkSockAddr* pOut);
  int32_t GetReflexiveAddress(PelkSockAddr* pOut) { return m_Hub.GetReflexive(pOut); }
  CPelkConnection* FindOrCreate(int64_t nKey);
  // Resolves the host and makes (or finds) the outgoing link; null when the name does not resolve.
  CPelkConnection* Connect(const char* pszHost, int32_t nPort, int32_t nTag, const void* pData, int32_t nLength,
                           const PelkLinkConfig* pConfig, int32_t bRegister);
  CPelkConnection* ConnectByKey(int64_t nKey, int32_t nTag, const void* pData, int32_t nLength,
                                const PelkLinkConfig* pConfig, int32_t bRegister);
  int32_t GetConnectedCount() const { return m_Hub.GetConnectedCount(); }
  void SetParent(intptr_t nValue) { m_nParent.store(nValue); }
  intptr_t GetParent() const { return m_nParent.load(); }
  CPunchClient* GetPunchClient() { return &m_PunchClient; }
  CRelayClient* GetRelayClient() { return &m_RelayClient; }
  // The relay and proxy of the UDP host: the flag and the dotted address (a host name gives
  // INADDR_NONE; nothing is resolved).
  int32_t SetAvServer(int32_t bEnable, const char* pszIp, int32_t nPort);
  int32_t SetProxyServer(int32_t bEnable, const char* pszIp, int32_t nPort);

  // ---- host sinks (the host's worker) ----
  void OnPacket(CPelkPacket* pPacket) override;
  // The clients are pumped here too: a server without links must still send probes and registers.
  int32_t Pump() override {
    m_PunchClient.Pump();
    m_RelayClient.Pump();
    return m_Connections.PumpAll();
  }
  void OnIdle() override {}
  void OnTick() override;

  // One delivery pass of the worker: at most one received and one acknowledged packet of every
  // link. Non-zero when something was delivered. The worker calls it; so may a caller of a server
  // that is not open (the fuzz target).
  int32_t DeliverOnce();
  // The worker's maintenance pass: handshake requests of registered links, then their clean-up.
  void Maintain();

  // ---- for links, tests and tools ----
  int32_t IsClosed() const { return m_bClosed.load(); }
  CConnectionTable& GetConnections() { return m_Connections; }
  CObjectTable& GetObjects() { return m_Objects; }
  CPelkSinkHub& GetHub() { return m_Hub; }
  CUdpHost& GetHost() { return m_Host; }
  CPelkEvent& GetEvent() { return m_Event; }
  // The purge period in ticks: idle seconds x 3000 / nTickMs, at least 1.
  uint32_t GetPurgePeriod() const;
  uint32_t GetTickCount() const { return m_nTick.load(); }
  // Finished delivery passes: a pass that ends after a packet was queued has delivered or dropped it.
  uint32_t GetDeliveryPasses() const { return m_nDeliveryPasses.load(std::memory_order_acquire); }
  std::thread::id GetWorkerThreadId() const { return m_Worker.GetId(); }

 protected:
  // The link factory: a server whose links carry something else makes its own connections here.
  virtual CPelkConnection* NewConnection();

 private:
  CPelkObject* Create() override { return CreateLink(); }
  CPelkConnection* CreateLink();
  // Steps shared by Connect and ConnectByKey once the link is found.
  void PrepareConnect(CPelkConnection* pLink, const void* pData, int32_t nLength, const PelkLinkConfig* pConfig,
                      int32_t bRegister);
  // The id for a new outgoing link to the address.
  uint16_t ChooseId(const PelkSockAddr& addr);
  void EchoPing(CPelkPacket* pPacket);
  void WorkerLoop();
  void StartWorker();

  CPelkSinkHub m_Hub;
  CPelkEvent m_Event;
  CRelayClient m_RelayClient;
  CPunchClient m_PunchClient;
  CUdpHost m_Host;
  CObjectTable m_Objects;
  CConnectionTable m_Connections;
  CIdMap m_IdMap;
  std::atomic<intptr_t> m_nParent{0};
  std::atomic<int32_t> m_bClosed{1};
  std::atomic<uint32_t> m_nDeliveryPasses{0};
  std::atomic<uint32_t> m_nTick{0};
  std::atomic<int32_t> m_nConnectS{10};
  std::atomic<int32_t> m_nIdleS{10};
  platform::PumpableThread m_Worker;
  std::vector<CPelkTableLink*> m_Deliverable;  // the worker's own scratch list
};
