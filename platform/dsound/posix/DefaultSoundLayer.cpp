#include "platform/dsound/SoundLayer.h"

namespace platform::dsound::internal {

// No sound layer is built over the Linux sound system; capture and playback report no device.
SoundLayer& DefaultSoundLayer() {
  static NoDeviceSoundLayer layer;
  return layer;
}

}  // namespace platform::dsound::internal
