/*
 * Joins a media session to one audio channel. Bytes read from the link go through the assembler
 * under its lock, and the frames it completes are passed to the channel's ReceiveFrame. The
 * channel calls back into this object for actor state, sending and the echo queue, so the path and
 * the session must both outlive it. OnConnectionReport has to run before the bytes of a new link
 * arrive, or a partial frame of the old link would be joined to them.
 */
#include "core/AudioPath.h"

#include <chrono>
#include <cstring>
#include <thread>

CAudioPath::CAudioPath(CAVSession& session, int nPlayMode, int bEchoCancel)
    : m_Session(session), m_Channel(nPlayMode, bEchoCancel) {
  // The channel is declared last, so it is destroyed first, while the queue and assembler it
  // reaches through these pointers still exist.
  m_Channel.SetManager(this);
  m_Channel.SetEchoQueue(this);
}

void CAudioPath::OnActorConnected(CActorItem&) {
  switch (m_Channel.GetPlayMode()) {
    case 3:
      m_Channel.OpenVoiceChannel();
      break;
    case 1: {
      // The recorder, then the player; a failed open reports that device's own code and text.
      CWaveIn& in = m_Channel.GetWaveIn();
      // A nonzero handle skips Open, so a device that is already open is just started. A recorder
      // failure does not keep the player from being tried.
      if (in.GetHandle() == 0 && !in.Open()) {
        if (m_NotifyError) m_NotifyError(static_cast<int>(in.GetLastResult()), in.GetErrorText());
      } else {
        in.Start();
      }
      CWaveOut& out = m_Channel.GetWaveOut();
      if (out.GetHandle() == 0 && !out.Open()) {
        if (m_NotifyError) m_NotifyError(static_cast<int>(out.GetLastResult()), out.GetErrorText());
      } else {
        out.Start();
      }
      break;
    }
    case 2:
      m_Channel.GetDuplexDevice().SetWindow(m_HostWindow ? m_HostWindow() : nullptr);
      m_Channel.GetDuplexDevice().StartSeparate();  // the result is not looked at
      break;
    default:
      break;
  }
}

void CAudioPath::OnConnectionReport() {
  std::lock_guard<std::mutex> guard(m_AssemblerLock);
  m_Assembler.Reset();
}

void CAudioPath::OnStreamData(const uint8_t* pData, int nCount) {
  std::lock_guard<std::mutex> guard(m_AssemblerLock);
  m_Assembler.OnStreamData(pData, nCount, [this](uint8_t* p, int n) { m_Channel.ReceiveFrame(p, n); });
}

int CAudioPath::GetFirstActorState() {
  std::shared_ptr<CActorItem> pActor = m_Session.GetFirstActor();
  // With no actor the result is -1, which differs from the actor states 0, 2 and 3.
  return pActor != nullptr ? pActor->GetState() : -1;
}

void CAudioPath::WaitWritable(int nMs) { std::this_thread::sleep_for(std::chrono::milliseconds(nMs)); }

void CAudioPath::AddFrame(const uint8_t* pData, int nLength) {
  if (pData == nullptr || nLength <= 0) return;
  auto pPacket = std::make_unique<CFramePacket>();
  if (!pPacket->AllocFrame(nLength)) return;
  std::memcpy(pPacket->m_Buffer.GetData(), pData, static_cast<size_t>(nLength));
  // Numbered only after the allocation succeeded, so a dropped frame leaves no gap: three stored
  // frames get 0, 1 and 2, and 0 is taken first.
  pPacket->m_nFrameIndex = m_nEchoIndex++;
  m_EchoQueue.Add(std::move(pPacket), 1);
}

bool CAudioPath::TakeDueFrame(std::string* pOut) {
  // Every queued frame is due (the queue's age window passes all); the oldest goes first.
  std::unique_ptr<CFramePacket> pPacket = m_EchoQueue.TakeLowestIndex(false);
  if (pPacket == nullptr) return false;
  pOut->assign(reinterpret_cast<const char*>(pPacket->m_Buffer.GetData()),
               static_cast<size_t>(pPacket->m_Buffer.GetLength()));
  return true;
}

std::unique_ptr<IAudioPath> CreateAudioPath(CAVSession& session) { return std::make_unique<CAudioPath>(session); }
