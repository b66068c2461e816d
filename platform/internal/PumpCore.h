// The pumping wait each target builds on its own message queue.
#pragma once
#include <cstdint>
#include <functional>

#include "platform/Sync.h"

namespace platform::internal {

// The one pumping wait: serves sends, dispatches posts until it takes the quit (then serves only
// sends), and ends when done() holds or the time-out passes; the quit is posted again at the end.
// done() is re-checked after every wake, and every recheckMs of real time when that is finite.
WaitResult PumpingWait(const std::function<bool()>& done, uint32_t timeoutMs, uint32_t recheckMs);

}  // namespace platform::internal
