// One bound UDP socket of a UDP host, with its own receive thread. Every transport datagram leaves
// and enters here in one of four forms, chosen by the host's relay and proxy settings:
//   direct           the datagram itself
//   relay            an XDTP "AVSNS" message carrying it, to and from the AV server
//   proxy            behind the 10-byte SOCKS5 UDP request header, to and from the proxy
//   relay and proxy  the "AVSNS" message behind the SOCKS5 header
// There is no SOCKS5 negotiation: the header is added and removed on each datagram.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "pelk/base/PelkAddress.h"
#include "pelk/base/PelkThread.h"
#include "platform/Socket.h"

class CUdpHost;
class CPelkPacket;

// The host's relay and proxy settings as one consistent snapshot.
struct CUdpRouting {
  int32_t bRelay = 0;
  PelkSockAddr relayAddr;  // the AV server
  int32_t bProxy = 0;
  PelkSockAddr proxyAddr;  // the SOCKS5 proxy's UDP relay
};

class CUdpSocket;

// The datagrams one host worker's turn sends, handed to the system together (sendmmsg on Linux) when
// the turn ends or the batch is full. While installed on a thread (Scope), every send that thread
// makes through a CUdpSocket goes into the batch, in order, and reports its full length as sent.
class CUdpSendBatch {
 public:
  static constexpr int32_t kMaxDatagrams = 64;
  static constexpr int32_t kSlotBytes = 2048;

  CUdpSendBatch();
  ~CUdpSendBatch();  // Flush
  CUdpSendBatch(const CUdpSendBatch&) = delete;
  CUdpSendBatch& operator=(const CUdpSendBatch&) = delete;

  // Sends what is batched.
  void Flush();
  // False when the datagram cannot be batched (too long); the caller then sends it itself, after
  // the batch was flushed so the order holds.
  bool Add(CUdpSocket* pSocket, platform::DatagramSocket* pNative, const platform::SockAddrIn& to,
           const void* pData, int32_t nLength);
  // The batch installed on the calling thread, or null.
  static CUdpSendBatch* Current();

  // Installs a batch on the calling thread for its lifetime; flushes and uninstalls at the end.
  class Scope {
   public:
    explicit Scope(CUdpSendBatch* pBatch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CUdpSendBatch* m_pBatch;
    CUdpSendBatch* m_pPrevious;
  };

 private:
  platform::DatagramSocket* m_pNative = nullptr;
  int32_t m_nCount = 0;
  platform::DatagramSlot m_slots[kMaxDatagrams];
  std::vector<uint8_t> m_storage;  // kMaxDatagrams slots of kSlotBytes, made once
};

class CUdpSocket : public CPelkRunnable {
 public:
  static constexpr int32_t kReceiveBufferSize = 65536;
  static constexpr int32_t kRelayBufferSize = 5000;
  static constexpr int32_t kSocks5HeaderSize = 10;
  static constexpr int32_t kMaxRelayContentLength = 65536;
  // Datagrams one receive call takes at most, and the room for each (a transport datagram with a
  // SOCKS5 header fits; longer ones, which no link accepts, are dropped). Relayed messages, which
  // are longer, are read one at a time into the full buffer.
  static constexpr int32_t kReceiveBatch = 64;
  static constexpr int32_t kReceiveSlotBytes = 2048;

  // The host may be null (a socket that only sends); received datagrams then go nowhere.
  explicit CUdpSocket(CUdpHost* pHost);
  ~CUdpSocket() override;  // Close
  CUdpSocket(const CUdpSocket&) = delete;
  CUdpSocket& operator=(const CUdpSocket&) = delete;

  // Binds to the dotted address (null or empty: any) and host-order port, sets the options, reads
  // the local address and starts the receive thread. 1 on success; 0 leaves nothing open.
  int32_t Bind(const char* pszAddr, uint16_t nPort);
  // Closes, then adopts an open UDP handle (no options set) and starts the receive thread.
  int32_t Attach(platform::SocketHandle hSocket);
  // Stops the receive thread (at once, even while it waits for a datagram), then closes the handle,
  // or with close-on-stop 0 leaves it open for whoever took it.
  void Close();

  // The result of the last send call: bytes sent (the relay message's length, plus 10 behind the
  // proxy), or -1. A relay message that does not fit its buffer is not sent (-1).
  int32_t Send(const PelkSockAddr& to, const void* pData, int32_t nLength);
  // Header and datagram to the proxy; the result counts the 10 header bytes.
  int32_t SendSocks5(const PelkSockAddr& to, const void* pData, int32_t nLength);
  // One datagram, unwrapped when it comes from the proxy (its address and port, not the port alone,
  // and only with RSV 0, FRAG 0, ATYP 1). Length, 0 when it was dropped, or -1.
  int32_t ReceiveSocks5(PelkSockAddr* pFrom, void* pBuffer, int32_t nSize);
  // One relayed datagram into a buffer of at least kRelayBufferSize bytes: its body and the
  // FromAddr/FromPort source. Length, 0 when nothing usable came (not from the AV server, malformed,
  // no usable FromAddr), or -1.
  int32_t ReceiveRelayed(void* pBuffer, PelkSockAddr* pFrom, int32_t nAddrLen);
  // The receive thread's body.
  void ReceiveLoop();
  void ThreadBody0() override { ReceiveLoop(); }

  // The bound port with the machine's own address (see GetLocalIpText) in place of the bound one.
  const PelkSockAddr& GetLocalAddress() const { return m_localAddress; }
  // The machine's address as dotted text into the buffer, NUL-terminated. 1, or 0 when there is no
  // address or it does not fit.
  static int32_t GetLocalIpText(char* pBuffer, int32_t nSize);
  // Send and receive buffers of nPacketSize x 1024 bytes, IP_TTL 255, IP_TOS 8; results ignored.
  void SetOptions();

  platform::SocketHandle GetHandle() const { return m_socket.GetHandle(); }
  int32_t IsClosed() const { return m_bClosed.load(); }
  // True while a receive thread is known (started and not yet joined).
  bool IsReceiving() { return m_runner.IsStarted(); }
  void SetCloseOnStop(int32_t bClose) { m_bCloseOnStop.store(bClose); }
  int32_t GetCloseOnStop() const { return m_bCloseOnStop.load(); }

  // What one received datagram delivers under the given routing: the proxy header removed when it
  // comes from the proxy, then the relay message read when the relay is on. pFrom holds the sender
  // on entry and the datagram's source on return. The length written to pOut, or 0 when nothing is
  // delivered. Touches no socket; the receive thread and the fuzz target use it.
  static int32_t ParseReceived(const CUdpRouting& routing, const uint8_t* pData, int32_t nLength,
                               PelkSockAddr* pFrom, uint8_t* pOut, int32_t nOutSize);
  // The SOCKS5 step alone: the bytes behind the header of a proxy datagram, or the datagram itself
  // from anyone else, cut to nOutSize. 0 for a proxy datagram without a usable header.
  static int32_t UnwrapSocks5(const CUdpRouting& routing, const uint8_t* pData, int32_t nLength,
                              PelkSockAddr* pFrom, uint8_t* pOut, int32_t nOutSize);
  // The relay step alone: the body of a relayed message from the AV server and its FromAddr/FromPort.
  static int32_t UnwrapRelayed(const CUdpRouting& routing, const uint8_t* pData, int32_t nLength,
                               PelkSockAddr* pFrom, uint8_t* pOut, int32_t nOutSize);

 private:
  CUdpRouting GetRouting() const;
  int32_t SendRaw(const PelkSockAddr& to, const void* pData, int32_t nLength);
  int32_t SendSocks5(const CUdpRouting& routing, const PelkSockAddr& to, const void* pData, int32_t nLength);
  int32_t ReceiveRaw(uint8_t* pBuffer, int32_t nSize, PelkSockAddr* pFrom);
  int32_t StartReceiving();
  // The packet of one received datagram for the host, or null when it is dropped.
  CPelkPacket* MakePacket(const CUdpRouting& routing, const uint8_t* pRaw, int32_t nRaw, PelkSockAddr from);

  CUdpHost* m_pHost;
  CPelkRunner m_runner;
  platform::DatagramSocket m_socket;
  std::atomic<int32_t> m_bClosed{1};
  PelkSockAddr m_localAddress;
  std::atomic<int32_t> m_bCloseOnStop{1};
  // Used by the receive thread only; on the heap rather than its stack.
  std::vector<uint8_t> m_rawBuffer;
  std::vector<uint8_t> m_dataBuffer;
  std::vector<uint8_t> m_batchBuffer;  // kReceiveBatch slots of m_nSlotBytes
  int32_t m_nSlotBytes = kReceiveSlotBytes;
};
