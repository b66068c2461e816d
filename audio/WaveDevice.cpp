/*
 * Records and plays sound through wave devices that report finished buffers as messages to a
 * thread of their own. CWaveDevice holds the format presets and that thread; CWaveIn gives each
 * filled block to its owner and queues the next, while CWaveOut answers each finished block with
 * the next queued frame or with silence. Open starts the thread first, because the device is
 * opened with its id, and Start then hands over the first blocks that keep the cycle going. Close
 * ends the thread before it resets and closes the device.
 */
#include "audio/WaveDevice.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <new>

#include "platform/Clock.h"
#include "platform/Diagnostics.h"

using namespace platform::wave;

namespace {
// Serialise the buffer handling of all recorders, and of all players.
CMyCriticalSection g_RecorderLock;
CMyCriticalSection g_PlayerLock;
// Recorders opened and not yet closed, over all objects.
std::atomic<int> g_openRecorders{0};
constexpr uint32_t kResetPauseMs = 10;
}  // namespace

// ---------------------------------------------------------------------------------------------------

CAudioBlock::CAudioBlock(uint32_t nSize, bool bOwnsData) : m_bOwnsData(bOwnsData) { Allocate(nSize); }

// Wraps memory that belongs to the caller, who must keep it alive as long as the block; the
// destructor leaves it alone.
CAudioBlock::CAudioBlock(uint8_t* pData, uint32_t nSize) : m_pData(pData), m_nSize(nSize), m_bOwnsData(false) {
  m_hdr.lpData = reinterpret_cast<char*>(m_pData);
  m_hdr.dwBufferLength = m_nSize;
}

CAudioBlock::~CAudioBlock() {
  if (m_bOwnsData) delete[] m_pData;
}

void CAudioBlock::Clear() {
  if (m_pData) std::memset(m_pData, 0, m_nSize);
  m_nLength = 0;
}

bool CAudioBlock::Allocate(uint32_t n) {
  // A size of 0 still allocates one byte, so a null m_pData always means a failed allocation here.
  // The trailing parentheses zero the memory, which WaveOut relies on for padding and silence.
  uint8_t* p = new (std::nothrow) uint8_t[n ? n : 1]();
  if (!p) return false;
  // The old memory is freed only after the new one exists, so a failure leaves the block as it
  // was.
  if (m_bOwnsData) delete[] m_pData;
  m_pData = p;
  m_nSize = n;
  m_bOwnsData = true;
  m_hdr = WaveHeader{};
  m_hdr.lpData = reinterpret_cast<char*>(m_pData);
  m_hdr.dwBufferLength = m_nSize;
  return true;
}

// ---------------------------------------------------------------------------------------------------

CWaveDevice::CWaveDevice() {
  m_nBlockSize = 320;
  // Preset 7 replaces the 320 above with 480 bytes, which is 240 samples or 30 ms at 8000 Hz
  // 16-bit mono.
  SetFormat(7);
}

// The derived classes close in their own destructors, while their OnMessage can still be reached;
// by this point only the base version is left.
CWaveDevice::~CWaveDevice() { StopThread(); }

void CWaveDevice::OnMessage(const ThreadMessage*) {}

uintptr_t CWaveDevice::MessageLoop() {
  ThreadMessage msg;
  uintptr_t last = 0;
  while (GetThreadMessage(&msg)) {
    last = msg.wParam;
    if (msg.message == kQuitMessage) break;
    OnMessage(&msg);
  }
  return last;
}

// Copies a preset into the format. An unknown type returns false and changes nothing. A device
// that is already open keeps its format, since the record is passed on only in Open.
bool CWaveDevice::SetFormat(int nType) {
  struct Preset {
    uint16_t tag, channels;
    uint32_t rate, bytesPerSec;
    uint16_t align, bits, cbSize;
    int samplesPerBlock;  // -1: unchanged
    int blockSize;        // -1: unchanged
  };
  static const Preset kGsm8k = {49, 1, 8000, 1625, 65, 0, 2, 320, -1};
  static const Preset kGsm11k = {49, 1, 11200, 2275, 65, 0, 2, 320, -1};
  static const Preset kGsm22k = {49, 1, 22080, 4485, 65, 0, 2, 320, -1};
  static const Preset kGsm44k = {49, 1, 44160, 8970, 65, 0, 2, 320, -1};
  static const Preset kTag20 = {20, 1, 11200, 2275, 65, 0, 2, -1, -1};
  static const Preset kPcm8k480 = {1, 1, 8000, 16000, 2, 16, 0, -1, 480};
  static const Preset kPcm22k = {1, 1, 22050, 44100, 2, 16, 0, -1, 1000};
  static const Preset kPcm8k = {1, 1, 8000, 16000, 2, 16, 0, -1, -1};
  const Preset* p = nullptr;
  switch (nType) {
    case 1: p = &kGsm8k; break;
    case 2: p = &kGsm11k; break;
    case 3:
    case 6: p = &kGsm22k; break;
    case 4: p = &kGsm44k; break;
    case 5: p = &kTag20; break;
    case 7: p = &kPcm8k480; break;
    case 8: p = &kPcm22k; break;
    case 9: p = &kPcm8k; break;
    default: return false;
  }
  m_wfx.wfx.wFormatTag = p->tag;
  m_wfx.wfx.nChannels = p->channels;
  m_wfx.wfx.nSamplesPerSec = p->rate;
  m_wfx.wfx.nAvgBytesPerSec = p->bytesPerSec;
  m_wfx.wfx.nBlockAlign = p->align;
  m_wfx.wfx.wBitsPerSample = p->bits;
  // The 2 in the compressed presets counts the bytes of wSamplesPerBlock, which follows the base
  // record; the PCM presets have no such extra.
  m_wfx.wfx.cbSize = p->cbSize;
  if (p->samplesPerBlock >= 0) m_wfx.wSamplesPerBlock = static_cast<uint16_t>(p->samplesPerBlock);
  if (p->blockSize >= 0) m_nBlockSize = p->blockSize;
  return true;
}

// Returns true on failure, so callers read "if (SetResult(...)) return false". The code is kept
// for GetErrorText, and a later success overwrites it.
bool CWaveDevice::SetResult(MMRESULT r) {
  m_nLastResult = r;
  return r != kMmNoError;
}

bool CWaveDevice::OnDeviceThread() const {
  const uint32_t id = m_nThreadId.load();
  // Id 0 stands for no thread, so it never matches.
  return id != 0 && id == CurrentThreadId();
}

bool CWaveDevice::StartThread() {
  if (m_hThread.joinable()) return true;
  std::promise<uint32_t> started;
  std::future<uint32_t> id = started.get_future();
  try {
    m_hThread = std::thread([this, &started] {
      // The queue exists before anyone learns the thread's id, so no completion is lost.
      EnsureMessageQueue();
      started.set_value(CurrentThreadId());
      // An exception that left the thread function would end the whole process, so the loop just
      // stops instead.
      try {
        MessageLoop();
      } catch (...) {
      }
    });
  } catch (...) {
    return false;
  }
  // Waits until the thread has published its id, so Open can pass a valid one to the device.
  m_nThreadId = id.get();
  return true;
}

void CWaveDevice::StopThread() {
  // A thread cannot join itself, so on the device thread this does nothing.
  if (!m_hThread.joinable() || OnDeviceThread()) return;
  PostThreadMsg(m_nThreadId.load(), kQuitMessage, 0, 0);
  m_hThread.join();
  m_nThreadId = 0;
}

// ---------------------------------------------------------------------------------------------------

CWaveIn::CWaveIn(IWaveInOwner* pOwner) : m_pOwner(pOwner) {}

// Closing here, not in the base destructor, ends the thread while this object's blocks and
// handlers still exist.
CWaveIn::~CWaveIn() { Close(); }

int CWaveIn::OpenRecorders() { return g_openRecorders.load(); }

bool CWaveIn::Open() {
  if (m_hWaveIn) return true;
  // If opening the device then fails, the thread stays running for the next try; Close ends it
  // even when no device was opened.
  if (!StartThread()) return false;
  if (SetResult(GetWaveLayer().InOpen(&m_hWaveIn, &m_wfx.wfx, m_nThreadId.load(), reinterpret_cast<uintptr_t>(this)))) {
    m_hWaveIn = 0;
    return false;
  }
  m_bOpen = true;
  ++g_openRecorders;
  return true;
}

bool CWaveIn::Start() {
  // Takes back the blocks of an earlier run. Reset leaves m_bStopping set, so it must be cleared
  // before completions may queue blocks again.
  if (!Reset()) return false;
  m_bStopping = false;
  for (int i = 0; i < kBlocks; ++i) {
    if (!AddBuffer()) return false;
  }
  return !SetResult(GetWaveLayer().InStart(m_hWaveIn));
}

// Leaves m_bStopping alone, so Restart can go on with the blocks already queued.
bool CWaveIn::Stop() {
  if (!m_hWaveIn) return true;
  return !SetResult(GetWaveLayer().InStop(m_hWaveIn));
}

bool CWaveIn::Restart() {
  if (!m_hWaveIn) return true;
  return !SetResult(GetWaveLayer().InStart(m_hWaveIn));
}

bool CWaveIn::Reset() {
  if (!m_hWaveIn) return true;
  // Set before the reset, because the reset returns all queued blocks and OnData would otherwise
  // queue them again.
  m_bStopping = true;
  platform::SleepMs(kResetPauseMs);
  return !SetResult(GetWaveLayer().InReset(m_hWaveIn));
}

bool CWaveIn::Close() {
  if (OnDeviceThread()) {
    // Close waits for the device thread; on that thread it would wait for itself.
    platform::Trace("CWaveIn::Close refused on the recorder's own device thread\n");
    return false;
  }
  // Each recorder closes what it opened (one process-wide flag let a second recorder's close leak).
  if (!m_bOpen && !HasThread()) return true;
  // With the thread gone, no handler can touch the handle while it is being reset and closed.
  StopThread();
  if (m_hWaveIn) {
    // On failure the handle and m_bOpen are kept, so a later Close can try again.
    if (!Reset()) return false;
    if (SetResult(GetWaveLayer().InClose(m_hWaveIn))) return false;
  }
  m_hWaveIn = 0;
  if (m_bOpen) {
    m_bOpen = false;
    --g_openRecorders;
  }
  return true;
}

bool CWaveIn::AddBuffer() {
  CScopedLock lock(g_RecorderLock);
  // The blocks are used in turn, so when all are out the next index is the oldest one, which is
  // the one that has just come back.
  m_nCurBlock = (m_nCurBlock + 1) % kBlocks;
  CAudioBlock& block = m_Blocks[m_nCurBlock];
  WaveHeader& hdr = m_Headers[m_nCurBlock];
  if (!block.m_pData) {
    // Memory is allocated on first use with the block size valid at that time; later rounds use it
    // again at the same size.
    if (!block.Allocate(static_cast<uint32_t>(m_nBlockSize))) return false;
    hdr.dwFlags = 0;
  }
  block.Clear();
  hdr.lpData = reinterpret_cast<char*>(block.m_pData);
  hdr.dwBufferLength = block.m_nSize;
  // Lets OnData get from the header back to its block.
  hdr.dwUser = reinterpret_cast<uintptr_t>(&block);
  WaveLayer& layer = GetWaveLayer();
  if (SetResult(layer.InPrepareHeader(m_hWaveIn, &hdr))) return false;
  if (SetResult(layer.InAddBuffer(m_hWaveIn, &hdr))) {
    layer.InStart(m_hWaveIn);
    return false;
  }
  return true;
}

void CWaveIn::OnData(WaveHeader* pHdr) {
  // Held during the owner's callback and the AddBuffer call below, which takes the same lock
  // again, so the lock must be re-entrant.
  CScopedLock lock(g_RecorderLock);
  if (!pHdr) return;
  if (pHdr->dwFlags & kWhdrDone) {
    if (SetResult(GetWaveLayer().InUnprepareHeader(m_hWaveIn, pHdr))) return;
  }
  // An empty block, such as one returned by a reset, is not shown to the owner.
  if (pHdr->dwBytesRecorded) {
    auto* block = reinterpret_cast<CAudioBlock*>(pHdr->dwUser);
    // The recorded length is capped at the block's size. The owner must copy the data before
    // returning, because the block is cleared and queued again.
    block->m_nLength = std::min(pHdr->dwBytesRecorded, block->m_nSize);
    if (m_pOwner) m_pOwner->OnWaveInData(block);
  }
  if (!m_bStopping) AddBuffer();
}

void CWaveIn::OnMessage(const ThreadMessage* pMsg) {
  if (pMsg && pMsg->message == kMmWimData) OnData(reinterpret_cast<WaveHeader*>(pMsg->lParam));
}

std::string CWaveIn::GetErrorText() {
  std::string text;
  const MMRESULT code = m_nLastResult.load();
  // No error and a failed lookup both give an empty string.
  if (code == kMmNoError) return text;
  if (GetWaveLayer().InGetErrorText(code, &text) != kMmNoError) return std::string();
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  return text;
}

// ---------------------------------------------------------------------------------------------------

CWaveOut::CWaveOut() : m_Silence(static_cast<uint32_t>(m_nBlockSize), true) {}

CWaveOut::~CWaveOut() {
  Close();
  // Close returns early if nothing was open or the device reports an error, so frames and headers
  // can still be left to free.
  FreeAll();
}

bool CWaveOut::Open() {
  if (m_hWaveOut) return true;
  if (!StartThread()) return false;
  if (SetResult(GetWaveLayer().OutOpen(&m_hWaveOut, &m_wfx.wfx, m_nThreadId.load(), reinterpret_cast<uintptr_t>(this)))) {
    m_hWaveOut = 0;
    return false;
  }
  m_bOpen = true;
  return true;
}

bool CWaveOut::Start() {
  if (!Reset()) return false;
  m_bStopping = false;
  // Each finished block triggers the next write, so these first blocks are what keeps playback
  // running. They hold silence when nothing is queued.
  for (int i = 0; i < kDeviceBuffers; ++i) {
    if (!WriteNext()) return false;
  }
  return true;
}

// Only queues a copy; the device thread plays it later. True does not mean that the frame was
// kept.
bool CWaveOut::Write(const uint8_t* pData, int nLength) {
  if (m_bStopping) return true;  // dropped
  if (!pData || nLength <= 0) return true;
  CScopedLock lock(g_PlayerLock);
  // A backlog this long is thrown away whole, which limits how far playback can lag behind the
  // newest frame.
  if (m_PlayQueue.size() >= kFlushAt) m_PlayQueue.clear();
  // The device reads a whole block: a shorter frame is padded with zeros, never read past.
  const uint32_t size = std::max<uint32_t>(static_cast<uint32_t>(nLength), static_cast<uint32_t>(m_nBlockSize));
  auto block = std::make_unique<CAudioBlock>(size, true);
  if (!block->m_pData) return true;
  std::memcpy(block->m_pData, pData, static_cast<size_t>(nLength));
  block->m_nLength = size;
  m_PlayQueue.push_back(std::move(block));
  return true;
}

bool CWaveOut::Pause() {
  if (!m_hWaveOut) return true;
  return !SetResult(GetWaveLayer().OutPause(m_hWaveOut));
}

bool CWaveOut::Restart() {
  if (!m_hWaveOut) return true;
  return !SetResult(GetWaveLayer().OutRestart(m_hWaveOut));
}

bool CWaveOut::Reset() {
  if (!m_hWaveOut) return true;
  // Stops OnDone from refilling and makes Write drop frames until the next Start.
  m_bStopping = true;
  return !SetResult(GetWaveLayer().OutReset(m_hWaveOut));
}

bool CWaveOut::Close() {
  if (OnDeviceThread()) {
    platform::Trace("CWaveOut::Close refused on the player's own device thread\n");
    return false;
  }
  if (!m_bOpen && !HasThread()) return true;
  StopThread();
  if (m_hWaveOut) {
    if (!Reset()) return false;
    if (SetResult(GetWaveLayer().OutClose(m_hWaveOut))) return false;
  }
  m_hWaveOut = 0;
  m_bOpen = false;
  // Comes after the device is closed, since the device may use the headers and their data until
  // then.
  FreeAll();
  return true;
}

void CWaveOut::FreeHeader(WaveHeader* pHdr) {
  // Each header owns its block through dwUser, where WriteNext released it, so both go together.
  delete reinterpret_cast<CAudioBlock*>(pHdr->dwUser);
  delete pHdr;
}

bool CWaveOut::WriteNext() {
  CScopedLock lock(g_PlayerLock);
  std::unique_ptr<CAudioBlock> block;
  if (!m_PlayQueue.empty()) {
    block = std::move(m_PlayQueue.front());
    m_PlayQueue.pop_front();
  } else {
    // An empty queue plays one zeroed block, so a completion will still come and the cycle does
    // not stop.
    block = std::make_unique<CAudioBlock>(static_cast<uint32_t>(m_nBlockSize), true);
    if (!block->m_pData) return false;
    block->m_nLength = block->m_nSize;
  }
  auto* hdr = new WaveHeader{};
  hdr->lpData = reinterpret_cast<char*>(block->m_pData);
  hdr->dwBufferLength = block->m_nSize;
  hdr->dwUser = reinterpret_cast<uintptr_t>(block.release());
  // Listed before it is written, because OnDone accepts only headers in this list. If preparing
  // fails, the header stays listed until FreeAll.
  m_HeaderList.push_back(hdr);
  WaveLayer& layer = GetWaveLayer();
  if (SetResult(layer.OutPrepareHeader(m_hWaveOut, hdr))) return false;
  if (SetResult(layer.OutWrite(m_hWaveOut, hdr))) {
    layer.OutUnprepareHeader(m_hWaveOut, hdr);
    // The device refused the block, so no completion will come to free it; it is taken off the
    // list and freed here.
    m_HeaderList.remove(hdr);
    FreeHeader(hdr);
    layer.OutRestart(m_hWaveOut);
    return false;
  }
  return true;
}

void CWaveOut::OnDone(WaveHeader* pHdr) {
  CScopedLock lock(g_PlayerLock);
  // Only headers this player still holds (a reset may return ones already freed by FreeAll).
  if (!pHdr || std::find(m_HeaderList.begin(), m_HeaderList.end(), pHdr) == m_HeaderList.end()) return;
  if (pHdr->dwFlags & kWhdrDone) {
    m_nLastDoneTick = platform::NowMs();
    SetResult(GetWaveLayer().OutUnprepareHeader(m_hWaveOut, pHdr));
    m_HeaderList.remove(pHdr);
    FreeHeader(pHdr);
  }
  // Replaces the finished block with one new block, which keeps the number in the device constant.
  if (!m_bStopping) WriteNext();
}

void CWaveOut::OnMessage(const ThreadMessage* pMsg) {
  if (pMsg && pMsg->message == kMmWomDone) OnDone(reinterpret_cast<WaveHeader*>(pMsg->lParam));
}

void CWaveOut::FreeAll() {
  CScopedLock lock(g_PlayerLock);
  m_PlayQueue.clear();
  // Frees the headers without unpreparing them, so call it only when the device no longer uses
  // them.
  for (WaveHeader* hdr : m_HeaderList) FreeHeader(hdr);
  m_HeaderList.clear();
}

size_t CWaveOut::QueuedBlocks() {
  CScopedLock lock(g_PlayerLock);
  return m_PlayQueue.size();
}

std::string CWaveOut::GetErrorText() {
  std::string text;
  const MMRESULT code = m_nLastResult.load();
  if (code == kMmNoError) return text;
  if (GetWaveLayer().OutGetErrorText(code, &text) != kMmNoError) return std::string();
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  return text;
}

int IsMixerAbsent() { return GetWaveLayer().MixerGetNumDevs() == 0 ? 1 : 0; }
