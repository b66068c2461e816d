/*
 * Plays the part of the system's wave devices for tests: buffers are queued and flagged as a
 * driver would do it, but none finishes until the test completes it or the device is reset. Each
 * device holds its waiting headers in order; finishing one marks it done and posts a message to
 * the thread named at open. Headers are borrowed, so they and their data must live until then. One
 * mutex guards all the state, and the helpers that don't take it expect the caller to hold it.
 */
#include "platform/wave/FakeWaveLayer.h"

#include <algorithm>
#include <cstring>

namespace platform::wave {

// The failure applies to every later call of that name until it is set again; kMmNoError lets the
// call work once more. The name must match the string the operation gives to Enter, such as
// "OutWrite".
void FakeWaveLayer::FailCall(const std::string& name, MMRESULT code) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_failures[name] = code;
}

void FakeWaveLayer::SetMixerCount(uint32_t n) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_mixers = n;
}

// Logs the call before looking up a failure, so calls made to fail are counted too. A thread woken
// here must still get the lock, so it sees the state after the whole operation.
MMRESULT FakeWaveLayer::Enter(const char* name) {
  m_calls.push_back({name, CurrentThreadId()});
  m_changed.notify_all();
  auto it = m_failures.find(name);
  return it == m_failures.end() ? kMmNoError : it->second;
}

// This overload treats a closed device as missing, so operations on its handle fail as on an
// invalid one.
FakeWaveLayer::Device* FakeWaveLayer::Find(uintptr_t h) {
  auto it = m_devices.find(h);
  return it == m_devices.end() || !it->second.open ? nullptr : &it->second;
}

// The const overload also finds closed devices, which lets a test read what was played after the
// close.
const FakeWaveLayer::Device* FakeWaveLayer::Find(uintptr_t h) const {
  auto it = m_devices.find(h);
  return it == m_devices.end() ? nullptr : &it->second;
}

// Finishes the oldest waiting input buffer with `bytes`. What does not fit is dropped: 400 bytes
// into a 320-byte buffer record 320. Returns false for an unknown or closed handle, an output
// device or an empty queue; whether the device was started is not considered.
bool FakeWaveLayer::CompleteInput(WaveInHandle h, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(m_lock);
  Device* d = Find(h);
  if (!d || !d->input || d->queue.empty()) return false;
  WaveHeader* hdr = d->queue.front();
  d->queue.pop_front();
  const size_t n = std::min<size_t>(bytes.size(), hdr->dwBufferLength);
  if (n) std::memcpy(hdr->lpData, bytes.data(), n);
  hdr->dwBytesRecorded = static_cast<uint32_t>(n);
  // The flags are settled before the message is posted, so the receiving thread finds the header
  // already finished.
  hdr->dwFlags = (hdr->dwFlags | kWhdrDone) & ~kWhdrInQueue;
  PostThreadMsg(d->threadId, kMmWimData, h, reinterpret_cast<LPARAM>(hdr));
  m_changed.notify_all();
  return true;
}

// Finishes the oldest waiting output buffer, even while the device is paused.
bool FakeWaveLayer::CompleteOutput(WaveOutHandle h) {
  std::lock_guard<std::mutex> guard(m_lock);
  Device* d = Find(h);
  if (!d || d->input || d->queue.empty()) return false;
  WaveHeader* hdr = d->queue.front();
  d->queue.pop_front();
  // The sound is copied before the message goes out, because the owner may refill or free the
  // buffer once it hears that it is done.
  d->played.emplace_back(hdr->lpData, hdr->lpData + hdr->dwBufferLength);
  hdr->dwFlags = (hdr->dwFlags | kWhdrDone) & ~kWhdrInQueue;
  PostThreadMsg(d->threadId, kMmWomDone, h, reinterpret_cast<LPARAM>(hdr));
  m_changed.notify_all();
  return true;
}

std::vector<WaveHeader*> FakeWaveLayer::QueuedInput(WaveInHandle h) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const Device* d = Find(h);
  return d ? std::vector<WaveHeader*>(d->queue.begin(), d->queue.end()) : std::vector<WaveHeader*>{};
}

std::vector<std::vector<uint8_t>> FakeWaveLayer::QueuedOutput(WaveOutHandle h) const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<std::vector<uint8_t>> out;
  if (const Device* d = Find(h)) {
    for (WaveHeader* hdr : d->queue) out.emplace_back(hdr->lpData, hdr->lpData + hdr->dwBufferLength);
  }
  return out;
}

std::vector<std::vector<uint8_t>> FakeWaveLayer::Played(WaveOutHandle h) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const Device* d = Find(h);
  return d ? d->played : std::vector<std::vector<uint8_t>>{};
}

std::vector<FakeWaveLayer::Call> FakeWaveLayer::Calls() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_calls;
}

int FakeWaveLayer::CallCount(const std::string& name) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return CallCountUnlocked(name);
}

// The Unlocked counters are for WaitUntil conditions, which run with the lock held; CallCount
// there would lock the same mutex a second time.
int FakeWaveLayer::CallCountUnlocked(const std::string& name) const {
  return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(), [&](const Call& c) { return c.name == name; }));
}

size_t FakeWaveLayer::QueuedInputUnlocked(WaveInHandle h) const {
  const Device* d = Find(h);
  return d ? d->queue.size() : 0;
}

size_t FakeWaveLayer::QueuedOutputUnlocked(WaveOutHandle h) const {
  const Device* d = Find(h);
  return d ? d->queue.size() : 0;
}

WaveInHandle FakeWaveLayer::LastIn() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastIn;
}

WaveOutHandle FakeWaveLayer::LastOut() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastOut;
}

// The condition is tested at once and again after each notification, so one that already holds
// returns without waiting. On timeout the result is the condition's last value.
bool FakeWaveLayer::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, limit, pred);
}

MMRESULT FakeWaveLayer::Open(bool input, uintptr_t* out, const WaveFormatEx* format, uint32_t threadId) {
  std::lock_guard<std::mutex> guard(m_lock);
  // An injected failure returns before a handle is made, leaving `*out` untouched and posting no
  // message.
  if (MMRESULT r = Enter(input ? "InOpen" : "OutOpen")) return r;
  if (!out || !format) return kMmInvalidParam;
  // Handles only count up, so a closed device's handle is not given to a later one and its record
  // stays readable.
  const uintptr_t h = m_nextHandle++;
  Device& d = m_devices[h];
  d.input = input;
  d.threadId = threadId;
  d.format.wfx = *format;
  // The extra bytes follow directly after the basic format, and the first two are the samples per
  // block. A `cbSize` of 2 or more promises that the caller's memory reaches that far.
  if (format->cbSize >= 2) {
    std::memcpy(&d.format.wSamplesPerBlock, reinterpret_cast<const uint8_t*>(format) + sizeof(WaveFormatEx), 2);
  }
  *out = h;
  (input ? m_lastIn : m_lastOut) = h;
  // Posted under the lock, so the open message goes out before any buffer message for this handle.
  PostThreadMsg(threadId, input ? kMmWimOpen : kMmWomOpen, h, 0);
  return kMmNoError;
}

MMRESULT FakeWaveLayer::Prepare(uintptr_t h, WaveHeader* header, bool prepare) {
  if (!Find(h)) return kMmInvalidHandle;
  if (!header) return kMmInvalidParam;
  // A header still in the queue can't be unprepared; it must first be completed or returned by a
  // reset.
  if (!prepare && (header->dwFlags & kWhdrInQueue)) return kWaveErrStillPlaying;
  header->dwFlags = prepare ? (header->dwFlags | kWhdrPrepared) : (header->dwFlags & ~kWhdrPrepared);
  return kMmNoError;
}

MMRESULT FakeWaveLayer::Queue(uintptr_t h, WaveHeader* header) {
  Device* d = Find(h);
  if (!d) return kMmInvalidHandle;
  if (!header) return kMmInvalidParam;
  if (!(header->dwFlags & kWhdrPrepared)) return kWaveErrUnprepared;
  // Clearing the done flag lets a prepared header be used again without looking finished while it
  // waits.
  header->dwFlags = (header->dwFlags | kWhdrInQueue) & ~kWhdrDone;
  header->dwBytesRecorded = 0;
  d->queue.push_back(header);
  m_changed.notify_all();
  return kMmNoError;
}

// Headers come back in queue order. Input headers report 0 bytes, as Queue set them, and output
// dropped this way is not added to the played record. The paused flag is left alone.
MMRESULT FakeWaveLayer::ResetDevice(uintptr_t h) {
  Device* d = Find(h);
  if (!d) return kMmInvalidHandle;
  // Every waiting header comes back marked done, as the system does.
  for (WaveHeader* hdr : d->queue) {
    hdr->dwFlags = (hdr->dwFlags | kWhdrDone) & ~kWhdrInQueue;
    PostThreadMsg(d->threadId, d->input ? kMmWimData : kMmWomDone, h, reinterpret_cast<LPARAM>(hdr));
  }
  d->queue.clear();
  d->started = false;
  m_changed.notify_all();
  return kMmNoError;
}

MMRESULT FakeWaveLayer::Close(uintptr_t h) {
  Device* d = Find(h);
  if (!d) return kMmInvalidHandle;
  // Closing is refused while buffers wait, so reset the device or complete them first.
  if (!d->queue.empty()) return kWaveErrStillPlaying;
  // Must come before the thread id is cleared below, or the close message would have no receiver.
  PostThreadMsg(d->threadId, d->input ? kMmWimClose : kMmWomClose, h, 0);
  // The record of what was played stays for the test; the device is gone.
  d->threadId = 0;
  d->open = false;
  m_changed.notify_all();
  return kMmNoError;
}

// Forms the whole body of an operation: the lock lasts until the function returns, so `expr` runs
// under it, and only if no failure was set for `name`.
#define FAKE_CALL(name, expr)                         \
  std::lock_guard<std::mutex> guard(m_lock);          \
  if (MMRESULT fail = Enter(name)) return fail;       \
  return expr

MMRESULT FakeWaveLayer::InOpen(WaveInHandle* out, const WaveFormatEx* format, uint32_t threadId, uintptr_t) {
  return Open(true, out, format, threadId);
}
MMRESULT FakeWaveLayer::InPrepareHeader(WaveInHandle h, WaveHeader* header) { FAKE_CALL("InPrepareHeader", Prepare(h, header, true)); }
MMRESULT FakeWaveLayer::InUnprepareHeader(WaveInHandle h, WaveHeader* header) { FAKE_CALL("InUnprepareHeader", Prepare(h, header, false)); }
MMRESULT FakeWaveLayer::InAddBuffer(WaveInHandle h, WaveHeader* header) { FAKE_CALL("InAddBuffer", Queue(h, header)); }
MMRESULT FakeWaveLayer::InStart(WaveInHandle h) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (MMRESULT fail = Enter("InStart")) return fail;
  Device* d = Find(h);
  if (!d) return kMmInvalidHandle;
  d->started = true;
  return kMmNoError;
}
// Waiting buffers stay queued, unlike after InReset.
MMRESULT FakeWaveLayer::InStop(WaveInHandle h) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (MMRESULT fail = Enter("InStop")) return fail;
  Device* d = Find(h);
  if (!d) return kMmInvalidHandle;
  d->started = false;
  return kMmNoError;
}
MMRESULT FakeWaveLayer::InReset(WaveInHandle h) { FAKE_CALL("InReset", ResetDevice(h)); }
MMRESULT FakeWaveLayer::InClose(WaveInHandle h) { FAKE_CALL("InClose", Close(h)); }
// Neither logged nor open to injected failures, since it skips Enter; the same holds for
// OutGetErrorText and MixerGetNumDevs.
MMRESULT FakeWaveLayer::InGetErrorText(MMRESULT code, std::string* text) {
  return FixedErrorText(code, text) ? kMmNoError : kMmBadDeviceId;
}
MMRESULT FakeWaveLayer::OutOpen(WaveOutHandle* out, const WaveFormatEx* format, uint32_t threadId, uintptr_t) {
  return Open(false, out, format, threadId);
}
MMRESULT FakeWaveLayer::OutPrepareHeader(WaveOutHandle h, WaveHeader* header) { FAKE_CALL("OutPrepareHeader", Prepare(h, header, true)); }
MMRESULT FakeWaveLayer::OutUnprepareHeader(WaveOutHandle h, WaveHeader* header) { FAKE_CALL("OutUnprepareHeader", Prepare(h, header, false)); }
MMRESULT FakeWaveLayer::OutWrite(WaveOutHandle h, WaveHeader* header) { FAKE_CALL("OutWrite", Queue(h, header)); }
MMRESULT FakeWaveLayer::OutPause(WaveOutHandle h) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (MMRESULT fail = Enter("OutPause")) return fail;
  Device* d = Find(h);
  if (!d) return kMmInvalidHandle;
  d->paused = true;
  return kMmNoError;
}
MMRESULT FakeWaveLayer::OutRestart(WaveOutHandle h) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (MMRESULT fail = Enter("OutRestart")) return fail;
  Device* d = Find(h);
  if (!d) return kMmInvalidHandle;
  d->paused = false;
  return kMmNoError;
}
MMRESULT FakeWaveLayer::OutReset(WaveOutHandle h) { FAKE_CALL("OutReset", ResetDevice(h)); }
MMRESULT FakeWaveLayer::OutClose(WaveOutHandle h) { FAKE_CALL("OutClose", Close(h)); }
MMRESULT FakeWaveLayer::OutGetErrorText(MMRESULT code, std::string* text) {
  return FixedErrorText(code, text) ? kMmNoError : kMmBadDeviceId;
}
uint32_t FakeWaveLayer::MixerGetNumDevs() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_mixers;
}

#undef FAKE_CALL

}  // namespace platform::wave
