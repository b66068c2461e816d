// The decoder library's frame entry point over bytes from the network: whatever arrives, it writes
// the output length and nothing past the prepared picture.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/h264/H264Api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int handle = [] {
    const int h = h264de_NewDecoder();
    h264de_SetImageSize(h, 176, 144, 25, 300000, 10, 0);
    h264de_InitCorder(h);
    return h;
  }();
  // The first byte picks fresh state now and then, so streams both start clean and build on history.
  if (size > 0 && data[0] == 0xFF) {
    h264de_InitCorder(handle);
  }
  std::vector<uint8_t> out(176 * 144 * 3);
  int outLen = -1;
  h264de_DeCode(handle, data, static_cast<int>(size), out.data(), &outLen);
  if (outLen != 0 && outLen != 176 * 144 * 3) std::abort();
  return 0;
}
