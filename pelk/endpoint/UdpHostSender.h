// A UDP host as a connection core's sender: a single-link endpoint's core sends through its host and
// sets the relay and proxy of the host's port.
#pragma once
#include "pelk/link/PelkSender.h"
#include "pelk/net/UdpHost.h"

class CUdpHostSender : public CPelkSender {
 public:
  explicit CUdpHostSender(CUdpHost* pHost = nullptr) : m_pHost(pHost) {}
  void SetHost(CUdpHost* pHost) { m_pHost = pHost; }
  int32_t SendTo(CUdpSocket* pSocket, const PelkSockAddr& to, const void* pData, int32_t nLength) override {
    return m_pHost != nullptr ? m_pHost->Send(pSocket, to, pData, nLength) : 0;
  }
  void Wake(int32_t bFlag, int32_t nValue) override {
    if (m_pHost != nullptr) m_pHost->Wake(bFlag, nValue);
  }
  int32_t SetRelay(int32_t bEnable, const char* pszIp, int32_t nPort) override {
    if (m_pHost == nullptr) return 0;
    m_pHost->SetRelay(bEnable, pszIp, nPort);
    return 1;
  }
  int32_t SetProxy(int32_t bEnable, const char* pszIp, int32_t nPort) override {
    if (m_pHost == nullptr) return 0;
    m_pHost->SetProxy(bEnable, pszIp, nPort);
    return 1;
  }

 private:
  CUdpHost* m_pHost;
};
