// What a link reports back to the code that uses it. Every operation has a default that accepts a
// handshake request and otherwise does nothing, so a missing sink is never an error. Data handed to
// a sink is valid only during the call.
#pragma once
#include <cstdint>

#include "pelk/base/PelkAddress.h"

struct PelkFileInfo;

class CPelkLinkSink {
 public:
  virtual ~CPelkLinkSink() = default;
  // A handshake request arrived; non-zero accepts, 0 refuses. Runs on the endpoint's worker.
  virtual int32_t OnAcceptRequest(const PelkSockAddr* /*pPeer*/, const uint8_t* /*pData*/, int32_t /*nLength*/) {
    return 1;
  }
  virtual void OnReserved(const PelkSockAddr* /*pAddr*/, const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  // The peer's handshake reply refused the link. Runs on the endpoint's worker.
  virtual void OnRefused(const PelkSockAddr* /*pPeer*/, const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  // The connect attempt ended: 0 connected, 3 no answer in time, 4 the address is our own.
  virtual void OnConnectResult(const PelkSockAddr* /*pPeer*/, int32_t /*nCode*/, const uint8_t* /*pData*/,
                               int32_t /*nLength*/) {}
  virtual void OnReceive(const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnSent(const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnControlReceive(const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnControlSent(const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  // The peer closed the link or it fell silent for the idle time.
  virtual void OnClose() {}
  // Everything queued on a channel was acknowledged and reported.
  virtual void OnSendDone() {}
  virtual void OnReservedEx(int32_t, int32_t, int32_t, int32_t, int32_t) {}
  // A file offer: 1 receive as a new file, 2 resume, anything else refuses.
  virtual int32_t OnAskResume(const PelkFileInfo* /*pInfo*/, int32_t bFound) { return bFound + 1; }
  virtual int32_t OnTransferError(int32_t /*nCode*/) { return 0; }
  virtual void OnTransferDone(const char* /*pszFileName*/, int32_t /*nSide*/) {}
};

// Per-channel reports: stream data of channels 1-3, and of every channel when the link's
// bChannelDelivery is set.
class CPelkChannelSink {
 public:
  virtual ~CPelkChannelSink() = default;
  virtual void OnChannelReceive(int32_t /*nChannel*/, const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnChannelSent(int32_t /*nChannel*/, const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnChannelReserved0(int32_t, int32_t) {}
  virtual void OnChannelMessage(int32_t /*nChannel*/, const uint8_t* /*pData*/, int32_t /*nLength*/,
                                int32_t /*nKind*/) {}
  virtual void OnChannelReserved1(int32_t, int32_t) {}
  virtual void OnChannelMessageSent(int32_t /*nChannel*/, const uint8_t* /*pData*/, int32_t /*nLength*/,
                                    int32_t /*nKind*/) {}
};

// File data (kind 8) and file control (kind 10) go to the link's file-transfer core, never to the sink.
class CPelkFileSink {
 public:
  virtual ~CPelkFileSink() = default;
  virtual void OnFileControl(const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnFileData(const uint8_t* /*pData*/, int32_t /*nLength*/) {}
  virtual void OnFileDataAcked(const uint8_t* /*pData*/, int32_t /*nLength*/) {}
};

// Told after a failed connect and after a close has been reported, on the delivery thread.
class CPelkCloseListener {
 public:
  virtual ~CPelkCloseListener() = default;
  virtual void OnLinkClosed() = 0;
};
