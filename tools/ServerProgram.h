// What the two server programs share: options, binding each --listen, the stop and statistics
// loop and the log lines on stderr.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/Socket.h"

namespace serverprogram {

// Turns a server's command line into Options, opens its UDP sockets and holds the process until it
// should end. The functions are meant to run in that order: Parse fills the options, OpenAll
// replaces each requested port with the one in use, and RunUntilStopped reads the two time
// settings. The server itself is reached only through callbacks, so no socket is kept here. Parse
// and OpenAll return 0 for success and different nonzero codes for failure.
struct Listen {
  std::string text;  // as given
  std::string addr;
  uint16_t nPort = 0;
};

struct Options {
  std::vector<Listen> listens;
  size_t nMaxRegistrations = 100000;
  size_t nMaxPairs = 65536;
  uint32_t nEchoRate = 4;
  bool bVerbose = false;
  uint32_t nStatsSeconds = 0;
  uint32_t nMaxSeconds = 0;  // 0: until stopped
};

// Accepts a whole decimal number up to nMax and leaves *pOut alone otherwise. "12x" fails because
// parsing stops at the x. A leading minus is refused by hand, since strtoull would wrap it to a
// large positive value.
inline bool ParseNumber(const char* text, uint64_t nMax, uint64_t* pOut) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || v > nMax || text[0] == '-') return false;
  *pOut = v;
  return true;
}

inline bool ParseListen(const std::string& text, Listen* pOut) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  Listen l;
  l.text = text;
  l.addr = text.substr(0, colon);
  uint32_t nAddr = 0;
  uint64_t nPort = 0;
  if (!platform::TryParseIPv4(l.addr, &nAddr) || !ParseNumber(text.c_str() + colon + 1, 65535, &nPort)) return false;
  l.nPort = static_cast<uint16_t>(nPort);
  *pOut = l;
  return true;
}

// 0 parsed, 2 bad arguments (the usage was printed).
inline int Parse(int argc, char** argv, bool bRelay, const char* pszUsage, const char* pszDefaultListen,
                 Options* pOut) {
  // Filled locally and copied out only at the end, so bad arguments leave *pOut unchanged.
  Options o;
  auto bad = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n%s", why.c_str(), pszUsage);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    // The only option without a value, so it is handled before the check for a missing one.
    if (a == "--verbose") {
      o.bVerbose = true;
      continue;
    }
    if (v == nullptr) return bad("missing value for " + a);
    ++i;
    if (a == "--listen") {
      Listen l;
      if (!ParseListen(v, &l)) return bad(std::string("bad address ") + v);
      o.listens.push_back(l);
    } else if (a == "--max-registrations" && ParseNumber(v, 100000000, &n) && n > 0) {
      o.nMaxRegistrations = static_cast<size_t>(n);
    } else if (bRelay && a == "--max-pairs" && ParseNumber(v, 100000000, &n) && n > 0) {
      o.nMaxPairs = static_cast<size_t>(n);
    } else if (bRelay && a == "--echo-rate" && ParseNumber(v, 1000000, &n)) {
      o.nEchoRate = static_cast<uint32_t>(n);
    } else if (a == "--stats-interval" && ParseNumber(v, 86400, &n)) {
      o.nStatsSeconds = static_cast<uint32_t>(n);
    } else if (a == "--max-seconds" && ParseNumber(v, 31536000, &n)) {
      o.nMaxSeconds = static_cast<uint32_t>(n);
    } else {
      // Also reached by a known option whose value is out of range, by a zero where at least 1 is
      // needed, and by the relay options when bRelay is false.
      return bad("bad option " + a + " " + v);
    }
  }
  if (o.listens.empty()) {
    Listen l;
    // The result is not checked, so pszDefaultListen must be a valid address and port.
    ParseListen(pszDefaultListen, &l);
    o.listens.push_back(l);
  }
  *pOut = o;
  return 0;
}

// Binds every listen through the two callbacks (the first one opens); prints "listening on" per
// socket. 0, or 1 after "cannot bind".
inline int OpenAll(Options& o, const std::function<int32_t(const char*, uint16_t)>& open,
                   const std::function<int32_t(const char*, uint16_t)>& openAnother,
                   const std::function<uint16_t()>& firstPort) {
  for (size_t i = 0; i < o.listens.size(); ++i) {
    Listen& l = o.listens[i];
    std::string error;
    uint16_t nPort = l.nPort;
    // A trial bind comes first because it yields an error text, while the callbacks only return
    // success or failure. It also finds a free port when 0 was asked for.
    if (!platform::TryBindUdp(platform::MakeSockAddr(l.addr, l.nPort), &nPort, &error)) {
      std::fprintf(stderr, "cannot bind %s: %s\n", l.text.c_str(), error.c_str());
      return 1;
    }
    // The first socket takes port 0 itself; a further one gets the free port just found.
    const uint16_t nUse = i == 0 ? l.nPort : nPort;
    const int32_t ok = i == 0 ? open(l.addr.c_str(), nUse) : openAnother(l.addr.c_str(), nUse);
    if (!ok) {
      std::fprintf(stderr, "cannot bind %s: the port was taken meanwhile\n", l.text.c_str());
      return 1;
    }
    // With two listens on port 0, the first is opened with 0 and its real port read back through
    // firstPort; the second is opened with the number its trial bind found.
    l.nPort = i == 0 ? firstPort() : nUse;
    std::fprintf(stderr, "listening on %s:%u\n", l.addr.c_str(), static_cast<unsigned>(l.nPort));
  }
  std::fflush(stderr);
  return 0;
}

// Until a stop request (or --max-seconds): the counters every --stats-interval, then once more.
inline void RunUntilStopped(const Options& o, const std::function<std::string()>& counters,
                            const std::function<void()>& stopHost) {
  using Clock = std::chrono::steady_clock;
  // A steady clock, so changes to the system time neither shorten nor stretch the intervals.
  const auto start = Clock::now();
  auto nextStats = start + std::chrono::seconds(o.nStatsSeconds);
  for (;;) {
    // This wait also paces the loop, so the time limit and the statistics can be noticed up to one
    // wait late.
    if (platform::WaitForStopRequest(100)) break;
    const auto now = Clock::now();
    if (o.nMaxSeconds != 0 && now - start >= std::chrono::seconds(o.nMaxSeconds)) break;
    if (o.nStatsSeconds != 0 && now >= nextStats) {
      // Counted from now, not from the missed time, so a delay does not cause a burst: with a 10
      // second interval, a report made at 25 is followed by one at 35.
      nextStats = now + std::chrono::seconds(o.nStatsSeconds);
      std::fprintf(stderr, "%s\n", counters().c_str());
      std::fflush(stderr);
    }
  }
  // The host stops before the last counters are read, so they describe its final state.
  stopHost();
  std::fprintf(stderr, "stopped; %s\n", counters().c_str());
  std::fflush(stderr);
  // Comes last, after the final line has been flushed, and also runs when the time limit ended the
  // loop.
  platform::AcknowledgeStop();
}

}  // namespace serverprogram
