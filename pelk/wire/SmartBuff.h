// Datagram carriers: the guarded byte buffer CSmartBuff and CPelkPacket, one transport datagram
// with its 10-byte header and its send bookkeeping.
//
// Header (multi-byte fields little-endian):
//   0  flags  0x01 hole punch, 0x02 relay probe, 0x04 relay session, 0x08 relay header at 10..19
//   1  check  ~(w3 + w5 + w7 + b9) as a plain 16-bit sum; covers bytes 3..9 only
//   3  clock  sender's ms clock, low 16 bits (the echoed clock in acknowledgements)
//   5  seq    sequence number / next expected / handshake step / probe number
//   9  info   bit0 echo valid, bit1 no map, bits 2-5 type, bits 6-7 channel
#pragma once
#include <cstdint>

#include "pelk/base/PelkAddress.h"
#include "pelk/wire/WireFormat.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/base/PelkObject.h"

constexpr int32_t kPelkHeaderSize = 10;
constexpr int32_t kPelkRelayHeaderSize = 10;

constexpr uint8_t kPelkFlagPunch = 0x01;
constexpr uint8_t kPelkFlagRelayProbe = 0x02;
constexpr uint8_t kPelkFlagRelaySession = 0x04;
constexpr uint8_t kPelkFlagRelayHeader = 0x08;

constexpr uint8_t kPelkInfoEcho = pelkwire::kInfoEcho;
constexpr uint8_t kPelkInfoNoMap = pelkwire::kInfoNoMap;

enum PelkPacketType : int32_t {
  kPelkTypeNone = 0,
  kPelkTypeKeepAlive = 1,
  kPelkTypeKeepAliveEcho = 2,
  kPelkTypeHandshake = 3,
  kPelkTypeSack = 4,
  kPelkTypeClose = 5,
  kPelkTypeMinRtt = 6,
  kPelkTypeStream = 7,
  kPelkTypeFileData = 8,
  kPelkTypeControl = 9,
  kPelkTypeFileControl = 10,
  kPelkTypeControlAck = 11,
  kPelkTypeCumulativeAck = 12,
  kPelkTypePathPing = 13,
  kPelkTypeNotice = 15,
};

// Guarded growable byte block. The last three bytes of the block are 0xEF 0xFF 0x00 and the block
// is always at least length + 3 bytes, so a write past the data shows in CheckGuard.
class CSmartBuff : public CPelkObject {
 public:
  CSmartBuff() = default;
  ~CSmartBuff() override;

  // Length := n on a block of at least n + 3 bytes. A block too small is replaced without copying
  // its contents. Returns the data, or null (length 0) when n is negative or memory runs out.
  uint8_t* Resize(int32_t n);
  // Room for n bytes without changing the length or the bytes held, so later resizes up to n need
  // no allocation.
  bool Reserve(int32_t n);
  // Raises the transport's assertion report when a guard byte was overwritten.
  void CheckGuard() const {
    if (m_pData != nullptr && (m_pData[m_nCapacity - 3] != 0xEF || m_pData[m_nCapacity - 2] != 0xFF)) {
      ReportBrokenGuard();
    }
  }
  void Zero();
  // Frees the block; length and capacity become 0.
  void FreeBlock();
  int32_t GetCapacity() const { return m_nCapacity; }
  uint8_t* GetData() {
    CheckGuard();
    return m_pData;
  }
  const uint8_t* GetData() const {
    CheckGuard();
    return m_pData;
  }
  int32_t GetLength() const {
    CheckGuard();
    return m_nLength;
  }

 protected:
  // Like Resize but keeps the first min(old, n) bytes.
  uint8_t* ResizeKeep(int32_t n);
  // The header (one guard check), or null while shorter than the header.
  const uint8_t* Header() const {
    CheckGuard();
    return m_nLength >= kPelkHeaderSize ? m_pData : nullptr;
  }
  uint8_t* Header() {
    CheckGuard();
    return m_nLength >= kPelkHeaderSize ? m_pData : nullptr;
  }

 private:
  static void ReportBrokenGuard();
  void WriteGuard();

  uint8_t* m_pData = nullptr;
  int32_t m_nLength = 0;
  int32_t m_nCapacity = 0;
};

class CChannel;
class CUdpSocket;
class CPelkLink;

// One datagram. Header accessors read 0 and write nothing while the packet is shorter than the
// header, so a short buffer is never read or written past its end.
class CPelkPacket : public CSmartBuff {
 public:
  uint8_t GetFlags() const { return HeaderByte(0); }
  void SetFlags(uint8_t n) { SetHeaderByte(0, n); }
  uint16_t GetCheck() const { return HeaderWord(pelkwire::kCheckOffset); }
  uint16_t GetClock() const { return HeaderWord(pelkwire::kClockOffset); }
  void SetClock(uint16_t n) { SetHeaderWord(pelkwire::kClockOffset, n); }
  int32_t GetSeq() const {
    const uint8_t* p = Header();
    return p != nullptr ? static_cast<int32_t>(pelkwire::GetLe32(p + pelkwire::kSeqOffset)) : 0;
  }
  void SetSeq(int32_t n);
  uint8_t GetInfo() const { return HeaderByte(pelkwire::kInfoOffset); }
  void SetInfo(uint8_t n) { SetHeaderByte(pelkwire::kInfoOffset, n); }
  int32_t GetType() const { return pelkwire::InfoType(GetInfo()); }
  void SetType(int32_t n) { SetInfo(pelkwire::InfoWithType(GetInfo(), n)); }
  int32_t GetChannel() const { return pelkwire::InfoChannel(GetInfo()); }
  void SetChannel(int32_t n) { SetInfo(pelkwire::InfoWithChannel(GetInfo(), n)); }

  // Header byte 3: the clock, seq and info fields. Null while shorter than the header.
  uint8_t* GetHeaderTail();
  // Byte 10 onwards.
  uint8_t* GetPayload();
  const uint8_t* GetPayload() const;
  int32_t GetPayloadLength() const;
  uint8_t* ResizePayload(int32_t n) { return n < 0 ? nullptr : Resize(n + kPelkHeaderSize); }
  // Copies a received datagram and returns Verify.
  int32_t Assign(const void* pData, int32_t nLength);
  // Appends payload bytes; 0 when the payload would exceed GetMaxPayload.
  int32_t AppendPayload(const void* pData, int32_t nLength);
  // Stamps the clock for the numbered data types (7 to 10) and writes the check.
  void Seal();
  // 1 when the packet holds a whole header whose check matches.
  int32_t Verify() const;
  void OnReuse() override;

  // The check of a 10-byte header.
  static uint16_t ComputeCheck(const uint8_t* pHeader);

  // Send bookkeeping.
  CChannel* m_pChannel = nullptr;   // the send channel that numbered the packet
  uint32_t m_dwSendTime = 0;        // last transmission; creation until then
  uint32_t m_dwTimeout = 0;         // age after which an unacknowledged packet goes again
  int32_t m_nSentHighest = 0;       // the channel's highest sent number at the last transmission
  CUdpSocket* m_pSocket = nullptr;  // socket a received datagram arrived on
  CPelkLink* m_pLink = nullptr;     // link the packet belongs to
  PelkSockAddr m_Address;           // source of a received datagram; peer named in a notice
  int32_t m_bAcked = 0;
  uint8_t m_nDupCount = 0;   // later packets acknowledged while this one was not
  uint8_t m_nSendCount = 0;
  uint8_t m_nState = 0;      // 0 new, 1 queued for transmission, 2 sent; result code in a notice
  uint8_t m_nKind = 0;       // type stamped when numbered (7..10); 3 or 5 in a local notice
  uint8_t m_bFastPick = 0;   // last retransmission chosen by the duplicate count
  uint8_t m_nChannelNo = 0;  // channel given when the data was queued

 private:
  uint8_t HeaderByte(int32_t nOffset) const {
    const uint8_t* p = Header();
    return p != nullptr ? p[nOffset] : 0;
  }
  void SetHeaderByte(int32_t nOffset, uint8_t n) {
    if (uint8_t* p = Header()) p[nOffset] = n;
  }
  uint16_t HeaderWord(int32_t nOffset) const {
    const uint8_t* p = Header();
    return p != nullptr ? pelkwire::GetLe16(p + nOffset) : 0;
  }
  void SetHeaderWord(int32_t nOffset, uint16_t n) {
    if (uint8_t* p = Header()) pelkwire::PutLe16(p + nOffset, n);
  }
};

// Signed distance of two sequence numbers, valid while they are less than 2^31 apart.
inline int32_t PelkSeqDiff(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline bool PelkSeqLess(int32_t a, int32_t b) { return PelkSeqDiff(a, b) < 0; }
inline int32_t PelkSeqAdd(int32_t a, int32_t n) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(n));
}
