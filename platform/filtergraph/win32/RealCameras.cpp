// Windows cameras through DirectShow are not built yet: the list of real cameras is empty, which is
// the "no camera" road (under Wine there are none anyway).
#include "platform/filtergraph/Device.h"

namespace platform::fg {
std::vector<DeviceEntry> RealCameras() { return {}; }
}  // namespace platform::fg
