// The audio path's stand-in until the voice channel is built: received bytes are dropped and sending
// has no effect.
#include "core/MediaPaths.h"

namespace {

class CAudioPathStandIn : public IAudioPath {
 public:
  void OnActorConnected(CActorItem&) override {}
  void OnStreamData(const uint8_t*, int) override {}
  void EnableSend(uint8_t) override {}
  void StopDevices() override {}
};

}  // namespace

std::unique_ptr<IAudioPath> CreateAudioPath(CAVSession&) { return std::make_unique<CAudioPathStandIn>(); }
