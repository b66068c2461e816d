#include "platform/HostWindow.h"

namespace platform {

int RunMessageLoop() {
  for (;;) {
    int code = 0;
    switch (PumpOne(&code)) {
      case PumpResult::Quit:
        return code;
      case PumpResult::Idle:
        WaitForMessage(kInfinite);
        break;
      case PumpResult::Dispatched:
        break;
    }
  }
}

}  // namespace platform
