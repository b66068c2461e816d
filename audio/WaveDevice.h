// The play-mode-1 devices over the wave layer: a recorder rotating four blocks through the device and
// a player that keeps the device fed from its queue, or with silence when the queue is empty. Each
// has its own device thread, where the device's completions arrive as thread messages.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "BaseCls/SyncObjects.h"
#include "audio/DeviceSeams.h"
#include "platform/wave/WaveLayer.h"

class CAudioBlock {
 public:
  CAudioBlock() = default;
  CAudioBlock(uint32_t nSize, bool bOwnsData);
  CAudioBlock(uint8_t* pData, uint32_t nSize);
  virtual ~CAudioBlock();
  CAudioBlock(const CAudioBlock&) = delete;
  CAudioBlock& operator=(const CAudioBlock&) = delete;

  void Clear();
  bool Allocate(uint32_t n);

  platform::wave::WaveHeader m_hdr;
  uint8_t* m_pData = nullptr;
  uint32_t m_nSize = 0;
  uint32_t m_nLength = 0;
  bool m_bOwnsData = true;
};

class CWaveDevice {
 public:
  // Posted to the device thread to end its message loop.
  static constexpr platform::UINT kQuitMessage = 3025;

  CWaveDevice();
  virtual ~CWaveDevice();
  CWaveDevice(const CWaveDevice&) = delete;
  CWaveDevice& operator=(const CWaveDevice&) = delete;

  virtual void OnMessage(const platform::wave::ThreadMessage* pMsg);
  virtual uintptr_t MessageLoop();

  // The presets 1 to 9; other types change nothing.
  bool SetFormat(int nType);
  bool StartThread();
  void StopThread();
  // Stores the result; true when it is an error.
  bool SetResult(platform::wave::MMRESULT r);

  int GetBitsPerSample() const { return m_wfx.wfx.wBitsPerSample; }
  void SetBitsPerSample(int n) { m_wfx.wfx.wBitsPerSample = static_cast<uint16_t>(n); }
  int GetSamplesPerSec() const { return static_cast<int>(m_wfx.wfx.nSamplesPerSec); }
  void SetSamplesPerSec(int n) { m_wfx.wfx.nSamplesPerSec = static_cast<uint32_t>(n); }
  int GetChannels() const { return m_wfx.wfx.nChannels; }
  void SetChannels(int n) { m_wfx.wfx.nChannels = static_cast<uint16_t>(n); }
  int GetBlockSize() const { return m_nBlockSize; }
  void SetBlockSize(int n) { m_nBlockSize = n; }
  const platform::wave::WaveFormatExtra* GetFormat() const { return &m_wfx; }
  platform::wave::MMRESULT GetLastResult() const { return m_nLastResult.load(); }
  bool HasThread() const { return m_hThread.joinable(); }
  uint32_t GetThreadId() const { return m_nThreadId.load(); }

 protected:
  bool OnDeviceThread() const;

  platform::wave::WaveFormatExtra m_wfx;
  std::thread m_hThread;
  std::atomic<uint32_t> m_nThreadId{0};
  // Set by the caller's thread and by the device thread.
  std::atomic<platform::wave::MMRESULT> m_nLastResult{platform::wave::kMmNoError};
  int m_nBlockSize = 320;
};

class CWaveIn : public CWaveDevice {
 public:
  static constexpr int kBlocks = 4;

  explicit CWaveIn(IWaveInOwner* pOwner);
  ~CWaveIn() override;

  bool Open();
  bool Start();
  bool Stop();
  bool Restart();
  // Refused (false) on the device thread, which it would wait for.
  bool Close();
  bool Reset();
  bool AddBuffer();
  void OnData(platform::wave::WaveHeader* pHdr);
  std::string GetErrorText();
  platform::wave::WaveInHandle GetHandle() const { return m_hWaveIn; }
  const CAudioBlock& GetBlock(int i) const { return m_Blocks[i]; }
  // Recorders open in this process.
  static int OpenRecorders();

  void OnMessage(const platform::wave::ThreadMessage* pMsg) override;

 private:
  IWaveInOwner* m_pOwner;
  platform::wave::WaveInHandle m_hWaveIn = 0;
  std::atomic<bool> m_bStopping{true};
  int m_nCurBlock = kBlocks - 1;  // so that Start queues block 0 first
  CAudioBlock m_Blocks[kBlocks];
  platform::wave::WaveHeader m_Headers[kBlocks];
  bool m_bOpen = false;
};

class CWaveOut : public CWaveDevice {
 public:
  static constexpr size_t kFlushAt = 10;
  static constexpr int kDeviceBuffers = 4;

  CWaveOut();
  ~CWaveOut() override;

  bool Open();
  bool Start();
  bool Write(const uint8_t* pData, int nLength);
  bool Pause();
  bool Restart();
  // Refused (false) on the device thread, which it would wait for.
  bool Close();
  bool Reset();
  bool WriteNext();
  void OnDone(platform::wave::WaveHeader* pHdr);
  void FreeAll();
  std::string GetErrorText();
  platform::wave::WaveOutHandle GetHandle() const { return m_hWaveOut; }
  size_t QueuedBlocks();
  uint32_t GetLastDoneTick() const { return m_nLastDoneTick.load(); }

  void OnMessage(const platform::wave::ThreadMessage* pMsg) override;

 private:
  void FreeHeader(platform::wave::WaveHeader* pHdr);

  std::atomic<bool> m_bStopping{true};
  std::list<std::unique_ptr<CAudioBlock>> m_PlayQueue;
  std::list<platform::wave::WaveHeader*> m_HeaderList;  // each owns its block through dwUser
  CAudioBlock m_Silence;
  platform::wave::WaveOutHandle m_hWaveOut = 0;
  bool m_bOpen = false;
  std::atomic<uint32_t> m_nLastDoneTick{0};
};

// 1 when the system reports no mixer device.
int IsMixerAbsent();
