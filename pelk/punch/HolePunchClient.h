// The hole-punch client every endpoint owns: each session registers with a rendezvous server under
// the pair key of the two names; on the server's answer it punches the peer's public address, 8
// predicted ports (when the public IPv4 addresses differ) and the peer's reported address, and the
// second punch reply establishes the session. The result goes to CPunchSink::OnPunchResult.
//
// Only the rendezvous server's answers are taken, and punches and replies only with the remote
// name's check; a reply counts only from the IPv4 addresses the server gave.
//
// Threads: the runner (ticks, purges, resets), the endpoint's worker (OnPacket, Pump) and the
// caller of the main operations. One mutex guards the sessions; the sink is called outside it.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pelk/base/PelkAddress.h"
#include "pelk/base/PelkThread.h"
#include "pelk/link/PelkSocket.h"
#include "pelk/punch/PunchWire.h"
#include "pelk/relay/DatagramOutbox.h"
#include "pelk/relay/RelayWire.h"
#include "pelk/relay/ResetRequest.h"

class CPunchSink {
 public:
  virtual ~CPunchSink() = default;
  // Status 0: established, the peer's address is the second reply's source; 1: failed.
  virtual void OnPunchResult(PelkSockAddr peer, int32_t nStatus, const char* pszLocal, const char* pszRemote,
                             uint32_t nCookie) = 0;
};

class CPunchClient;

class CPunchSession {
 public:
  enum State { kRegistering = 0, kAnswered = 1, kPunched = 2, kEstablished = 3, kFailed = 4 };
  static constexpr uint32_t kTickMs = 200;  // what one tick counts for
  static constexpr uint32_t kAnswerLimitMs = 5000;
  static constexpr int32_t kMaxKeepAlives = 25;

  CPunchSession(CPunchClient* pClient, CPunchSink* pSink, uint32_t nCookie, const char* pszLocal,
                const char* pszRemote, uint32_t nTimeoutMs);
  virtual ~CPunchSession() = default;

  // The datagram with its source written in at 15-30.
  void OnPacket(const uint8_t* p, int32_t nLength, const PelkSockAddr& src);
  void OnPunch(const uint8_t* p, const PelkSockAddr& src);
  void OnPunchReply(const uint8_t* p, const PelkSockAddr& src);
  void SendPunch(const uint8_t* pAnswer);
  void SendPredicted(const PelkSockAddr& pub, const uint8_t* pPunch);
  void TickTimers();
  // The report to make (-1: none) comes back in *pStatus.
  void TickRegister(int32_t* pStatus);
  void SendKeepAlive();
  void SendLeave();
  void LeaveIfEstablished();
  PelkSockAddr GetPeerAddress() const { return m_PeerAddress; }
  bool IsExpired() const;

  uint32_t GetPairKey() const { return m_nPairKey; }
  int32_t GetState() const { return m_nState; }
  uint32_t GetTickCount() const { return m_nTickCount; }
  const char* GetLocalName() const { return reinterpret_cast<const char*>(m_LocalName); }
  const char* GetRemoteName() const { return reinterpret_cast<const char*>(m_RemoteName); }
  uint32_t GetCookie() const { return m_nCookie; }
  CPunchSink* GetSink() const { return m_pSink; }
  const uint8_t* GetAnswerCopy() const { return m_Answer; }
  // The last answer as the rendezvous server sent it (punches rewrite the copy's public address).
  const uint8_t* GetRendezvousAnswer() const { return m_Received; }
  int32_t IsAnswered() const { return m_bAnswered; }

 private:
  bool FromAnsweredAddress(const PelkSockAddr& src) const;
  void SendReply(const PelkSockAddr& to, uint8_t nKind);

  uint32_t m_nPairKey;
  CPunchSink* m_pSink;
  CPunchClient* m_pClient;
  uint8_t m_LocalName[relaywire::kNameField];
  uint8_t m_RemoteName[relaywire::kNameField];
  uint16_t m_wLocalCheck;
  uint16_t m_wRemoteCheck;
  uint32_t m_nCookie;
  uint32_t m_nTimeoutMs;
  uint32_t m_nTickCount = 0;
  uint32_t m_nAnswerTicks = 0;
  uint8_t m_Answer[punchwire::kAnswerSize] = {};
  uint8_t m_Received[punchwire::kAnswerSize] = {};
  uint32_t m_nAnswerPublicIp = 0;    // as the rendezvous server sent them
  uint32_t m_nAnswerReportedIp = 0;
  PelkSockAddr m_PeerAddress;
  int32_t m_nState = kRegistering;
  int32_t m_bLeave = 1;  // cleared by the first answer
  int32_t m_bAnswered = 0;
  int32_t m_bReported = 0;
  int32_t m_nKeepAlives = 0;
  int32_t m_nReplies = 0;
};

class CPunchClient : public CPelkPunchHook, public CPelkRunnable {
 public:
  static constexpr uint32_t kPassMs = 250;
  static constexpr uint32_t kWaitMs = 50;
  static constexpr uint32_t kPurgeMs = 30000;
  static constexpr uint32_t kDefaultSessionTimeoutMs = 10000;

  CPunchClient();
  ~CPunchClient() override;  // Stop
  CPunchClient(const CPunchClient&) = delete;
  CPunchClient& operator=(const CPunchClient&) = delete;

  // ---- main operations ----
  void SetSink(CPunchSink* pSink) { m_pSink.store(pSink); }
  // Resolves the host (IPv4); 0 and the address unchanged when it does not resolve.
  int32_t SetServer(const char* pszHost, int32_t nPort);
  void SetServerAddress(const PelkSockAddr& addr);
  void SetSessionTimeout(uint32_t nMs) { m_nSessionTimeoutMs.store(nMs); }
  // Replaces a session of the same pair key without a report; returns 1.
  int32_t CreateSession(const char* pszLocal, const char* pszRemote, uint32_t nCookie);
  // The address sent in register messages: the socket's, or, for a socket bound to every
  // interface, the local address the system uses toward the rendezvous server with the bound port.
  PelkSockAddr GetReportedAddress();
  int32_t Start();
  void Stop();
  void RequestReset();

  // ---- transport ----
  void SetSender(CPelkSender* pSender) { m_Outbox.SetSender(pSender); }
  CPelkSender* GetSender() const { return m_Outbox.GetSender(); }
  void SetReportedAddress(const PelkSockAddr& addr);
  void OnPacket(CPelkPacket* pPacket);
  int32_t Pump() { return m_Outbox.Pump(); }
  // CPelkPunchHook
  void OnPunchPacket(CPelkPacket* pPacket) override { OnPacket(pPacket); }
  int32_t PumpPunch() override { return Pump(); }

  // ---- the runner's passes (public for tests on a fake clock) ----
  void TickSessions();
  void PurgeSessions();
  void ClearSessions();
  void ThreadBody0() override { Run(); }

  // ---- views ----
  int32_t GetSessionState(uint32_t nPairKey);
  int32_t HasSession(uint32_t nPairKey);
  // The session's last rendezvous answer as received; 0 before one.
  int32_t GetAnswer(uint32_t nPairKey, uint8_t out[punchwire::kAnswerSize]);
  int32_t GetReceivedCount() const { return m_nReceived.load(); }
  int32_t GetQueuedCount() const { return m_Outbox.GetCount(); }
  PelkSockAddr GetServerAddress();

 private:
  friend class CPunchSession;
  void Run();
  // Queues one datagram for the worker's pump.
  int32_t SendTo(const PelkSockAddr& to, const void* pData, int32_t nLength) {
    return m_Outbox.SendTo(to, pData, nLength);
  }
  void UpdateReported();
  void ClearLocked();

  std::mutex m_Lock;
  std::map<uint32_t, std::unique_ptr<CPunchSession>> m_Sessions;
  std::atomic<CPunchSink*> m_pSink{nullptr};
  CPelkRunner m_Runner;
  CDatagramOutbox m_Outbox;
  CPelkEvent m_Wake;
  PelkSockAddr m_Reported;   // as the endpoint gave it
  PelkSockAddr m_Effective;  // what register messages carry
  PelkSockAddr m_Rendezvous;
  std::string m_strHost;
  int32_t m_nPort = 0;
  uint32_t m_dwLastPurge;
  std::atomic<uint32_t> m_nSessionTimeoutMs{kDefaultSessionTimeoutMs};
  std::atomic<int32_t> m_bStopped{1};
  CResetRequest m_Reset;
  std::atomic<int32_t> m_nReceived{0};
};
