// Stopping a console program: Ctrl+C and termination requests (SIGINT/SIGTERM on Linux; Ctrl+C,
// Ctrl+Break and console close on Windows) become a flag one thread waits for.
#pragma once
#include <cstdint>

namespace platform {

// Call first in main, before any thread starts: from then on a stop request is only recorded.
void InstallStopHandler();
// True once a stop was requested, waiting up to timeoutMs real milliseconds for one.
bool WaitForStopRequest(uint32_t timeoutMs);
// The program has shut down; a console close on Windows may end the process now.
void AcknowledgeStop();

}  // namespace platform
