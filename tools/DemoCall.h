// The demo host's call mode: two hosts connect their audio and video sessions through the exports.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Library.h"

// args: what follows "call" on the command line. Returns the process's exit code.
int RunCallMode(const std::string& strLib, const std::vector<std::string>& args);

// The loopbacks start the caller only once the listener listens: the listener creates its ready file
// (--ready FILE) after its connect calls, and the loopback waits for that file (bounded), so no
// connect attempt of the caller's three is spent on a port that is not bound yet.
void MarkReady(const std::string& path);
bool WaitReady(const std::string& path, int timeoutMs);

// One export of the loaded library by name; a missing one is said on stderr.
template <class T>
bool Resolve(platform::LibraryHandle lib, const char* name, T* out) {
  *out = reinterpret_cast<T>(platform::GetLibrarySymbol(lib, name));
  if (*out == nullptr) std::fprintf(stderr, "the library lacks %s\n", name);
  return *out != nullptr;
}
