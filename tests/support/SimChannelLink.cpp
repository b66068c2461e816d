/*
 * Carries packets between channels and the simulated network. Queue holds new packets per channel
 * and Pump feeds them to channels that may send; what the channels put on the ready list through
 * QueueTransmit is sealed by Wire and sent. Arriving datagrams enter at OnDatagram, which gives
 * acknowledgements to the send side and data to the receive side, and results leave through the
 * observers. SimChannelPair drives all this with one timer and a pump of both ends after each
 * network event.
 */
#include "SimChannelLink.h"
#include "pelk/wire/PacketPool.h"

#include <cstring>

namespace testsupport {

SimChannelEndpoint::SimChannelEndpoint(SimNetwork& net, int nEndpoint) : m_net(net), m_nEndpoint(nEndpoint) {
  InitLinkConfig(&m_config);
  m_cc.SetOwner(this);
  for (int i = 0; i < 5; ++i) {
    // The control pair sits at index 4 but is attached as number 0, the same as data pair 0. Only
    // the packet type tells the two apart.
    m_send[i].Attach(this, i == kControl ? 0 : i, 1);
    m_receive[i].Attach(this, i == kControl ? 0 : i, 0);
  }
  m_net.SetReceiver(nEndpoint, [this](const uint8_t* p, int32_t n) { OnDatagram(p, n); });
  Reset();
}

SimChannelEndpoint::~SimChannelEndpoint() {
  // The receiver captures this, so it is taken off the network before the endpoint goes away.
  m_net.SetReceiver(m_nEndpoint, nullptr);
  m_ready.Clear();
  for (auto& q : m_queues) {
    for (CPelkPacket* p : q) p->Release();
    q.clear();
  }
}

void SimChannelEndpoint::Reset() {
  m_ready.Clear();
  for (auto& q : m_queues) {
    for (CPelkPacket* p : q) p->Release();
    q.clear();
  }
  for (int i = 0; i < 5; ++i) {
    m_send[i].Reset();
    m_receive[i].Reset();
  }
  m_stats.Reset();
  m_rtt.Reset();
  m_cc.Reset();
  m_nTicks = 0;
  m_dwCongestionTimer = CPelkClock::Now();
}

// The queue keeps the reference from AllocPacket until Pump has passed the packet on. Kind control
// overrides nChannel. When allocation or resizing fails, nothing is queued and the caller is not
// told.
void SimChannelEndpoint::Queue(int nChannel, const void* pData, int32_t nLength, int32_t nKind) {
  CPelkPacket* p = AllocPacket();
  if (p == nullptr) return;
  if (p->ResizePayload(nLength) == nullptr) {
    p->Release();
    return;
  }
  p->Zero();
  if (nLength > 0) std::memcpy(p->GetPayload(), pData, static_cast<size_t>(nLength));
  p->m_nKind = static_cast<uint8_t>(nKind);
  const int nIndex = nKind == kPelkTypeControl ? kControl : nChannel;
  p->m_nChannelNo = static_cast<uint8_t>(nIndex == kControl ? 0 : nIndex);
  m_queues[nIndex].push_back(p);
}

int32_t SimChannelEndpoint::Pump() {
  for (int i = 0; i < 5; ++i) {
    while (!m_queues[i].empty() && m_send[i].CanSend()) {
      CPelkPacket* p = m_queues[i].front();
      m_queues[i].pop_front();
      m_send[i].Send(p, p->m_nKind);
      p->Release();
    }
  }
  int32_t nSent = 0;
  // Ends only when a pass neither moves nor pops a packet; a pass that moved something but popped
  // nothing goes round again.
  for (;;) {
    int32_t nMoved = 0;
    for (int i = 0; i < 5; ++i) nMoved += m_send[i].TransmitIfAllowed();
    CPelkPacket* p = m_ready.Pop();
    if (p == nullptr && nMoved == 0) break;
    if (p == nullptr) continue;
    Wire(p);
    // Runs before the fields below change, so the channel still sees the send count and send time
    // from before this transmission.
    if (p->m_pChannel != nullptr) p->m_pChannel->OnTransmitted(p);
    ++p->m_nSendCount;
    p->m_nState = 2;
    p->m_dwSendTime = CPelkClock::Now();
    p->Release();
    ++nSent;
  }
  return nSent;
}

void SimChannelEndpoint::OnTick() {
  ++m_nTicks;
  const uint32_t dwNow = CPelkClock::Now();
  // Fires about once per smoothed round trip, rounded up to a tick: with ticks 10 ms apart and an
  // estimate of 25 ms, at 30 ms.
  if (dwNow - m_dwCongestionTimer >= static_cast<uint32_t>(m_rtt.GetSrtt())) {
    m_cc.OnTimer();
    m_dwCongestionTimer = dwNow;
  }
  for (int i = 0; i < 5; ++i) {
    m_receive[i].Tick();
    m_send[i].Tick();
  }
  if (m_nTicks % 2 == 0) {
    for (int i = 0; i < 5; ++i) m_send[i].RetransmitPass();
  }
  m_stats.UpdateRates();
}

// Seals a copy in m_scratch, so the caller's packet keeps its own bytes and can be sent again.
void SimChannelEndpoint::Wire(CPelkPacket* pPacket) {
  const int32_t n = pPacket->GetLength();
  if (m_scratch.Resize(n) == nullptr) return;
  std::memcpy(m_scratch.GetData(), pPacket->GetData(), static_cast<size_t>(n));
  m_scratch.Seal();
  if (onWire) onWire(m_scratch.GetData(), n);
  m_net.Send(m_nEndpoint, m_scratch.GetData(), n);
}

void SimChannelEndpoint::OnDatagram(const uint8_t* pData, int32_t nLength) {
  if (nLength < kPelkHeaderSize) return;
  CPelkPacket* p = AllocPacket();
  if (p == nullptr) return;
  if (p->Assign(pData, nLength)) {
    const int nCh = p->GetChannel();
    switch (p->GetType()) {
      case kPelkTypeSack:
      case kPelkTypeCumulativeAck:
        ++m_stats.m_nDataAcks;
        ++m_stats.m_nAllAcks;
        m_send[nCh].OnAckPacket(p);
        break;
      case kPelkTypeControlAck:
        ++m_stats.m_nAllAcks;
        m_send[kControl].OnAckPacket(p);
        break;
      case kPelkTypeStream:
      case kPelkTypeFileData:
      case kPelkTypeFileControl:
        m_receive[nCh].OnData(p);
        break;
      case kPelkTypeControl:
        m_receive[kControl].OnData(p);
        break;
      default:
        break;
    }
  }
  p->Release();
}

// Compares addresses, because channel numbers cannot separate the control pair from data pair 0.
// Returns -1 for a channel of another endpoint.
int SimChannelEndpoint::IndexOf(const CChannel* pChannel) const {
  for (int i = 0; i < 5; ++i) {
    if (pChannel == &m_send[i] || pChannel == &m_receive[i]) return i;
  }
  return -1;
}

void SimChannelEndpoint::PushReceived(CPelkPacket* pPacket) {
  const int nIndex = pPacket->GetType() == kPelkTypeControl ? kControl : pPacket->GetChannel();
  if (onReceived) onReceived(nIndex, pPacket);
}

void SimChannelEndpoint::PushAcked(CPelkPacket* pPacket) {
  if (onAcked) onAcked(IndexOf(pPacket->m_pChannel), pPacket);
}

// Bypasses the ready list and does not call OnTransmitted, but updates the same packet fields as
// Pump.
int32_t SimChannelEndpoint::SendNow(CPelkPacket* pPacket) {
  Wire(pPacket);
  pPacket->m_dwSendTime = CPelkClock::Now();
  pPacket->m_nState = 2;
  ++pPacket->m_nSendCount;
  return pPacket->GetLength();
}

void SimChannelEndpoint::QueueTransmit(CPelkPacket* pPacket) {
  pPacket->m_nState = 1;
  m_ready.PushBack(pPacket);
}

void SimChannelEndpoint::HostSendDone(CChannel&) { ++m_nSendDone; }

// m_net is declared before the endpoints, so it exists when they register their receivers and
// outlives them when they unregister.
SimChannelPair::SimChannelPair(platform::FakeClock& clock, uint64_t nSeed)
    : m_net(clock, nSeed), m_a(m_net, 0), m_b(m_net, 1) {
  m_net.AddTimer(static_cast<uint32_t>(GetPelkSettings().nTickMs), [this] {
    m_a.OnTick();
    m_b.OnTick();
  });
  m_net.SetAfterEvent([this] {
    m_a.Pump();
    m_b.Pump();
  });
}

}  // namespace testsupport
