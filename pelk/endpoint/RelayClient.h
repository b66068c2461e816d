// STAND-IN for the relay client. Every endpoint owns one and hands it the datagrams flagged 0x02 or
// 0x04; this stand-in only counts and drops them. It has no server list, no sessions and no thread:
// Start and CreateSession refuse, FindRoute never finds a route, so every send goes direct.
#pragma once
#include <atomic>
#include <cstdint>

#include "pelk/link/PelkSocket.h"

class CUdpHost;
class CRelaySink;

class CRelayClient : public CPelkRelayHook {
 public:
  CRelayClient() = default;
  ~CRelayClient() override = default;
  CRelayClient(const CRelayClient&) = delete;
  CRelayClient& operator=(const CRelayClient&) = delete;

  // The main operations; not served yet.
  int32_t AddServer(const char* /*pszHost*/, int32_t /*nPort*/) { return 0; }
  void SetSessionTimeout(uint32_t /*nMs*/) {}
  int32_t CreateSession(const char* /*pszLocal*/, const char* /*pszRemote*/, uint32_t /*nCookie*/) { return 0; }
  void SetSink(CRelaySink* /*pSink*/) {}
  int32_t Start() { return 0; }
  void Stop() {}
  void RequestReset() {}

  void SetSender(CUdpHost* pHost) { m_pSender.store(pHost); }
  CUdpHost* GetSender() const { return m_pSender.load(); }

  // CPelkRelayHook
  void OnRelayPacket(CPelkPacket* /*pPacket*/) override { m_nDropped.fetch_add(1); }
  int32_t PumpRelay() override { return 0; }
  int32_t FindRoute(uint32_t /*nRelayId*/, PelkRelayRoute* /*pRoute*/) override { return 0; }

  // Flagged datagrams taken so far.
  int32_t GetDroppedCount() const { return m_nDropped.load(); }

 private:
  std::atomic<CUdpHost*> m_pSender{nullptr};
  std::atomic<int32_t> m_nDropped{0};
};
