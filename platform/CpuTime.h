// CPU time consumed, for the figures of benchmarks and the engine's optional profile: of the calling
// thread (so a thread can report its own cost) and of the whole process. Nanoseconds; -1 when the
// system cannot tell.
#pragma once
#include <cstdint>

namespace platform {

int64_t ThreadCpuNs();
int64_t ProcessCpuNs();

}  // namespace platform
