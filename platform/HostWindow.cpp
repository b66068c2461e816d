/*
 * Runs blocking loops on the calling thread that keep dispatching its messages until a quit, an
 * event or a condition ends them.
 */
#include "platform/HostWindow.h"

#include "platform/Sync.h"
#include "platform/internal/PumpCore.h"
#include "platform/internal/WaitCore.h"

namespace platform {

int RunMessageLoop() {
  for (;;) {
    int code = 0;
    switch (PumpOne(&code)) {
      case PumpResult::Quit:
        return code;
      case PumpResult::Idle:
        // Reached only once the queue is drained, so the loop sleeps instead of spinning.
        WaitForMessage(kInfinite);
        break;
      case PumpResult::Dispatched:
        break;
    }
  }
}

WaitResult WaitPumping(Event* event, uint32_t timeoutMs) {
  if (!event) return WaitResult::Failed;
  internal::EventWaiter waiter(*event);
  return internal::PumpingWait([&waiter] { return waiter.Poll(); }, timeoutMs, kInfinite);
}

bool PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
  if (!done) return false;
  // A time-out and a failed wait both come back as false.
  return internal::PumpingWait(done, timeoutMs, kPumpRecheckMs) == WaitResult::Signalled;
}

}  // namespace platform
