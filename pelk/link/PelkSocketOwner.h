// What the connection core asks of the link object it serves: the link its packets name, the local
// address (to recognise a connect to itself) and the user data its handshake carries. The endpoint's
// link implements it.
#pragma once
#include <cstdint>

#include "pelk/base/PelkAddress.h"

class CPelkLink;

class CPelkSocketOwner {
 public:
  virtual ~CPelkSocketOwner() = default;
  // The link named in the packets the core hands over for delivery.
  virtual CPelkLink* GetOwnerLink() = 0;
  virtual PelkSockAddr GetOwnerLocalAddress() = 0;
  // The handshake's user data (null and 0 when there is none); valid until it is changed.
  virtual void GetOwnerUserData(const uint8_t** ppData, int32_t* pLength) = 0;
};
