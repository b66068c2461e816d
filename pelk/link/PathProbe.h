// Round trip to the connected peer measured with type-13 ping datagrams, apart from the channels and
// the keep-alive probe. The core answers pings itself; this object only starts a measurement.
#pragma once
#include <atomic>
#include <cstdint>

#include "pelk/wire/WireFormat.h"

// What a probe needs from its connection core.
class CPathProbeCore {
 public:
  virtual ~CPathProbeCore() = default;
  virtual int IsProbeConnected() = 0;
  // Sends one complete datagram to the connected peer through the core's raw path.
  virtual int SendProbeDatagram(const uint8_t* pData, int nLength) = 0;
  // Waits about nMs on the caller's thread (the process clock; tests replace it).
  virtual void ProbeWait(uint32_t nMs) = 0;
};

class CPathProbe {
 public:
  static constexpr uint32_t kProbeTimeMs = 2500;
  static constexpr uint32_t kPingIntervalMs = 200;
  static constexpr uint8_t kPingInfo = pelkwire::MakeInfo(13);  // type 13 (path ping), channel 0

  explicit CPathProbe(CPathProbeCore* pCore) : m_pCore(pCore) {}
  virtual ~CPathProbe() = default;
  CPathProbe(const CPathProbe&) = delete;
  CPathProbe& operator=(const CPathProbe&) = delete;

  // Synchronous, at most about 2500 ms; pings every 200 ms until an echo arrives. Only while connected.
  virtual void Probe();
  // The same waiting loop without pings.
  virtual void ProbeSilent(int nIgnored);
  // 0 while no probe runs; otherwise the latest result in *pMs and 1.
  virtual int GetResult(uint32_t* pMs);
  // An echo arrived (called by the core's dispatch on the worker).
  void SetResult(uint32_t nMs);

  // Builds a 10-byte ping (or its echo with nSeq 1) with the given clock; the check is left to the sender.
  static void BuildPing(uint8_t* pOut, uint16_t wClock, uint32_t nSeq);

 private:
  void WaitLoop(bool bSendPings);

  CPathProbeCore* m_pCore;
  std::atomic<uint32_t> m_nResult{0};
  std::atomic<int> m_bDone{0};
  std::atomic<int> m_bIdle{1};
};
