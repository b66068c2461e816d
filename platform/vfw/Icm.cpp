#include "platform/vfw/Icm.h"

namespace platform::vfw {

// No compressor is ever open: each handle answers as an invalid one.
const void* ICSeqCompressFrame(COMPVARS*, uint32_t, const void*, int*, long*) { return nullptr; }
void ICSeqCompressFrameEnd(COMPVARS*) {}
void ICCompressorFree(COMPVARS* pc) {
  if (pc != nullptr) pc->hic = 0;
}
long ICClose(HIC) { return ICERR_BADHANDLE; }
long ICSendMessage(HIC, uint32_t, uintptr_t, uintptr_t) { return ICERR_BADHANDLE; }
long ICDecompress(HIC, uint32_t, const BITMAPINFOHEADER*, const void*, const BITMAPINFOHEADER*, void*) {
  return ICERR_BADHANDLE;
}

}  // namespace platform::vfw
