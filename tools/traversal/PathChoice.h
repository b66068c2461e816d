// How two users behind routers find their path, over one endpoint's hole-punch and relay clients.
// Not part of the library: the NAT tool and the tests compile it in.
//
// Both users start a punch session and a relay session at once. The user whose name check is
// smaller (the names' bytes on a tie) connects, the other only accepts. The connector connects
// direct to the punched peer address when punching succeeded; when it failed, or that connect
// timed out, it sets the link's relay id to the pair key and connects through the relay once its
// relay session has a route. The acceptor needs no choice: its link answers the way it was asked.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pelk/base/PelkAddress.h"
#include "pelk/punch/HolePunchClient.h"
#include "pelk/relay/RelayClient.h"

class CPelkLink;

class CPathChoice : private CPunchSink, private CRelaySink {
 public:
  enum Path { kNone = 0, kDirect = 1, kRelayed = 2 };
  struct Config {
    std::string strLocal, strRemote;
    bool bPunch = true;
    bool bRelay = true;
    uint32_t nTimeoutMs = 60000;  // the whole attempt
  };
  struct Outcome {
    Path path = kNone;
    PelkSockAddr peer;          // the address connected to (direct) or the peer behind the relay
    PelkSockAddr relayServer;   // relayed only
    int32_t nPunchStatus = -1;  // -1: no result
    uint32_t nPunchMs = 0;
    int32_t nRelayStatus = -1;
    uint32_t nRelayMs = 0;
    uint32_t nConnectMs = 0;
    std::string strReason;  // when it failed
  };
  // Connects the link to a dotted address and port, synchronously: 1 connected.
  using ConnectFn = std::function<int32_t(const PelkSockAddr& to)>;
  using IsConnectedFn = std::function<bool()>;

  // true when this side connects: the smaller name check, the smaller name bytes on a tie.
  static bool IsConnector(const std::string& strLocal, const std::string& strRemote);

  CPathChoice(CPelkLink& link, CPunchClient& punch, CRelayClient& relay, ConnectFn connect, IsConnectedFn connected);
  ~CPathChoice() override;  // joins

  // Starts both sessions and, for the connector, the choice on a thread of its own. The clients
  // must have their servers set.
  void Start(const Config& config);
  // Waits for the outcome (the link connected, either way) up to the configured time.
  Outcome Wait();
  uint32_t GetPairKey() const { return m_nPairKey; }
  // The rendezvous answer as the punch client received it (68 bytes), or empty.
  std::string GetAnswer();

 private:
  void OnPunchResult(PelkSockAddr peer, int32_t nStatus, const char*, const char*, uint32_t) override;
  void OnRelayResult(int32_t nStatus, uint32_t nPairKey, const char*, const char*, uint32_t) override;
  void ConnectorLoop();
  bool WaitUntil(const std::function<bool()>& pred, uint32_t nDeadlineMs);

  CPelkLink& m_Link;
  CPunchClient& m_Punch;
  CRelayClient& m_Relay;
  ConnectFn m_Connect;
  IsConnectedFn m_Connected;
  Config m_Config;
  uint32_t m_nPairKey = 0;
  uint32_t m_dwStart = 0;
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  Outcome m_Outcome;
  PelkSockAddr m_PunchPeer;
  bool m_bDone = false;
  std::atomic<bool> m_bStop{false};
  std::thread m_Thread;
};
