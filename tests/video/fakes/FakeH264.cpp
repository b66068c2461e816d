// A stand-in H.264 library for tests: records every call with its arguments. Built as
// libH264Encoder.so / libH264Decoder.so (or the DLLs) in a test folder; FAKE_NO_ENCODE leaves out
// h264en_EnCode.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
// Guards the log, its copy and both handle variables, since the exports may be called from
// different threads.
std::mutex g_mutex;
std::string g_log;
std::string g_copy;
int g_next = 1;
int g_forced = 0;  // when set, New* gives this

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text is formatted before the lock is taken, and anything past 255 characters of a line is
// cut off.
void Log(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_mutex);
  g_log += line;
  g_log += "\n";
}
// Encoders and decoders draw from one counter, so counted handles never coincide. A forced value
// repeats and leaves the counter alone: after handle 1, forcing 7 gives 7 and 7, and forcing 0
// resumes at 2.
int NewHandle() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_forced != 0 ? g_forced : g_next++;
}
}  // namespace

FAKE_EXPORT const char* fake_h264_log() {
  std::lock_guard<std::mutex> g(g_mutex);
  // The caller gets a pointer into this copy, so later log lines cannot move the text under it; it
  // holds until the next fake_h264_log call.
  g_copy = g_log;
  return g_copy.c_str();
}
FAKE_EXPORT void fake_h264_clear() {
  // Handle numbering and a forced handle survive a clear.
  std::lock_guard<std::mutex> g(g_mutex);
  g_log.clear();
}
FAKE_EXPORT void fake_h264_force_handle(int h) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_forced = h;
}

FAKE_EXPORT int h264en_NewEncoder(void) {
  const int h = NewHandle();
  Log("NewEncoder=%d", h);
  return h;
}
FAKE_EXPORT int h264en_RemoveEncoder(int h) {
  Log("RemoveEncoder(%d)", h);
  return 0;
}
FAKE_EXPORT int h264en_SetImageSize(int h, int w, int ht, int a, int b, int c, int d) {
  Log("SetImageSize(%d,%d,%d,%d,%d,%d,%d)", h, w, ht, a, b, c, d);
  return 0;
}
FAKE_EXPORT int h264en_InitCorder(int h, int z) {
  Log("InitCorder(%d,%d)", h, z);
  return 0;
}
#ifndef FAKE_NO_ENCODE
// The source is logged by address but not read. Success always comes with ten bytes of 0x5A and a
// key frame, so out needs room for ten bytes.
FAKE_EXPORT int h264en_EnCode(int h, const void* src, int srcLen, void* out, int* outLen, int* keyFrame) {
  Log("EnCode(%d,%p,%d,%p)", h, src, srcLen, out);
  std::memset(out, 0x5A, 10);
  *outLen = 10;
  *keyFrame = 1;
  return 0;
}
#endif

FAKE_EXPORT int h264de_NewDecoder(void) {
  const int h = NewHandle();
  Log("NewDecoder=%d", h);
  return h;
}
FAKE_EXPORT int h264de_RemoveDecoder(int h) {
  Log("RemoveDecoder(%d)", h);
  return 0;
}
FAKE_EXPORT int h264de_SetImageSize(int h, int w, int ht, int a, int b, int c, int d) {
  Log("SetImageSize(%d,%d,%d,%d,%d,%d,%d)", h, w, ht, a, b, c, d);
  return 0;
}
FAKE_EXPORT int h264de_InitCorder(int h) {
  Log("InitCorder(%d)", h);
  return 0;
}
// Reports success with a length of 0 and leaves out untouched.
FAKE_EXPORT int h264de_DeCode(int h, const void* src, int srcLen, void* out, int* outLen) {
  Log("DeCode(%d,%p,%d,%p)", h, src, srcLen, out);
  *outLen = 0;
  return 0;
}
