// Fakes for the relay and hole-punch tests: a sender that records what the clients put on the
// wire, packets made from bytes and a source, and servers whose sends are recorded.
#pragma once
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pelk/link/PelkSocket.h"
#include "pelk/punch/PunchServer.h"
#include "pelk/relay/RelayServer.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/SmartBuff.h"

namespace relaytest {

struct Sent {
  PelkSockAddr to;
  std::string bytes;
  CUdpSocket* pSocket = nullptr;
};

inline PelkSockAddr Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return PelkSockAddr::FromHost((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d, port);
}

// What a fake put on the wire, taken out in the order it was sent.
class SentLog {
 public:
  void Record(CUdpSocket* pSocket, const PelkSockAddr& to, const void* pData, int32_t nLength) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Sent.push_back({to, std::string(static_cast<const char*>(pData), static_cast<size_t>(nLength)), pSocket});
  }
  std::vector<Sent> Take() {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::vector<Sent> out;
    out.swap(m_Sent);
    return out;
  }

 private:
  std::mutex m_Lock;
  std::vector<Sent> m_Sent;
};

class FakeSender : public CPelkSender {
 public:
  int32_t SendTo(CUdpSocket* pSocket, const PelkSockAddr& to, const void* pData, int32_t nLength) override {
    m_Log.Record(pSocket, to, pData, nLength);
    return nLength;
  }
  void Wake(int32_t, int32_t) override {}
  std::vector<Sent> Take() { return m_Log.Take(); }

 private:
  SentLog m_Log;
};

// A pooled packet holding the bytes, as received from src; the caller releases it.
inline CPelkPacket* MakePacket(const std::string& bytes, const PelkSockAddr& src, CUdpSocket* pSocket = nullptr) {
  CPelkPacket* p = AllocPacket();
  uint8_t* d = p->Resize(static_cast<int32_t>(bytes.size()));
  std::memcpy(d, bytes.data(), bytes.size());
  p->m_Address = src;
  p->m_pSocket = pSocket;
  return p;
}

template <class T>
void Feed(T& target, const std::string& bytes, const PelkSockAddr& src, CUdpSocket* pSocket = nullptr) {
  CPelkPacket* p = MakePacket(bytes, src, pSocket);
  target.OnPacket(p);
  p->Release();
}

inline std::string Bytes(const uint8_t* p, int32_t n) { return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)); }
inline uint8_t At(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

class RecordingRelayServer : public CRelayServer {
 public:
  int32_t Send(CUdpSocket* pSocket, const PelkSockAddr& to, const void* pData, int32_t nLength) override {
    m_Log.Record(pSocket, to, pData, nLength);
    return nLength;
  }
  std::vector<Sent> Take() { return m_Log.Take(); }

 private:
  SentLog m_Log;
};

class RecordingPunchServer : public CPunchServer {
 public:
  std::vector<Sent> Take() { return m_Log.Take(); }

 protected:
  void SendTo(CUdpSocket* pSocket, const PelkSockAddr& to, const uint8_t* p, int32_t n) override {
    m_Log.Record(pSocket, to, p, n);
  }

 private:
  SentLog m_Log;
};

}  // namespace relaytest
