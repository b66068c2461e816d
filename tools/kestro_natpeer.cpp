// One user of a NAT traversal test: finds the path to the other user through a rendezvous server
// (hole punching) and relay servers, then exchanges messages and sets over a message stream and
// checks every byte and the order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pelk/message/PelkMessageStream.h"
#include "pelk/punch/PunchWire.h"
#include "pelk/relay/RelayWire.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/wire/PacketSet.h"
#include "platform/Diagnostics.h"
#include "platform/Socket.h"
#include "tools/traversal/PathChoice.h"

namespace {

const char kUsage[] =
    "usage: kestro_natpeer --name NAME --peer NAME --port PORT --rendezvous HOST:PORT --relay HOST:PORT...\n"
    "                      [--messages N] [--size BYTES] [--no-punch] [--no-relay] [--timeout S]\n";
// Both ends must be built with the same number, because each waits for exactly this many sets from
// the other.
constexpr int32_t kSets = 10;
constexpr int32_t kKindData = 7;
// Must differ from kKindData: OnMessage and OnMessageSent use the kind to keep the closing message
// out of the counts.
constexpr int32_t kKindDone = 9;

std::string Text(const PelkSockAddr& a) {
  return platform::FormatIPv4(a.nAddr) + ":" + std::to_string(a.HostPort());
}

// Splits at the last colon and refuses an empty host. The host is stored before the port is
// checked, so a false return can leave pHost changed.
bool SplitHostPort(const std::string& s, std::string* pHost, int32_t* pPort) {
  const size_t c = s.rfind(':');
  if (c == std::string::npos || c == 0) return false;
  *pHost = s.substr(0, c);
  char* end = nullptr;
  const long p = std::strtol(s.c_str() + c + 1, &end, 10);
  // Trailing characters, as in "host:80x", stop the parse early and are refused; "host:" parses as
  // 0 and fails the range test.
  if (*end != '\0' || p <= 0 || p > 65535) return false;
  *pPort = static_cast<int32_t>(p);
  return true;
}

// Message i from a sender: its size and bytes follow from the sender's name.
std::string Expected(const std::string& sender, int32_t i, int32_t nMax) {
  // The standard fixes the output of seed_seq and mt19937, so both machines derive the same bytes
  // from the same name and the expected data never has to be sent separately.
  std::seed_seq seq(sender.begin(), sender.end());
  std::mt19937 base(seq);
  // Mixing in the index gives each message its own generator, so message i can be rebuilt without
  // producing the ones before it.
  std::mt19937 rng(base() ^ static_cast<uint32_t>(i * 2654435761u));
  // The length runs from 0 to nMax inclusive and depends on nMax, so both users must run with the
  // same --size or the contents will not match.
  std::string m(rng() % (static_cast<uint32_t>(nMax) + 1), '\0');
  for (char& c : m) c = static_cast<char>(rng());
  return m;
}
// Only the length of the seed message matters: 10 bytes give 1 + 10 % 4 = 3 parts, and the count
// is always 1 to 4. The name suffixes give sets and parts their own seeds, apart from the plain
// messages.
std::vector<std::string> ExpectedSet(const std::string& sender, int32_t i) {
  std::vector<std::string> parts;
  const std::string seed = Expected(sender + "/set", i, 64);
  const size_t n = 1 + seed.size() % 4;
  for (size_t k = 0; k < n; ++k) parts.push_back(Expected(sender + "/part" + std::to_string(k), i, 4000));
  return parts;
}

// Collects what the stream reports while main sends and then waits. The counters and flags change
// under m through Change, which wakes main's wait; main fills in peerName and nMax before
// attaching the sink, as the checks depend on them.
struct Exchange : CPelkMessageSink {
  std::mutex m;
  std::condition_variable cv;
  std::string peerName;
  int32_t nMessages = 0, nMax = 0;
  int32_t nReceived = 0, nSets = 0, nAcked = 0, nSetsAcked = 0;
  bool bPeerDone = false, bBad = false, bClosed = false;
  int64_t nBytes = 0;
  std::string strBad;

  template <class Fn>
  void Change(Fn fn) {
    {
      // The lock ends with the inner block, before notify_all, so a woken waiter does not run
      // straight into a mutex still held here.
      std::lock_guard<std::mutex> g(m);
      fn();
    }
    cv.notify_all();
  }
  void OnMessage(const uint8_t* p, int32_t n, int32_t nKind) override {
    Change([&] {
      // The done message only sets its flag; counting it would push nReceived past the nMessages
      // that main waits for.
      if (nKind == kKindDone) {
        bPeerDone = true;
        return;
      }
      // The running count is the index of the message expected next, which is how order is
      // checked: if message 5 arrives in place of 4, it is compared with the content of 4.
      const std::string want = Expected(peerName, nReceived, nMax);
      // The sizes are compared first, so memcmp stays within both buffers, and it is skipped for
      // an empty message.
      if (want.size() != static_cast<size_t>(n) || (n > 0 && std::memcmp(want.data(), p, want.size()) != 0)) {
        bBad = true;
        strBad = "message " + std::to_string(nReceived) + " differs";
      }
      ++nReceived;
      nBytes += n;
    });
  }
  void OnMessageSet(CPelkMessage* pSet) override {
    Change([&] {
      const std::vector<std::string> want = ExpectedSet(peerName, nSets);
      // A null set or a wrong part count fails at once, and the count check keeps want[k] in range
      // in the loop below.
      bool ok = pSet != nullptr && pSet->GetPartCount() == static_cast<int32_t>(want.size());
      for (int32_t k = 0; ok && k < pSet->GetPartCount(); ++k) {
        const uint8_t* d = nullptr;
        int32_t n = 0;
        pSet->GetPart(k, &d, &n);
        ok = want[k].size() == static_cast<size_t>(n) && (n == 0 || std::memcmp(want[k].data(), d, n) == 0);
      }
      if (!ok) {
        bBad = true;
        strBad = "set " + std::to_string(nSets) + " differs";
      }
      ++nSets;
    });
  }
  void OnMessageSent(const uint8_t*, int32_t, int32_t nKind) override {
    // The acknowledgement of the done message is left out so that nAcked can equal nMessages
    // exactly.
    if (nKind != kKindDone) Change([&] { ++nAcked; });
  }
  void OnMessageSetSent(CPelkMessage*) override { Change([&] { ++nSetsAcked; }); }
  void OnClose() override { Change([&] { bClosed = true; }); }
};

// Prints the RESULT line for a failed run and returns 1, so main can leave with the reason in one
// statement.
int Fail(const std::string& reason) {
  std::printf("RESULT failed reason=%s\n", reason.c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

// Parses the options, opens the stream, lets CPathChoice find a path, then sends the generated
// messages and sets while Exchange checks what the peer sends. It returns 0 on success, 1 through
// Fail and 2 for bad arguments.
int main(int argc, char** argv) {
  std::string strName, strPeer, strRendezvous;
  std::vector<std::string> relays;
  int32_t nPort = 0, nMessages = 1000, nSize = 65534, nTimeoutS = 60;
  bool bPunch = true, bRelay = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--no-punch") {
      bPunch = false;
    } else if (a == "--no-relay") {
      // The two flags are tested before the missing-value check, so either may be the last
      // argument.
      bRelay = false;
    } else if (v == nullptr) {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    } else {
      ++i;
      if (a == "--name") strName = v;
      else if (a == "--peer") strPeer = v;
      else if (a == "--port") nPort = std::atoi(v);
      else if (a == "--rendezvous") strRendezvous = v;
      else if (a == "--relay") relays.push_back(v);
      else if (a == "--messages") nMessages = std::atoi(v);
      else if (a == "--size") nSize = std::atoi(v);
      else if (a == "--timeout") nTimeoutS = std::atoi(v);
      else {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
      }
    }
  }
  // Each enabled method needs its server, at least one method must stay enabled, and the names
  // must differ because each side's data is generated from its name.
  if (strName.empty() || strPeer.empty() || strName == strPeer || nMessages < 0 || nSize < 0 || nSize > 65534 ||
      nTimeoutS <= 0 || (bPunch && strRendezvous.empty()) || (bRelay && relays.empty()) || (!bPunch && !bRelay)) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  platform::SetTraceSink([](const std::string&) {});

  CPelkMessageStream stream;
  Exchange ex;
  ex.peerName = strPeer;
  ex.nMessages = nMessages;
  ex.nMax = nSize;
  stream.SetMessageSink(&ex);
  stream.SetTimeouts(10, 30, 3.5f);
  if (!stream.Open(nullptr, nPort)) return Fail("cannot bind port " + std::to_string(nPort));
  CPelkPeer& peer = stream.GetPeer();
  {
    // Bound to every interface: report the address the system uses toward the rendezvous server.
    PelkSockAddr local;
    stream.GetLocalAddress(&local);
    peer.GetPunchClient()->SetReportedAddress(PelkSockAddr::FromHost(0, local.HostPort()));
  }
  if (bPunch) {
    std::string host;
    int32_t p = 0;
    if (!SplitHostPort(strRendezvous, &host, &p) || !peer.GetPunchClient()->SetServer(host.c_str(), p)) {
      return Fail("bad rendezvous address " + strRendezvous);
    }
  }
  // Relay addresses are parsed even with --no-relay, so a malformed one still ends the run;
  // config.bRelay carries the choice of using them.
  for (const std::string& r : relays) {
    std::string host;
    int32_t p = 0;
    if (!SplitHostPort(r, &host, &p) || !peer.GetRelayClient()->AddServer(host.c_str(), p)) {
      return Fail("bad relay address " + r);
    }
  }
  // The callbacks hold references to peer and stream, which are declared earlier and therefore
  // outlive choice.
  CPathChoice choice(
      stream, *peer.GetPunchClient(), *peer.GetRelayClient(),
      [&](const PelkSockAddr& to) {
        return peer.Connect(platform::FormatIPv4(to.nAddr).c_str(), to.HostPort(), 1);
      },
      [&] { return stream.IsConnected() != 0; });
  CPathChoice::Config config;
  config.strLocal = strName;
  config.strRemote = strPeer;
  config.bPunch = bPunch;
  config.bRelay = bRelay;
  config.nTimeoutMs = static_cast<uint32_t>(nTimeoutS) * 1000;
  const auto t0 = std::chrono::steady_clock::now();
  choice.Start(config);
  const CPathChoice::Outcome out = choice.Wait();

  const std::string answer = choice.GetAnswer();
  // The fields are read at fixed offsets, so an answer of any other size is reported as none and
  // not parsed.
  if (answer.size() == static_cast<size_t>(punchwire::kAnswerSize)) {
    const auto* a = reinterpret_cast<const uint8_t*>(answer.data());
    std::printf("rendezvous answer: peer public %s reported %s same-address %d\n",
                Text(relaywire::GetAddr(a + punchwire::kAnswerPublic)).c_str(),
                Text(relaywire::GetAddr(a + punchwire::kAnswerReported)).c_str(), a[punchwire::kAnswerSameIp]);
  } else {
    std::printf("rendezvous answer: none\n");
  }
  std::printf("punch: status %d after %u ms\n", out.nPunchStatus, out.nPunchMs);
  RelayServerEntry route;
  // The route is printed for information whichever path won; out.path alone decides the result.
  if (peer.GetRelayClient()->GetBestRoute(choice.GetPairKey(), &route)) {
    std::printf("relay route: server %s peer %s rtt %u ms\n", Text(route.server).c_str(), Text(route.peer).c_str(),
                route.dwRtt);
  } else {
    std::printf("relay route: none (status %d)\n", out.nRelayStatus);
  }
  std::fflush(stdout);
  if (out.path == CPathChoice::kNone) return Fail(out.strReason.empty() ? "no path" : out.strReason);
  const char* pszPath = out.path == CPathChoice::kDirect ? "direct" : "relayed";
  std::printf("link: %s peer %s connected in %u ms\n", pszPath, Text(out.peer).c_str(), out.nConnectMs);
  std::fflush(stdout);

  // The exchange: every message and set, then a done message; both sides wait for each other.
  const auto tx = std::chrono::steady_clock::now();
  int64_t nSentBytes = 0;
  // Messages must go out in index order from 0, because the peer uses its receive count as the
  // index.
  for (int32_t i = 0; i < nMessages; ++i) {
    const std::string m = Expected(strName, i, nSize);
    nSentBytes += static_cast<int64_t>(m.size());
    if (!stream.SendMessage(m.data(), static_cast<int32_t>(m.size()), kKindData)) return Fail("send failed");
  }
  for (int32_t i = 0; i < kSets; ++i) {
    CPacketSet* pSet = AllocPacketSet();
    for (const std::string& part : ExpectedSet(strName, i)) pSet->AddPart(part.data(), static_cast<int32_t>(part.size()));
    const int32_t ok = stream.SendSet(pSet);
    // This end's reference is dropped before the result is tested, so the failure return does not
    // keep it.
    pSet->Release();
    if (!ok) return Fail("set send failed");
  }
  stream.SendMessage("done", 4, kKindDone);
  // The limit counts from t0, before the path search: with the default 60 it falls 120 seconds
  // after the start, and a slow connection leaves less time for the exchange.
  const auto deadline = t0 + std::chrono::seconds(nTimeoutS) + std::chrono::seconds(60);
  {
    std::unique_lock<std::mutex> lock(ex.m);
    // Success needs both directions: everything received from the peer, and every own message and
    // set acknowledged. A mismatch or a closed link ends the wait early.
    const bool ok = ex.cv.wait_until(lock, deadline, [&] {
      return ex.bBad || ex.bClosed ||
             (ex.nReceived == nMessages && ex.nSets == kSets && ex.nAcked == nMessages && ex.nSetsAcked == kSets &&
              ex.bPeerDone);
    });
    if (ex.bBad) return Fail(ex.strBad);
    // The wait also returns true for a closed link, so bClosed is tested apart from ok, which is
    // false only when the deadline passed.
    if (!ok || ex.bClosed) {
      return Fail("exchange incomplete: received " + std::to_string(ex.nReceived) + "/" + std::to_string(nMessages) +
                  " sets " + std::to_string(ex.nSets) + " acked " + std::to_string(ex.nAcked) +
                  (ex.bClosed ? " (link closed)" : ""));
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tx).count();
  // The factor 2 counts both directions: 1000 messages each way in 4 seconds give 500 messages/s.
  // Bytes of sets are not included in the MB/s figure.
  std::printf("messages: %d each way in %.2f s, %.0f messages/s, %.1f MB/s, rtt %.1f ms\n", nMessages, seconds,
              seconds > 0 ? 2.0 * nMessages / seconds : 0.0, seconds > 0 ? (nSentBytes + ex.nBytes) / seconds / 1e6 : 0.0,
              static_cast<double>(peer.GetCore().GetRtt().GetSrtt()));
  std::printf("RESULT path=%s peer=%s messages=%d bytes=%lld ok\n", pszPath, Text(out.peer).c_str(), nMessages,
              static_cast<long long>(ex.nBytes));
  std::fflush(stdout);
  // The peer may still wait for acknowledgements of its last data: linger a moment.
  std::unique_lock<std::mutex> lock(ex.m);
  ex.cv.wait_for(lock, std::chrono::seconds(2), [&] { return ex.bClosed; });
  // Change takes this mutex, so holding it across Close could block an OnClose callback.
  lock.unlock();
  stream.Close();
  return 0;
}
