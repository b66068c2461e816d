// The relay server as a program: pairs users' join requests and forwards relayed datagrams
// between the two users of each pair.
#include <cstdio>
#include <string>

#include "ServerProgram.h"
#include "pelk/PelkFactories.h"
#include "pelk/relay/RelayServer.h"
#include "platform/Diagnostics.h"

namespace {
// The defaults in this text are only words. The address that applies is the string main passes to
// Parse, so a change to 3478 has to be made in both places.
const char kUsage[] =
    "usage: kestro_relayd [--listen ADDR:PORT]... [--max-registrations N] [--max-pairs N]\n"
    "                     [--echo-rate N] [--verbose] [--stats-interval S] [--max-seconds S]\n"
    "  --listen             address and port to serve (repeatable; port 0: any free port; default 0.0.0.0:3478)\n"
    "  --max-registrations  users waiting or paired at most (100000)\n"
    "  --max-pairs          pairs that may forward at most (65536)\n"
    "  --echo-rate          probe and ping echoes per second per source (4)\n"
    "  --verbose            a line per pairing and per refused forward\n"
    "  --stats-interval     seconds between counter lines (0: only at exit)\n"
    "  --max-seconds        stop by itself after this many seconds (0: run until stopped)\n";

// The counters are loaded one after another, so a line printed during traffic can mix slightly
// different moments. The buffer fits the worst case: 159 characters of text plus 12 numbers of up
// to 20 digits is 399, below 512.
std::string Counters(const RelayServerCounters& c) {
  char line[512];
  std::snprintf(line, sizeof line,
                "counters: in=%llu forwarded=%llu refused_no_pair=%llu refused_source=%llu "
                "refused_destination=%llu refused_own=%llu refused_paced=%llu refused_full=%llu echoes=%llu "
                "answers=%llu registrations=%llu pairs=%llu",
                (unsigned long long)c.nIn.load(), (unsigned long long)c.nForwarded.load(),
                (unsigned long long)c.nRefusedNoPair.load(), (unsigned long long)c.nRefusedSource.load(),
                (unsigned long long)c.nRefusedDestination.load(), (unsigned long long)c.nRefusedOwn.load(),
                (unsigned long long)c.nRefusedPaced.load(), (unsigned long long)c.nRefusedFull.load(),
                (unsigned long long)c.nEchoes.load(), (unsigned long long)c.nAnswers.load(),
                (unsigned long long)c.nRegistrations.load(), (unsigned long long)c.nPairs.load());
  return line;
}
}  // namespace

int main(int argc, char** argv) {
  platform::InstallStopHandler();
  serverprogram::Options o;
  // A non-zero result is the exit code itself. Nothing has been created yet, so there is nothing
  // to release on this way out.
  if (int rc = serverprogram::Parse(argc, argv, true, kUsage, "0.0.0.0:3478", &o)) return rc;
  CRelayServer* server = CreateRelayServer();
  if (server == nullptr) return 1;
  CRelayServer::Limits limits;
  limits.nMaxRegistrations = o.nMaxRegistrations;
  limits.nMaxPairs = o.nMaxPairs;
  limits.nEchoPerSecond = o.nEchoRate;
  // The limits are in place before any address opens, so the first datagram already meets them.
  server->SetLimits(limits);
  if (o.bVerbose) {
    // Log lines come without a line feed and get one here. Trace text below is written just as it
    // arrives.
    server->SetLogHook([](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    });
    platform::SetTraceSink([](const std::string& text) { std::fputs(text.c_str(), stderr); });
  } else {
    platform::SetTraceSink([](const std::string&) {});
  }
  // The third callback reads the address back from the server, because with port 0 the real port
  // is known only after opening.
  const int rc = serverprogram::OpenAll(
      o, [&](const char* a, uint16_t p) { return server->Open(a, p); },
      [&](const char* a, uint16_t p) { return server->OpenAnother(a, p); },
      [&] { return server->GetLocalAddress().HostPort(); });
  if (rc != 0) {
    server->Release();
    return rc;
  }
  // Both callbacks use the server, so Release has to wait until this call has returned.
  serverprogram::RunUntilStopped(o, [&] { return Counters(server->GetCounters()); }, [&] { server->Stop(); });
  server->Release();
  return 0;
}
