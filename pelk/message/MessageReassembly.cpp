/*
 * Buffers stream pieces until a head and its body are complete, reports the message and moves on
 * to the next. The parsed head is kept in members between calls, so a message may arrive in any
 * number of pieces.
 */
#include "pelk/message/MessageReassembly.h"

#include "pelk/wire/PacketPool.h"
#include "pelk/wire/PacketSet.h"

void CMessageReassembly::Reset() {
  m_Buf.clear();
  m_Buf.shrink_to_fit();
  m_nRead = 0;
  m_bHeader = 0;
  m_wKind = 0;
  m_nBody = 0;
}

int32_t CMessageReassembly::Feed(const uint8_t* pData, int32_t nLength, bool bAll, const Report& report) {
  if (pData != nullptr && nLength > 0) {
    // Keep the unread tail at the front so the buffer never grows past one message.
    if (m_nRead > 0 && m_nRead >= m_Buf.size() / 2) {
      m_Buf.erase(m_Buf.begin(), m_Buf.begin() + static_cast<std::ptrdiff_t>(m_nRead));
      m_nRead = 0;
    }
    m_Buf.insert(m_Buf.end(), pData, pData + nLength);
  }
  for (;;) {
    if (!m_bHeader) {
      if (GetBuffered() < static_cast<size_t>(kHeadSize)) return 0;
      const uint8_t* h = m_Buf.data() + m_nRead;
      m_wKind = static_cast<uint16_t>(h[0] | (h[1] << 8));
      m_nBody = uint32_t{h[2]} | (uint32_t{h[3]} << 8) | (uint32_t{h[4]} << 16) | (uint32_t{h[5]} << 24);
      // Checked before waiting for the body; the limit also keeps the casts to int32_t below in
      // range.
      if (m_nBody > kMaxBody) {
        Reset();
        return -1;
      }
      m_nRead += kHeadSize;
      m_bHeader = 1;
    }
    if (GetBuffered() < m_nBody) return 0;
    const uint8_t* pBody = m_Buf.data() + m_nRead;
    const int32_t nBody = static_cast<int32_t>(m_nBody);
    if (report) {
      PelkMessageView v;
      v.nKind = m_wKind >> 1;
      if (m_wKind & 1) {
        v.bSet = 1;
        CPacketSet* pSet = AllocPacketSet();
        if (pSet != nullptr && pSet->Decode(pBody, nBody)) {
          pSet->SetKind(v.nKind);
          v.pSet = pSet;
        }
        report(v);
        if (pSet != nullptr) pSet->Release();
      } else {
        // The part table must lie inside the body; anything shorter is dropped.
        const int32_t nSkip = nBody > 0 ? 1 + 2 * pBody[0] : 1;
        if (nBody >= nSkip) {
          v.pData = pBody + nSkip;
          v.nLength = nBody - nSkip;
          report(v);
        }
      }
    }
    // If the report called Reset, both members are zero by now, so this adds nothing and the
    // buffer reads as empty.
    m_nRead += m_nBody;
    m_bHeader = 0;
    m_wKind = 0;
    m_nBody = 0;
    if (m_nRead == m_Buf.size()) {
      m_Buf.clear();
      m_nRead = 0;
    }
    if (!bAll) return 0;
  }
}
