// Cuts a channel's byte stream back into the messages sent on it: a 6-byte head (kind word, body
// length) and the body, a packet-set encoding. One state per channel and direction; each state is
// used by one thread only (the one that delivers the link's data).
//
// A plain message (kind bit 0 clear) is reported as the bytes after its part table; a body too
// short for its own table is dropped. A head announcing more than any set can encode marks the
// stream corrupt, so a peer cannot make the receiver buffer without bound.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

class CPacketSet;

struct PelkMessageView {
  int32_t bSet = 0;           // a multi-part set (pSet, null when it did not decode) or plain bytes
  int32_t nKind = 0;
  CPacketSet* pSet = nullptr;  // valid during the report only
  const uint8_t* pData = nullptr;
  int32_t nLength = 0;
};

class CMessageReassembly {
 public:
  // 1 + 255 part lengths + 255 parts of 65535 bytes: the largest body the format can carry.
  static constexpr uint32_t kMaxBody = 1 + 2 * 255 + 255u * 65535u;
  static constexpr int32_t kHeadSize = 6;
  using Report = std::function<void(const PelkMessageView&)>;

  // Appends the piece and reports complete messages: every one for received data (bAll), at most
  // one for acknowledged data. Without a report function complete messages are consumed silently.
  // 0 normally; -1 when the stream is corrupt (the state is then reset).
  int32_t Feed(const uint8_t* pData, int32_t nLength, bool bAll, const Report& report);
  void Reset();
  bool HasHeader() const { return m_bHeader != 0; }
  size_t GetBuffered() const { return m_Buf.size() - m_nRead; }

 private:
  std::vector<uint8_t> m_Buf;
  size_t m_nRead = 0;
  int32_t m_bHeader = 0;
  uint16_t m_wKind = 0;
  uint32_t m_nBody = 0;
};
