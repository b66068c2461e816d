#include "pelk/net/UdpSocket.h"
#include "pelk/wire/PacketPool.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "BaseCls/RefBuffer.h"
#include "BaseCls/XDTPRequest.h"
#include "BaseCls/XDTPResponse.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/wire/SmartBuff.h"
#include "pelk/net/UdpHost.h"

namespace {

platform::SockAddrIn ToPlatform(const PelkSockAddr& a) {
  platform::SockAddrIn s;
  static_assert(sizeof s == sizeof a);
  std::memcpy(static_cast<void*>(&s), &a, sizeof s);
  s.sin_family = platform::kAfInet;
  return s;
}

PelkSockAddr FromPlatform(const platform::SockAddrIn& s) {
  PelkSockAddr a;
  std::memcpy(static_cast<void*>(&a), &s, sizeof a);
  a.nFamily = PelkSockAddr::kFamilyInet;
  std::memset(a.zero, 0, sizeof a.zero);
  return a;
}

bool SameEndpoint(const PelkSockAddr& a, const PelkSockAddr& b) {
  return a.nAddr == b.nAddr && a.nPort == b.nPort;
}

// The bytes behind the SOCKS5 header of a datagram from the proxy (its address and port), or the
// whole datagram from anyone else. -1 for a proxy datagram that is short or not a plain IPv4 reply:
// RSV must be 0, FRAG 0 (fragments are not supported) and ATYP 1.
int32_t Socks5Payload(const CUdpRouting& r, const uint8_t* p, int32_t n, PelkSockAddr* pFrom, int32_t* pOffset) {
  *pOffset = 0;
  if (!r.bProxy || !SameEndpoint(*pFrom, r.proxyAddr)) return n;
  if (n < CUdpSocket::kSocks5HeaderSize || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1) return -1;
  PelkSockAddr src;
  src.nFamily = PelkSockAddr::kFamilyInet;
  std::memcpy(&src.nAddr, p + 4, 4);
  std::memcpy(&src.nPort, p + 8, 2);
  *pFrom = src;
  *pOffset = CUdpSocket::kSocks5HeaderSize;
  return n - CUdpSocket::kSocks5HeaderSize;
}

bool ParseDecimal(const std::string& text, uint32_t nMax, uint32_t* pValue) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > nMax) return false;
  *pValue = static_cast<uint32_t>(v);
  return true;
}

// Reads the relay message's header the way the XDTP reader will (lines end at LF, CRs vanish, the
// name is everything before the first colon, the value loses its leading blanks) to learn where the
// body starts and how long it claims to be, before the reader is given anything to allocate for.
// False for a message that cannot deliver: no start line, a header that does not end in the
// datagram, a line without a colon, or a Content-Length that is not 1 to 65536 or is more than the
// bytes behind the header.
bool ScanRelayHeader(const uint8_t* p, int32_t n, int32_t* pContentLength) {
  int32_t nPos = 0;
  bool bStartLine = true;
  bool bHaveLength = false;
  uint32_t nLength = 0;
  std::string line;
  while (nPos < n) {
    const auto* pEnd = static_cast<const uint8_t*>(std::memchr(p + nPos, '\n', static_cast<size_t>(n - nPos)));
    if (!pEnd) return false;
    line.clear();
    for (const uint8_t* q = p + nPos; q < pEnd; ++q) {
      if (*q != '\r') line.push_back(static_cast<char>(*q));
    }
    nPos = static_cast<int32_t>(pEnd - p) + 1;
    if (bStartLine) {
      // An empty first line would make the reader take the property lines as start lines.
      if (line.empty()) return false;
      bStartLine = false;
      continue;
    }
    if (line.empty()) {
      if (!bHaveLength || nLength < 1 || nLength > static_cast<uint32_t>(CUdpSocket::kMaxRelayContentLength) ||
          nLength > static_cast<uint32_t>(n - nPos))
        return false;
      *pContentLength = static_cast<int32_t>(nLength);
      return true;
    }
    const size_t nColon = line.find(':');
    if (nColon == std::string::npos) return false;
    std::string name = line.substr(0, nColon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (name != "content-length") continue;
    size_t nValue = nColon + 1;
    while (nValue < line.size() && (line[nValue] == ' ' || line[nValue] == '\t')) ++nValue;
    bHaveLength = ParseDecimal(line.substr(nValue), 0xFFFFFFFFu, &nLength);
    if (!bHaveLength) return false;
  }
  return false;
}

// The datagram inside a relayed message, and its source from FromAddr/FromPort.
int32_t RelayPayload(const uint8_t* p, int32_t n, PelkSockAddr* pFrom, uint8_t* pOut, int32_t nOutSize) {
  int32_t nContentLength = 0;
  if (n <= 0 || !ScanRelayHeader(p, n, &nContentLength)) return 0;

  CRefPtr<CXDTPRequest> request(new CXDTPRequest);
  CRefPtr<CRefBuffer> input = CRefPtr<CRefBuffer>::Adopt(CreateSizedRefBuffer(n));
  if (!input) return 0;
  input->Append(p, static_cast<uint32_t>(n));
  // Bytes behind the body come back in a buffer of their own; it is ours to release.
  CRefPtr<CRefBuffer> rest = CRefPtr<CRefBuffer>::Adopt(request->ProcessDataStream(input.get()));
  if (!request->IsComplete() || request->GetContentLength() != nContentLength ||
      request->GetBodyLength() != nContentLength)
    return 0;

  uint32_t nAddr = 0;
  if (!platform::TryParseIPv4(request->GetProperty("FromAddr"), &nAddr) || nAddr == platform::kInaddrNone ||
      nAddr == platform::kInaddrAny)
    return 0;
  // A missing FromPort reads as port 0; one that is there must be a port number.
  uint32_t nPort = 0;
  const std::string strPort = request->GetProperty("FromPort");
  if (!strPort.empty() && !ParseDecimal(strPort, 65535, &nPort)) return 0;

  const int32_t nCopy = std::min(nContentLength, nOutSize);
  if (nCopy <= 0) return 0;
  std::memcpy(pOut, request->GetBodyData(), static_cast<size_t>(nCopy));
  PelkSockAddr src;
  src.nFamily = PelkSockAddr::kFamilyInet;
  src.nAddr = nAddr;
  src.nPort = platform::HostToNet16(static_cast<uint16_t>(nPort));
  *pFrom = src;
  return nCopy;
}

}  // namespace

namespace {
thread_local CUdpSendBatch* t_pSendBatch = nullptr;
}  // namespace

CUdpSendBatch::CUdpSendBatch() = default;

CUdpSendBatch::~CUdpSendBatch() { Flush(); }

CUdpSendBatch* CUdpSendBatch::Current() { return t_pSendBatch; }

CUdpSendBatch::Scope::Scope(CUdpSendBatch* pBatch) : m_pBatch(pBatch), m_pPrevious(t_pSendBatch) {
  t_pSendBatch = pBatch;
}

CUdpSendBatch::Scope::~Scope() {
  if (m_pBatch != nullptr) m_pBatch->Flush();
  t_pSendBatch = m_pPrevious;
}

void CUdpSendBatch::Flush() {
  if (m_nCount > 0 && m_pNative != nullptr) m_pNative->SendBatch(m_slots, m_nCount);
  m_nCount = 0;
  m_pNative = nullptr;
}

bool CUdpSendBatch::Add(CUdpSocket* /*pSocket*/, platform::DatagramSocket* pNative, const platform::SockAddrIn& to,
                        const void* pData, int32_t nLength) {
  // Datagrams of another socket must not overtake those already batched.
  if (m_pNative != nullptr && m_pNative != pNative) Flush();
  if (nLength < 0 || nLength > kSlotBytes || (nLength > 0 && pData == nullptr)) {
    Flush();
    return false;
  }
  if (m_storage.empty()) m_storage.resize(static_cast<size_t>(kMaxDatagrams) * kSlotBytes);
  platform::DatagramSlot& slot = m_slots[m_nCount];
  slot.data = m_storage.data() + static_cast<size_t>(m_nCount) * kSlotBytes;
  slot.size = nLength;
  slot.addr = to;
  if (nLength > 0) std::memcpy(slot.data, pData, static_cast<size_t>(nLength));
  m_pNative = pNative;
  if (++m_nCount == kMaxDatagrams) Flush();
  return true;
}

CUdpSocket::CUdpSocket(CUdpHost* pHost) : m_pHost(pHost) {}

CUdpSocket::~CUdpSocket() { Close(); }

CUdpRouting CUdpSocket::GetRouting() const { return m_pHost ? m_pHost->GetRouting() : CUdpRouting(); }

int32_t CUdpSocket::Bind(const char* pszAddr, uint16_t nPort) {
  Close();
  uint32_t nAddr = platform::kInaddrAny;
  // A text that is no address would bind to 255.255.255.255, which Linux accepts.
  if (pszAddr && *pszAddr && !platform::TryParseIPv4(pszAddr, &nAddr)) return 0;
  if (!m_socket.Open(platform::MakeSockAddr(nAddr, nPort))) return 0;
  SetOptions();
  return StartReceiving();
}

int32_t CUdpSocket::Attach(platform::SocketHandle hSocket) {
  Close();
  if (!m_socket.Adopt(hSocket)) return 0;
  return StartReceiving();
}

int32_t CUdpSocket::StartReceiving() {
  platform::SockAddrIn local;
  m_localAddress = m_socket.GetLocalAddress(&local) ? FromPlatform(local) : PelkSockAddr();
  char szIp[64];
  uint32_t nAddr = 0;
  if (GetLocalIpText(szIp, sizeof szIp) && platform::TryParseIPv4(szIp, &nAddr)) m_localAddress.nAddr = nAddr;
  if (m_rawBuffer.empty()) {
    m_rawBuffer.resize(kReceiveBufferSize + kSocks5HeaderSize);
    m_dataBuffer.resize(kReceiveBufferSize);
  }
  // Room for the largest transport datagram behind a SOCKS5 header, whatever the packet size is.
  m_nSlotBytes = std::max(kReceiveSlotBytes, GetPelkSettings().nPacketSize + kSocks5HeaderSize + 1);
  if (m_batchBuffer.size() != static_cast<size_t>(kReceiveBatch) * static_cast<size_t>(m_nSlotBytes))
    m_batchBuffer.assign(static_cast<size_t>(kReceiveBatch) * static_cast<size_t>(m_nSlotBytes), 0);
  m_bClosed.store(0);
  if (!m_runner.Start(this, 0)) {
    m_bClosed.store(1);
    m_socket.Close();
    return 0;
  }
  return 1;
}

void CUdpSocket::Close() {
  if (m_bClosed.exchange(1)) return;
  // Wake the receive thread before joining it; only then may the handle go, so the thread can never
  // wait on a number the system has handed out again.
  m_socket.Wake();
  m_runner.Join();
  if (m_bCloseOnStop.load())
    m_socket.Close();
  else
    m_socket.Detach();
}

void CUdpSocket::SetOptions() {
  const int32_t nBuffer = GetPelkSettings().nPacketSize * 1024;
  m_socket.SetSendBuffer(nBuffer);
  m_socket.SetReceiveBuffer(nBuffer);
  m_socket.SetTtl(255);
  m_socket.SetTos(8);
}

int32_t CUdpSocket::GetLocalIpText(char* pBuffer, int32_t nSize) {
  if (!pBuffer || nSize <= 0) return 0;
  std::string text;
  if (!platform::GetLocalIpText(&text) || text.empty() || static_cast<int32_t>(text.size()) + 1 > nSize) return 0;
  std::memcpy(pBuffer, text.c_str(), text.size() + 1);
  return 1;
}

int32_t CUdpSocket::SendRaw(const PelkSockAddr& to, const void* pData, int32_t nLength) {
  if (CUdpSendBatch* pBatch = t_pSendBatch) {
    if (!m_socket.IsOpen()) return platform::kSocketError;
    if (pBatch->Add(this, &m_socket, ToPlatform(to), pData, nLength)) return nLength;
  }
  return m_socket.SendTo(pData, nLength, ToPlatform(to));
}

int32_t CUdpSocket::SendSocks5(const PelkSockAddr& to, const void* pData, int32_t nLength) {
  return SendSocks5(GetRouting(), to, pData, nLength);
}

int32_t CUdpSocket::SendSocks5(const CUdpRouting& routing, const PelkSockAddr& to, const void* pData,
                               int32_t nLength) {
  if (nLength < 0 || (nLength > 0 && !pData)) return platform::kSocketError;
  uint8_t stackBuffer[2048];
  std::vector<uint8_t> heapBuffer;
  uint8_t* p = stackBuffer;
  const size_t nTotal = static_cast<size_t>(nLength) + kSocks5HeaderSize;
  if (nTotal > sizeof stackBuffer) {
    heapBuffer.resize(nTotal);
    p = heapBuffer.data();
  }
  p[0] = p[1] = p[2] = 0;
  p[3] = 1;
  std::memcpy(p + 4, &to.nAddr, 4);
  std::memcpy(p + 8, &to.nPort, 2);
  if (nLength > 0) std::memcpy(p + kSocks5HeaderSize, pData, static_cast<size_t>(nLength));
  return SendRaw(routing.proxyAddr, p, static_cast<int32_t>(nTotal));
}

int32_t CUdpSocket::Send(const PelkSockAddr& to, const void* pData, int32_t nLength) {
  const CUdpRouting routing = GetRouting();
  if (!routing.bRelay)
    return routing.bProxy ? SendSocks5(routing, to, pData, nLength) : SendRaw(to, pData, nLength);
  if (nLength < 0 || (nLength > 0 && !pData)) return platform::kSocketError;

  CRefPtr<CXDTPResponse> message(new CXDTPResponse);
  message->SetCommand("AVSNS");
  message->SetBody(pData, nLength);
  message->SetContentLength(nLength);
  message->SetProperty("ToAddr", platform::FormatIPv4(to.nAddr));
  message->SetPropertyInt("ToPort", to.HostPort());
  CRefPtr<CRefBuffer> buffer = CRefPtr<CRefBuffer>::Adopt(CreateStreamBuffer());
  if (!buffer || buffer->GetCapacity() < kRelayBufferSize) return platform::kSocketError;
  // A message the writer cannot finish in the buffer would go out cut short; send nothing instead.
  if (message->WriteToBuffer(buffer.get()) != CXDTPResponse::kStateComplete) return platform::kSocketError;
  return routing.bProxy ? SendSocks5(routing, routing.relayAddr, buffer->GetData(), buffer->GetLength())
                        : SendRaw(routing.relayAddr, buffer->GetData(), buffer->GetLength());
}

int32_t CUdpSocket::ReceiveRaw(uint8_t* pBuffer, int32_t nSize, PelkSockAddr* pFrom) {
  platform::SockAddrIn from;
  const int32_t n = m_socket.ReceiveFrom(pBuffer, nSize, &from);
  if (n < 0) return platform::kSocketError;
  *pFrom = FromPlatform(from);
  return n;
}

int32_t CUdpSocket::UnwrapSocks5(const CUdpRouting& routing, const uint8_t* pData, int32_t nLength,
                                 PelkSockAddr* pFrom, uint8_t* pOut, int32_t nOutSize) {
  if (!pData || nLength <= 0 || !pFrom || !pOut || nOutSize <= 0) return 0;
  int32_t nOffset = 0;
  const int32_t n = Socks5Payload(routing, pData, nLength, pFrom, &nOffset);
  if (n <= 0) return 0;
  const int32_t nCopy = std::min(n, nOutSize);
  std::memcpy(pOut, pData + nOffset, static_cast<size_t>(nCopy));
  return nCopy;
}

int32_t CUdpSocket::UnwrapRelayed(const CUdpRouting& routing, const uint8_t* pData, int32_t nLength,
                                  PelkSockAddr* pFrom, uint8_t* pOut, int32_t nOutSize) {
  if (!pData || nLength <= 0 || !pFrom || !pOut || nOutSize <= 0) return 0;
  // Only the AV server may say where a datagram came from; anyone else could forge FromAddr.
  if (!SameEndpoint(*pFrom, routing.relayAddr)) return 0;
  // The relay's datagrams are read into a buffer of this size; anything longer is cut there.
  return RelayPayload(pData, std::min(nLength, kRelayBufferSize), pFrom, pOut, nOutSize);
}

int32_t CUdpSocket::ParseReceived(const CUdpRouting& routing, const uint8_t* pData, int32_t nLength,
                                  PelkSockAddr* pFrom, uint8_t* pOut, int32_t nOutSize) {
  if (!pData || nLength <= 0 || !pFrom || !pOut || nOutSize <= 0) return 0;
  int32_t nOffset = 0;
  const int32_t n = Socks5Payload(routing, pData, nLength, pFrom, &nOffset);
  if (n <= 0) return 0;
  if (routing.bRelay) return UnwrapRelayed(routing, pData + nOffset, n, pFrom, pOut, nOutSize);
  const int32_t nCopy = std::min(n, nOutSize);
  std::memcpy(pOut, pData + nOffset, static_cast<size_t>(nCopy));
  return nCopy;
}

int32_t CUdpSocket::ReceiveSocks5(PelkSockAddr* pFrom, void* pBuffer, int32_t nSize) {
  if (!pFrom || !pBuffer || nSize <= 0) return platform::kSocketError;
  std::vector<uint8_t> temp(static_cast<size_t>(nSize) + kSocks5HeaderSize);
  const int32_t n = ReceiveRaw(temp.data(), static_cast<int32_t>(temp.size()), pFrom);
  if (n < 0) return platform::kSocketError;
  return UnwrapSocks5(GetRouting(), temp.data(), n, pFrom, static_cast<uint8_t*>(pBuffer), nSize);
}

int32_t CUdpSocket::ReceiveRelayed(void* pBuffer, PelkSockAddr* pFrom, int32_t nAddrLen) {
  if (!pBuffer || !pFrom || nAddrLen < static_cast<int32_t>(sizeof(PelkSockAddr))) return platform::kSocketError;
  std::vector<uint8_t> temp(static_cast<size_t>(kRelayBufferSize) + kSocks5HeaderSize);
  const int32_t n = ReceiveRaw(temp.data(), static_cast<int32_t>(temp.size()), pFrom);
  if (n < 0) return platform::kSocketError;
  CUdpRouting routing = GetRouting();
  routing.bRelay = 1;
  // The caller's buffer holds a whole relayed datagram (at most the relay buffer's size).
  return ParseReceived(routing, temp.data(), n, pFrom, static_cast<uint8_t*>(pBuffer), kRelayBufferSize);
}

CPelkPacket* CUdpSocket::MakePacket(const CUdpRouting& routing, const uint8_t* pRaw, int32_t nRaw, PelkSockAddr from) {
  const uint8_t* pDatagram = pRaw;
  int32_t n;
  if (!routing.bRelay && !routing.bProxy) {
    n = std::min(nRaw, kReceiveBufferSize);
  } else {
    n = ParseReceived(routing, pRaw, nRaw, &from, m_dataBuffer.data(), kReceiveBufferSize);
    pDatagram = m_dataBuffer.data();
  }
  if (!m_pHost || n < kPelkHeaderSize) return nullptr;
  // A relay header announced by the flags must be there.
  if ((pDatagram[0] & kPelkFlagRelayHeader) && n < kPelkHeaderSize + kPelkRelayHeaderSize) return nullptr;
  CPelkPacket* pPacket = AllocPacket();
  if (!pPacket) return nullptr;
  if (!pPacket->Assign(pDatagram, n)) {
    pPacket->Release();
    return nullptr;
  }
  pPacket->m_Address = from;
  pPacket->m_pSocket = this;
  return pPacket;
}

void CUdpSocket::ReceiveLoop() {
  platform::DatagramSlot slots[kReceiveBatch];
  for (int32_t i = 0; i < kReceiveBatch; ++i) {
    slots[i].data = m_batchBuffer.data() + static_cast<size_t>(i) * static_cast<size_t>(m_nSlotBytes);
    slots[i].size = m_nSlotBytes;
  }
  CPelkPacket* packets[kReceiveBatch];
  while (!m_bClosed.load()) {
    const CUdpRouting routing = GetRouting();
    if (routing.bRelay) {
      // Relayed messages are longer than a slot: one at a time into the full buffer.
      PelkSockAddr from;
      const int32_t nRaw = ReceiveRaw(m_rawBuffer.data(), static_cast<int32_t>(m_rawBuffer.size()), &from);
      if (nRaw <= 0) continue;  // errors and wake-ups; Close ends the loop
      if (CPelkPacket* pPacket = MakePacket(routing, m_rawBuffer.data(), nRaw, from)) m_pHost->EnqueueBatch(&pPacket, 1);
      continue;
    }
    const int nGot = m_socket.ReceiveBatch(slots, kReceiveBatch);
    if (nGot <= 0) continue;  // errors and wake-ups; Close ends the loop
    int32_t nPackets = 0;
    for (int i = 0; i < nGot; ++i) {
      // A datagram longer than a slot is no transport datagram: dropped like a bad one.
      if (slots[i].length <= 0) continue;
      CPelkPacket* pPacket = MakePacket(routing, static_cast<const uint8_t*>(slots[i].data), slots[i].length,
                                        FromPlatform(slots[i].addr));
      if (pPacket) packets[nPackets++] = pPacket;
    }
    if (nPackets > 0) m_pHost->EnqueueBatch(packets, nPackets);
  }
}
