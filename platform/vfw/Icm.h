// The installable-compressor calls the Video for Windows codec classes make, as a layer of our own:
// nothing in the library opens a compressor, so every handle is 0 and each call answers as the
// system does for handle 0 (ICERR_BADHANDLE or null). The system's msvfw32 is never called. The
// global-memory calls are kernel32's on Windows and over malloc elsewhere.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/Bitmap.h"

namespace platform::vfw {

using HIC = uintptr_t;
using HGLOBAL = void*;

constexpr long ICERR_OK = 0;
constexpr long ICERR_BADHANDLE = -8;
constexpr uint32_t ICMF_COMPVARS_VALID = 1;
constexpr uint32_t ICTYPE_VIDEO = 0x63646976;  // 'vidc'
constexpr int32_t ICQUALITY_DEFAULT = -1;
constexpr uint32_t ICDECOMPRESS_NOTKEYFRAME = 0x08000000;
constexpr uint32_t ICM_DECOMPRESS_GET_FORMAT = 0x4000 + 10;
constexpr uint32_t ICM_DECOMPRESS_BEGIN = 0x4000 + 12;
constexpr uint32_t ICM_DECOMPRESS_END = 0x4000 + 14;
constexpr uint32_t kGmemMoveable = 0x0002;
constexpr uint32_t kGmemZeroInit = 0x0040;
// The settings block's size as the 32-bit system lays it out.
constexpr int32_t kCompVarsSize = 64;

struct COMPVARS {
  int32_t cbSize;
  uint32_t dwFlags;
  HIC hic;
  uint32_t fccType;
  uint32_t fccHandler;
  BITMAPINFO* lpbiIn;
  BITMAPINFO* lpbiOut;
  void* lpBitsOut;
  void* lpBitsPrev;
  int32_t lFrame;
  int32_t lKey;
  int32_t lDataRate;
  int32_t lQ;
  int32_t lKeyCount;
  void* lpState;
  int32_t cbState;
};

const void* ICSeqCompressFrame(COMPVARS* pc, uint32_t uiFlags, const void* lpBits, int* pfKey, long* plSize);
void ICSeqCompressFrameEnd(COMPVARS* pc);
void ICCompressorFree(COMPVARS* pc);
long ICClose(HIC hic);
long ICSendMessage(HIC hic, uint32_t msg, uintptr_t dw1, uintptr_t dw2);
long ICDecompress(HIC hic, uint32_t dwFlags, const BITMAPINFOHEADER* lpbiFormat, const void* lpData,
                  const BITMAPINFOHEADER* lpbi, void* lpBits);

HGLOBAL GlobalAlloc(uint32_t uFlags, size_t dwBytes);
void* GlobalLock(HGLOBAL hMem);
bool GlobalUnlock(HGLOBAL hMem);
HGLOBAL GlobalFree(HGLOBAL hMem);
// The calling thread's last error (0 where the system keeps none for these calls).
uint32_t GetLastError();
void ClearLastError();
// Test knob: how many global blocks are allocated now.
int LiveGlobalBlocks();

}  // namespace platform::vfw
