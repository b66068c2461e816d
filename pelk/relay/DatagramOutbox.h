// The outgoing datagrams of a client that rides on an endpoint's socket (the relay and hole-punch
// clients): any thread queues, the endpoint's worker pumps them out through its sender.
#pragma once
#include <atomic>
#include <cstdint>

#include "pelk/base/PelkAddress.h"
#include "pelk/link/PelkSocket.h"
#include "pelk/wire/PacketList.h"

class CDatagramOutbox {
 public:
  void SetSender(CPelkSender* pSender) { m_pSender.store(pSender); }
  CPelkSender* GetSender() const { return m_pSender.load(); }
  // Queues one datagram and wakes the worker; 0 without a sender, for an unusable address or
  // when no packet is free.
  int32_t SendTo(const PelkSockAddr& to, const void* pData, int32_t nLength);
  // Sends every queued datagram (on the worker).
  int32_t Pump();
  void Clear() { m_Queue.Clear(); }
  int32_t GetCount() const { return m_Queue.GetCount(); }

 private:
  std::atomic<CPelkSender*> m_pSender{nullptr};
  CPacketList m_Queue;
};
