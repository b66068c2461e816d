// What a UDP host asks of its owner: the tick, and the datagram and send-pump operations, all run on
// the host's worker.
#pragma once
#include <cstdint>

class CPelkPacket;

// The owner's tick.
class CPelkTickSink {
 public:
  virtual ~CPelkTickSink() = default;
  virtual void OnTick() {}
};

// The owner's datagram and send-pump operations, all run on the host's worker.
class CPelkPacketSink {
 public:
  virtual ~CPelkPacketSink() = default;
  // A received datagram; the host releases its reference after the call.
  virtual void OnPacket(CPelkPacket* /*pPacket*/) {}
  // Non-zero when the owner had something to send (the worker then does not wait).
  virtual int32_t Pump() { return 0; }
  // Called in place of OnPacket while the receive mode is 0.
  virtual void OnIdle() {}
};
