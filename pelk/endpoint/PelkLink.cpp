/*
 * Passes one link's reports up to a server's sink and its channel calls down to the connection
 * core, and keeps the link's handshake bytes and name. For a report, the forwarder fetches the
 * current sink from the shared hub and puts the link in front of the arguments. The hub also holds
 * the connected count and the latest reflexive address, which the forwarder updates on connect and
 * close. Bind the forwarder to its link and hub before the first report, or the report finds no
 * sink.
 */
#include "pelk/endpoint/PelkLink.h"
#include "pelk/wire/PacketPool.h"

#include <cstring>

#include "pelk/base/PelkSettings.h"
#include "pelk/link/PelkSocket.h"

// Both argument checks come before the storage is touched, so a refused call leaves the old bytes
// in place. Null with length 0 is accepted and leaves the buffer empty.
int32_t CPelkUserDataBuffer::SetData(const void* pData, int32_t nLength) {
  if (nLength < 0 || nLength > GetMaxPayload()) return 0;
  if (nLength > 0 && pData == nullptr) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  uint8_t* p = m_Data.Resize(nLength);
  // When the storage can't be had, the old length no longer describes it, so the buffer is marked
  // empty and the old bytes are given up.
  if (p == nullptr) {
    m_nLength = 0;
    return 0;
  }
  if (nLength > 0) std::memcpy(p, pData, static_cast<size_t>(nLength));
  m_nLength = nLength;
  return 1;
}

const uint8_t* CPelkUserDataBuffer::GetData() {
  std::lock_guard<std::mutex> guard(m_lock);
  // The pointer leads into the buffer's own storage: the caller doesn't free it and must be done
  // with it before the next SetData.
  return m_nLength > 0 ? m_Data.GetData() : nullptr;
}

int32_t CPelkUserDataBuffer::GetLength() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_nLength;
}

void CPelkLink::GetOwnerUserData(const uint8_t** ppData, int32_t* pLength) {
  *ppData = nullptr;
  *pLength = 0;
  CPelkUserDataBuffer* pBuffer = GetBuffer();
  // A link without a buffer reads as having no user data: null and 0.
  if (pBuffer == nullptr) return;
  *ppData = pBuffer->GetData();
  *pLength = pBuffer->GetLength();
}

// Only the length goes to 0; the storage stays for the next SetData. GetData judges by the length,
// so it answers null from here on.
void CPelkUserDataBuffer::ClearData() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_nLength = 0;
}

void CPelkLink::StoreName(char (&szName)[kNameSize], const char* pszName) {
  std::memset(szName, 0, sizeof szName);
  if (pszName == nullptr) return;
  // Stopping at 1023 leaves the last byte zero from the clear above, so a 2000-character name is
  // cut to 1023 and still terminated. The source must not be the buffer itself, which has already
  // been wiped.
  const size_t n = strnlen(pszName, kNameSize - 1);
  std::memcpy(szName, pszName, n);
}

void CPelkSinkHub::EnableReflexive(bool bEnable) { m_bReflexive.store(bEnable); }

void CPelkSinkHub::StoreReflexive(const PelkSockAddr& addr) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_Reflexive = addr;
}

// A 1 says only that recording is on; until a connect has stored an address, the record holds its
// initial value. A null pOut just asks whether it is on.
int32_t CPelkSinkHub::GetReflexive(PelkSockAddr* pOut) {
  if (!m_bReflexive.load()) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  if (pOut) *pOut = m_Reflexive;
  return 1;
}

int32_t CPelkLinkSinkForwarder::OnAcceptRequest(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) {
  // Fetched once into a local, so the null test and the call use the same sink even if the user
  // swaps it in between.
  CPelkServerSink* pSink = Sink();
  return pSink ? pSink->OnAcceptRequest(m_pLink, pPeer, pData, nLength) : 1;
}

void CPelkLinkSinkForwarder::OnRefused(const PelkSockAddr* pPeer, const uint8_t* pData, int32_t nLength) {
  if (CPelkServerSink* pSink = Sink()) pSink->OnRefused(m_pLink, pPeer, pData, nLength);
}

void CPelkLinkSinkForwarder::OnConnectResult(const PelkSockAddr* /*pPeer*/, int32_t nCode, const uint8_t* pData,
                                             int32_t nLength) {
  CPelkServerSink* pSink = Sink();
  // Code 0 is the successful connect, and other codes leave the count alone. Count and address are
  // updated before the sink is called, so a callback that reads the hub already finds this link
  // included.
  if (nCode == 0 && m_pHub) {
    m_pHub->AddConnected(1);
    if (pSink && m_pHub->IsReflexiveEnabled() && m_pLink) {
      PelkSockAddr reflexive;
      m_pLink->GetReflexiveAddress(&reflexive);
      m_pHub->StoreReflexive(reflexive);
    }
  }
  if (pSink) pSink->OnConnectResult(m_pLink, nCode, pData, nLength);
}

void CPelkLinkSinkForwarder::OnReceive(const uint8_t* pData, int32_t nLength) {
  if (CPelkServerSink* pSink = Sink()) pSink->OnReceive(m_pLink, pData, nLength);
}

void CPelkLinkSinkForwarder::OnSent(const uint8_t* pData, int32_t nLength) {
  if (CPelkServerSink* pSink = Sink()) pSink->OnSent(m_pLink, pData, nLength);
}

void CPelkLinkSinkForwarder::OnControlReceive(const uint8_t* pData, int32_t nLength) {
  if (CPelkServerSink* pSink = Sink()) pSink->OnControlReceive(m_pLink, pData, nLength);
}

void CPelkLinkSinkForwarder::OnControlSent(const uint8_t* pData, int32_t nLength) {
  if (CPelkServerSink* pSink = Sink()) pSink->OnControlSent(m_pLink, pData, nLength);
}

void CPelkLinkSinkForwarder::OnClose() {
  // File work stops before the user hears of the close. The count drops last, so with 3 links
  // connected a sink reading it inside OnClose still sees 3, and 2 afterwards. It stays right only
  // if each close pairs with one connect result of 0.
  StopFileCore();
  if (CPelkServerSink* pSink = Sink()) pSink->OnClose(m_pLink);
  if (m_pHub) m_pHub->AddConnected(-1);
}

void CPelkLinkSinkForwarder::OnReservedEx(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
  if (CPelkServerSink* pSink = Sink()) pSink->OnReservedEx(m_pLink, a, b, c, d, e);
}

int32_t CPelkLinkSinkForwarder::OnAskResume(const PelkFileInfo* pInfo, int32_t bFound) {
  CPelkServerSink* pSink = Sink();
  // Without a sink nobody decided to take a file: refuse rather than write what a peer names.
  return pSink ? pSink->OnAskResume(m_pLink, pInfo, bFound) : 0;
}

int32_t CPelkLinkSinkForwarder::OnTransferError(int32_t nCode) {
  CPelkServerSink* pSink = Sink();
  return pSink ? pSink->OnTransferError(m_pLink, nCode) : 0;
}

void CPelkLinkSinkForwarder::OnChannelReceive(int32_t nChannel, const uint8_t* pData, int32_t nLength) {
  if (CPelkServerSink* pSink = Sink()) pSink->OnChannelReceive(m_pLink, nChannel, pData, nLength);
}

void CPelkLinkSinkForwarder::OnChannelSent(int32_t nChannel, const uint8_t* pData, int32_t nLength) {
  if (CPelkServerSink* pSink = Sink()) pSink->OnChannelSent(m_pLink, nChannel, pData, nLength);
}

namespace {
bool IsDataChannel(int32_t nChannel) { return nChannel >= 0 && nChannel <= 3; }
}  // namespace

int32_t CCoreChannelApi::Send(int32_t nChannel, const void* pData, int32_t nLength) {
  return IsDataChannel(nChannel) ? m_Core.Send(nChannel, pData, nLength, kPelkTypeStream) : 0;
}

int32_t CCoreChannelApi::SendAndWait(int32_t nChannel, const void* pData, int32_t nLength, uint32_t nMs) {
  return IsDataChannel(nChannel) ? m_Core.SendAndWait(nChannel, pData, nLength, nMs) : 0;
}

int32_t CCoreChannelApi::IsChannelBusy(int32_t nChannel) {
  // A channel outside the range reads as busy, so a caller that waits for a free channel doesn't
  // go on to send there.
  return IsDataChannel(nChannel) ? m_Core.IsBusy(nChannel) : 1;
}

int32_t CCoreChannelApi::SetChannelQueueLimit(int32_t nChannel, int32_t nBytes) {
  if (IsDataChannel(nChannel)) m_Core.SetQueueLimit(nChannel, nBytes);
  // The channel number comes back either way and is no sign of success: channel 7 returns 7 with
  // no limit changed.
  return nChannel;
}

int32_t CCoreChannelApi::GetChannelQueueLimit(int32_t nChannel) {
  return IsDataChannel(nChannel) ? m_Core.GetQueueLimit(nChannel) : 0;
}
