#include "core/AudioPath.h"

#include <chrono>
#include <thread>

CAudioPath::CAudioPath(CAVSession& session, int nPlayMode, int bEchoCancel)
    : m_Session(session), m_Channel(nPlayMode, bEchoCancel) {
  m_Channel.SetManager(this);
}

void CAudioPath::OnActorConnected(CActorItem&) {
  if (m_Channel.GetPlayMode() == 3) m_Channel.OpenVoiceChannel();
}

void CAudioPath::OnStreamData(const uint8_t* pData, int nCount) {
  m_Assembler.OnStreamData(pData, nCount, [this](uint8_t* p, int n) { m_Channel.ReceiveFrame(p, n); });
}

int CAudioPath::GetFirstActorState() {
  std::shared_ptr<CActorItem> pActor = m_Session.GetFirstActor();
  return pActor != nullptr ? pActor->GetState() : -1;
}

void CAudioPath::WaitWritable(int nMs) { std::this_thread::sleep_for(std::chrono::milliseconds(nMs)); }

std::unique_ptr<IAudioPath> CreateAudioPath(CAVSession& session) { return std::make_unique<CAudioPath>(session); }
