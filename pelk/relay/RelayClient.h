// The relay client every endpoint owns: it probes its relay servers every 1500 ms and, per remote
// user, keeps a session that joins through every live server until the servers answer with the
// peer's address. Each answer is a route; FindRoute gives the connection core the best one for a
// link's relay id, and the core then sends with the relay header through that server.
//
// Threads: the runner (probes, ticks, resets), the endpoint's worker (OnPacket, Pump, FindRoute on
// every raw send) and the caller of the main operations. One mutex guards the server list, the
// sessions and their routes; the sink is called outside it, so it may call CreateSession.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pelk/base/PelkAddress.h"
#include "pelk/base/PelkThread.h"
#include "pelk/link/PelkSocket.h"
#include "pelk/relay/DatagramOutbox.h"
#include "pelk/relay/RelayWire.h"
#include "pelk/relay/ResetRequest.h"

// One server of the list, or one route of a session.
struct RelayServerEntry {
  int64_t nServerKey = 0;
  uint32_t nPairKey = 0;     // 0 in the server list
  PelkSockAddr server;
  PelkSockAddr peer;         // zero in the server list
  int32_t bAlive = 0;
  int32_t bLive = 0;         // routes only
  uint32_t dwLastHeard = 0;
  uint32_t dwRtt = 0;
};

class CRelaySink {
 public:
  virtual ~CRelaySink() = default;
  // Status 0: the session has a route; 1: its time-out passed without one.
  virtual void OnRelayResult(int32_t nStatus, uint32_t nPairKey, const char* pszLocal, const char* pszRemote,
                             uint32_t nCookie) = 0;
};

class CRelayClient;

class CRelaySession {
 public:
  static constexpr uint32_t kRejoinMs = 2000;  // joins through live routes keep the server's pair entry

  CRelaySession(CRelayClient* pClient, CRelaySink* pSink, uint32_t nCookie, const char* pszLocal,
                const char* pszRemote, uint32_t nTimeoutMs, uint32_t dwNow);
  virtual ~CRelaySession() = default;

  // One 200 ms tick; a report to make comes back in *pStatus (-1: none).
  void Tick(uint32_t dwNow, int32_t* pStatus);
  void OnAnswer(const uint8_t* p, int32_t nLength);
  void AddRoute(int64_t nServerKey, const RelayServerEntry& server, const uint8_t* pAnswer);
  const RelayServerEntry* BestRoute() const;
  bool HasLiveRoute(int64_t nServerKey) const;
  void DropRoutesVia(int64_t nServerKey);

  uint32_t GetPairKey() const { return m_nPairKey; }
  int32_t IsDone() const { return m_bDone; }
  int32_t IsJoined() const { return m_bJoined; }
  const char* GetLocalName() const { return reinterpret_cast<const char*>(m_LocalName); }
  const char* GetRemoteName() const { return reinterpret_cast<const char*>(m_RemoteName); }
  uint32_t GetCookie() const { return m_nCookie; }
  CRelaySink* GetSink() const { return m_pSink; }
  const std::map<int64_t, RelayServerEntry>& GetRoutes() const { return m_Routes; }

 private:
  CRelaySink* m_pSink;
  CRelayClient* m_pClient;
  uint32_t m_nCookie;
  uint32_t m_nPairKey;
  uint16_t m_wLocalCheck;
  uint16_t m_wRemoteCheck;
  uint8_t m_LocalName[relaywire::kNameField];
  uint8_t m_RemoteName[relaywire::kNameField];
  std::map<int64_t, RelayServerEntry> m_Routes;  // by server key, signed order
  int32_t m_bDone = 0;
  int32_t m_bJoined = 0;
  uint32_t m_nTimeoutMs;
  uint32_t m_dwCreated;
  uint32_t m_dwLastRejoin;
};

class CRelayClient : public CPelkRelayHook, public CPelkRunnable {
 public:
  static constexpr uint32_t kProbeMs = 1500;
  static constexpr uint32_t kTickMs = 200;
  static constexpr uint32_t kWaitMs = 50;
  static constexpr uint32_t kServerLostMs = 30000;
  static constexpr uint32_t kDefaultSessionTimeoutMs = 30000;

  CRelayClient() = default;
  ~CRelayClient() override;  // Stop
  CRelayClient(const CRelayClient&) = delete;
  CRelayClient& operator=(const CRelayClient&) = delete;

  // ---- main operations ----
  // Resolves the host (IPv4) and lists the server; 0 when the name does not resolve.
  int32_t AddServer(const char* pszHost, int32_t nPort);
  int32_t AddServerAddress(const PelkSockAddr& addr);
  void SetSessionTimeout(uint32_t nMs) { m_nSessionTimeoutMs.store(nMs); }
  // Replaces a session of the same pair key without a report. Returns the pair key.
  uint32_t CreateSession(const char* pszLocal, const char* pszRemote, uint32_t nCookie);
  void SetSink(CRelaySink* pSink) { m_pSink.store(pSink); }
  int32_t Start();
  void Stop();
  // Asks the runner to drop every session and queued datagram; returns once done (or stopped).
  void RequestReset();

  // ---- transport ----
  void SetSender(CPelkSender* pSender) { m_Outbox.SetSender(pSender); }
  CPelkSender* GetSender() const { return m_Outbox.GetSender(); }
  void OnPacket(CPelkPacket* pPacket);
  int32_t Pump() { return m_Outbox.Pump(); }
  // The best live route of the session whose pair key is the relay id; never one for id 0.
  int32_t FindRoute(uint32_t nRelayId, PelkRelayRoute* pRoute) override;
  // CPelkRelayHook
  void OnRelayPacket(CPelkPacket* pPacket) override { OnPacket(pPacket); }
  int32_t PumpRelay() override { return Pump(); }

  // ---- the runner's passes (public for tests that drive them on a fake clock) ----
  void ProbeServers();
  void TickSessions();
  void ClearSessions();
  void ThreadBody0() override { Run(); }

  // ---- views for tests and tools ----
  std::vector<RelayServerEntry> GetServers();
  // A copy of the session's best route; 0 without one.
  int32_t GetBestRoute(uint32_t nPairKey, RelayServerEntry* pOut);
  int32_t HasSession(uint32_t nPairKey);
  int32_t IsSessionJoined(uint32_t nPairKey);
  int32_t GetReceivedCount() const { return m_nReceived.load(); }
  int32_t GetQueuedCount() const { return m_Outbox.GetCount(); }
  int32_t IsRunning() const { return m_bStopped.load() ? 0 : 1; }

 private:
  friend class CRelaySession;
  void Run();
  // Queues one datagram for the worker's pump.
  int32_t SendTo(const PelkSockAddr& to, const void* pData, int32_t nLength) {
    return m_Outbox.SendTo(to, pData, nLength);
  }
  void OnServerLost(int64_t nServerKey);  // under the lock
  void ClearLocked();

  std::mutex m_Lock;
  std::vector<RelayServerEntry> m_Servers;
  std::map<uint32_t, std::unique_ptr<CRelaySession>> m_Sessions;
  std::atomic<int32_t> m_nSessions{0};
  std::atomic<CRelaySink*> m_pSink{nullptr};
  CPelkRunner m_Runner;
  CDatagramOutbox m_Outbox;
  CPelkEvent m_Wake;
  std::atomic<int32_t> m_bStopped{1};
  CResetRequest m_Reset;
  std::atomic<uint32_t> m_nSessionTimeoutMs{kDefaultSessionTimeoutMs};
  std::atomic<int32_t> m_nReceived{0};
};
