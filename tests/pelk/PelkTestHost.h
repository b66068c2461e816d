// A recording stand-in for the connection core, for tests that drive one channel or the
// estimators by hand: it keeps the shared state and writes down everything the channel hands it.
#pragma once
#include <cstring>
#include <vector>

#include "pelk/link/Channel.h"
#include "pelk/link/CongestionControl.h"
#include "pelk/base/PelkClock.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/link/PelkStats.h"
#include "pelk/link/RttEstimator.h"

namespace pelktest {

class RecordingHost : public CChannelHost {
 public:
  RecordingHost() {
    InitLinkConfig(&config);
    cc.SetOwner(this);
    cc.Reset();
  }
  ~RecordingHost() { ClearQueued(); }

  CPelkStats& HostStats() override { return stats; }
  CRttEstimator& HostRtt() override { return rtt; }
  CCongestionControl& HostCongestion() override { return cc; }
  const PelkLinkConfig& HostConfig() override { return config; }
  int32_t HostAckMode() override { return nAckMode; }
  CUdpSocket* HostCurrentSocket() override { return pCurrentSocket; }
  void PushReceived(CPelkPacket* p) override { received.push_back(p->GetSeq()); }
  void PushAcked(CPelkPacket* p) override { acked.push_back(p->GetSeq()); }
  int32_t SendNow(CPelkPacket* p) override {
    CPelkPacket copy;
    copy.Resize(p->GetLength());
    std::memcpy(copy.GetData(), p->GetData(), static_cast<size_t>(p->GetLength()));
    copy.Seal();
    sent.emplace_back(copy.GetData(), copy.GetData() + copy.GetLength());
    sentAt.push_back(CPelkClock::Now());
    return p->GetLength();
  }
  void QueueTransmit(CPelkPacket* p) override {
    p->AddRef();
    queued.push_back(p);
  }
  void HostSendDone(CChannel&) override { ++nSendDone; }

  // Plays the send pump for every queued packet; returns their numbers in order.
  std::vector<int32_t> Pump() {
    std::vector<int32_t> seqs;
    for (CPelkPacket* p : queued) {
      seqs.push_back(p->GetSeq());
      if (p->m_pChannel != nullptr) p->m_pChannel->OnTransmitted(p);
      ++p->m_nSendCount;
      p->m_nState = 2;
      p->m_dwSendTime = CPelkClock::Now();
      p->Release();
    }
    queued.clear();
    return seqs;
  }
  void ClearQueued() {
    for (CPelkPacket* p : queued) p->Release();
    queued.clear();
  }

  PelkLinkConfig config;
  int32_t nAckMode = 2;
  CUdpSocket* pCurrentSocket = nullptr;
  CPelkStats stats;
  CRttEstimator rtt;
  CCongestionControl cc;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint32_t> sentAt;
  std::vector<int32_t> received;
  std::vector<int32_t> acked;
  std::vector<CPelkPacket*> queued;
  int nSendDone = 0;
};

}  // namespace pelktest
