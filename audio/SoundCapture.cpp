/*
 * Captures sound into a ring of equal blocks and plays sound from a looping render buffer. For
 * capture, Create opens a device and sets the block size, CreateCaptureBuffer makes the ring, and
 * StartStop(1) sets the notification positions and starts a thread that drains finished blocks
 * through ReadCaptured into Deliver. Each step needs the one before it. An owner's stop joins that
 * thread before it drains the rest, so the ring offset has one reader at a time. For playback,
 * CreateDevice and CreateBuffer come before StartPlay and Write, which share one write offset.
 */
#include "audio/SoundCapture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio/AudioDuplexDevice.h"
#include "platform/Clock.h"
#include "platform/MessageReport.h"

using namespace platform::dsound;
using platform::WaveFormatEx;

namespace {
// Raised by the starter before the thread exists and lowered by the thread itself just before it
// signals its end.
std::atomic<int> g_runningThreads{0};
// The capture object whose thread this is (null on every other thread).
thread_local const CSoundCapture* t_captureOwner = nullptr;
constexpr uint32_t kStandardRates[5] = {48000, 44100, 22050, 11025, 8000};
}  // namespace

void CWaveFormat::Reset() {
  m_wfx = WaveFormatEx{};
  m_wfx.wFormatTag = platform::kWaveFormatPcm;
}

void CWaveFormat::SetPcm(int nChannels, int nBits, int nRate) {
  m_wfx.wFormatTag = platform::kWaveFormatPcm;
  m_wfx.nChannels = static_cast<uint16_t>(nChannels);
  m_wfx.wBitsPerSample = static_cast<uint16_t>(nBits);
  m_wfx.nSamplesPerSec = static_cast<uint32_t>(nRate);
  m_wfx.cbSize = 0;
  // Bytes for one sample of every channel: 2 channels at 16 bits give 2 * 16 / 8 = 4, and at 8000
  // Hz that makes 32000 bytes per second.
  m_wfx.nBlockAlign = static_cast<uint16_t>(nChannels * nBits / 8);
  m_wfx.nAvgBytesPerSec = static_cast<uint32_t>(nRate) * m_wfx.nBlockAlign;
}

// ---------------------------------------------------------------------------------------------------

CSoundCapture::CSoundCapture() : m_evThreadDone(0) {}

CSoundCapture::~CSoundCapture() {
  // The thread must be gone before the event and the buffers it uses are released.
  m_bCapturing = 0;
  // JoinThread marks the stop as the owner's, so the thread leaves without stopping or draining
  // the buffer, and nothing is delivered once this returns.
  JoinThread();
  m_DeviceList.clear();
  m_pDeviceInfo = nullptr;
  CloseRecording();
  m_pCaptureBuffer.reset();
  m_pCapture.reset();
  m_hNotifyEvent.reset();
}

int CSoundCapture::RunningThreads() { return g_runningThreads.load(); }

int CSoundCapture::Deliver(const uint8_t* pData, int nLength) {
  return m_pOwnerDevice ? m_pOwnerDevice->OnCaptured(pData, nLength) : 0;
}

void CSoundCapture::Create() {
  // A second start replaces the buffers the running thread reads: stop it first.
  if (m_pThread.joinable()) StartStop(0);
  m_hNotifyEvent = std::make_unique<platform::Event>(false, false);
  EnumerateDevices();
  // No listed device: the default capture device (no id). When that fails too, capture stays closed
  // and every later step fails without touching a device.
  CreateDevice(m_pDeviceInfo ? &m_pDeviceInfo->m_guid : nullptr);
  ScanFormats();
  // CreateDevice has zeroed the sizes, so this must follow it. With the fallback of 320 bytes the
  // ring becomes 16 * 320 = 5120 bytes.
  SetNotifySize(m_bHasOwner && m_pOwnerDevice ? m_pOwnerDevice->m_nNotifySize : 320);
}

void CSoundCapture::EnumerateDevices() {
  m_DeviceList.clear();
  // The pointer refers to an element of m_DeviceList, so it is dropped together with the list.
  m_pDeviceInfo = nullptr;
  GetSoundLayer().EnumerateCapture([this](const DeviceId* id, const std::string& description) {
    // The entry without an id is the primary capture driver.
    if (id && m_DeviceList.size() < kMaxDevices) {
      CCaptureDeviceInfo info;
      info.m_bValid = 1;
      info.m_guid = *id;
      info.m_strDescription = description;
      m_DeviceList.push_back(std::move(info));
    }
    return true;
  });
  // Taken only after the list is complete, because push_back can move the elements while it grows.
  if (!m_DeviceList.empty()) m_pDeviceInfo = &m_DeviceList.front();
}

SoundResult CSoundCapture::CreateDevice(const DeviceId* pGuid) {
  m_Positions.clear();
  // Zero sizes make CreateCaptureBuffer and ReadCaptured refuse to work until SetNotifySize is
  // called again.
  m_nBufferSize = 0;
  m_nNotifySize = 0;
  m_pWaveFile.reset();
  // The buffer goes before the device that created it.
  m_pCaptureBuffer.reset();
  m_pCapture.reset();
  GetSoundLayer().InitializeCom();
  SoundResult hr = GetSoundLayer().CreateCapture(pGuid, &m_pCapture);
  if (Failed(hr)) m_pCapture.reset();
  return hr;
}

bool CSoundCapture::GetFormatByIndex(int nIndex, WaveFormatEx* pOut) {
  if (nIndex < 0 || nIndex >= kStandardFormats || !pOut) return false;
  // The index packs three choices: the remainder by 4 picks channels and bits, the quotient picks
  // the rate. Index 7 has remainder 3, so stereo and 16-bit, and quotient 1, so 44100 Hz; that
  // gives 4-byte frames and 176400 bytes per second.
  const int kind = nIndex % 4;
  const uint16_t channels = kind >= 2 ? 2 : 1;
  const uint16_t bits = (kind % 2) ? 16 : 8;
  *pOut = WaveFormatEx{};
  pOut->wFormatTag = platform::kWaveFormatPcm;
  pOut->nChannels = channels;
  pOut->wBitsPerSample = bits;
  pOut->nSamplesPerSec = kStandardRates[nIndex / 4];
  pOut->nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  pOut->nAvgBytesPerSec = pOut->nBlockAlign * pOut->nSamplesPerSec;
  return true;
}

void CSoundCapture::ScanFormats() {
  for (int i = 0; i < kStandardFormats; ++i) {
    m_bFormatOk[i] = false;
    // Without a device each entry is still set to false, so results from an earlier device do not
    // linger.
    if (!m_pCapture) continue;
    WaveFormatEx wfx;
    GetFormatByIndex(i, &wfx);
    std::unique_ptr<CaptureBuffer> probe;
    // A format counts as supported when a one-second buffer in it can really be created. The probe
    // buffer is released at the end of each pass, before the next format is tried.
    m_bFormatOk[i] = !Failed(m_pCapture->CreateBuffer(wfx, wfx.nAvgBytesPerSec, 0, &probe)) && probe;
  }
}

void CSoundCapture::SetNotifySize(int nBytes) {
  int size = nBytes;
  if (size == 0) {
    // Zero asks for about an eighth of a second, at least 4096 bytes, cut down to whole frames so
    // no sample is split between blocks. For 44100 Hz 16-bit stereo, 176400 / 8 = 22050, less the
    // remainder 2 gives 22048. The max with 1 avoids dividing by zero while no format is set.
    const int align = std::max<int>(1, m_Format.m_wfx.nBlockAlign);
    size = std::max<int>(4096, static_cast<int>(m_Format.m_wfx.nAvgBytesPerSec / 8));
    size -= size % align;
  }
  m_nNotifySize = size;
  m_nBufferSize = kBlocks * size;
}

SoundResult CSoundCapture::CreateCaptureBuffer(const WaveFormatEx* pFormat) {
  m_pCaptureBuffer.reset();
  // Needs CreateDevice and then SetNotifySize to have run; the ring size comes from m_nBufferSize,
  // not from the format.
  if (!m_pCapture || !pFormat || m_nBufferSize <= 0) return kEFail;
  SoundResult hr = m_pCapture->CreateBuffer(*pFormat, static_cast<uint32_t>(m_nBufferSize), 0, &m_pCaptureBuffer);
  if (Failed(hr)) m_pCaptureBuffer.reset();
  return hr;
}

SoundResult CSoundCapture::SetNotifications() {
  if (!m_pCaptureBuffer || !m_hNotifyEvent) return kEFail;
  m_Positions.clear();
  for (int i = 0; i < kBlocks; ++i) {
    // The position is the last byte of each block, so the event fires as a block fills. With
    // 320-byte blocks the positions are 319, 639 and so on up to 5119.
    m_Positions.push_back(static_cast<uint32_t>(i * m_nNotifySize + m_nNotifySize - 1));
  }
  return m_pCaptureBuffer->SetNotificationPositions(m_Positions, m_hNotifyEvent.get());
}

bool CSoundCapture::OnCaptureThread() const { return t_captureOwner == this; }

void CSoundCapture::JoinThread() {
  // A thread cannot join itself, so a call from the capture thread returns at once. With no thread
  // left to join, the stopping flag that StartStop may have raised is lowered again here.
  if (!m_pThread.joinable() || OnCaptureThread()) {
    if (!OnCaptureThread()) m_bOwnerStopping = false;
    return;
  }
  m_bOwnerStopping = true;
  m_bCapturing = 0;
  // The thread may be blocked on the notification event, so clearing m_bCapturing alone would not
  // end its loop.
  if (m_hNotifyEvent) m_hNotifyEvent->Set();
  m_evThreadDone.Wait();
  m_pThread.join();
  m_bOwnerStopping = false;
}

SoundResult CSoundCapture::StartStop(int bStart) {
  if (bStart) {
    if (m_pThread.joinable()) return kSFalse;  // already capturing
    // A fresh start reads from the beginning of the ring.
    m_nNextOffset = 0;
    // Fails when the buffer or the event is missing, which is what makes the plain use of
    // m_pCaptureBuffer below valid.
    SoundResult hr = SetNotifications();
    if (Failed(hr)) return hr;
    hr = m_pCaptureBuffer->Start(true);
    if (Failed(hr)) return hr;
    // The flag and the event reset must precede the thread: a zero flag would end its loop at
    // once, and a late reset could wipe out its end signal and leave JoinThread waiting.
    m_bCapturing = 1;
    m_evThreadDone.Reset();
    ++g_runningThreads;
    m_pThread = std::thread([this] { ThreadMain(); });
    return kSOk;
  }
  // The owner's stop: wake the thread and wait for it, so only this thread reads from here on. The
  // stopping flag goes first so the thread's exit never runs a second stop beside this one.
  const bool onThread = OnCaptureThread();
  if (!onThread) m_bOwnerStopping = true;
  m_bCapturing = 0;
  if (!onThread) JoinThread();
  if (!m_pCaptureBuffer) return kSOk;
  // Stop first, then read: the whole blocks still in the ring are delivered while the recording is
  // open, and only then is the file closed.
  SoundResult hr = m_pCaptureBuffer->Stop();
  if (Failed(hr)) return hr;
  ReadCaptured();
  CloseRecording();
  return kSOk;
}

void CSoundCapture::ThreadMain() {
  // Lets OnCaptureThread recognise this thread, so a StartStop(0) made from here skips the join.
  t_captureOwner = this;
  while (m_bCapturing) {
    if (m_hNotifyEvent->Wait() != platform::WaitResult::Signalled) break;
    // The wake-up may come from a stop instead of a full block; the remaining data is then left to
    // the stop's own ReadCaptured.
    if (m_bCapturing) ReadCaptured();
  }
  // Ended by WaitStopped: nobody else stops the buffer. An owner's stop does that itself.
  if (!m_bOwnerStopping) StartStop(0);
  --g_runningThreads;
  t_captureOwner = nullptr;
  // Last use of the object by this thread, since a waiter goes on to join and may then destroy it.
  m_evThreadDone.Set();
}

// Delivers the whole blocks between m_nNextOffset and the device's read position, and returns 1
// only if a region was locked. The partial block stays for the next call.
int CSoundCapture::ReadCaptured() {
  if (!m_pCaptureBuffer || m_nNotifySize <= 0 || m_nBufferSize <= 0) return 0;
  uint32_t readPos = 0;
  if (Failed(m_pCaptureBuffer->GetCurrentPosition(&m_nCapturePos, &readPos))) return 0;
  int64_t available = static_cast<int64_t>(readPos) - static_cast<int64_t>(m_nNextOffset);
  // A negative distance means the read position has wrapped. In a 5120-byte ring with 320-byte
  // blocks, offset 4800 and read position 400 give -4400 + 5120 = 720, which is cut to 640. The
  // lock then yields 320 bytes at the end and 320 at the start, and the offset ends at 320.
  if (available < 0) available += m_nBufferSize;
  available -= available % m_nNotifySize;
  if (available <= 0) return 0;
  LockedRegions regions;
  if (Failed(m_pCaptureBuffer->Lock(m_nNextOffset, static_cast<uint32_t>(available), &regions))) return 0;
  if (regions.p1 && regions.n1) {
    Deliver(regions.p1, static_cast<int>(regions.n1));
    m_nNextOffset = (m_nNextOffset + regions.n1) % static_cast<uint32_t>(m_nBufferSize);
  }
  if (regions.p2 && regions.n2) {
    Deliver(regions.p2, static_cast<int>(regions.n2));
    m_nNextOffset = (m_nNextOffset + regions.n2) % static_cast<uint32_t>(m_nBufferSize);
  }
  m_pCaptureBuffer->Unlock(regions);
  return 1;
}

std::string CSoundCapture::DescribeFormat(int nIndex) const {
  WaveFormatEx wfx;
  // An index out of range or a format the scan did not accept gives an empty string; index 7, if
  // accepted, gives "44100 Hz, 16-bit Stereo".
  if (!IsFormatOk(nIndex) || !GetFormatByIndex(nIndex, &wfx)) return std::string();
  char text[64];
  std::snprintf(text, sizeof(text), "%u Hz, %u-bit %s", static_cast<unsigned>(wfx.nSamplesPerSec),
                static_cast<unsigned>(wfx.wBitsPerSample), wfx.nChannels == 1 ? "Mono" : "Stereo");
  return text;
}

bool CSoundCapture::CreateDefaultBuffer() {
  m_Format.Reset();
  // Index 0 is 48000 Hz, 8-bit, mono. The ring size must already be set.
  GetFormatByIndex(0, &m_Format.m_wfx);
  return !Failed(CreateCaptureBuffer(&m_Format.m_wfx));
}

void CSoundCapture::CloseRecording() {
  if (m_pWaveFile) {
    m_pWaveFile->Close();
    m_pWaveFile.reset();
  }
}

// Leaves capture stopped, so the caller starts it again with StartStop(1). The file then stays
// open until the next stop, which closes it.
int CSoundCapture::StartRecording(const std::string& strFile) {
  if (m_bCapturing || m_pThread.joinable()) {
    StartStop(0);
    m_bCapturing = 0;
  }
  CloseRecording();
  m_pWaveFile = CreateRecordingWriter();
  // A zero rate means no format was chosen yet, so the header of the file takes the buffer's own
  // format.
  if (m_Format.m_wfx.nSamplesPerSec == 0 && m_pCaptureBuffer) m_pCaptureBuffer->GetFormat(&m_Format.m_wfx);
  if (!m_pWaveFile || !m_pWaveFile->Open(strFile, m_Format.m_wfx)) {
    m_pWaveFile.reset();
    platform::ShowReport("Can not create wave file.");
    return 0;
  }
  return 1;
}

int CSoundCapture::WriteRecording(const uint8_t* pData, int nLength) {
  // No open recording counts as success, so callers can pass data on without checking first.
  if (!m_pWaveFile) return 1;
  if (nLength < 0 || (!pData && nLength > 0)) return 0;
  return m_pWaveFile->Write(pData, static_cast<size_t>(nLength)) ? 1 : 0;
}

// Unlike StartStop(0) it does not raise m_bOwnerStopping, so the capture thread itself stops and
// drains the buffer before it signals. Called on the capture thread, it only asks the loop to end.
void CSoundCapture::WaitStopped() {
  m_bCapturing = 0;
  if (!m_pThread.joinable() || OnCaptureThread()) return;
  // Wake the thread: a stopped buffer sends no more notifications. Its exit then stops the buffer.
  if (m_hNotifyEvent) m_hNotifyEvent->Set();
  m_evThreadDone.Wait();
  m_pThread.join();
}

// ---------------------------------------------------------------------------------------------------

CSoundPlayback::CSoundPlayback() {}

CSoundPlayback::~CSoundPlayback() {
  // The buffers are released before the device that made them.
  m_pDuplexBuffer.reset();
  m_pSecondary.reset();
  m_pPrimary.reset();
  m_pDirectSound.reset();
}

bool CSoundPlayback::SetWindow(HWND hWnd) {
  m_hWnd = hWnd;
  return !Failed(GetSoundLayer().InitializeCom());
}

int CSoundPlayback::SetFormat(const WaveFormatEx* pFormat) {
  if (!pFormat) return 0;
  // The format is kept even without a primary buffer, when the result is 0, because CreateBuffer
  // uses it for the secondary one.
  m_wfx = *pFormat;
  if (!m_pPrimary) return 0;
  return Failed(m_pPrimary->SetFormat(m_wfx)) ? 0 : 1;
}

int CSoundPlayback::CreateDevice() {
  m_pPrimary.reset();
  m_pDirectSound.reset();
  if (Failed(GetSoundLayer().CreateRender(nullptr, &m_pDirectSound)) || !m_pDirectSound) {
    m_pDirectSound.reset();
    return 0;
  }
  // DirectSound lets a program change the primary buffer's format only at priority level or above,
  // so this comes before SetFormat can work.
  if (Failed(m_pDirectSound->SetCooperativeLevel(m_hWnd, kDssclPriority))) return 0;
  if (Failed(m_pDirectSound->CreatePrimary(&m_pPrimary))) {
    m_pPrimary.reset();
    return 0;
  }
  return 1;
}

int CSoundPlayback::CreateBuffer() {
  m_pSecondary.reset();
  if (!m_pDirectSound || m_nBufferSize <= 0) return 0;
  if (Failed(m_pDirectSound->CreateSecondary(m_wfx, static_cast<uint32_t>(m_nBufferSize), kDsbCapsGlobalFocus,
                                             &m_pSecondary))) {
    m_pSecondary.reset();
    return 0;
  }
  // A non-empty mirror is what switches on the copying in Write.
  if (m_bMirror) m_pMirror.assign(static_cast<size_t>(m_nBufferSize), 0);
  return 1;
}

int CSoundPlayback::StartPlay() {
  RenderBuffer* buf = ActiveBuffer();
  if (!buf) return 0;
  int restored = 0;
  // kSFalse, meaning nothing was lost, is not a failure, so play goes on.
  if (Failed(RestoreBuffer(buf, &restored))) return 0;
  // Playback begins where the next Write will put its data.
  buf->SetCurrentPosition(m_nWriteOffset);
  WaveFormatEx wfx;
  buf->GetFormat(&wfx);
  LockedRegions regions;
  if (m_nBufferSize <= 0 || Failed(buf->Lock(0, static_cast<uint32_t>(m_nBufferSize), &regions))) return 0;
  // 8-bit samples are unsigned with their midpoint at 128, while 16-bit samples are signed and
  // silent at 0.
  const uint8_t silence = wfx.wBitsPerSample == 8 ? 128 : 0;
  if (regions.p1) std::memset(regions.p1, silence, regions.n1);
  if (regions.p2) std::memset(regions.p2, silence, regions.n2);
  buf->Unlock(regions);
  buf->Play(true);
  return 1;
}

int CSoundPlayback::Write(const uint8_t* pData, int nLength) {
  RenderBuffer* buf = ActiveBuffer();
  if (!buf || !pData || nLength <= 0 || m_nBufferSize <= 0) return 0;
  LockedRegions regions;
  if (Failed(buf->Lock(m_nWriteOffset, static_cast<uint32_t>(nLength), &regions))) return 0;
  // A block that wraps past the end of the ring goes into both regions.
  const uint32_t total = static_cast<uint32_t>(nLength);
  // The regions are clamped to the data length so the copies never read past pData. With an
  // 8000-byte ring, offset 7840 and 320 bytes, each region takes 160 and the offset becomes 160.
  const uint32_t n1 = std::min(regions.n1, total);
  const uint32_t n2 = std::min(regions.n2, total - n1);
  if (regions.p1) std::memcpy(regions.p1, pData, n1);
  if (regions.p2) std::memcpy(regions.p2, pData + n1, n2);
  if (!m_pMirror.empty()) {
    for (uint32_t i = 0; i < n1 + n2; ++i) m_pMirror[(m_nWriteOffset + i) % m_pMirror.size()] = pData[i];
  }
  buf->Unlock(regions);
  m_nWriteOffset = (m_nWriteOffset + n1 + n2) % static_cast<uint32_t>(m_nBufferSize);
  return 0;
}

SoundResult CSoundPlayback::RestoreBuffer(RenderBuffer* pBuf, int* pRestored) {
  if (pRestored) *pRestored = 0;
  if (!pBuf) return kSFalse;
  uint32_t status = 0;
  SoundResult hr = pBuf->GetStatus(&status);
  if (Failed(hr)) return hr;
  if (!(status & kDsbStatusBufferLost)) return kSFalse;
  // A buffer that stays lost is given up after a bounded number of attempts.
  for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
    hr = pBuf->Restore();
    // Only "still lost" is worth another try; any other result, good or bad, ends the loop.
    if (hr != kDsErrBufferLost) {
      if (Failed(hr)) return hr;
      if (pRestored) *pRestored = 1;
      return kSOk;
    }
    // No pause after the last attempt, so 50 attempts wait 49 * 10 = 490 ms in total.
    if (attempt + 1 < kRestoreAttempts) platform::SleepMs(kRestorePauseMs);
  }
  return kDsErrBufferLost;
}

void CSoundPlayback::Stop() {
  if (m_pSecondary) m_pSecondary->Stop();
  if (m_pDuplexBuffer) m_pDuplexBuffer->Stop();
}

bool CSoundPlayback::GetStatus(uint32_t* pStatus) {
  RenderBuffer* buf = m_pSecondary ? m_pSecondary.get() : m_pDuplexBuffer.get();
  if (!buf) return false;
  return !Failed(buf->GetStatus(pStatus));
}

bool CSoundPlayback::CheckPrimaryFormat(const WaveFormatEx* pFormat) {
  if (!m_pPrimary || !pFormat) return false;
  // The result is ignored because the format read back decides: a device may settle on a different
  // one. The primary buffer keeps the format tried here, while m_wfx is unchanged.
  m_pPrimary->SetFormat(*pFormat);
  WaveFormatEx actual;
  if (Failed(m_pPrimary->GetFormat(&actual))) return false;
  return platform::SameFormat(actual, *pFormat);
}

bool CSoundPlayback::GetPrimaryFormat(WaveFormatEx* pFormat) {
  if (!m_pPrimary || !pFormat) return false;
  return !Failed(m_pPrimary->GetFormat(pFormat));
}

int CSoundPlayback::GetPosition(uint32_t* pPlay, uint32_t* pWrite) {
  RenderBuffer* buf = m_pSecondary ? m_pSecondary.get() : m_pDuplexBuffer.get();
  if (!buf) return 0;
  buf->GetCurrentPosition(pPlay, pWrite);
  return 1;
}
