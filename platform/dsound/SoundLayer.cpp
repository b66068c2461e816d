/*
 * Keeps one process-wide pointer to an installed layer and falls back to the platform's default
 * while that pointer is null.
 */
#include "platform/dsound/SoundLayer.h"

#include <atomic>

namespace platform::dsound {
namespace {
std::atomic<SoundLayer*> g_layer{nullptr};
}

SoundLayer& GetSoundLayer() {
  SoundLayer* layer = g_layer.load(std::memory_order_acquire);
  return layer ? *layer : internal::DefaultSoundLayer();
}

void SetSoundLayer(SoundLayer* layer) { g_layer.store(layer, std::memory_order_release); }

}  // namespace platform::dsound
