#include "platform/Process.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

namespace platform {

namespace {
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void InstallStopHandler() {
  // Blocked in every thread (threads inherit the mask), so only sigtimedwait sees them.
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForStopRequest(uint32_t timeoutMs) {
  const sigset_t set = StopSet();
  timespec ts{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
  for (;;) {
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) return true;
    if (sig < 0 && errno == EINTR) continue;
    return false;
  }
}

void AcknowledgeStop() {}

}  // namespace platform
