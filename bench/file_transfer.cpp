// A file over loopback through the five file exports of the shared library (loaded as the client
// loads it), with 0% and 2% datagram loss injected by a forwarding relay, beside a kernel TCP copy of
// the same file: throughput and CPU seconds per GiB (both ends share the process).
// KESTRO_BENCH_FILE_MIB sets the size (16 by default, to keep a CI run short).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/KestroExports.h"
#include "BenchSupport.h"
#include "platform/Library.h"

namespace fs = std::filesystem;

namespace {

// Times copies of one random file, either between two transfer objects of the shared library or
// over a kernel TCP socket. GetLib resolves the library's exports once, Workdir supplies the
// source file and a receiving directory, and LossyRelay stands between the library's sender and
// receiver, dropping a share of the datagrams. Both benchmarks set the iteration time by hand from
// the wall clock, so preparing the file and the sockets is not timed, and pass their totals to
// Report.
int64_t FileBytes() { return bench::SizeFromEnv("KESTRO_BENCH_FILE_MIB", 16); }

struct Lib {
  PFN_File_CreateTrans CreateTrans = nullptr;
  PFN_File_Close Close = nullptr;
  PFN_File_Conect Conect = nullptr;
  PFN_File_IsDone IsDone = nullptr;
  bool ok = false;
};

// Loads on the first call and keeps the result for the process. If the library or one of the four
// symbols is missing, ok stays false and the caller must not use the pointers.
const Lib& GetLib() {
  static Lib s_lib = [] {
    Lib l;
    // Starting from the executable's real path makes the lookup independent of the current
    // directory: a benchmark in build/bench loads build/core/libkestro.so.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    platform::LibraryHandle h = platform::LoadDynamicLibrary((self.parent_path() / "../core/libkestro.so").string());
    if (h == nullptr) return l;
    l.CreateTrans = reinterpret_cast<PFN_File_CreateTrans>(platform::GetLibrarySymbol(h, "File_CreateTrans"));
    l.Close = reinterpret_cast<PFN_File_Close>(platform::GetLibrarySymbol(h, "File_Close"));
    l.Conect = reinterpret_cast<PFN_File_Conect>(platform::GetLibrarySymbol(h, "File_Conect"));
    l.IsDone = reinterpret_cast<PFN_File_IsDone>(platform::GetLibrarySymbol(h, "File_IsDone"));
    l.ok = l.CreateTrans && l.Close && l.Conect && l.IsDone;
    return l;
  }();
  return s_lib;
}

// The process id in the directory name keeps concurrent runs apart. The output stream closes when
// the constructor ends, so the file is complete before a benchmark reads it.
struct Workdir {
  Workdir() {
    dir = fs::temp_directory_path() / ("kestro_bench_" + std::to_string(getpid()));
    fs::create_directories(dir / "in");
    src = dir / "src.bin";
    std::ofstream out(src, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<uint64_t> block(1 << 16);
    for (int64_t left = FileBytes(); left > 0;) {
      for (auto& v : block) v = rng();
      // A block is 65536 * 8 bytes = 512 KiB, so 16 MiB takes 32 writes; the last write is cut to
      // what is left.
      const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
      out.write(reinterpret_cast<const char*>(block.data()), n);
      left -= n;
    }
  }
  ~Workdir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir, src;
};

// Returns an open socket that the caller must close, and its system-chosen port in host byte
// order. The 4 MiB buffers are requests; the kernel may grant less.
int BoundUdp(uint16_t* pPort) {
  sockaddr_in a;
  const int s = bench::BindLoopback(SOCK_DGRAM, &a);
  *pPort = ntohs(a.sin_port);
  int buf = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return s;
}

// Forwards datagrams between the sender and the receiver's port, dropping a share of them each way.
class LossyRelay {
 public:
  LossyRelay(uint16_t nTarget, int nLossPermille) : m_nTarget(nTarget), m_nLoss(nLossPermille) {
    // Bound before the thread starts, so Port() is valid as soon as the constructor returns.
    m_socket = BoundUdp(&m_nPort);
    m_thread = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    // Run sees the flag within one 20 ms poll timeout. The socket is closed only after the join,
    // because the loop still uses it until then.
    m_bStop = true;
    m_thread.join();
    close(m_socket);
  }
  uint16_t Port() const { return m_nPort; }

 private:
  void Run() {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(65536);
    sockaddr_in client{};
    bool bClient = false;
    while (!m_bStop) {
      pollfd p{m_socket, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(m_socket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      // One socket serves both directions, so the source port tells them apart: the target's port
      // means a reply, any other port the sending side.
      const bool bFromTarget = ntohs(from.sin_port) == m_nTarget;
      if (!bFromTarget) {
        // Noted before the loss draw, so even a dropped datagram teaches the relay where replies
        // go.
        client = from;
        bClient = true;
      }
      // The draw is 0 to 999, so a loss of 20 drops the values 0 to 19, or 2%, and a loss of 0
      // drops nothing.
      if (static_cast<int>(rng() % 1000) < m_nLoss) continue;
      sockaddr_in to{};
      if (bFromTarget) {
        if (!bClient) continue;
        to = client;
      } else {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(m_nTarget);
      }
      sendto(m_socket, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  uint16_t m_nTarget;
  int m_nLoss;
  int m_socket = -1;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

void Report(benchmark::State& state, int64_t bytes, double cpu) {
  state.SetBytesProcessed(bytes);
  // bytes is already the sum over iterations: 16 MiB is 1/64 GiB, so 0.5 CPU seconds show as 32.
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(bytes) / (1 << 30));
}

void BM_FileExports(benchmark::State& state) {
  const Lib& lib = GetLib();
  if (!lib.ok) {
    state.SkipWithError("libkestro.so not found beside the benchmarks");
    return;
  }
  Workdir work;
  const int nLoss = static_cast<int>(state.range(0));
  int64_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    uint16_t nRecv = 0, nSend = 0;
    // Binding and closing at once yields a port number that CreateTrans can then be given.
    close(BoundUdp(&nRecv));
    close(BoundUdp(&nSend));
    // Clears the copy left by an earlier iteration, so each transfer starts without a destination
    // file.
    fs::remove(work.dir / "in" / "src.bin");
    lib.CreateTrans("bench-rx", (work.dir / "in").string().c_str(), 0, 0, nRecv);
    lib.CreateTrans("bench-tx", "", 0, 0, nSend);
    LossyRelay relay(nRecv, nLoss);
    const double c0 = bench::ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    // The sender is pointed at the relay, not at nRecv, so its datagrams pass through the loss.
    if (!lib.Conect("bench-tx", work.src.string().c_str(), "127.0.0.1", relay.Port())) {
      state.SkipWithError("File_Conect failed");
      break;
    }
    // Both ends must report done. The 5 ms poll can add about that much to the measured time.
    while (!(lib.IsDone("bench-tx", 1) && lib.IsDone("bench-rx", 0))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (std::chrono::steady_clock::now() - t0 > std::chrono::minutes(20)) break;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    cpu += bench::ProcessCpuSeconds() - c0;
    bytes += FileBytes();
    lib.Close("bench-tx");
    lib.Close("bench-rx");
  }
  Report(state, bytes, cpu);
}
BENCHMARK(BM_FileExports)->Arg(0)->Arg(20)->ArgName("loss_permille")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same file through a plain kernel TCP socket over loopback, written to disk at the far end.
void BM_FileKernelTcp(benchmark::State& state) {
  Workdir work;
  int64_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    sockaddr_in a;
    const int ls = bench::BindLoopback(SOCK_STREAM, &a);
    listen(ls, 1);
    const double c0 = bench::ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread rx([&] {
      const int s = accept(ls, nullptr, nullptr);
      std::ofstream out(work.dir / "in" / "tcp.bin", std::ios::binary);
      std::vector<char> buf(1 << 16);
      ssize_t n;
      while ((n = recv(s, buf.data(), buf.size(), 0)) > 0) out.write(buf.data(), n);
      close(s);
    });
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::ifstream in(work.src, std::ios::binary);
    std::vector<char> buf(1 << 16);
    // A short last block makes read() fail but still leaves gcount() above zero, so it is sent: a
    // 100 KiB file goes out as 65536 and then 36864 bytes.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      const char* p = buf.data();
      for (std::streamsize left = in.gcount(); left > 0;) {
        const ssize_t n = send(c, p, static_cast<size_t>(left), 0);
        if (n <= 0) break;
        p += n;
        left -= n;
      }
    }
    // Closing the socket ends the reader's recv loop; without it the join below would wait
    // forever.
    close(c);
    rx.join();
    close(ls);
    // Read after the join, by which time the reader's output stream has been closed, so writing
    // the file counts.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu += bench::ProcessCpuSeconds() - c0;
    bytes += FileBytes();
  }
  Report(state, bytes, cpu);
}
BENCHMARK(BM_FileKernelTcp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
