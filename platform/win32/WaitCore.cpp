#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <ctime>

#include "platform/internal/WaitCore.h"
#include "platform/internal/CallCount.h"

namespace platform::internal {

// An auto-reset kernel event, so a pumping wait can block on it and on the message queue at once.
struct ThreadWaker::Native {
  HANDLE event = nullptr;
  std::atomic<bool> blocked{false};  // counted in g_blockedThreads
};

ThreadWaker::ThreadWaker() : m_pNative(new Native) {
  m_pNative->event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

ThreadWaker::~ThreadWaker() {
  if (m_pNative->event) ::CloseHandle(m_pNative->event);
  delete m_pNative;
}

void ThreadWaker::Signal() {
  if (m_pNative->blocked.exchange(false)) g_blockedThreads.fetch_sub(1);
  if (m_pNative->event) ::SetEvent(m_pNative->event);
}

void ThreadWaker::WaitReal(uint32_t realMs) {
  if (!m_pNative->event) {
    ::Sleep(1);  // no handle could be made: degrade to polling
    return;
  }
  CountSystemCall();
  // Counted while it may block; a signal given before the count starts still ends the wait at once.
  if (!m_pNative->blocked.exchange(true)) g_blockedThreads.fetch_add(1);
  ::WaitForSingleObject(m_pNative->event, realMs == kInfinite ? INFINITE : static_cast<DWORD>(realMs));
  if (m_pNative->blocked.exchange(false)) g_blockedThreads.fetch_sub(1);
}

void* ThreadWaker::NativeHandle() const { return m_pNative->event; }

namespace {

void WINAPI FreeThreadWaker(void* holder) { delete static_cast<std::shared_ptr<ThreadWaker>*>(holder); }

DWORD WakerSlot() {
  static const DWORD slot = ::FlsAlloc(&FreeThreadWaker);
  return slot;
}

}  // namespace

// Kept in a fiber-local slot, not in a thread_local object: with emulated TLS a thread_local's
// destructor can run after its storage was freed at thread exit, and it then releases garbage.
const std::shared_ptr<ThreadWaker>& CurrentWaker() {
  thread_local std::shared_ptr<ThreadWaker>* unslotted = nullptr;  // no slot to free it: kept
  const DWORD slot = WakerSlot();
  auto* holder = unslotted;
  if (!holder && slot != FLS_OUT_OF_INDEXES) holder = static_cast<std::shared_ptr<ThreadWaker>*>(::FlsGetValue(slot));
  if (holder) return *holder;
  holder = new std::shared_ptr<ThreadWaker>(std::make_shared<ThreadWaker>());
  if (slot == FLS_OUT_OF_INDEXES || !::FlsSetValue(slot, holder)) unslotted = holder;
  return *holder;
}

uint32_t RealNowMs() { return static_cast<uint32_t>(::timeGetTime()); }

int64_t RealUnixSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace platform::internal
