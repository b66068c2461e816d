// Every frame a peer sends reaches both receive entry points of the voice engine, as the wrapper
// delivers it; a few playout blocks after each one run the jitter buffer and the decoders on what
// was accepted.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sound/SoundDevice.h"
#include "platform/veng/VengEngine.h"

namespace {

class NoTransport : public IVoiceTransport {
 public:
  int SendPacket(int, const void*, int) override { return 0; }
  int SendRTCPPacket(int, const void*, int) override { return 0; }
};

struct Setup {
  Setup() {
    platform::sound::DeviceChoice manual;
    manual.kind = platform::sound::DeviceChoice::Kind::ManualNull;
    engine.SetDeviceFactory(std::make_shared<platform::sound::CSoundDeviceFactory>(manual, manual));
    engine.VENG_Init(0, 0, 0, 0, 0, 1);
    channel = engine.VENG_CreateChannel();
    engine.VENG_SetSendTransport(channel, &transport);
    engine.VENG_EnableRTCP(channel, 1);
    engine.VENG_StartPlayout(channel);
  }
  NoTransport transport;
  veng::CVengKit engine;
  int channel = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup();  // kept across inputs, as a call would
  const int n = size > 4096 ? 4096 : static_cast<int>(size);
  s->engine.VENG_ReceivedRTPPacket(s->channel, data, n);
  s->engine.VENG_ReceivedRTCPPacket(s->channel, data, n);
  for (int i = 0; i < 3; ++i) s->engine.ProcessPlayoutBlock();
  return 0;
}
