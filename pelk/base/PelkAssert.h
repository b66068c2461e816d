// Failed internal checks of the transport. A peer's datagram can trigger some of them, so a report
// must never stop the reporting thread: it goes to the platform's assertion handler and the caller
// carries on with the documented recovery.
#pragma once
#include "platform/Diagnostics.h"

inline void PelkAssertFailed(const char* file, int line, int error = 0) {
  platform::ReportAssert(file, line, error);
}
