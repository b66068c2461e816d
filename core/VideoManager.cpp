// The video manager: the session link's video side. Captured pictures are encoded and sent behind a
// 60-byte frame header; received bytes are reassembled into frames, decoded by the header's codec
// name and pushed into the first actor's playback graph.
#include <algorithm>
#include <cstring>

#include "BaseCls/AVLog.h"
#include "BaseCls/XDTPMessage.h"
#include "core/Managers.h"
#include "core/NotifyMessage.h"
#include "platform/Clock.h"
#include "video/VideoFormat.h"

namespace {
CStaticAVLog s_log;
// How long a send that took nothing waits before it tries again.
constexpr uint32_t kSendBackoffMs = 2;
}  // namespace

CVideoManager::CVideoManager() {
  // Without a registered factory the path stays null, so the other methods test it before use; the
  // link can then still run, but nothing is encoded or decoded.
  if (auto& make = GetMediaPathFactories().makeVideo) m_pPath = make(m_Session);
  if (m_pPath) m_pPath->InitData(this);
}

// Capture and the session are stopped while the path still exists, because a capture callback may
// be inside Encode until CloseCapture returns.
CVideoManager::~CVideoManager() {
  Close();
  Stop();
  m_pPath.reset();  // the capture graph, then every codec
}

int CVideoManager::InitData() {
  if (m_pPath) m_pPath->InitData(this);
  s_log->Log("Video_InitData out");
  return 1;
}

void CVideoManager::OnActorConnected(CAVSession*, CActorItem* pActor) {
  if (pActor != nullptr) BeginVideo(*pActor);
}

// Bytes left from the previous link would be taken as the start of the new one's first header, and
// a stream marked broken would stay so.
void CVideoManager::OnLinkStarting(CAVSession*) { ResetReassembly(); }

// Runs for each connected actor, but only the call that moves m_nCaptureStarted from 0 to 1 shows
// the graph and starts capture. Later calls just notify the host, record the login and open the
// send gate, until Stop resets the flag.
void CVideoManager::BeginVideo(CActorItem& actor) {
  SendNotify(m_Session.GetHostWindow(), "_BeginVideo", "LoginName", actor.m_strLogin);
  if (m_Session.IsClosing()) return;  // a stop began while the host handled the notification
  {
    // The login is stored before the started flag is set, so HasBegunVideoWith does not see the
    // first start without its name.
    std::lock_guard<std::mutex> g(m_BegunLock);
    m_strBegunLogin = actor.m_strLogin;
  }
  m_bSendGate = true;
  int expected = 0;
  if (!m_nCaptureStarted.compare_exchange_strong(expected, 1)) return;
  if (IRemoteVideoGraph* pGraph = actor.GetGraph()) pGraph->Show();
  if (m_pPath) m_pPath->StartCapture();
}

bool CVideoManager::HasBegunVideoWith(const std::string& strLogin) {
  if (m_nCaptureStarted.load() == 0) return false;
  std::lock_guard<std::mutex> g(m_BegunLock);
  // Equal sizes are required before std::equal, which takes its second range's length from the
  // first and would otherwise read past the end.
  if (m_strBegunLogin.size() != strLogin.size()) return false;
  return std::equal(strLogin.begin(), strLogin.end(), m_strBegunLogin.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

void CVideoManager::OnCaptureFrame(const void* pData, long nLength) {
  // With the gate closed the picture is dropped here, before any encoding work is spent on it.
  if (pData == nullptr || nLength <= 0 || !m_bSendGate.load()) return;
  EncodeAndSend(pData, nLength);
}

void CVideoManager::EncodeAndSend(const void* pData, long nLength) {
  if (!m_pPath) return;
  int nOutLen = 0, nKeyFrame = 0;
  const void* pOut = m_pPath->Encode(pData, static_cast<int>(nLength), &nOutLen, &nKeyFrame);
  if (pOut == nullptr || nOutLen <= 0) {
    s_log->Log("EnCodeVideoDataSize NULL");
    return;
  }
  SendVideoFrame(pOut, nOutLen, nKeyFrame);
}

// Repeats until the link has taken every byte, since one send may take only part: of 5000 bytes
// with 3000 taken, the next pass offers the last 2000. A negative result ends it as a failure;
// zero means a short wait and another try.
bool CVideoManager::SendAll(const uint8_t* pData, int nLength) {
  while (nLength > 0) {
    // A stop or close ends a send the link does not take.
    if (!m_bSendGate.load() || m_Session.IsClosing()) return false;
    const int n = m_Session.SendOnActiveSocket(pData, nLength);
    if (n < 0) return false;
    if (n == 0) {
      platform::SleepMs(kSendBackoffMs);
      continue;
    }
    // The clamp keeps the pointer and the remaining count within the buffer whatever count the
    // session reports.
    const int taken = std::min(n, nLength);
    pData += taken;
    nLength -= taken;
  }
  return true;
}

// Sends the header and then the body in that order, because the receiver takes the nFrameSize
// bytes right behind a header as its frame. Nothing is sent unless the first actor is connected.
bool CVideoManager::SendVideoFrame(const void* pData, int nSize, int nKeyFrame) {
  if (nSize <= 0 || pData == nullptr) return false;
  std::shared_ptr<CActorItem> pActor = m_Session.GetFirstActor();
  if (pActor == nullptr || pActor->GetState() != kActorConnected) return false;
  uint8_t header[videowire::kHeaderSize];
  videowire::WriteHeader(header, nSize, nKeyFrame, m_pPath ? m_pPath->GetEncoderName() : std::string());
  if (!SendAll(header, sizeof(header))) return false;
  return SendAll(static_cast<const uint8_t*>(pData), nSize);
}

void CVideoManager::ResetReassembly() {
  std::lock_guard<std::mutex> g(m_RecvLock);
  m_nPhase = 0;
  m_nHeaderHeld = 0;
  m_nFrameFilled = 0;
  m_Frame.clear();
  // Clearing alone keeps the capacity; this asks for the memory of a possibly large frame to be
  // given back between links.
  m_Frame.shrink_to_fit();
  m_bBroken = false;
}

bool CVideoManager::IsStreamBroken() {
  std::lock_guard<std::mutex> g(m_RecvLock);
  return m_bBroken;
}

// A two-phase reader that accepts any split of the stream: phase 0 gathers the 60 header bytes,
// phase 1 the body. If a 1000-byte frame arrives as 500 and then 560 bytes, the first call takes
// the header and 440 body bytes, the second the other 560. The loop also handles several frames in
// one buffer.
void CVideoManager::OnStreamData(const uint8_t* pData, int nCount) {
  if (pData == nullptr || nCount <= 0) return;
  std::lock_guard<std::mutex> g(m_RecvLock);
  while (nCount > 0 && !m_bBroken) {
    if (m_nPhase == 0) {
      const int need = videowire::kHeaderSize - m_nHeaderHeld;
      const int take = std::min(need, nCount);
      std::memcpy(m_HeaderBytes + m_nHeaderHeld, pData, static_cast<size_t>(take));
      m_nHeaderHeld += take;
      pData += take;
      nCount -= take;
      if (m_nHeaderHeld < videowire::kHeaderSize) return;
      m_nHeaderHeld = 0;
      m_Header = videowire::ReadHeader(m_HeaderBytes);
      // Checked before the buffer is sized from it. Zero is refused as well, so phase 1 has at
      // least one byte to wait for.
      if (!videowire::SizeInBounds(m_Header.nFrameSize)) {
        // The stream cannot be put back in step from its contents: drop it until the next start.
        s_log->Log("Video frame header size %d out of bounds: stream dropped until the next connection",
                   m_Header.nFrameSize);
        m_bBroken = true;
        m_Frame.clear();
        m_Frame.shrink_to_fit();
        return;
      }
      m_Frame.resize(static_cast<size_t>(m_Header.nFrameSize));
      m_nFrameFilled = 0;
      m_nPhase = 1;
    }
    const int missing = m_Header.nFrameSize - m_nFrameFilled;
    const int take = std::min(missing, nCount);
    std::memcpy(m_Frame.data() + m_nFrameFilled, pData, static_cast<size_t>(take));
    m_nFrameFilled += take;
    pData += take;
    nCount -= take;
    if (m_nFrameFilled < m_Header.nFrameSize) return;
    // Decoding runs with m_RecvLock held, so ResetReassembly on another thread waits and cannot
    // free m_Frame under the decoder.
    DeliverVideoFrame(videowire::FormatName(m_Header), m_Frame.data(), m_Header.nFrameSize, m_Header.nKeyFrame);
    m_Frame.clear();
    m_nFrameFilled = 0;
    m_nPhase = 0;
  }
}

void CVideoManager::DeliverVideoFrame(const std::string& strFormat, const uint8_t* pData, int nSize, int nKeyFrame) {
  if (!m_pPath) return;
  int nOutLen = 0;
  const void* pPicture = m_pPath->Decode(pData, nSize, nKeyFrame, &nOutLen, strFormat);
  if (pPicture == nullptr || nOutLen <= 0) {
    s_log->Log("DeCodeVideoDataSize NULL");
    return;
  }
  // Shared ownership keeps the actor and its graph while the host removes it.
  std::shared_ptr<CActorItem> pActor = m_Session.GetFirstActor();
  if (pActor == nullptr) return;
  if (IRemoteVideoGraph* pGraph = pActor->GetGraph()) pGraph->PushFrame(pPicture, nOutLen);
}

// The gate closes before CloseCapture because the streaming thread may be waiting in SendAll on a
// link that takes nothing, and the join would wait with it. Reassembly is reset after the session
// stops. Clearing m_nCaptureStarted lets a later BeginVideo start capture again.
int CVideoManager::Stop() {
  m_nCaptureStarted = 0;
  m_bSendGate = false;  // first: a send in progress gives up
  if (m_pPath) m_pPath->CloseCapture();  // joins the streaming thread
  platform::SleepMs(100);
  m_Session.Stop();
  ResetReassembly();
  return 1;
}

void CVideoManager::Close() {
  Stop();
  m_Session.Stop();
}

// ---- Off the library's roads ----------------------------------------------------------------------

void CVideoManager::OnMessage(CXDTPMessage* pMessage) {
  // Takes frames that arrive as numbered packages in messages. A frame in one package is queued
  // whole; otherwise its packages are gathered in a queued packet until it is complete. Both ways
  // end in DeliverInOrder.
  if (pMessage == nullptr) return;
  const int nIndex = pMessage->GetPropertyInt("FrameIndex");
  int nPackageCount = pMessage->GetPropertyInt("PackageCount");
  const int nPackageIndex = pMessage->GetPropertyInt("PackageIndex");
  const int nFrameSize = pMessage->GetPropertyInt("FrameSize");
  const int nKeyFrame = pMessage->GetPropertyInt("KeyFrame");
  const std::string strFormat = pMessage->GetProperty("FormatID");
  s_log->Log("nFrameIndex(%d):nPackageCount(%d):nPackageIndex(%d)\n", nIndex, nPackageCount, nPackageIndex);
  if (nPackageCount == 0) nPackageCount = 1;
  {
    std::lock_guard<std::mutex> g(m_QueueLock);
    // Frames at or below the last delivered index are too late: after 7, another 7 is dropped and
    // 8 is kept.
    if (nIndex < m_nLastFrameIndex + 1) return;
  }
  if (nPackageCount == 1) {
    auto pPacket = std::make_unique<CFramePacket>();
    pPacket->m_bKeyFrame = nKeyFrame;
    pPacket->m_nFrameIndex = nIndex;
    pPacket->m_strFormat = strFormat;
    if (pMessage->GetBodyLength() > 0)
      pPacket->m_Buffer.Append(pMessage->GetBodyData(), static_cast<uint32_t>(pMessage->GetBodyLength()));
    m_FrameQueue.Add(std::move(pPacket), 1);
    DeliverInOrder(strFormat, nIndex);
    return;
  }
  bool bComplete = false;
  bool bQueued = m_FrameQueue.VisitIndex(nIndex, false, [](const CFramePacket&) {});
  // The packet is taken out of the queue and owned here while a package is stored, then added back
  // below.
  std::unique_ptr<CFramePacket> pPacket = bQueued ? m_FrameQueue.FindIndex(nIndex, false) : nullptr;
  if (!pPacket) {
    pPacket = std::make_unique<CFramePacket>();
    pPacket->m_bKeyFrame = nKeyFrame;
    pPacket->m_nFrameIndex = nIndex;
    pPacket->m_strFormat = strFormat;
    pPacket->m_nPackageCount = nPackageCount;
    if (!pPacket->AllocFrame(nFrameSize)) return;  // a peer's size out of range is refused
  }
  pPacket->StorePackage(nPackageIndex, m_nPackageSize, pMessage->GetBodyData(), pMessage->GetBodyLength());
  // Asked before the move, which leaves pPacket null.
  bComplete = pPacket->IsComplete();
  m_FrameQueue.Add(std::move(pPacket), 1);
  if (bComplete) DeliverInOrder(strFormat, nIndex);
}

void CVideoManager::DeliverPacket(const CFramePacket& packet) {
  DeliverVideoFrame(packet.m_strFormat, packet.m_Buffer.GetData(), packet.m_Buffer.GetLength(), packet.m_bKeyFrame);
}

// Delivers frames by rising index. With 4 delivered last and 6 and 7 waiting, the arrival of 5
// sends 5, 6 and 7. A frame ahead of its turn stays queued, unless the queue has reached its
// maximum.
void CVideoManager::DeliverInOrder(const std::string&, int nIndex) {
  if (!m_FrameQueue.VisitIndex(nIndex, true, [](const CFramePacket&) {})) return;
  std::lock_guard<std::mutex> g(m_QueueLock);
  auto deliverFollowing = [&] {
    // Stops at the first gap, since each pass looks for the index just after the last one
    // delivered. m_QueueLock must be held.
    while (auto pNext = m_FrameQueue.FindIndex(m_nLastFrameIndex + 1, true)) {
      DeliverPacket(*pNext);
      m_nLastFrameIndex = pNext->m_nFrameIndex;
    }
  };
  if (nIndex == m_nLastFrameIndex + 1) {
    if (auto pPacket = m_FrameQueue.FindIndex(nIndex, true)) DeliverPacket(*pPacket);
    m_nLastFrameIndex = nIndex;
    m_FrameQueue.PurgeIndex(nIndex);
    deliverFollowing();
  } else if (static_cast<int>(m_FrameQueue.GetCount()) >= m_FrameQueue.GetMax()) {
    // With the queue full, the missing frame is given up: delivery jumps to the lowest index found
    // and goes on from there.
    if (auto pLowest = m_FrameQueue.TakeLowestIndex(true)) {
      DeliverPacket(*pLowest);
      m_nLastFrameIndex = pLowest->m_nFrameIndex;
      deliverFollowing();
    }
  }
  m_FrameQueue.PurgeBelow(m_nLastFrameIndex);
}

int CVideoManager::NextFrameIndex() {
  std::lock_guard<std::mutex> g(m_QueueLock);
  // Restarts well before int could overflow: the call after 214748364 returns 1, and 0 is not
  // handed out.
  if (m_nFrameCounter >= 214748364) m_nFrameCounter = 0;
  return ++m_nFrameCounter;
}

bool CVideoManager::Start() {
  m_Session.Start();
  return true;
}

void CVideoManager::SetCaptureSize(int nWidth, int nHeight) {
  if (m_pPath) m_pPath->SetCaptureSize(nWidth, nHeight);
}

std::string CVideoManager::GetErrorText() const { return ErrorCodeText(static_cast<unsigned>(m_nErrorCode)); }
