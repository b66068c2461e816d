// The rendezvous server of hole punching: users register for each other under the pair key; once
// both halves of a pair are there, each gets the other's public and reported address and whether
// both share one public IPv4 address. Every handler runs on its UDP host's worker.
//
// A leave removes a registration only when it comes from that registration's public address, and
// the registration table is bounded.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "pelk/base/PelkAddress.h"
#include "pelk/net/UdpHost.h"

class CUdpSocket;

struct PunchRegistration {
  uint16_t wOwnCheck = 0;
  PelkSockAddr publicAddress;
  PelkSockAddr reportedAddress;
  uint32_t nPairKey = 0;
  int32_t bExpired = 0;
  uint32_t dwLastSeen = 0;
  int32_t bPaired = 0;
  CUdpSocket* pSocket = nullptr;  // of the first register
};

struct PunchServerCounters {
  std::atomic<uint64_t> nIn{0};
  std::atomic<uint64_t> nAnswers{0};
  std::atomic<uint64_t> nLeaves{0};
  std::atomic<uint64_t> nRefusedLeave{0};  // not from the registration's public address
  std::atomic<uint64_t> nRefusedFull{0};
  std::atomic<uint64_t> nRegistrations{0};  // now listed
  std::atomic<uint64_t> nPairings{0};       // first answers of a pair
};

class CPunchServer : public CPelkPacketSink, public CPelkTickSink {
 public:
  static constexpr uint32_t kPairedLifeMs = 10000;
  static constexpr uint32_t kUnpairedLifeMs = 60000;
  using LogHook = std::function<void(const std::string& line)>;

  CPunchServer();
  ~CPunchServer() override;

  int32_t Open(const char* pszAddr, uint16_t nPort);
  int32_t OpenAnother(const char* pszAddr, uint16_t nPort) { return m_Host.OpenAnother(pszAddr, nPort); }
  void Release();
  void OnPacket(CPelkPacket* pPacket) override;
  int32_t Pump() override { return 0; }
  void OnIdle() override {}
  void OnTick() override { Maintain(); }
  void Maintain();

  void HandleRegister(CUdpSocket* pSocket, const uint8_t* p);
  void HandleLeave(const uint8_t* p);
  void SendAnswer(CUdpSocket* pSocket, uint32_t nPairKey, const PunchRegistration& x, const PunchRegistration& y);
  void RemoveRegistration(uint32_t nKey);
  void PurgeExpired();

  void SetMaxRegistrations(size_t n) { m_nMaxRegistrations = n; }
  void SetLogHook(LogHook hook) { m_Log = std::move(hook); }
  CUdpHost& GetHost() { return m_Host; }
  const PunchServerCounters& GetCounters() const { return m_Counters; }
  const std::map<uint32_t, PunchRegistration>& GetRegistrations() const { return m_Registrations; }

 protected:
  // Every answer leaves here; tests replace it.
  virtual void SendTo(CUdpSocket* pSocket, const PelkSockAddr& to, const uint8_t* p, int32_t n) {
    m_Host.Send(pSocket, to, p, n);
  }

 private:
  std::map<uint32_t, PunchRegistration> m_Registrations;
  CUdpHost m_Host;
  size_t m_nMaxRegistrations = 100000;
  LogHook m_Log;
  PunchServerCounters m_Counters;
};
