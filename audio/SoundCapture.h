// DirectSound capture and playback under the play-mode-2 device: the capture object with its device
// list, format scan, notification ring and capture thread, and the playback object with its looping
// secondary buffer.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BaseCls/SyncObjects.h"
#include "audio/DeviceSeams.h"
#include "platform/dsound/SoundLayer.h"

class CAudioDuplexDevice;

// Holds one format record. A zero sample rate means that no format has been chosen, which
// StartRecording tests for.
class CWaveFormat {
 public:
  CWaveFormat() { Reset(); }
  virtual ~CWaveFormat() = default;
  void Reset();
  void SetPcm(int nChannels, int nBits, int nRate);
  void Copy(const CWaveFormat& other) { m_wfx = other.m_wfx; }
  platform::WaveFormatEx m_wfx;
};

class CCaptureDeviceInfo {
 public:
  int m_bValid = 1;
  platform::dsound::DeviceId m_guid;
  std::string m_strDescription;
};

// Owns the device, the ring and the thread that reads it. It cannot be copied, because the running
// thread holds this object's address.
class CSoundCapture {
 public:
  static constexpr int kMaxDevices = 20;
  static constexpr int kStandardFormats = 20;
  // The ring is always this many notification blocks long, with one notification position in each
  // block.
  static constexpr int kBlocks = 16;

  CSoundCapture();
  virtual ~CSoundCapture();
  CSoundCapture(const CSoundCapture&) = delete;
  CSoundCapture& operator=(const CSoundCapture&) = delete;

  // Runs on the capture thread, and on the stopping thread for the last blocks. pData points into
  // the locked ring, so an override must copy what it wants to keep before it returns.
  // ReadCaptured ignores the result.
  virtual int Deliver(const uint8_t* pData, int nLength);
  virtual int ReadCaptured();

  void Create();
  void EnumerateDevices();
  platform::dsound::SoundResult CreateDevice(const platform::dsound::DeviceId* pGuid);
  void ScanFormats();
  static bool GetFormatByIndex(int nIndex, platform::WaveFormatEx* pOut);
  void SetNotifySize(int nBytes);
  platform::dsound::SoundResult CreateCaptureBuffer(const platform::WaveFormatEx* pFormat);
  platform::dsound::SoundResult SetNotifications();
  platform::dsound::SoundResult StartStop(int bStart);

  std::string DescribeFormat(int nIndex) const;
  bool CreateDefaultBuffer();
  int StartRecording(const std::string& strFile);
  int WriteRecording(const uint8_t* pData, int nLength);
  void WaitStopped();

  // Call it before Create, which takes the block size from the owner. The pointer is not owned and
  // must stay valid as long as blocks can be delivered.
  void SetOwner(CAudioDuplexDevice* pOwner) {
    m_bHasOwner = 1;
    m_pOwnerDevice = pOwner;
  }
  CWaveFormat& Format() { return m_Format; }
  int GetNotifySize() const { return m_nNotifySize; }
  int GetBufferSize() const { return m_nBufferSize; }
  bool IsFormatOk(int nIndex) const { return nIndex >= 0 && nIndex < kStandardFormats && m_bFormatOk[nIndex]; }
  const std::vector<CCaptureDeviceInfo>& GetDeviceList() const { return m_DeviceList; }
  // Points into the device list and becomes invalid at the next EnumerateDevices.
  const CCaptureDeviceInfo* GetDeviceInfo() const { return m_pDeviceInfo; }
  bool HasDevice() const { return m_pCapture != nullptr; }
  bool HasBuffer() const { return m_pCaptureBuffer != nullptr; }
  bool IsCapturing() const { return m_bCapturing.load(); }
  const std::vector<uint32_t>& GetPositions() const { return m_Positions; }
  // Capture threads of every capture object still running (the stop path joins them).
  static int RunningThreads();

 private:
  friend class CAudioDuplexDevice;
  void ThreadMain();
  bool OnCaptureThread() const;
  void CloseRecording();
  void JoinThread();

  int m_bHasOwner = 0;
  CAudioDuplexDevice* m_pOwnerDevice = nullptr;
  // Set as the thread's last step and reset before each new thread, so a signal never carries over
  // from one run to the next.
  CMyManualEvent m_evThreadDone;
  std::vector<CCaptureDeviceInfo> m_DeviceList;
  // Joinable means a run has not been cleaned up yet, even if its loop has ended; StartStop(1)
  // refuses to start until it is joined.
  std::thread m_pThread;
  std::unique_ptr<platform::dsound::CaptureDevice> m_pCapture;
  std::unique_ptr<platform::dsound::CaptureBuffer> m_pCaptureBuffer;
  // Bytes in one block. ReadCaptured hands over whole multiples of it, though a wrap can split
  // them in two calls.
  int m_nNotifySize = 0;
  const CCaptureDeviceInfo* m_pDeviceInfo = nullptr;
  CWaveFormat m_Format;
  int m_nBufferSize = 0;
  // Ring offset of the first byte not yet delivered; it is taken modulo the buffer size after each
  // region.
  uint32_t m_nNextOffset = 0;
  // Stored from the last position query. The amount to read is worked out from the read position
  // instead, as data up to there is ready.
  uint32_t m_nCapturePos = 0;
  std::unique_ptr<platform::Event> m_hNotifyEvent;
  std::unique_ptr<IRecordingWriter> m_pWaveFile;
  std::vector<uint32_t> m_Positions;
  // Filled by ScanFormats and indexed like GetFormatByIndex.
  bool m_bFormatOk[kStandardFormats] = {};
  // Zero asks the loop to end but does not prove that the thread has gone. Atomic, because the
  // thread polls it while others clear it.
  std::atomic<int> m_bCapturing{0};
  // Set while an owner stops the thread, so the thread's own exit leaves the stop to it.
  std::atomic<bool> m_bOwnerStopping{false};
};

// Shares the render device between a primary buffer, which sets the output format, and a looping
// buffer that Write fills as a ring.
class CSoundPlayback {
 public:
  // Restore attempts before a lost buffer counts as gone, and the pause between them.
  static constexpr int kRestoreAttempts = 50;
  static constexpr uint32_t kRestorePauseMs = 10;

  CSoundPlayback();
  virtual ~CSoundPlayback();
  CSoundPlayback(const CSoundPlayback&) = delete;
  CSoundPlayback& operator=(const CSoundPlayback&) = delete;

  bool SetWindow(HWND hWnd);
  int SetFormat(const platform::WaveFormatEx* pFormat);
  int CreateDevice();
  int CreateBuffer();
  int StartPlay();
  int Write(const uint8_t* pData, int nLength);
  platform::dsound::SoundResult RestoreBuffer(platform::dsound::RenderBuffer* pBuf, int* pRestored);
  void Stop();
  bool GetStatus(uint32_t* pStatus);
  bool CheckPrimaryFormat(const platform::WaveFormatEx* pFormat);
  bool GetPrimaryFormat(platform::WaveFormatEx* pFormat);
  int GetPosition(uint32_t* pPlay, uint32_t* pWrite);

  void SetBufferSize(int nBytes) { m_nBufferSize = nBytes; }
  int GetBufferSize() const { return m_nBufferSize; }
  uint32_t GetWriteOffset() const { return m_nWriteOffset; }

 private:
  friend class CAudioDuplexDevice;
  // StartPlay and Write go through here; a duplex buffer takes the place of the secondary one when
  // it is present.
  platform::dsound::RenderBuffer* ActiveBuffer() const {
    return m_pDuplexBuffer ? m_pDuplexBuffer.get() : m_pSecondary.get();
  }

  HWND m_hWnd = nullptr;
  int m_nBufferSize = 0;
  // Ring offset where the next Write begins. StartPlay leaves it alone, so it carries over from
  // one play to the next.
  uint32_t m_nWriteOffset = 0;
  std::unique_ptr<platform::dsound::RenderDevice> m_pDirectSound;
  std::unique_ptr<platform::dsound::RenderBuffer> m_pPrimary;
  std::unique_ptr<platform::dsound::RenderBuffer> m_pSecondary;
  // No method of this class creates it; the friend class has the access to place one here.
  std::unique_ptr<platform::dsound::RenderBuffer> m_pDuplexBuffer;
  platform::WaveFormatEx m_wfx;
  int m_bMirror = 0;
  // Byte-for-byte copy of what Write put in the ring, at the same offsets. Empty means no copy is
  // kept.
  std::vector<uint8_t> m_pMirror;
};
