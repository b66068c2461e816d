/*
 * Puts a length prefix in front of a packet and, on the receiving side, turns arbitrary runs of
 * bytes back into frames. The assembler keeps its phase and partial bytes between calls, so a
 * prefix or a body may span several of them. A bad length stops it until Reset.
 */
#include "audio/AudioFrameStream.h"

#include <cstring>

#include "BaseCls/AVLog.h"

namespace {
CStaticAVLog s_log;

// Each byte is widened to unsigned before the shift, so a high top byte does not overflow an int.
// FF FF FF FF gives -1, which LengthInBounds refuses.
int32_t ReadLe32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
}  // namespace

int32_t audioframe::DecodeLength(const uint8_t* pPrefix) { return ReadLe32(pPrefix); }

// A 480-byte packet gets the prefix E0 01 00 00 and the result is 484.
int audioframe::Encode(const uint8_t* pData, int nLength, uint8_t* pOut) {
  const uint32_t n = static_cast<uint32_t>(nLength);
  pOut[0] = static_cast<uint8_t>(n);
  pOut[1] = static_cast<uint8_t>(n >> 8);
  pOut[2] = static_cast<uint8_t>(n >> 16);
  pOut[3] = static_cast<uint8_t>(n >> 24);
  if (nLength > 0) std::memcpy(pOut + kPrefixBytes, pData, static_cast<size_t>(nLength));
  return kPrefixBytes + nLength;
}

void CAudioFrameAssembler::Reset() {
  m_nPhase = 0;
  m_nLengthHeld = 0;
  m_nFrameLength = 0;
  m_nFilled = 0;
  // Swapping with an empty vector frees the storage, where clear() would keep the capacity.
  std::vector<uint8_t>().swap(m_Frame);
  // m_bBrokenLogged stays set, so an assembler logs a broken stream at most once.
  m_bBroken = false;
}

void CAudioFrameAssembler::OnStreamData(const uint8_t* pData, int nCount, const Deliver& deliver) {
  if (nCount <= 0 || pData == nullptr || m_bBroken) return;
  int nPos = 0;
  while (nPos < nCount) {
    const int nLeft = nCount - nPos;
    if (m_nPhase == 0) {
      // If 02 00 arrives first, two bytes are held and the call returns. With 00 00 41 42 next,
      // nNeed is 2, the length becomes 2 and the body 41 42 is delivered in the same call.
      const int nNeed = audioframe::kPrefixBytes - m_nLengthHeld;
      if (nLeft < nNeed) {
        std::memcpy(m_LengthBytes + m_nLengthHeld, pData + nPos, static_cast<size_t>(nLeft));
        m_nLengthHeld += nLeft;
        return;
      }
      std::memcpy(m_LengthBytes + m_nLengthHeld, pData + nPos, static_cast<size_t>(nNeed));
      nPos += nNeed;
      m_nLengthHeld = 0;
      const int32_t nLength = ReadLe32(m_LengthBytes);
      if (!audioframe::LengthInBounds(nLength)) {
        m_bBroken = true;
        if (!m_bBrokenLogged) {
          m_bBrokenLogged = true;
          s_log->Log("Audio stream broken: frame length %d", static_cast<int>(nLength));
        }
        return;
      }
      m_nFrameLength = nLength;
      m_nFilled = 0;
      m_Frame.assign(static_cast<size_t>(nLength), 0);
      m_nPhase = 1;
      continue;
    }
    const int nNeed = m_nFrameLength - m_nFilled;
    const int nTake = nLeft < nNeed ? nLeft : nNeed;
    if (nTake > 0) std::memcpy(m_Frame.data() + m_nFilled, pData + nPos, static_cast<size_t>(nTake));
    m_nFilled += nTake;
    nPos += nTake;
    if (m_nFilled < m_nFrameLength) return;
    // A frame of length 0 still gets a valid pointer.
    uint8_t empty = 0;
    // The pointer is good only during the callback, as the buffer is released right after it.
    deliver(m_nFrameLength > 0 ? m_Frame.data() : &empty, m_nFrameLength);
    std::vector<uint8_t>().swap(m_Frame);
    m_nPhase = 0;
    m_nFrameLength = 0;
    m_nFilled = 0;
  }
}
