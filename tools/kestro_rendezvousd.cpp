// The hole-punch rendezvous server as a program: users register for each other and each gets the
// other's public and reported address.
#include <cstdio>
#include <string>

#include "ServerProgram.h"
#include "pelk/PelkFactories.h"
#include "pelk/punch/PunchServer.h"
#include "platform/Diagnostics.h"

namespace {
// The default address is repeated in main as the argument to Parse, and that one decides. Keep the
// two in step.
const char kUsage[] =
    "usage: kestro_rendezvousd [--listen ADDR:PORT]... [--max-registrations N] [--verbose]\n"
    "                          [--stats-interval S] [--max-seconds S]\n"
    "  --listen             address and port to serve (repeatable; port 0: any free port; default 0.0.0.0:3479)\n"
    "  --max-registrations  users registered at most (100000)\n"
    "  --verbose            a line per pairing\n"
    "  --stats-interval     seconds between counter lines (0: only at exit)\n"
    "  --max-seconds        stop by itself after this many seconds (0: run until stopped)\n";

// Worst case is 84 characters of text plus seven numbers of up to 20 digits, 224 in all, so the
// line fits its 384 bytes. Add room when adding counters, since snprintf cuts off what does not
// fit.
std::string Counters(const PunchServerCounters& c) {
  char line[384];
  std::snprintf(line, sizeof line,
                "counters: in=%llu answers=%llu pairings=%llu leaves=%llu refused_leave=%llu refused_full=%llu "
                "registrations=%llu",
                (unsigned long long)c.nIn.load(), (unsigned long long)c.nAnswers.load(),
                (unsigned long long)c.nPairings.load(), (unsigned long long)c.nLeaves.load(),
                (unsigned long long)c.nRefusedLeave.load(), (unsigned long long)c.nRefusedFull.load(),
                (unsigned long long)c.nRegistrations.load());
  return line;
}
}  // namespace

int main(int argc, char** argv) {
  platform::InstallStopHandler();
  serverprogram::Options o;
  if (int rc = serverprogram::Parse(argc, argv, false, kUsage, "0.0.0.0:3479", &o)) return rc;
  CPunchServer* server = CreatePunchServer();
  if (server == nullptr) return 1;
  // Set before the first address opens, so no registration is taken under another limit.
  server->SetMaxRegistrations(o.nMaxRegistrations);
  if (o.bVerbose) {
    server->SetLogHook([](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    });
  }
  // Trace text is dropped with or without --verbose. That option adds only the server's own log
  // lines here, unlike in the relay program, which prints the trace too.
  platform::SetTraceSink([](const std::string&) {});
  const int rc = serverprogram::OpenAll(
      o, [&](const char* a, uint16_t p) { return server->Open(a, p); },
      [&](const char* a, uint16_t p) { return server->OpenAnother(a, p); },
      [&] { return server->GetHost().GetLocalAddress().HostPort(); });
  // From here on each way out releases the server, including the one where an address could not be
  // opened.
  if (rc != 0) {
    server->Release();
    return rc;
  }
  // Stopping goes through the server's host object. The server must outlive this call, since both
  // callbacks reach into it.
  serverprogram::RunUntilStopped(o, [&] { return Counters(server->GetCounters()); },
                                 [&] { server->GetHost().Stop(); });
  server->Release();
  return 0;
}
