// One file over loopback between two processes, side by side: this library through its file exports
// (the demo host's recv and send modes, as a user runs them), UDT4, ENet (reliable 1024-byte packets)
// and kernel TCP. Every child is pinned to CPUs 0-3 (as `taskset -c 0-3`). Reported per transport:
// MB/s, CPU seconds per GiB (user + system of both ends), context switches per MiB, heap allocations
// per datagram (a preloaded counting allocator) and, when strace is installed, futex calls per
// delivered datagram (a second, traced run, since tracing slows the transfer).
//
// KESTRO_BENCH_PEERS_MIB sets the file size (1024 by default; CI runs a short pass),
// KESTRO_BENCH_DEMO the demo host to run (default: the one of this build), KESTRO_BENCH_FUTEX=0 skips
// the traced runs. Over an emulated path (bench/wan-path.sh) KESTRO_BENCH_PEERS_NETNS names the
// receiver's and the sender's network namespaces and KESTRO_BENCH_PEER_HOST the receiver's address.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

#ifdef KESTRO_HAVE_UDT
#include <udt/udt.h>
#endif
#ifdef KESTRO_HAVE_ENET
#include <enet/enet.h>
#endif

namespace fs = std::filesystem;

namespace {

// The parent uses this byte count to write the source file, to check the size of the received one
// and to scale the counters, so it has to give the same value on every call within a run.
int64_t FileBytes() { return bench::SizeFromEnv("KESTRO_BENCH_PEERS_MIB", 1024); }

// The link names the running executable, so the children and the helper files beside it are found
// whatever the working directory is.
fs::path SelfPath() { return fs::read_symlink("/proc/self/exe"); }

fs::path DemoPath() {
  if (const char* p = std::getenv("KESTRO_BENCH_DEMO"); p && *p) return p;
  return SelfPath().parent_path() / "../tools/kestro_demo";
}

// Spawn preloads this only if it exists. Without it no count file is written and ReadNumber turns
// that into 0 allocations.
fs::path AllocShim() { return SelfPath().parent_path() / "alloc_count/libbench_alloc_count.so"; }

// Only the exact value "0" switches tracing off. With the variable unset or holding anything else,
// the answer depends on strace being at the fixed path that RunOnce also puts on the command line.
bool HaveStrace() {
  const char* p = std::getenv("KESTRO_BENCH_FUTEX");
  if (p && std::strcmp(p, "0") == 0) return false;
  return fs::exists("/usr/bin/strace");
}

// The traced runs carry at most 128 MiB.
int64_t TraceBytes() { return std::min<int64_t>(FileBytes(), int64_t{128} << 20); }

// ---- children ---------------------------------------------------------------------------------------

// Where the receiver listens; loopback unless the benchmark runs over an emulated path.
const char* PeerHost() {
  const char* p = std::getenv("KESTRO_BENCH_PEER_HOST");
  return p && *p ? p : "127.0.0.1";
}
// This compares text, so any other spelling of the local host, such as "localhost", counts as an
// emulated path and makes the receivers listen on all interfaces.
bool OverEmulatedPath() { return std::strcmp(PeerHost(), "127.0.0.1") != 0; }

sockaddr_in PeerAddr(uint16_t nPort) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // inet_pton resolves no names, so the host has to be a dotted IPv4 address.
  inet_pton(AF_INET, PeerHost(), &a.sin_addr);
  a.sin_port = htons(nPort);
  return a;
}
sockaddr_in ListenAddr(uint16_t nPort) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(OverEmulatedPath() ? INADDR_ANY : INADDR_LOOPBACK);
  a.sin_port = htons(nPort);
  return a;
}

// The receiver's and the sender's namespaces ("" for both on loopback).
std::pair<std::string, std::string> Namespaces() {
  // Two names separated by white space, receiver first: "a b" gives {"a", "b"}. A single name
  // leaves the second one empty, and the sender then stays in the parent's namespace.
  const char* p = std::getenv("KESTRO_BENCH_PEERS_NETNS");
  std::string rx, tx;
  if (p && *p) {
    std::istringstream in(p);
    in >> rx >> tx;
  }
  return {rx, tx};
}

// The probing socket is closed before returning, so that the child can bind the port itself. The
// type has to match the transport, as TCP and UDP number their ports separately.
uint16_t FreePort(int nType) {
  sockaddr_in a;
  const int s = bench::BindLoopback(nType, &a);
  close(s);
  return ntohs(a.sin_port);
}

// True once something holds the port (a bind of our own fails).
bool PortTaken(uint16_t nPort, int nType) {
  // The probe leaves SO_REUSEADDR unset and binds to all addresses, so it collides with a holder
  // on loopback as well as with one on every interface.
  const int s = socket(AF_INET, nType, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(nPort);
  const bool bTaken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(s);
  return bTaken;
}

struct Child {
  pid_t pid = -1;
};

// Moves the calling process into a named network namespace ("" stays).
bool EnterNamespace(const std::string& strName) {
  if (strName.empty()) return true;
  // setns changes the calling process for good, so this is called only in forked children; the
  // benchmark itself stays where it started.
  const int fd = open(("/run/netns/" + strName).c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// PortTaken as seen inside a namespace.
bool PortTakenIn(const std::string& strNamespace, uint16_t nPort, int nType) {
  if (strNamespace.empty()) return PortTaken(nPort, nType);
  const pid_t pid = fork();
  // The exit code carries the answer, 0 for taken. Failing to enter the namespace reads as "not
  // taken", so RunOnce keeps polling until its time limit. _exit skips static destructors; a plain
  // exit would run the child's copy of ~Workdir and delete the parent's files.
  if (pid == 0) _exit(EnterNamespace(strNamespace) && PortTaken(nPort, nType) ? 0 : 1);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Everything between fork and execv changes the child alone: namespace, CPU mask, standard output
// and environment. args[0] has to be a path, since execv does not search PATH. A child that cannot
// start exits with 126 or 127, which RunOnce sees as a failed transfer.
Child Spawn(const std::vector<std::string>& args, const std::string& strAllocFile, const std::string& strNamespace = "") {
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    if (!EnterNamespace(strNamespace)) _exit(126);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 4; ++i) CPU_SET(i, &set);
    // The mask survives execv and passes to threads and child processes, so a transfer started
    // through strace is pinned too.
    sched_setaffinity(0, sizeof set, &set);
    const int devnull = open("/dev/null", O_WRONLY);
    // Only standard output is dropped, which keeps the children's text out of the benchmark
    // report; their error messages still appear.
    dup2(devnull, 1);
    if (!strAllocFile.empty() && fs::exists(AllocShim())) {
      setenv("LD_PRELOAD", AllocShim().c_str(), 1);
      setenv("KESTRO_ALLOC_COUNT_FILE", strAllocFile.c_str(), 1);
    }
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which stay alive in this process until execv
    // replaces it. The closing null marks the end of the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return c;
}

struct Usage {
  double cpu = 0;
  double cs = 0;
  int status = 0;
};

// Reaps the child and takes its own resource usage from wait4, so the figures of one transfer do
// not mix with those of earlier children. User time of 1.6 s and system time of 0.5 s give cpu =
// 2.1; cs adds voluntary and forced switches.
Usage Wait(Child c) {
  Usage u;
  rusage r{};
  int status = 0;
  if (wait4(c.pid, &status, 0, &r) < 0) return u;
  u.cpu = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
          static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  u.cs = static_cast<double>(r.ru_nvcsw + r.ru_nivcsw);
  u.status = status;
  return u;
}

// A missing or unreadable file gives 0, so a count that was never written adds nothing to the sum.
double ReadNumber(const fs::path& p) {
  std::ifstream in(p);
  double v = 0;
  in >> v;
  return v;
}

// futex calls in an strace -c summary.
double FutexCalls(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  double n = 0;
  while (std::getline(in, line)) {
    if (line.find(" futex") == std::string::npos) continue;
    // "% time seconds usecs/call calls [errors] syscall"
    std::vector<std::string> cols;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) cols.push_back(line.substr(i, j - i));
      i = j;
    }
    // The errors column comes after the calls and is blank when there were none, so a row has five
    // or six columns but the calls stay at index 3: "100.00 0.004 2 1500 30 futex" yields 1500.
    if (cols.size() >= 5) n += std::atof(cols[3].c_str());
  }
  return n;
}

// ---- the transports' own ends (run as children of this benchmark) ------------------------------------

constexpr int kBlock = 1 << 20;

// There is no size header here: the sender closing its end marks the end of the file. A receive
// error ends the loop in the same way, and a file cut short is then caught by the size check in
// RunOnce.
int TcpRecv(uint16_t nPort, const char* pszOut) {
  sockaddr_in a = ListenAddr(nPort);
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0) return 2;
  const int s = accept(ls, nullptr, nullptr);
  const int fd = open(pszOut, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(kBlock);
  ssize_t n;
  while ((n = recv(s, buf.data(), buf.size(), 0)) > 0) {
    if (write(fd, buf.data(), static_cast<size_t>(n)) != n) return 3;
  }
  close(fd);
  close(s);
  close(ls);
  return 0;
}

int TcpSend(uint16_t nPort, const char* pszIn) {
  sockaddr_in a = PeerAddr(nPort);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
  const int fd = open(pszIn, O_RDONLY);
  std::vector<char> buf(kBlock);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) {
    for (ssize_t off = 0; off < n;) {
      // send may take less than it was offered. If it accepts 600000 of 1048576 bytes, off moves
      // to 600000 and the next call offers the remaining 448576.
      const ssize_t k = send(s, buf.data() + off, static_cast<size_t>(n - off), 0);
      if (k <= 0) return 3;
      off += k;
    }
  }
  close(fd);
  close(s);
  return 0;
}

#ifdef KESTRO_HAVE_UDT
int UdtRecv(uint16_t nPort, const char* pszOut) {
  UDT::startup();
  UDTSOCKET ls = UDT::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = ListenAddr(nPort);
  if (UDT::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) == UDT::ERROR || UDT::listen(ls, 1) == UDT::ERROR)
    return 2;
  sockaddr_in peer{};
  int len = sizeof peer;
  UDTSOCKET s = UDT::accept(ls, reinterpret_cast<sockaddr*>(&peer), &len);
  int64_t size = 0;
  // recvfile has to be told how much to expect, so the sender puts the size in front as eight raw
  // bytes. Both ends are the same program on one machine, so byte order needs no conversion.
  if (UDT::recv(s, reinterpret_cast<char*>(&size), sizeof size, 0) != sizeof size) return 3;
  std::fstream out(pszOut, std::ios::out | std::ios::binary | std::ios::trunc);
  int64_t offset = 0;
  if (UDT::recvfile(s, out, offset, size) != size) return 4;
  out.close();
  UDT::close(s);
  UDT::close(ls);
  UDT::cleanup();
  return 0;
}

int UdtSend(uint16_t nPort, const char* pszIn) {
  UDT::startup();
  UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = PeerAddr(nPort);
  if (UDT::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == UDT::ERROR) return 2;
  std::fstream in(pszIn, std::ios::in | std::ios::binary);
  in.seekg(0, std::ios::end);
  int64_t size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (UDT::send(s, reinterpret_cast<char*>(&size), sizeof size, 0) != sizeof size) return 3;
  int64_t offset = 0;
  if (UDT::sendfile(s, in, offset, size) != size) return 4;
  UDT::close(s);  // lingers until the data is delivered
  UDT::cleanup();
  return 0;
}
#endif

#ifdef KESTRO_HAVE_ENET
// Small enough to fit one datagram under ENet's default MTU, so packets are not fragmented.
// PayloadBytes uses the same number to turn bytes into datagrams, so the two have to change
// together.
constexpr int kEnetPacket = 1024;

int EnetRecv(uint16_t nPort, const char* pszOut) {
  if (enet_initialize() != 0) return 2;
  ENetAddress a{};
  if (OverEmulatedPath()) a.host = ENET_HOST_ANY;
  else enet_address_set_host(&a, "127.0.0.1");
  a.port = nPort;
  ENetHost* host = enet_host_create(&a, 1, 1, 0, 0);
  if (!host) return 2;
  const int fd = open(pszOut, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A size of -1 means that the header has not come yet and keeps the loop going. An empty file
  // sets it to 0, and the loop ends at once with got equal to size.
  int64_t size = -1, got = 0;
  ENetEvent ev;
  while (size < 0 || got < size) {
    if (enet_host_service(host, &ev, 1000) < 0) return 3;
    if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
      // Reliable packets on one channel arrive in order, so the header is the first one. Once size
      // is set, an eight-byte packet at the end of the file counts as data.
      if (size < 0 && ev.packet->dataLength == sizeof size) {
        std::memcpy(&size, ev.packet->data, sizeof size);
      } else if (write(fd, ev.packet->data, ev.packet->dataLength) == static_cast<ssize_t>(ev.packet->dataLength)) {
        got += static_cast<int64_t>(ev.packet->dataLength);
      }
      // A received packet belongs to the caller, so it is freed here whether it held the size or
      // data.
      enet_packet_destroy(ev.packet);
    } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
      break;
    }
  }
  close(fd);
  // Let the last acknowledgements go out.
  for (int i = 0; i < 20; ++i) enet_host_service(host, &ev, 5);
  enet_host_destroy(host);
  enet_deinitialize();
  return got == size ? 0 : 4;
}

int EnetSend(uint16_t nPort, const char* pszIn) {
  if (enet_initialize() != 0) return 2;
  ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
  ENetAddress a{};
  enet_address_set_host(&a, PeerHost());
  a.port = nPort;
  ENetPeer* peer = enet_host_connect(host, &a, 1, 0);
  ENetEvent ev;
  // enet_host_connect only queues the request; servicing the host sends it and waits up to five
  // seconds for the answer.
  if (enet_host_service(host, &ev, 5000) <= 0 || ev.type != ENET_EVENT_TYPE_CONNECT) return 3;
  // The largest window ENet allows: no throttling down on loopback's jitter.
  enet_peer_throttle_configure(peer, 1000, ENET_PEER_PACKET_THROTTLE_SCALE, 0);
  const int fd = open(pszIn, O_RDONLY);
  struct stat st{};
  fstat(fd, &st);
  int64_t size = st.st_size;
  enet_peer_send(peer, 0, enet_packet_create(&size, sizeof size, ENET_PACKET_FLAG_RELIABLE));
  std::vector<char> buf(kEnetPacket);
  bool bEof = false;
  // Reaching the end of the file is not enough to stop: packets may still be queued, or sent but
  // not acknowledged. Both have to reach zero, or the tail of the file could be lost.
  while (!bEof || enet_list_size(&peer->outgoingCommands) > 0 || peer->reliableDataInTransit > 0) {
    // Keep a few thousand packets queued; ENet itself paces what goes on the wire. The queue is a
    // list whose size is counted by walking it, so it is looked at once per round.
    if (!bEof && enet_list_size(&peer->outgoingCommands) < 2048) {
      for (int i = 0; i < 2048; ++i) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) {
          bEof = true;
          break;
        }
        // enet_packet_create copies the bytes, so buf can be filled again straight away.
        enet_peer_send(peer, 0, enet_packet_create(buf.data(), static_cast<size_t>(n), ENET_PACKET_FLAG_RELIABLE));
      }
    }
    // Servicing is what sends the queue and takes in acknowledgements. The 1 ms wait keeps the
    // outer loop from spinning when there is nothing to do.
    while (enet_host_service(host, &ev, 1) > 0) {
      if (ev.type == ENET_EVENT_TYPE_DISCONNECT) return 4;
    }
  }
  close(fd);
  enet_peer_disconnect_later(peer, 0);
  // Waits up to 200 times 10 ms, about two seconds, for the other end to confirm. The result is 0
  // either way, since all data was acknowledged before.
  for (int i = 0; i < 200; ++i) {
    if (enet_host_service(host, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) break;
  }
  enet_host_destroy(host);
  enet_deinitialize();
  return 0;
}
#endif

// Expects --child, role, port and file after the program name. The returned value becomes the exit
// code that Wait collects; a role whose library was not built in ends with 1.
int RunChild(int argc, char** argv) {
  if (argc < 5) return 1;
  const std::string role = argv[2];
  const auto nPort = static_cast<uint16_t>(std::atoi(argv[3]));
  const char* pszFile = argv[4];
  if (role == "tcp-recv") return TcpRecv(nPort, pszFile);
  if (role == "tcp-send") return TcpSend(nPort, pszFile);
#ifdef KESTRO_HAVE_UDT
  if (role == "udt-recv") return UdtRecv(nPort, pszFile);
  if (role == "udt-send") return UdtSend(nPort, pszFile);
#endif
#ifdef KESTRO_HAVE_ENET
  if (role == "enet-recv") return EnetRecv(nPort, pszFile);
  if (role == "enet-send") return EnetSend(nPort, pszFile);
#endif
  return 1;
}

// ---- the benchmark ------------------------------------------------------------------------------------

void WriteRandomFile(const fs::path& path, int64_t nBytes) {
  std::ofstream out(path, std::ios::binary);
  // The fixed seed gives the same bytes in each run and makes the traced file a prefix of the full
  // one. Data is written in blocks of 65536 * 8 bytes, or 512 KiB, with the last one cut to what
  // is left.
  std::mt19937_64 rng(1);
  std::vector<uint64_t> block(1 << 16);
  for (int64_t left = nBytes; left > 0;) {
    for (auto& v : block) v = rng();
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// Holds the files shared by all transports. The process id in the name keeps parallel runs apart.
struct Workdir {
  Workdir() {
    dir = fs::temp_directory_path() / ("kestro_peers_" + std::to_string(getpid()));
    fs::create_directories(dir / "in");
    src = dir / "src.bin";
    WriteRandomFile(src, FileBytes());
    // The smaller file has its own directory so that it can also be called src.bin, the name
    // RunOnce looks for among the received files in both kinds of run.
    traceSrc = dir / "trace" / "src.bin";
    fs::create_directories(traceSrc.parent_path());
    WriteRandomFile(traceSrc, TraceBytes());
  }
  ~Workdir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir, src, traceSrc;
};
// Built on the first call, which RunOnce makes before it starts its clock, so writing the source
// files is not timed. The directory goes away when the benchmark exits normally.
Workdir& Work() {
  static Workdir s_work;
  return s_work;
}

enum class Kind { Library, Udt, Enet, Tcp };

struct RunResult {
  double secs = 0, cpu = 0, cs = 0, allocs = 0, futex = 0;
  bool ok = false;
};

// One transfer; with bTrace both children run under strace -c (futex only) and only that is kept.
RunResult RunOnce(Kind kind, bool bTrace) {
  Workdir& w = Work();
  std::error_code ec;
  // Emptied before each transfer, or a file left by the previous transport could pass the size
  // check below.
  fs::remove_all(w.dir / "in", ec);
  fs::create_directories(w.dir / "in");
  const bool bUdp = kind != Kind::Tcp;
  const uint16_t nPort = FreePort(bUdp ? SOCK_DGRAM : SOCK_STREAM);
  const std::string self = SelfPath().string(), port = std::to_string(nPort);
  const fs::path src = bTrace ? w.traceSrc : w.src;
  const int64_t nExpected = bTrace ? TraceBytes() : FileBytes();
  const fs::path out = w.dir / "in" / "src.bin";
  std::vector<std::string> rx, tx;
  switch (kind) {
    case Kind::Library:
      rx = {DemoPath().string(), "recv", (w.dir / "in").string(), port};
      tx = {DemoPath().string(), "send", src.string(), PeerHost(), port, "--local-port",
            std::to_string(FreePort(SOCK_DGRAM))};
      break;
    case Kind::Udt: rx = {self, "--child", "udt-recv", port, out.string()}; tx = {self, "--child", "udt-send", port, src.string()}; break;
    case Kind::Enet: rx = {self, "--child", "enet-recv", port, out.string()}; tx = {self, "--child", "enet-send", port, src.string()}; break;
    case Kind::Tcp: rx = {self, "--child", "tcp-recv", port, out.string()}; tx = {self, "--child", "tcp-send", port, src.string()}; break;
  }
  const fs::path rxTrace = w.dir / "rx.strace", txTrace = w.dir / "tx.strace";
  if (bTrace) {
    // Placed in front of the command, so strace becomes the program that Spawn runs. -f follows
    // threads, -c writes only the summary that FutexCalls reads.
    rx.insert(rx.begin(), {"/usr/bin/strace", "-f", "-qq", "-c", "-e", "trace=futex", "-o", rxTrace.string()});
    tx.insert(tx.begin(), {"/usr/bin/strace", "-f", "-qq", "-c", "-e", "trace=futex", "-o", txTrace.string()});
  }
  const fs::path rxAlloc = w.dir / "rx.alloc", txAlloc = w.dir / "tx.alloc";
  // Old counts have to go first: a child that writes none would otherwise be credited with those
  // of the run before.
  fs::remove(rxAlloc, ec);
  fs::remove(txAlloc, ec);
  RunResult r;
  const auto [rxNamespace, txNamespace] = Namespaces();
  Child crx = Spawn(rx, bTrace ? "" : rxAlloc.string(), rxNamespace);
  const auto tWait = std::chrono::steady_clock::now();
  // The sender must not start until the receiver holds its port, or its connection could be
  // refused. On timeout the receiver is killed and reaped, and r goes back with ok still false.
  while (!PortTakenIn(rxNamespace, nPort, bUdp ? SOCK_DGRAM : SOCK_STREAM)) {
    if (std::chrono::steady_clock::now() - tWait > std::chrono::seconds(10)) {
      kill(crx.pid, SIGKILL);
      Wait(crx);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto t0 = std::chrono::steady_clock::now();
  Child ctx = Spawn(tx, bTrace ? "" : txAlloc.string(), txNamespace);
  const Usage utx = Wait(ctx);
  const Usage urx = Wait(crx);
  // The clock runs from just before the sender starts until both ends have exited, so it covers
  // the receiver's last writes but not its startup.
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = utx.cpu + urx.cpu;
  r.cs = utx.cs + urx.cs;
  r.allocs = ReadNumber(rxAlloc) + ReadNumber(txAlloc);
  if (bTrace) r.futex = FutexCalls(rxTrace) + FutexCalls(txTrace);
  // Success needs two clean exits and a file of the expected length; the contents are not
  // compared.
  r.ok = WIFEXITED(utx.status) && WEXITSTATUS(utx.status) == 0 && WIFEXITED(urx.status) &&
         WEXITSTATUS(urx.status) == 0 && fs::exists(out) && fs::file_size(out) == static_cast<uintmax_t>(nExpected);
  return r;
}

// The payload of one datagram (or segment) of each transport, to count datagrams from bytes.
double PayloadBytes(Kind kind) {
  switch (kind) {
    case Kind::Library: return 1014;
    case Kind::Udt: return 1456;
    case Kind::Enet: return 1024;
    case Kind::Tcp: return 65483;  // loopback segments (MTU 65536)
  }
  return 1;
}

void BM_Transport(benchmark::State& state, Kind kind) {
  const int64_t bytes = FileBytes();
  // For ENet, 1 GiB / 1024 gives 1048576 datagrams. This is worked out from the payload size, not
  // counted on the wire, so resent packets do not raise it.
  const double datagrams = static_cast<double>(bytes) / PayloadBytes(kind);
  RunResult r;
  for (auto _ : state) {
    r = RunOnce(kind, false);
    if (!r.ok) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(r.secs);
  }
  const double gib = static_cast<double>(bytes) / (1 << 30), mib = static_cast<double>(bytes) / (1 << 20);
  state.SetBytesProcessed(bytes);
  // Megabytes here are decimal while the other two rates use binary units: 1 GiB in 2 s shows as
  // about 537 MB/s.
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / r.secs;
  state.counters["cpu_s_per_GiB"] = r.cpu / gib;
  state.counters["cs_per_MiB"] = r.cs / mib;
  state.counters["allocs_per_dgram"] = r.allocs / datagrams;
  if (HaveStrace()) {
    // A smaller traced run: tracing every futex call slows both ends many times over.
    const RunResult t = RunOnce(kind, true);
    // Divided by the traced file's own datagrams, for ENet 131072 at 128 MiB. If the traced run
    // fails, only this counter is missing and the main results stand.
    if (t.ok) state.counters["futex_per_dgram"] = t.futex / (static_cast<double>(TraceBytes()) / PayloadBytes(kind));
  }
}

// Manual time makes the report use r.secs; the library's own clock would also include setup and
// the wait for the port. One iteration is one whole transfer.
BENCHMARK_CAPTURE(BM_Transport, library, Kind::Library)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
#ifdef KESTRO_HAVE_UDT
BENCHMARK_CAPTURE(BM_Transport, udt4, Kind::Udt)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
#endif
#ifdef KESTRO_HAVE_ENET
BENCHMARK_CAPTURE(BM_Transport, enet, Kind::Enet)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK_CAPTURE(BM_Transport, kernel_tcp, Kind::Tcp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments, because a child has to run only its
  // one end of a transfer and then exit.
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return RunChild(argc, argv);
  // An ignored signal stays ignored across execv, so the children inherit this: writing to a
  // closed connection gives TcpSend an error and exit code 3 rather than killing it.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
