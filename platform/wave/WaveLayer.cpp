/*
 * Holds one process-wide pointer to the wave layer in use, plus the fixed texts for its result
 * codes. GetWaveLayer hands out the layer last given to SetWaveLayer, or the platform's default
 * while the pointer is null. FixedErrorText touches none of that state.
 */
#include "platform/wave/WaveLayer.h"

#include <atomic>

namespace platform::wave {
namespace {
// Not owned: whoever installs a layer keeps it alive until it is replaced.
std::atomic<WaveLayer*> g_layer{nullptr};
}

WaveLayer& GetWaveLayer() {
  // Acquire pairs with the release store, so a thread that sees the pointer also sees the layer
  // fully built.
  WaveLayer* layer = g_layer.load(std::memory_order_acquire);
  return layer ? *layer : internal::DefaultWaveLayer();
}

void SetWaveLayer(WaveLayer* layer) { g_layer.store(layer, std::memory_order_release); }

bool FixedErrorText(MMRESULT code, std::string* text) {
  const char* t = nullptr;
  switch (code) {
    case kMmNoError: t = "The operation succeeded."; break;
    case kMmError: t = "The wave device reported an unspecified error."; break;
    case kMmBadDeviceId: t = "The wave device number is not valid."; break;
    case kMmInvalidHandle: t = "The wave device handle is not valid."; break;
    case kMmNoDriver: t = "No wave device driver is present on this system."; break;
    case kMmNoMemory: t = "The wave device could not get the memory it needs."; break;
    case kMmInvalidParam: t = "A parameter passed to the wave device is not valid."; break;
    case kWaveErrStillPlaying: t = "The wave device still holds buffers."; break;
    case kWaveErrUnprepared: t = "The wave buffer was not prepared."; break;
    // An unknown code leaves the caller's text as it was.
    default: return false;
  }
  if (text) text->assign(t, std::min<size_t>(std::char_traits<char>::length(t), kMaxErrorText));
  return true;
}

}  // namespace platform::wave
