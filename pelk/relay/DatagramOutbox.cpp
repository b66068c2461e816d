/*
 * Copies each datagram into a pooled packet, so the caller's buffer is free again when SendTo
 * returns, and passes it to the sender later, in Pump. A result of 1 means queued, not sent;
 * without a sender, Pump leaves the queue as it is.
 */
#include "pelk/relay/DatagramOutbox.h"

#include <cstring>

#include "pelk/relay/RelayWire.h"
#include "pelk/wire/PacketPool.h"

int32_t CDatagramOutbox::SendTo(const PelkSockAddr& to, const void* pData, int32_t nLength) {
  if (m_pSender.load() == nullptr || relaywire::IsUnusableDestination(to)) return 0;
  CPelkPacket* pPacket = AllocPacket();
  if (pPacket == nullptr) return 0;
  uint8_t* p = pPacket->Resize(nLength);
  if (p == nullptr) {
    pPacket->Release();
    return 0;
  }
  std::memcpy(p, pData, static_cast<size_t>(nLength));
  pPacket->m_Address = to;
  m_Queue.PushBack(pPacket);
  // The queue keeps its own reference, which Pump releases after sending.
  pPacket->Release();
  if (CPelkSender* pSender = m_pSender.load()) pSender->Wake(1, 1);
  return 1;
}

int32_t CDatagramOutbox::Pump() {
  CPelkSender* pSender = m_pSender.load();
  if (pSender == nullptr) return 0;
  while (CPelkPacket* pPacket = m_Queue.Pop()) {
    pSender->SendTo(nullptr, pPacket->m_Address, pPacket->GetData(), pPacket->GetLength());
    pPacket->Release();
  }
  return 0;
}
