/*
 * Carries voice between the sound devices and per-channel RTP streams. A captured block is cleaned
 * once, then encoded, packed and handed to the transport for each sending channel; received
 * packets go into a channel's jitter buffer, from which the playout side decodes, mixes and writes
 * a block every 10 ms. The engine lock guards the channel map, devices and settings, and a
 * channel's own lock guards its stream state. When both are needed the engine lock is taken first,
 * and neither is held while a packet is handed over. Initialise before creating channels;
 * terminating joins the threads before it closes the devices.
 */
#include "platform/veng/VengEngine.h"

#include <speex/speex_resampler.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/Clock.h"
#include "platform/CpuTime.h"
#include "platform/veng/VengRtp.h"

namespace veng {
namespace {

constexpr int kBlock = 160;  // 10 ms at 16 kHz
constexpr int kDeviceRate = 16000;
constexpr int kMaxPayload = 808;
constexpr uint32_t kRtcpIntervalMs = 5000;

SpeexResamplerState* NewResampler(int from, int to) {
  int err = 0;
  // One channel at quality 5. Failure gives null, which the callers check for.
  return speex_resampler_init(1, static_cast<spx_uint32_t>(from), static_cast<spx_uint32_t>(to), 5, &err);
}

// Adds the calling thread's CPU time over its scope to a profile counter, only while profiling is on.
class CStageTimer {
 public:
  CStageTimer(VengProfileCounters* p, std::atomic<int64_t> VengProfileCounters::*counter)
      : m_p(p && p->bOn.load(std::memory_order_relaxed) ? p : nullptr), m_counter(counter) {
    if (m_p) m_t0 = platform::ThreadCpuNs();
  }
  ~CStageTimer() {
    if (m_p) (m_p->*m_counter) += platform::ThreadCpuNs() - m_t0;
  }
  CStageTimer(const CStageTimer&) = delete;
  CStageTimer& operator=(const CStageTimer&) = delete;

 private:
  VengProfileCounters* m_p;
  std::atomic<int64_t> VengProfileCounters::*m_counter;
  int64_t m_t0 = 0;
};

}  // namespace

struct CVengKit::Channel : IVengDecoderPort {
  Channel(int id, const VengCodecSet& codecs, uint32_t seed, VengProfileCounters* profile)
      : nId(id), pCodecs(&codecs), rng(seed), pProfile(profile) {}
  ~Channel() override {
    for (int i = 0; i < kCodecCount; ++i) {
      // The slot player goes before its decoder instance, because its record was built around that
      // instance. The null checks let a half-finished Create be cleaned up here as well.
      slot[i].reset();
      if (enc[i]) pCodecs->entries[i].ops.pfnFree(enc[i]);
      if (dec[i]) pCodecs->entries[i].ops.pfnFree(dec[i]);
    }
    if (pDown) speex_resampler_destroy(pDown);
    if (pUp) speex_resampler_destroy(pUp);
  }

  bool Create() {
    for (int i = 0; i < kCodecCount; ++i) {
      const VengCodecOps& ops = pCodecs->entries[i].ops;
      // Encoder and decoder get separate instances, so sending and receiving on one channel do not
      // disturb each other's codec state.
      enc[i] = ops.pfnCreate();
      dec[i] = ops.pfnCreate();
      if (!enc[i] || !dec[i]) return false;
      ops.pfnEncoderInit(enc[i], static_cast<int16_t>(pCodecs->entries[i].record.nPacketSize));
      slot[i] = std::make_unique<codec::CCodecJitterBuffer>(ops.pfnDecoderRecord(dec[i]),
                                                            codec::CCodecJitterBuffer::kMaxSlotSamples);
      slot[i]->Reset();
    }
    nSendCodec = kCodecWbpcm;
    nPacketSamples = pCodecs->entries[kCodecWbpcm].record.nPacketSize;
    nSsrc = 0;
    while (nSsrc == 0) nSsrc = rng();
    nSeq = static_cast<uint16_t>(rng());
    nTs = rng();
    return true;
  }

  // IVengDecoderPort: the current receive codec, at 16 kHz. Called under `lock`.
  int DecodeSlot(const uint8_t* payload, int length, int16_t* out) override {
    // No packet has chosen a codec yet, so there is nothing to play. The jitter buffer calls back
    // into these port methods with the channel lock already held, and they must not take it again.
    if (nRecvCodec < 0) return 0;
    int16_t decoded[codec::CCodecJitterBuffer::kMaxSlotSamples];
    int n;
    {
      CStageTimer t(pProfile, &VengProfileCounters::nCodecNs);
      n = slot[nRecvCodec]->PlaySlot(payload, length, decoded);
    }
    if (n <= 0) return 0;
    const int rate = pCodecs->entries[nRecvCodec].record.nSampleRate;
    if (rate == kDeviceRate) {
      std::memcpy(out, decoded, sizeof(int16_t) * static_cast<size_t>(n));
      return n;
    }
    // Made on first need and then kept. One upsampler is enough for the default table, where WBPCM
    // runs at the device rate and the other codecs share 8 kHz.
    if (!pUp) pUp = NewResampler(rate, kDeviceRate);
    if (!pUp) return 0;
    CStageTimer t(pProfile, &VengProfileCounters::nDspNs);
    spx_uint32_t inLen = static_cast<spx_uint32_t>(n);
    // Samples at the device rate: 80 decoded at 8 kHz give room for 160.
    spx_uint32_t outLen = static_cast<spx_uint32_t>(n) * kDeviceRate / static_cast<spx_uint32_t>(rate);
    speex_resampler_process_int(pUp, 0, decoded, &inLen, out, &outLen);
    return static_cast<int>(outLen);
  }
  int LatePacketSamples() override { return nRecvCodec < 0 ? 0 : slot[nRecvCodec]->LatePacketSamples(); }
  void AddLatePacket(const uint8_t* payload, int length) override {
    CStageTimer t(pProfile, &VengProfileCounters::nCodecNs);
    if (nRecvCodec >= 0) slot[nRecvCodec]->AddLatePacket(payload, length);
  }

  // Starts over for a new sender or codec. Sequence numbers, jitter and decoder history of the old
  // stream mean nothing for the new one, and keeping them would show up as false loss or a jump in
  // timing. Called with the channel lock held.
  void ResetSource(uint32_t ssrc, int codecIndex) {
    bHaveRemote = true;
    nRemoteSsrc = ssrc;
    nRecvCodec = codecIndex;
    slot[codecIndex]->Reset();
    jb.Reset();
    ext.Reset();
    rx.Clear();
    bHaveLsr = false;
    if (pUp) speex_resampler_reset_mem(pUp);
  }

  const int nId;
  const VengCodecSet* pCodecs;
  std::mt19937 rng;
  VengProfileCounters* const pProfile;
  std::mutex lock;
  std::condition_variable idle;
  // Hand-overs to the transport now running outside the lock. VENG_StopSend waits on idle until
  // this is 0.
  int nInFlight = 0;

  IVoiceTransport* pTransport = nullptr;
  bool bSending = false, bPlaying = false, bRtcp = false, bMuted = false, bHold = false;
  bool bMarker = false, bConference = false;
  int nDtmfPayloadType = kTelephoneEventPayloadType;
  int nRecPayloadType = kTelephoneEventPayloadType;

  void* enc[kCodecCount] = {};
  void* dec[kCodecCount] = {};
  std::unique_ptr<codec::CCodecJitterBuffer> slot[kCodecCount];
  SpeexResamplerState* pDown = nullptr;
  SpeexResamplerState* pUp = nullptr;
  int nSendCodec = kCodecWbpcm;
  int nPacketSamples = 320;

  uint32_t nSsrc = 0;
  uint16_t nSeq = 0;
  uint32_t nTs = 0;
  // nRtpSentAtReport remembers nRtpSent as of the last report, which tells BuildReport whether
  // anything was sent since.
  uint32_t nRtpSent = 0, nOctetsSent = 0, nRtcpSent = 0, nRtpSentAtReport = 0;
  bool bRtcpScheduled = false;
  uint32_t nNextRtcpMs = 0;

  bool bHaveRemote = false;
  uint32_t nRemoteSsrc = 0;
  int nRecvCodec = -1;
  CSequenceExtender ext;
  CRtpSourceStats rx;
  CVengJitterBuffer jb;
  bool bHaveLsr = false;
  uint32_t nLsr = 0, nLsrArrivalMs = 0;
  VengChannelStats stats;
};

CVengKit::CVengKit(const VengCodecSet& codecs) : m_codecs(codecs), m_random(std::random_device{}()) {}

CVengKit::~CVengKit() {
  if (!OnEngineThread()) VENG_Terminate();
}

void CVengKit::SetDeviceFactory(std::shared_ptr<platform::sound::ISoundDeviceFactory> factory) {
  std::lock_guard<std::mutex> g(m_lock);
  m_pTestFactory = std::move(factory);
}

bool CVengKit::IsInitialized() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bInitialized;
}

bool CVengKit::ThreadsRunning() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_sendThread.joinable() || m_playoutThread.joinable();
}

// Tells a call made from within a transport callback on the engine's own threads, where joining or
// waiting would block on the caller itself.
bool CVengKit::OnEngineThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return self == m_sendThreadId.load() || self == m_playoutThreadId.load();
}

// The shared pointer keeps the channel alive after the engine lock is released, even if
// VENG_Terminate empties the map meanwhile.
std::shared_ptr<CVengKit::Channel> CVengKit::FindChannel(int nChannel) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_bInitialized || nChannel < 0) return nullptr;
  const auto it = m_channels.find(nChannel);
  return it == m_channels.end() ? nullptr : it->second;
}

// Copies the pointers so that encoding, mixing and transport calls run without the engine lock.
std::vector<std::shared_ptr<CVengKit::Channel>> CVengKit::Snapshot() {
  std::lock_guard<std::mutex> g(m_lock);
  std::vector<std::shared_ptr<Channel>> v;
  v.reserve(m_channels.size());
  for (auto& kv : m_channels) v.push_back(kv.second);
  return v;
}

// Called with the engine lock held. A request for echo cancelling alone is not enough: without a
// factory that reports an acoustic path, the canceller stays off.
void CVengKit::UpdateDsp() {
  VengDspConfig c;
  c.bAgc = m_bAgc;
  c.bEc = m_bEc;
  c.bNr = m_bNr;
  c.nNrPolicy = m_nNrPolicy;
  c.bAcousticPath = m_pFactory && m_pFactory->HasAcousticPath();
  m_dsp.Configure(c);
}

void CVengKit::NtpNow(uint32_t& msw, uint32_t& lsw) {
  // Wall time is read once at start and advanced by the engine's millisecond clock, so a later
  // change of the system time does not make reports jump.
  const uint64_t ms = static_cast<uint64_t>(m_nNtpStartUnix) * 1000 + (platform::NowMs() - m_nNtpStartMs);
  // 2208988800 is the number of seconds from 1900, where NTP starts, to 1970.
  msw = static_cast<uint32_t>(ms / 1000 + 2208988800ull);
  // The fraction is in units of 1/2^32 second: 500 ms becomes 0x80000000.
  lsw = static_cast<uint32_t>(((ms % 1000) << 32) / 1000);
}

// ---- set-up ----

int CVengKit::VENG_Init(int a, int b, int c, int d, int e, int f) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_bInitialized) return 0;  // already set up: the channels stay
  const int args[6] = {a, b, c, d, e, f};
  std::memcpy(m_nInitArgs, args, sizeof(args));  // kept; they carry no meaning here
  m_pFactory = m_pTestFactory ? m_pTestFactory
                              : std::shared_ptr<platform::sound::ISoundDeviceFactory>(
                                    platform::sound::FactoryFromEnvironment());
  char cname[32];
  std::snprintf(cname, sizeof(cname), "kestro-%08x", static_cast<unsigned>(m_random()));
  m_strCName = cname;
  m_nNtpStartMs = platform::NowMs();
  m_nNtpStartUnix = platform::GetClock().UnixSeconds();
  m_nNextChannel = 0;
  m_bInitialized = true;
  // Comes after the factory is chosen, since the acoustic path is asked of it. Settings made
  // before initialisation take effect here too.
  UpdateDsp();
  return 0;
}

int CVengKit::VENG_CheckIfAudioIsAvailable(int nPlayout, int nRecording) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_bInitialized || !m_pFactory) return -1;
  // An end already open works; only the others are probed.
  return m_pFactory->Probe(nPlayout != 0 && !m_pPlayout, nRecording != 0 && !m_pCapture) == 0 ? 0 : -1;
}

int CVengKit::VENG_SetNetworkStatus(int nStatus) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_bInitialized) return -1;
  return nStatus == 0 ? 0 : -1;  // 0: the list led by WBPCM, the only one
}

int CVengKit::VENG_GetAGCStatus() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bAgc ? 1 : 0;
}

int CVengKit::VENG_SetAGCStatus(int nEnable) {
  std::lock_guard<std::mutex> g(m_lock);
  m_bAgc = nEnable != 0;
  UpdateDsp();
  return 0;
}

int CVengKit::VENG_SetECStatus(int nEnable) {
  std::lock_guard<std::mutex> g(m_lock);
  m_bEc = nEnable != 0;
  UpdateDsp();
  return 0;
}

int CVengKit::VENG_GetECStatus() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bEc ? 1 : 0;
}

int CVengKit::VENG_SetECType(int nType) { return nType == 0 ? 0 : -1; }

int CVengKit::VENG_SetNRStatus(int nEnable) {
  std::lock_guard<std::mutex> g(m_lock);
  m_bNr = nEnable != 0;
  UpdateDsp();
  return 0;
}

int CVengKit::VENG_SetNRpolicy(int nPolicy) {
  // The suppression table doubles as the range check: 0 dB means there is no such policy.
  if (CVengDsp::SuppressionDbForPolicy(nPolicy) == 0) return -1;
  std::lock_guard<std::mutex> g(m_lock);
  m_nNrPolicy = nPolicy;
  UpdateDsp();
  return 0;
}

int CVengKit::VENG_CreateChannel() {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_bInitialized) return -1;
  const int id = m_nNextChannel;
  try {
    auto ch = std::make_shared<Channel>(id, m_codecs, static_cast<uint32_t>(m_random()), &m_profile);
    if (!ch->Create()) return -1;
    m_channels.emplace(id, std::move(ch));
  } catch (...) {
    return -1;
  }
  // Advanced on success alone, so a failed creation uses up no number. Numbers are not reused
  // until VENG_Terminate sets the count back to 0.
  m_nNextChannel++;
  return id;
}

int CVengKit::VENG_SetDTMFPayloadType(int nChannel, int nPayloadType) {
  auto ch = FindChannel(nChannel);
  if (!ch || nPayloadType < 96 || nPayloadType > 127) return -1;
  std::lock_guard<std::mutex> g(ch->lock);
  ch->nDtmfPayloadType = nPayloadType;
  return 0;
}

int CVengKit::VENG_SetRecPayloadType(int nChannel, const VOICE_CODEC_RECORD* pRecord) {
  auto ch = FindChannel(nChannel);
  if (!ch || !pRecord || pRecord->nPayloadType < 0 || pRecord->nPayloadType > 127) return -1;
  std::lock_guard<std::mutex> g(ch->lock);
  ch->nRecPayloadType = pRecord->nPayloadType;
  return 0;
}

int CVengKit::VENG_EnableRTCP(int nChannel, int nEnable) {
  auto ch = FindChannel(nChannel);
  if (!ch) return -1;
  std::lock_guard<std::mutex> g(ch->lock);
  ch->bRtcp = nEnable != 0;
  return 0;
}

int CVengKit::VENG_SetSendTransport(int nChannel, IVoiceTransport* pTransport) {
  auto ch = FindChannel(nChannel);
  if (!ch || !pTransport) return -1;
  std::lock_guard<std::mutex> g(ch->lock);
  // The caller must keep the transport alive while the channel may send. Once VENG_StopSend has
  // returned on another thread, no hand-over for this channel is still running.
  ch->pTransport = pTransport;  // not owned
  return 0;
}

int CVengKit::VENG_GetCodec(int nIndex, VOICE_CODEC_RECORD* pRecord) {
  if (!pRecord || nIndex < 0 || nIndex >= kCodecCount) return -1;
  *pRecord = m_codecs.entries[nIndex].record;
  return 0;
}

int CVengKit::VENG_SetSendCodec(int nChannel, const VOICE_CODEC_RECORD* pRecord) {
  auto ch = FindChannel(nChannel);
  if (!ch || !pRecord) return -1;
  // An index of 0 is valid and stands for WBPCM.
  const int idx = FindSendCodec(m_codecs, *pRecord);
  if (idx < 0) return -1;
  std::lock_guard<std::mutex> g(ch->lock);
  // The encoder is set up before the channel's choice changes, so a refusal leaves the previous
  // codec selected.
  if (m_codecs.entries[idx].ops.pfnEncoderInit(ch->enc[idx], static_cast<int16_t>(pRecord->nPacketSize)) < 0)
    return -1;
  ch->nSendCodec = idx;
  ch->nPacketSamples = pRecord->nPacketSize;
  // Filter history from the earlier setting must not leak into the new stream.
  if (ch->pDown) speex_resampler_reset_mem(ch->pDown);
  return 0;
}

// ---- threads and devices ----

bool CVengKit::StartSendThreadLocked() {
  // One capture device and one thread serve the whole engine, so a second sending channel finds
  // them running. Called with the engine lock held.
  if (m_pCapture) return true;
  if (!m_pFactory) return false;
  std::unique_ptr<platform::sound::IAudioCapture> cap = m_pFactory->CreateCapture();
  if (!cap || !cap->Open(kDeviceRate, 1, kBlock)) return false;
  // Stored after a successful open, so a non-null m_pCapture means a working device and a failed
  // start can be tried again.
  m_pCapture = std::move(cap);
  // A manual factory gets no thread: its user drives ProcessCaptureBlock directly.
  if (!m_pFactory->IsManual()) {
    m_bStopThreads = false;
    try {
      m_sendThread = std::thread([this] { SendLoop(); });
    } catch (...) {  // nothing throws across the interface
      m_pCapture->Close();
      m_pCapture.reset();
      return false;
    }
    // The new thread needs the engine lock, still held here, before it can process a block. Its id
    // is therefore in place before the first transport callback can ask OnEngineThread.
    m_sendThreadId = m_sendThread.get_id();
  }
  return true;
}

bool CVengKit::StartPlayoutThreadLocked() {
  if (m_pPlayout) return true;
  if (!m_pFactory) return false;
  std::unique_ptr<platform::sound::IAudioPlayout> out = m_pFactory->CreatePlayout();
  if (!out || !out->Open(kDeviceRate, 1, kBlock)) return false;
  m_pPlayout = std::move(out);
  if (!m_pFactory->IsManual()) {
    m_bStopThreads = false;
    try {
      m_playoutThread = std::thread([this] { PlayoutLoop(); });
    } catch (...) {  // nothing throws across the interface
      m_pPlayout->Close();
      m_pPlayout.reset();
      return false;
    }
    m_playoutThreadId = m_playoutThread.get_id();
  }
  return true;
}

void CVengKit::SendLoop() {
  // The blocking device read sets the pace, one block per 10 ms.
  while (!m_bStopThreads.load()) {
    // A failing device must not spin the thread.
    if (!ProcessCaptureBlock()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The thread's running total is stored, not added, so the counter shows the CPU time of the
    // current thread alone.
    if (m_profile.bOn.load(std::memory_order_relaxed)) m_profile.nSendThreadCpuNs = platform::ThreadCpuNs();
  }
}

void CVengKit::PlayoutLoop() {
  while (!m_bStopThreads.load()) {
    if (!ProcessPlayoutBlock()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (m_profile.bOn.load(std::memory_order_relaxed)) m_profile.nPlayoutThreadCpuNs = platform::ThreadCpuNs();
  }
}

int CVengKit::VENG_StartPlayout(int nChannel) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_bInitialized || nChannel < 0) return -1;
  const auto it = m_channels.find(nChannel);
  if (it == m_channels.end()) return -1;
  if (!StartPlayoutThreadLocked()) return -1;
  std::lock_guard<std::mutex> cg(it->second->lock);
  it->second->bPlaying = true;
  return 0;
}

// The device and thread keep running and the channel is just left out of the mix; VENG_Terminate
// closes the device.
int CVengKit::VENG_StopPlayout(int nChannel) {
  auto ch = FindChannel(nChannel);
  if (!ch) return -1;
  std::lock_guard<std::mutex> g(ch->lock);
  ch->bPlaying = false;
  return 0;
}

int CVengKit::VENG_StartSend(int nChannel) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_bInitialized || nChannel < 0) return -1;
  const auto it = m_channels.find(nChannel);
  if (it == m_channels.end()) return -1;
  Channel& ch = *it->second;
  {
    std::lock_guard<std::mutex> cg(ch.lock);
    // Returns before the encoder set-up below, so a repeated start does not cut into a packet
    // being gathered.
    if (ch.bSending) return 0;
    if (!ch.pTransport) return -1;
  }
  // Opened without the channel lock, so reception on this channel is not held up by the device.
  if (!StartSendThreadLocked()) return -1;
  std::lock_guard<std::mutex> cg(ch.lock);
  // A fresh packet: nothing captured before a pause goes out after it.
  m_codecs.entries[ch.nSendCodec].ops.pfnEncoderInit(ch.enc[ch.nSendCodec], static_cast<int16_t>(ch.nPacketSamples));
  ch.bSending = true;
  // Marks the first packet after a start as the beginning of a talk spurt. Clearing bRtcpScheduled
  // makes the report timer be drawn afresh.
  ch.bMarker = true;
  ch.bRtcpScheduled = false;
  return 0;
}

int CVengKit::VENG_StopSend(int nChannel) {
  auto ch = FindChannel(nChannel);
  if (!ch) return -1;
  std::string bye;
  IVoiceTransport* t = nullptr;
  {
    std::unique_lock<std::mutex> g(ch->lock);
    if (!ch->bSending) return 0;
    // Cleared before the wait, so that SendBlock starts no further hand-over while this one
    // finishes. The wait releases the channel lock, which SendBlock needs to lower nInFlight.
    ch->bSending = false;
    // A hand-over in flight for this channel returns first (not awaited on the sending thread itself).
    if (std::this_thread::get_id() != m_sendThreadId.load()) ch->idle.wait(g, [&] { return ch->nInFlight == 0; });
    if (ch->bRtcp && ch->pTransport) {
      bye = BuildReport(*ch, true);
      t = ch->pTransport;
      ch->nRtcpSent++;
    }
  }
  // Sent outside the lock, so the transport may call back into the engine for this channel.
  if (t) t->SendRTCPPacket(nChannel, bye.data(), static_cast<int>(bye.size()));
  return 0;
}

int CVengKit::VENG_Terminate() {
  // An engine thread cannot join itself.
  if (OnEngineThread()) return -1;
  std::thread sendThread, playoutThread;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bInitialized) return 0;
    m_bStopThreads = true;
    // Moved out so that the joins run without the engine lock. Both loops take that lock for every
    // block and could otherwise never reach their stop test.
    sendThread = std::move(m_sendThread);
    playoutThread = std::move(m_playoutThread);
  }
  if (sendThread.joinable()) sendThread.join();
  if (playoutThread.joinable()) playoutThread.join();
  std::map<int, std::shared_ptr<Channel>> channels;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_sendThreadId = std::thread::id();
    m_playoutThreadId = std::thread::id();
    if (m_pCapture) m_pCapture->Close();
    if (m_pPlayout) {
      // Must come before the channels are swapped out, because the text is summed from m_channels.
      m_pPlayout->Annotate(DescribePlayout());
      m_pPlayout->Close();
    }
    m_pCapture.reset();
    m_pPlayout.reset();
    channels.swap(m_channels);
    for (auto& kv : channels) {
      std::lock_guard<std::mutex> cg(kv.second->lock);
      kv.second->bSending = false;
      kv.second->bPlaying = false;
      kv.second->pTransport = nullptr;  // forgotten
    }
    m_nNextChannel = 0;
    m_bInitialized = false;
    m_bStopThreads = false;
    // The next VENG_Init chooses a factory again, while the gain, echo and noise settings stay as
    // they were.
    m_pFactory.reset();
    m_dsp.Reset();
  }
  channels.clear();  // frees the codec instances (a StopSend in flight keeps its channel alive)
  return 0;
}

int CVengKit::VENG_AddToConference(int nChannel, int a, int, int) {
  auto ch = FindChannel(nChannel);
  if (!ch) return -1;
  std::lock_guard<std::mutex> g(ch->lock);
  ch->bConference = a != 0;  // every playing channel is mixed anyway
  return 0;
}

int CVengKit::VENG_MuteMic(int nChannel, int nMute) {
  auto ch = FindChannel(nChannel);
  if (!ch) return -1;
  std::lock_guard<std::mutex> g(ch->lock);
  // A muted channel goes on sending packets with encoded silence, unlike a held one, which sends
  // none.
  ch->bMuted = nMute != 0;
  return 0;
}

int CVengKit::VENG_PutOnHold(int nChannel, int nHold) {
  auto ch = FindChannel(nChannel);
  if (!ch) return -1;
  std::lock_guard<std::mutex> g(ch->lock);
  // Hold stops both directions: SendBlock skips the encoder and MixChannel leaves the channel out.
  ch->bHold = nHold != 0;
  return 0;
}

// ---- sending ----

std::string CVengKit::BuildReport(Channel& ch, bool bye) {
  RtcpSenderInfo si;
  // A regular report carries sender information if packets went out since the last report; a
  // goodbye carries it if the channel has ever sent. Called with the channel lock held.
  const bool sender = bye ? ch.nRtpSent > 0 : ch.nRtpSent != ch.nRtpSentAtReport;
  if (sender) {
    NtpNow(si.nNtpMsw, si.nNtpLsw);
    si.nRtpTimestamp = ch.nTs;
    si.nPacketCount = ch.nRtpSent;
    si.nOctetCount = ch.nOctetsSent;
  }
  ch.nRtpSentAtReport = ch.nRtpSent;
  RtcpReportBlock block;
  const bool haveBlock = ch.bHaveRemote && ch.rx.Started();
  if (haveBlock) {
    block = ch.rx.MakeReport(ch.nRemoteSsrc);
    if (ch.bHaveLsr) {
      block.nLsr = ch.nLsr;
      // The delay is counted in 1/65536 second: 1500 ms gives 98304. Widening to 64 bits keeps the
      // product from overflowing.
      block.nDlsr = static_cast<uint32_t>(static_cast<uint64_t>(platform::NowMs() - ch.nLsrArrivalMs) * 65536 / 1000);
    }
  }
  return BuildRtcpCompound(ch.nSsrc, sender ? &si : nullptr, haveBlock ? &block : nullptr, m_strCName, bye);
}

void CVengKit::SendBlock(Channel& ch, const int16_t* block) {
  uint8_t packet[kRtpHeaderBytes + kMaxPayload];
  int packetBytes = 0;
  std::string rtcp;
  IVoiceTransport* t = nullptr;
  {
    std::lock_guard<std::mutex> g(ch.lock);
    const VengCodecEntry& entry = m_codecs.entries[ch.nSendCodec];
    if (!ch.bSending || !ch.pTransport || ch.bHold) {
      // The microphone's time line goes on: a later packet's timestamp says how long the pause was.
      ch.nTs += static_cast<uint32_t>(entry.record.nSampleRate / 100);
      return;
    }
    int16_t input[kBlock];
    if (ch.bMuted) {
      std::memset(input, 0, sizeof(input));
    } else if (entry.record.nSampleRate == kDeviceRate) {
      std::memcpy(input, block, sizeof(input));
    } else {
      if (!ch.pDown) ch.pDown = NewResampler(kDeviceRate, entry.record.nSampleRate);
      if (!ch.pDown) return;
      CStageTimer t(&m_profile, &VengProfileCounters::nDspNs);
      spx_uint32_t inLen = kBlock;
      spx_uint32_t outLen = static_cast<spx_uint32_t>(kBlock * entry.record.nSampleRate / kDeviceRate);
      // Should the resampler give fewer samples than asked for, the rest of the block is silence
      // instead of stale stack contents.
      std::memset(input, 0, sizeof(input));
      speex_resampler_process_int(ch.pDown, 0, block, &inLen, input, &outLen);
    }
    int16_t encoded[kMaxPayload / 2 + 1];
    int16_t len = 0;
    int encodeResult;
    {
      CStageTimer t(&m_profile, &VengProfileCounters::nCodecNs);
      encodeResult = entry.ops.pfnEncoder(ch.enc[ch.nSendCodec], input, encoded, &len);
    }
    // A length of 0 is the usual case while a packet is still filling: WBPCM at 320 samples yields
    // a payload on every second block.
    if (encodeResult < 0 || len <= 0 || len > kMaxPayload) return;
    // Sequence number and timestamp are written before they advance, so nTs stands for the
    // packet's first sample.
    WriteRtpHeader(packet, ch.bMarker, static_cast<uint8_t>(entry.record.nPayloadType), ch.nSeq, ch.nTs, ch.nSsrc);
    std::memcpy(packet + kRtpHeaderBytes, encoded, static_cast<size_t>(len));
    packetBytes = kRtpHeaderBytes + len;
    ch.bMarker = false;
    ch.nSeq++;
    ch.nTs += static_cast<uint32_t>(ch.nPacketSamples);
    ch.nRtpSent++;
    ch.nOctetsSent += static_cast<uint32_t>(len);
    if (ch.bRtcp) {
      const uint32_t now = platform::NowMs();
      auto interval = [&] {
        // Drawn from 2500 to 7500 ms, so that parties who started together do not keep reporting
        // together. Halved, the first report falls 1250 to 3750 ms after the first packet.
        std::uniform_int_distribution<uint32_t> d(kRtcpIntervalMs / 2, kRtcpIntervalMs * 3 / 2);
        return d(ch.rng);
      };
      if (!ch.bRtcpScheduled) {
        ch.bRtcpScheduled = true;
        ch.nNextRtcpMs = now + interval() / 2;  // the first report comes sooner (RFC 3550 6.2)
      } else if (static_cast<int32_t>(now - ch.nNextRtcpMs) >= 0) {
        rtcp = BuildReport(ch, false);
        ch.nRtcpSent++;
        ch.nNextRtcpMs = now + interval();
      }
    }
    t = ch.pTransport;
    // Counted under the lock that tested bSending, so VENG_StopSend either prevents this hand-over
    // or waits for it.
    ch.nInFlight++;
  }
  {
    CStageTimer timer(&m_profile, &VengProfileCounters::nHandOverNs);
    // No lock is held here, so the transport may call engine methods, including VENG_StopSend for
    // this channel.
    t->SendPacket(ch.nId, packet, packetBytes);
    if (!rtcp.empty()) t->SendRTCPPacket(ch.nId, rtcp.data(), static_cast<int>(rtcp.size()));
  }
  {
    std::lock_guard<std::mutex> g(ch.lock);
    ch.nInFlight--;
  }
  ch.idle.notify_all();
}

bool CVengKit::ProcessCaptureBlock() {
  platform::sound::IAudioCapture* cap;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The plain pointer stays valid after the lock is released because VENG_Terminate joins this
    // thread before it frees the device.
    cap = m_pCapture.get();
  }
  if (!cap) return false;
  int16_t block[kBlock];
  const bool ok = cap->Read(block, kBlock);
  // A failed read is sent as silence, which keeps timestamps moving; the false result makes
  // SendLoop pause.
  if (!ok) std::memset(block, 0, sizeof(block));
  {
    CStageTimer t(&m_profile, &VengProfileCounters::nDspNs);
    // Done once per block, before the channels fan out, so echo and noise state see a single
    // continuous microphone signal.
    m_dsp.ProcessCapture(block);
  }
  for (auto& ch : Snapshot()) SendBlock(*ch, block);
  return ok;
}

// ---- receiving and playout ----

int CVengKit::VENG_ReceivedRTPPacket(int nChannel, const void* pData, int nLength) {
  auto ch = FindChannel(nChannel);
  if (!ch) return -1;
  RtpPacketView v;
  const bool ok = ParseRtp(static_cast<const uint8_t*>(pData), nLength, v);
  const int idx = ok ? CodecIndexOfPayloadType(m_codecs, v.nPayloadType) : -1;
  std::lock_guard<std::mutex> g(ch->lock);
  if (ok && v.nPayloadType == kTelephoneEventPayloadType) return 0;  // parsed and dropped
  // A packet that cannot be used is counted and still answered with 0; -1 is kept for an unknown
  // channel.
  if (idx < 0 || v.nPayloadBytes <= 0) {
    ch->stats.nRtpIgnored++;
    return 0;
  }
  // Comes before the statistics, so that the first packet of a new source is the first one counted
  // for it.
  if (!ch->bHaveRemote || v.nSsrc != ch->nRemoteSsrc || idx != ch->nRecvCodec) ch->ResetSource(v.nSsrc, idx);
  const uint32_t now = platform::NowMs();
  const int rate = m_codecs.entries[idx].record.nSampleRate;
  ch->stats.nRtpReceived++;
  ch->rx.Update(v.nSequence);
  // Arrival time is put into the codec's clock units to compare with the RTP timestamp: 1000 ms at
  // 8 kHz is 8000. Without the 64-bit step, the product at 16 kHz would overflow after about 268
  // seconds.
  ch->rx.UpdateJitter(v.nTimestamp, static_cast<uint32_t>(static_cast<uint64_t>(now) * rate / 1000));
  const uint32_t ext = ch->ext.Extend(v.nSequence);
  // The channel is passed as the decoder port, so the buffer can hand a late packet straight to
  // the codec.
  ch->jb.Insert(ext, v.nTimestamp, rate, v.pPayload, v.nPayloadBytes, now, *ch);
  return 0;
}

int CVengKit::VENG_ReceivedRTCPPacket(int nChannel, const void* pData, int nLength) {
  auto ch = FindChannel(nChannel);
  if (!ch) return -1;
  RtcpParsed r;
  const bool ok = ParseRtcpCompound(static_cast<const uint8_t*>(pData), nLength, r);
  std::lock_guard<std::mutex> g(ch->lock);
  if (!ok) {
    ch->stats.nRtcpIgnored++;
    return 0;
  }
  ch->stats.nRtcpReceived++;
  const uint32_t now = platform::NowMs();
  if (r.bHasSenderInfo) {
    ch->bHaveLsr = true;
    // The middle 32 bits of the NTP time, 16 of seconds and 16 of fraction, which is the form a
    // report block echoes back.
    ch->nLsr = (r.sender.nNtpMsw << 16) | (r.sender.nNtpLsw >> 16);
    ch->nLsrArrivalMs = now;
    ch->stats.bHaveRemoteSender = true;
    ch->stats.nRemotePacketCount = r.sender.nPacketCount;
    ch->stats.nRemoteOctetCount = r.sender.nOctetCount;
  }
  for (const RtcpReportBlock& b : r.blocks) {
    // A report may describe several senders; the rest of the loop concerns our own stream.
    if (b.nSsrc != ch->nSsrc) continue;
    ch->stats.bHaveRemoteReport = true;
    ch->stats.remoteReport = b;
    // Zero means that the peer has not yet received a sender report from us, so there is nothing
    // to measure against.
    if (b.nLsr != 0) {
      uint32_t msw, lsw;
      NtpNow(msw, lsw);
      const uint32_t mid = (msw << 16) | (lsw >> 16);
      // Time now, less when our report left, less how long the peer held it, in 1/65536 second:
      // 6554 gives 100 ms. A negative result, possible when clocks round differently, is ignored.
      const uint32_t rtt = mid - b.nLsr - b.nDlsr;
      if (static_cast<int32_t>(rtt) >= 0) ch->stats.nRttMs = static_cast<int>(static_cast<uint64_t>(rtt) * 1000 / 65536);
    }
  }
  for (uint32_t s : r.byeSsrcs) {
    // A goodbye for some other SSRC leaves the current stream playing.
    if (ch->bHaveRemote && s == ch->nRemoteSsrc) {
      ch->stats.nRemoteByes++;
      ch->bHaveRemote = false;  // the next packet starts a new source
      ch->jb.Reset();
      ch->rx.Clear();
      ch->ext.Reset();
      ch->bHaveLsr = false;
    }
  }
  return 0;
}

void CVengKit::MixChannel(Channel& ch, int32_t* mix, uint32_t nowMs) {
  std::lock_guard<std::mutex> g(ch.lock);
  if (!ch.bPlaying || ch.bHold) return;
  int16_t block[kBlock];
  // Taking a block may decode through DecodeSlot, which relies on the lock held here.
  ch.jb.GetBlock(block, nowMs, ch);
  // The sum is 32 bits wide, so adding channels cannot clip before ProcessPlayoutBlock limits the
  // total.
  for (int i = 0; i < kBlock; ++i) mix[i] += block[i];
}

bool CVengKit::ProcessPlayoutBlock() {
  platform::sound::IAudioPlayout* out;
  {
    std::lock_guard<std::mutex> g(m_lock);
    out = m_pPlayout.get();
  }
  if (!out) return false;
  int32_t mix[kBlock] = {};
  // One time for the whole block, so the channels are judged against the same moment.
  const uint32_t now = platform::NowMs();
  for (auto& ch : Snapshot()) MixChannel(*ch, mix, now);
  int16_t block[kBlock];
  // Limits instead of wrapping: 30000 + 10000 gives 32767, where a plain cast would turn a loud
  // peak negative.
  for (int i = 0; i < kBlock; ++i) block[i] = static_cast<int16_t>(mix[i] > 32767 ? 32767 : mix[i] < -32768 ? -32768 : mix[i]);
  {
    CStageTimer t(&m_profile, &VengProfileCounters::nDspNs);
    m_dsp.Playback(block);
  }
  // Written even when no channel plays, so the device keeps receiving silence, and its blocking
  // write paces PlayoutLoop.
  return out->Write(block, kBlock);
}

// The counters are read one after another while the threads may be running, so they need not
// belong to the same instant.
VengProfile CVengKit::GetProfile() const {
  VengProfile p;
  p.nSendThreadCpuNs = m_profile.nSendThreadCpuNs.load();
  p.nPlayoutThreadCpuNs = m_profile.nPlayoutThreadCpuNs.load();
  p.nCodecNs = m_profile.nCodecNs.load();
  p.nDspNs = m_profile.nDspNs.load();
  p.nHandOverNs = m_profile.nHandOverNs.load();
  return p;
}

// The caller must hold the engine lock, as VENG_Terminate does, because the map is walked
// directly; each channel is locked in turn.
std::string CVengKit::DescribePlayout() {
  VengJitterStats sum;
  for (auto& kv : m_channels) {
    std::lock_guard<std::mutex> cg(kv.second->lock);
    const VengJitterStats& j = kv.second->jb.Stats();
    sum.nDecoded += j.nDecoded;
    sum.nConcealed += j.nConcealed;
    sum.nLateAdded += j.nLateAdded;
    sum.nLateDropped += j.nLateDropped;
    sum.nUnderrunBlocks += j.nUnderrunBlocks;
    sum.nShrinkDrops += j.nShrinkDrops;
    sum.nGrowBlocks += j.nGrowBlocks;
    sum.nRebuffers += j.nRebuffers;
    // Counts are added up, but the target delay is the largest one, since delays of parallel
    // channels do not add.
    sum.nTargetMs = std::max(sum.nTargetMs, j.nTargetMs);
  }
  char text[512];
  std::snprintf(text, sizeof(text),
                "decoded %u\nconcealed %u\nlate_added %u\nlate_dropped %u\nunderrun_blocks %u\nshrink_drops %u\n"
                "grow_blocks %u\nrebuffers %u\ntarget_ms %d\n",
                sum.nDecoded, sum.nConcealed, sum.nLateAdded, sum.nLateDropped, sum.nUnderrunBlocks, sum.nShrinkDrops,
                sum.nGrowBlocks, sum.nRebuffers, sum.nTargetMs);
  return text;
}

bool CVengKit::GetChannelStats(int nChannel, VengChannelStats& out) {
  auto ch = FindChannel(nChannel);
  if (!ch) return false;
  std::lock_guard<std::mutex> g(ch->lock);
  // The stored statistics are copied first, then the fields kept elsewhere in the channel are
  // filled in. One lock covers it all, so the numbers belong together; for an unknown channel, out
  // is left untouched.
  out = ch->stats;
  out.nSsrc = ch->nSsrc;
  out.nRtpSent = ch->nRtpSent;
  out.nOctetsSent = ch->nOctetsSent;
  out.nRtcpSent = ch->nRtcpSent;
  out.nCumulativeLost = ch->rx.CumulativeLost();
  out.nJitter = ch->rx.Jitter();
  out.jitter = ch->jb.Stats();
  return true;
}

}  // namespace veng
