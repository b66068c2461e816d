// Relay forwarding over real sockets on 127.0.0.1: a sender and a receiver with a forwarder between
// them, full relayed datagrams of 1034 bytes at offered rates of 20k, 40k, 80k and 160k datagrams per
// second and unpaced. Three forwarders, each its own process, side by side: kestro_relayd with the
// two users paired (alone, and with 49999 more pairs registered through its join path first, so
// 50000 pair entries are present; KESTRO_BENCH_RELAY_PAIRS sets another count), socat as a plain
// forwarder, and a plain recvfrom/sendto loop (this binary run with --plain-loop). Reported per
// forwarder and rate: delivered per second, loss, MB/s and the forwarder's CPU seconds per GiB
// forwarded (from /proc/PID/stat). Seconds per point from KESTRO_BENCH_RELAY_SECONDS (default 2).
// KESTRO_BENCH_RELAYD runs another relay program (an older build, for before/after figures). Also
// the rendezvous pairing rate against a UDP echo loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "pelk/punch/PunchWire.h"
#include "pelk/relay/RelayWire.h"
#include "pelk/wire/SmartBuff.h"

extern char** environ;

namespace {

constexpr int kDatagram = 1034;
std::string g_self;

int PlainLoop(uint16_t nListen, uint16_t nDest) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(nListen);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  sockaddr_in to = a;
  to.sin_port = htons(nDest);
  char buf[2048];
  for (;;) {
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n > 0) sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

int EchoLoop(uint16_t nListen) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(nListen);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t Spawn(const std::vector<std::string>& args, const char* errPath) {
  std::vector<char*> argv;
  for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

uint16_t FreePort() {
  sockaddr_in a;
  const int s = bench::BindLoopback(SOCK_DGRAM, &a);
  const uint16_t p = ntohs(a.sin_port);
  close(s);
  return p;
}

// Waits for "listening on 127.0.0.1:PORT" in the log and returns the port.
uint16_t ListeningPort(const char* path) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
      const size_t at = line.find("listening on 127.0.0.1:");
      if (at != std::string::npos) return static_cast<uint16_t>(std::stoi(line.substr(at + 23)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a child process's start, not a thread
  }
  return 0;
}

enum Forwarder { kRelayd = 0, kSocat = 1, kPlain = 2 };

// The two users of filler pair i: checks 0x2000.. and 0x8000.., never the measured pair's.
void FillerChecks(int i, uint16_t* pLow, uint16_t* pHigh) {
  *pLow = static_cast<uint16_t>(0x2000 + (i >> 8));
  *pHigh = static_cast<uint16_t>(0x8000 + (i & 0xFF));
}

// Registers nFill pairs through the relay's join path: two sockets play the two users of every
// pair, both join, and the pair is in the relay's table once its answer comes back. At most 256
// pairs are in flight (the relay's receive buffer stays within bounds); a pair whose answer did
// not come is joined again in the next pass. Returns the pairs answered.
int FillPairs(const sockaddr_in& relay, int nFill) {
  sockaddr_in ua, ub;
  const int sa = bench::BindLoopback(SOCK_DGRAM, &ua), sb = bench::BindLoopback(SOCK_DGRAM, &ub);
  int big = 4 << 20;
  for (int s : {sa, sb}) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    fcntl(s, F_SETFL, O_NONBLOCK);
  }
  std::vector<uint8_t> done(static_cast<size_t>(nFill), 0);
  int nDone = 0;
  for (int pass = 0; pass < 5 && nDone < nFill; ++pass) {
    int next = 0, nSent = 0, nAnswered = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
      while (next < nFill && nSent - nAnswered < 256) {
        if (!done[next]) {
          uint16_t low, high;
          FillerChecks(next, &low, &high);
          uint8_t j[relaywire::kJoinSize];
          relaywire::BuildJoin(j, 0, relaywire::PairKey(low, high), low, high, nullptr, nullptr, 0);
          sendto(sa, j, sizeof j, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
          relaywire::BuildJoin(j, 0, relaywire::PairKey(low, high), high, low, nullptr, nullptr, 0);
          sendto(sb, j, sizeof j, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
          ++nSent;
        }
        ++next;
      }
      bool bGot = false;
      uint8_t buf[2048];
      while (recv(sa, buf, sizeof buf, 0) > 0) {
      }
      // The second user's answer: its own check at 22, the first user's at 24.
      while (recv(sb, buf, sizeof buf, 0) == relaywire::kJoinSize) {
        const int low = relaywire::Get16(buf + relaywire::kJoinRemoteCheck) - 0x2000;
        const int high = relaywire::Get16(buf + relaywire::kJoinOwnCheck) - 0x8000;
        const int i = (low << 8) | high;
        if (low < 0 || high < 0 || high > 0xFF || i >= nFill || done[i]) continue;
        done[i] = 1;
        ++nDone;
        ++nAnswered;
        bGot = true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (bGot) lastProgress = now;
      if (next >= nFill && nAnswered >= nSent) break;
      if (now - lastProgress > std::chrono::milliseconds(200)) {
        nAnswered = nSent;  // the rest were lost: on with the list, again in the next pass
        lastProgress = now;
      }
    }
  }
  close(sa);
  close(sb);
  return nDone;
}

// A number from the last counters line the relay wrote ("name=N"), or -1.
int64_t LastCounter(const std::string& path, const std::string& name) {
  std::ifstream f(path);
  std::string line, last;
  while (std::getline(f, line)) {
    if (line.find("counters:") != std::string::npos) last = line;
  }
  const size_t at = last.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::stoll(last.substr(at + name.size() + 2));
}

void BM_Forward(benchmark::State& state) {
  const auto kind = static_cast<Forwarder>(state.range(0));
  const int64_t nRate = state.range(1);
  const int nPairs = static_cast<int>(state.range(2));
  const char* env = std::getenv("KESTRO_BENCH_RELAY_SECONDS");
  const double dSeconds = env ? std::atof(env) : 2.0;
  sockaddr_in aAddr, bAddr;
  const int a = bench::BindLoopback(SOCK_DGRAM, &aAddr);
  const int b = bench::BindLoopback(SOCK_DGRAM, &bAddr);
  int big = 8 << 20;
  setsockopt(b, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(a, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  const uint16_t nB = ntohs(bAddr.sin_port);
  const std::string log = "/tmp/kestro-bench-forwarder-" + std::to_string(getpid()) + ".err";
  pid_t pid = -1;
  uint16_t nPort = 0;
  if (kind == kRelayd) {
    std::string relayd;
#ifdef KESTRO_RELAYD_PATH
    relayd = KESTRO_RELAYD_PATH;
#endif
    if (const char* other = std::getenv("KESTRO_BENCH_RELAYD")) relayd = other;
    if (!relayd.empty()) {
      const std::string nMax = std::to_string(std::max(nPairs, 65536));
      pid = Spawn({relayd, "--listen", "127.0.0.1:0", "--max-registrations", std::to_string(2 * std::max(nPairs, 65536)),
                   "--max-pairs", nMax},
                  log.c_str());
      nPort = pid > 0 ? ListeningPort(log.c_str()) : 0;
    }
  } else if (kind == kSocat) {
    nPort = FreePort();
    pid = Spawn({"socat", "-u", "-b", "2048", "UDP4-RECV:" + std::to_string(nPort),
                 "UDP4-SENDTO:127.0.0.1:" + std::to_string(nB)},
                log.c_str());
  } else {
    nPort = FreePort();
    pid = Spawn({g_self, "--plain-loop", std::to_string(nPort), std::to_string(nB)}, log.c_str());
  }
  if (pid <= 0 || nPort == 0) {
    state.SkipWithError(kind == kSocat ? "socat not available" : "forwarder did not start");
    Stop(pid);
    close(a);
    close(b);
    for (auto _ : state) {
    }
    return;
  }
  sockaddr_in fwd = aAddr;
  fwd.sin_port = htons(nPort);
  // The datagram: a relayed one from a to b with the pair key 0x11112222.
  std::vector<uint8_t> d(kDatagram, 0x5A);
  std::memset(d.data(), 0, 20);
  d[0] = kPelkFlagRelayHeader;
  d[9] = static_cast<uint8_t>(kPelkTypeStream << 2);
  std::memcpy(d.data() + 10, &bAddr.sin_addr.s_addr, 4);
  std::memcpy(d.data() + 14, &bAddr.sin_port, 2);
  relaywire::Put32(d.data() + 16, 0x11112222);
  relaywire::Seal(d.data());
  timeval tv{0, 200000};
  setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (kind == kRelayd && nPairs > 1) {
    // The other pairs first, so the measured pair's entry is the newest; all live for the point
    // (an entry goes after about 6 s without a join or a forward).
    const auto t0 = std::chrono::steady_clock::now();
    const int nFilled = FillPairs(fwd, nPairs - 1);
    state.counters["fill_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (nFilled != nPairs - 1) state.SkipWithError("the relay did not answer every filler pair");
  }
  if (kind == kRelayd) {
    // Pair a and b: both join (a's request, then b's, which answers both).
    uint8_t j[relaywire::kJoinSize];
    char buf[2048];
    for (int round = 0; round < 2; ++round) {
      relaywire::BuildJoin(j, 0, 0x11112222, 0x1111, 0x2222, nullptr, nullptr, 0);
      sendto(a, j, sizeof j, 0, reinterpret_cast<sockaddr*>(&fwd), sizeof fwd);
      relaywire::BuildJoin(j, 0, 0x11112222, 0x2222, 0x1111, nullptr, nullptr, 0);
      sendto(b, j, sizeof j, 0, reinterpret_cast<sockaddr*>(&fwd), sizeof fwd);
    }
    while (recv(b, buf, sizeof buf, 0) > 0) {
    }
    while (recv(a, buf, sizeof buf, 0) > 0) {
    }
  }
  for (auto _ : state) {
    std::atomic<bool> bDone{false};
    std::atomic<int64_t> nGot{0};
    std::thread receiver([&] {
      char buf[2048];
      while (!bDone.load()) {
        if (recv(b, buf, sizeof buf, 0) == kDatagram) nGot.fetch_add(1);
      }
    });
    const double cpu0 = CpuSeconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    const auto tEnd = t0 + std::chrono::duration<double>(dSeconds);
    int64_t nSent = 0;
    for (auto now = t0; now < tEnd; now = std::chrono::steady_clock::now()) {
      if (nRate > 0) {
        const int64_t nDue = static_cast<int64_t>(std::chrono::duration<double>(now - t0).count() * nRate);
        if (nSent >= nDue) continue;
      }
      if (sendto(a, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&fwd), sizeof fwd) == kDatagram) ++nSent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last datagrams drain
    bDone.store(true);
    receiver.join();
    const double cpu = CpuSeconds(pid) - cpu0;
    const double dGot = static_cast<double>(nGot.load());
    state.SetIterationTime(dSeconds);
    state.counters["offered_per_s"] = static_cast<double>(nSent) / dSeconds;
    state.counters["delivered_per_s"] = dGot / dSeconds;
    state.counters["loss_pct"] = nSent > 0 ? 100.0 * (1.0 - dGot / static_cast<double>(nSent)) : 0;
    state.counters["MB_per_s"] = dGot * kDatagram / dSeconds / 1e6;
    state.counters["cpu_s_per_GiB"] = dGot > 0 ? cpu / (dGot * kDatagram / (1024.0 * 1024 * 1024)) : 0;
  }
  Stop(pid);
  if (kind == kRelayd) {
    // The relay's own count at its exit, after the point: the entries lived through it.
    state.counters["pairs"] = static_cast<double>(LastCounter(log, "pairs"));
    if (LastCounter(log, "pairs") != nPairs) state.SkipWithError("pair entries were missing at the end");
  }
  close(a);
  close(b);
  unlink(log.c_str());
}

void Args(benchmark::internal::Benchmark* b) {
  for (int f : {kRelayd, kSocat, kPlain}) {
    for (int64_t r : {20000, 40000, 80000, 160000, 0}) b->Args({f, r, 1});
  }
  // KESTRO_BENCH_RELAY_PAIRS: fewer pairs for a short pass (filling 50000 takes a second or two a point).
  const char* env = std::getenv("KESTRO_BENCH_RELAY_PAIRS");
  const int64_t nMany = env != nullptr && std::atoll(env) > 1 ? std::atoll(env) : 50000;
  for (int64_t r : {20000, 40000, 80000, 160000, 0}) b->Args({kRelayd, r, nMany});
  b->ArgNames({"forwarder(0relayd,1socat,2plain)", "rate", "pairs"});
}
BENCHMARK(BM_Forward)->Apply(Args)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Rendezvous pairing: 10000 users registered and waiting, then their partners register from 64
// client sockets with at most 256 registrations in flight; a pair counts once both answers are in.
// Beside it the plain loop as a UDP echo server over the same sockets (one answer per request).
void BM_Rendezvous(benchmark::State& state) {
  const bool bEcho = state.range(0) != 0;
  constexpr int kUsers = 10000, kSockets = 64, kInFlight = 256;
  const std::string log = "/tmp/kestro-bench-rendezvous-" + std::to_string(getpid()) + ".err";
  pid_t pid = -1;
  uint16_t nPort = 0;
#ifdef KESTRO_RENDEZVOUSD_PATH
  if (!bEcho) {
    pid = Spawn({KESTRO_RENDEZVOUSD_PATH, "--listen", "127.0.0.1:0"}, log.c_str());
    nPort = pid > 0 ? ListeningPort(log.c_str()) : 0;
  }
#endif
  if (bEcho) {
    nPort = FreePort();
    pid = Spawn({g_self, "--echo-loop", std::to_string(nPort)}, log.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the child binds
  }
  if (pid <= 0 || nPort == 0) {
    state.SkipWithError("server did not start");
    Stop(pid);
    for (auto _ : state) {
    }
    return;
  }
  std::vector<int> socks(kSockets);
  std::vector<sockaddr_in> addrs(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    socks[i] = bench::BindLoopback(SOCK_DGRAM, &addrs[i]);
    int big = 4 << 20;
    setsockopt(socks[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    fcntl(socks[i], F_SETFL, O_NONBLOCK);
  }
  sockaddr_in server = addrs[0];
  server.sin_port = htons(nPort);
  auto reg = [&](int nSock, uint16_t own, uint16_t remote) {
    uint8_t r[punchwire::kRegisterSize];
    PelkSockAddr reported;
    punchwire::BuildRegister(r, relaywire::PairKey(own, remote), own, reported, remote);
    sendto(socks[nSock], r, sizeof r, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  };
  for (auto _ : state) {
    // The waiting half, paced so the server's receive buffer never overflows.
    if (!bEcho) {
      for (int i = 0; i < kUsers; ++i) {
        reg(i % kSockets, static_cast<uint16_t>(1 + i), static_cast<uint16_t>(30000 + i));
        if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<uint8_t> answers(kUsers, 0);
    int nSent = 0, nDone = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto lastProgress = t0;
    char buf[2048];
    while (nDone < kUsers) {
      while (nSent < kUsers && nSent - nDone < kInFlight) {
        reg(nSent % kSockets, static_cast<uint16_t>(30000 + nSent), static_cast<uint16_t>(1 + nSent));
        ++nSent;
      }
      bool bGot = false;
      for (int k = 0; k < kSockets; ++k) {
        for (;;) {
          const ssize_t n = recv(socks[k], buf, sizeof buf, 0);
          if (n <= 0) break;
          bGot = true;
          // Which pair: the low half of the pair key names the waiting user.
          const uint32_t key = relaywire::Get32(reinterpret_cast<uint8_t*>(buf) + punchwire::kPairKey);
          const int i = static_cast<int>(key >> 16) - 1;
          if (i < 0 || i >= kUsers) continue;
          const uint8_t need = bEcho ? 1 : 2;
          if (answers[i] < need && ++answers[i] == need) ++nDone;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (bGot) lastProgress = now;
      if (now - lastProgress > std::chrono::seconds(1)) break;  // lost answers: stop here
    }
    const double dSeconds = std::chrono::duration<double>(lastProgress - t0).count();
    state.SetIterationTime(dSeconds > 0 ? dSeconds : 1e-3);
    state.counters[bEcho ? "answered_per_s" : "pairs_per_s"] = dSeconds > 0 ? nDone / dSeconds : 0;
    state.counters["completed"] = nDone;
  }
  for (int s : socks) close(s);
  Stop(pid);
  unlink(log.c_str());
}
BENCHMARK(BM_Rendezvous)->Arg(0)->Arg(1)->ArgName("echo")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--echo-loop") == 0) return EchoLoop(static_cast<uint16_t>(std::atoi(argv[2])));
  if (argc == 4 && std::strcmp(argv[1], "--plain-loop") == 0) {
    return PlainLoop(static_cast<uint16_t>(std::atoi(argv[2])), static_cast<uint16_t>(std::atoi(argv[3])));
  }
  g_self = argv[0];
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
