// The process-wide count behind GetSystemCallCount: one relaxed add beside each system call the
// platform layer makes for a socket operation or a blocking wait.
#pragma once
#include <atomic>
#include <cstdint>

namespace platform::internal {

inline std::atomic<uint64_t> g_systemCalls{0};

inline void CountSystemCall() { g_systemCalls.fetch_add(1, std::memory_order_relaxed); }

// Threads blocked in a waker's wait that nothing has signalled yet.
inline std::atomic<int64_t> g_blockedThreads{0};

// Open datagram sockets by handle, for AnyDatagramWaiting (SocketCommon.cpp); and the bytes queued
// on one (per system).
void RegisterDatagramHandle(intptr_t handle);
void UnregisterDatagramHandle(intptr_t handle);
long PendingDatagramBytes(intptr_t handle);

}  // namespace platform::internal
