// The relay server: pairs two users' join requests and answers each with the other's address,
// echoes relay probes and path pings, and forwards relayed datagrams between the two users of a
// pair. It is a UDP host whose worker runs every handler, so its tables need no lock.
//
// Forwarding is closed: a relayed datagram goes on only when its relay id names a pair this
// server made, it comes from one user of the pair and is addressed to the other. Nothing is sent
// to the server's own addresses, datagrams from them are dropped, echoes are paced per source and
// every table is bounded.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pelk/base/PelkAddress.h"
#include "pelk/net/UdpHost.h"
#include "pelk/relay/RelayDenseTable.h"
#include "pelk/relay/RelayPairTable.h"

class CUdpSocket;

struct RelayRegistration {
  uint32_t nPairKey = 0;
  uint16_t wOwnCheck = 0;
  PelkSockAddr address;
  int32_t bExpired = 0;
  uint32_t dwLastSeen = 0;
  int32_t bPaired = 0;
  CUdpSocket* pSocket = nullptr;  // of the first join
};

// The counters the server program logs.
struct RelayServerCounters {
  std::atomic<uint64_t> nIn{0};
  std::atomic<uint64_t> nForwarded{0};
  std::atomic<uint64_t> nRefusedNoPair{0};     // relay id names no pair
  std::atomic<uint64_t> nRefusedSource{0};     // sender is not a user of the pair
  std::atomic<uint64_t> nRefusedDestination{0};  // destination is not the other user
  std::atomic<uint64_t> nRefusedOwn{0};        // from one of the server's own addresses
  std::atomic<uint64_t> nRefusedPaced{0};      // echo over the per-source rate
  std::atomic<uint64_t> nRefusedFull{0};       // registration or pair table full
  std::atomic<uint64_t> nEchoes{0};            // probe and ping echoes
  std::atomic<uint64_t> nAnswers{0};
  std::atomic<uint64_t> nRegistrations{0};     // now listed
  std::atomic<uint64_t> nPairs{0};             // now listed
};

class CRelayServer : public CPelkPacketSink, public CUdpHost {
 public:
  static constexpr uint32_t kMaintainMs = 200;
  static constexpr uint32_t kPairedLifeMs = 10000;
  static constexpr uint32_t kUnpairedLifeMs = 60000;
  static constexpr uint16_t kPairMaxAge = 30;

  using PairEntry = RelayPairEntry;
  struct Limits {
    size_t nMaxRegistrations = 100000;
    size_t nMaxPairs = 65536;
    uint32_t nEchoPerSecond = 4;
    size_t nMaxPacedSources = 65536;
  };
  // Verbose lines: pairings and refused forwards.
  using LogHook = std::function<void(const std::string& line)>;

  CRelayServer();
  ~CRelayServer() override;

  // Zeroes the tick counter and opens the host; 1 when bound.
  int32_t Open(const char* pszAddr, uint16_t nPort) override;
  int32_t OpenAnother(const char* pszAddr, uint16_t nPort);
  // Stops the host, drops every registration and deletes the server.
  void Release();
  void OnPacket(CPelkPacket* pPacket) override;
  int32_t Pump() override { return 0; }
  void OnIdle() override {}
  // Every worker pass: Maintain when more than 200 ms passed.
  void OnTick() override;
  void Maintain();

  void HandleJoin(CUdpSocket* pSocket, const PelkSockAddr& src, const uint8_t* p);
  void SendJoinAnswer(const uint8_t* pRequest, const RelayRegistration& x, const RelayRegistration& y);
  // The pair's entry (age reset), or null.
  PairEntry* FindPair(uint32_t nRelayId);
  CUdpSocket* FindPairSocket(uint32_t nRelayId);
  void RemoveRegistration(uint32_t nKey);
  void ClearRegistrations();

  void SetLimits(const Limits& limits) { m_Limits = limits; }
  void SetLogHook(LogHook hook) { m_Log = std::move(hook); }
  // An address the server owns besides its bound sockets' (tests without sockets use it).
  void AddOwnAddress(const PelkSockAddr& addr) { m_Own.push_back(addr); }
  bool IsOwnAddress(const PelkSockAddr& addr, const CUdpSocket* pArrival) const;
  const RelayServerCounters& GetCounters() const { return m_Counters; }
  size_t GetRegistrationCount() const { return m_Registrations.size(); }
  size_t GetPairCount() const { return m_Pairs.size(); }
  const CRelayDenseTable<RelayRegistration>& GetRegistrations() const { return m_Registrations; }
  uint8_t GetTickCounter() const { return m_nTickCounter; }

 private:
  void Forward(CPelkPacket* pPacket, const PelkSockAddr& src);
  // 1 when the source may have one more echo this second.
  bool TakeEcho(const PelkSockAddr& src, uint32_t dwNow);
  void NotePair(const RelayRegistration& a, const RelayRegistration& b);
  void RememberOwn(const char* pszAddr);
  void Log(const std::string& line);
  void UpdateSizes();

  // Side by side: Maintain walks them all every 200 ms on the forwarding worker.
  CRelayDenseTable<RelayRegistration> m_Registrations;
  // Flat: a forward looks its pair up on every relayed datagram.
  CRelayPairTable m_Pairs;
  struct Pace {
    uint32_t dwWindow = 0;
    uint32_t nCount = 0;
  };
  std::map<int64_t, Pace> m_Pace;
  std::vector<PelkSockAddr> m_Own;  // port 0 in an entry: that address on every port
  Limits m_Limits;
  LogHook m_Log;
  RelayServerCounters m_Counters;
  uint8_t m_nTickCounter = 0;
  uint32_t m_dwLastMaintain = 0;
};
