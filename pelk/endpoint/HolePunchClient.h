// STAND-IN for the hole-punch client. Every endpoint owns one, tells it its local address on Open
// and hands it the datagrams flagged 0x01; this stand-in only counts and drops them. It has no
// rendezvous server, no sessions and no thread: Start, SetServer and CreateSession refuse.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "pelk/link/PelkSocket.h"

class CUdpHost;
class CPunchSink;

class CPunchClient : public CPelkPunchHook {
 public:
  CPunchClient() = default;
  ~CPunchClient() override = default;
  CPunchClient(const CPunchClient&) = delete;
  CPunchClient& operator=(const CPunchClient&) = delete;

  // The main operations; not served yet.
  void SetSink(CPunchSink* /*pSink*/) {}
  int32_t SetServer(const char* /*pszHost*/, int32_t /*nPort*/) { return 0; }
  void SetSessionTimeout(uint32_t /*nMs*/) {}
  int32_t CreateSession(const char* /*pszLocal*/, const char* /*pszRemote*/, uint32_t /*nCookie*/) { return 0; }
  PelkSockAddr GetReportedAddress() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_Reported;
  }
  int32_t Start() { return 0; }
  void Stop() {}
  void RequestReset() {}

  void SetSender(CUdpHost* pHost) { m_pSender.store(pHost); }
  CUdpHost* GetSender() const { return m_pSender.load(); }
  // The address sent in register messages: the local address of the endpoint's socket.
  void SetReportedAddress(const PelkSockAddr& addr) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_Reported = addr;
  }

  // CPelkPunchHook
  void OnPunchPacket(CPelkPacket* /*pPacket*/) override { m_nDropped.fetch_add(1); }
  int32_t PumpPunch() override { return 0; }

  int32_t GetDroppedCount() const { return m_nDropped.load(); }

 private:
  std::atomic<CUdpHost*> m_pSender{nullptr};
  std::atomic<int32_t> m_nDropped{0};
  std::mutex m_lock;
  PelkSockAddr m_Reported;
};
