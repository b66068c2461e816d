// XDTP messages through CProxyClient over loopback, directly and through proxies, side by side with
// a plain socket write of the same bytes on the same connection (the wire form prepared in advance). Goals: messages per
// second at least 70% of the plain write's for 200-byte messages, throughput at least 80% of it for
// 1 MiB messages. Counters: msgs/s, MiB/s and CPU microseconds per message of the whole process.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "BaseCls/XDTPResponse.h"
#include "bench/BenchSupport.h"
#include "core/ProxyClient.h"
#include "platform/Process.h"
#include "support/FakeTcpProxy.h"
#include "support/ServerProcess.h"

namespace {

// Reads and counts everything sent to it.
class Drain {
 public:
  // The port is known before the thread starts. The thread serves one connection at a time and
  // returns when Accept fails.
  Drain() {
    platform::SockAddrIn a;
    m_listener.Listen(platform::MakeSockAddr("127.0.0.1", 0));
    m_listener.GetLocalAddress(&a);
    m_port = platform::GetHostPort(a);
    m_thread = std::thread([this] {
      for (;;) {
        // Shared between this thread and m_conn, so the destructor can close a socket the thread
        // is still reading from without it being freed under either.
        auto s = std::make_shared<platform::TcpSocket>();
        if (!m_listener.Accept(s.get())) return;
        {
          std::lock_guard<std::mutex> g(m_lock);
          m_conn = s;
        }
        std::vector<char> buf(1 << 18);
        for (;;) {
          const int n = s->Receive(buf.data(), static_cast<int>(buf.size()), 0);
          if (n <= 0) break;
          std::lock_guard<std::mutex> g(m_lock);
          m_bytes += static_cast<size_t>(n);
          m_cv.notify_all();
        }
      }
    });
  }
  // The listener closes first: once the open connection ends, the thread goes back to Accept,
  // which must fail for the join to finish.
  ~Drain() {
    m_listener.Close();
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_conn) m_conn->Close();
    }
    m_thread.join();
  }
  uint16_t Port() const { return m_port; }
  // total counts from construction, not from the previous call, so callers pass a running sum.
  // Returns false after 60 seconds without reaching it.
  bool WaitFor(size_t total) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::seconds(60), [&] { return m_bytes >= total; });
  }
  size_t Bytes() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bytes;
  }

 private:
  platform::TcpSocket m_listener;
  uint16_t m_port = 0;
  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_cv;
  size_t m_bytes = 0;
  std::shared_ptr<platform::TcpSocket> m_conn;
};

// Builds a message meant to take wireSize bytes including its header, which must be smaller than
// wireSize because the subtraction is unsigned.
CRefPtr<CXDTPResponse> MakeMessage(size_t wireSize) {
  CRefPtr<CXDTPResponse> m = CRefPtr<CXDTPResponse>::Adopt(new CXDTPResponse);
  m->AddRef();
  m->SetCommand("MSG");
  size_t body = wireSize;
  // The header's length depends on the digits of the body length, so the two are settled by
  // repetition. For 1010: a header of 26 gives 984, whose three digits shorten the header to 25
  // and give 985, which then stays.
  for (int i = 0; i < 3; ++i) {
    const size_t header = std::string("MSG\ncontent-length: " + std::to_string(body) + "\n\n").size();
    body = wireSize - header;
  }
  std::string bytes(body, 'm');
  m->SetBody(bytes.data(), static_cast<int>(bytes.size()));
  m->SetContentLength(static_cast<int>(bytes.size()));
  return m;
}

std::string WireForm(CXDTPResponse* m) {
  // The extra 4096 bytes leave room for the header in front of the body.
  CRefBuffer* b = CreateSizedRefBuffer(m->GetContentLength() + 4096);
  m->WriteToBuffer(b);
  std::string s = b->ToString();
  b->Release();
  return s;
}

enum Path { kDirect, kFixtureSocks5, kDanted };

void Run(benchmark::State& state, Path path, bool plain, size_t wireSize, int count) {
  // Locals are destroyed in reverse order, so the client goes first and the proxies and the drain
  // outlive its connection, on the early returns too.
  Drain drain;
  std::unique_ptr<testsupport::FakeTcpProxy> fixture;
  testsupport::ServerProcess danted;
  CProxyClient client;
  client.SetTarget("127.0.0.1", drain.Port());
  if (path == kFixtureSocks5) {
    fixture = std::make_unique<testsupport::FakeTcpProxy>(3);
    fixture->Start();
    client.SetProxy(3, "127.0.0.1", fixture->Port());
  } else if (path == kDanted) {
    std::string program;
    if (!platform::FindProgram("danted", &program) || !platform::RunningAsRoot()) {
      state.SkipWithError("danted is not installed (or not root)");
      return;
    }
    const uint16_t p = testsupport::FreePort();
    if (!danted.Start(program, testsupport::DantedConfig(p), {"-f", "@CONF", "-p", "@PID"}, p)) {
      state.SkipWithError("danted did not start");
      return;
    }
    client.SetProxy(3, "127.0.0.1", p);
  } else {
    client.ResolveServer("127.0.0.1", drain.Port());
  }
  // Connecting once, before the loop, keeps connection and proxy setup out of both the time and
  // the CPU figure.
  if (!client.Connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  CRefPtr<CXDTPResponse> message = MakeMessage(wireSize);
  // Also fixes the byte count expected in both modes, so SendXdtp must put exactly these bytes on
  // the wire or the wait below goes wrong.
  const std::string wire = WireForm(message.get());
  size_t expected = 0;
  const double cpu0 = bench::ProcessCpuSeconds();
  int64_t messages = 0;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      const bool ok = plain ? client.GetSocket().SendAll(wire.data(), wire.size()) : client.SendXdtp(message.get());
      if (!ok) {
        state.SkipWithError("send failed");
        return;
      }
    }
    expected += wire.size() * static_cast<size_t>(count);
    // Ends the iteration only when the bytes have arrived, not when they were accepted for
    // sending. The sum is cumulative: with 200-byte messages it waits for 20000000 bytes, then
    // 40000000.
    if (!drain.WaitFor(expected)) {
      state.SkipWithError("the bytes did not arrive");
      return;
    }
    messages += count;
  }
  const double cpu = bench::ProcessCpuSeconds() - cpu0;
  state.SetBytesProcessed(static_cast<int64_t>(expected));
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  // The fallback to 1 avoids dividing by zero when no iteration completed.
  state.counters["cpu_us/msg"] = cpu * 1e6 / static_cast<double>(messages ? messages : 1);
  client.Close();
}

// Each path twice: the client's SendXdtp, and a plain write of the prepared bytes on the same
// connection (through the same tunnel).
void BM_Small(benchmark::State& s, Path p, bool plain) { Run(s, p, plain, 200, 100000); }
// 100 messages of 1 MiB per iteration, against 100000 of 200 bytes for the small case.
void BM_Large(benchmark::State& s, Path p, bool plain) { Run(s, p, plain, 1 << 20, 100); }

// The last line of the macro has no semicolon, so each use supplies it. The flag becomes Run's
// plain argument, and the suffix keeps the two registered names distinct.
#define KESTRO_PROXY_BENCH(fn, name, path)                                                          \
  BENCHMARK_CAPTURE(fn, name##_plain_write, path, true)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(fn, name##_send_xdtp, path, false)->Unit(benchmark::kMillisecond)->UseRealTime()
KESTRO_PROXY_BENCH(BM_Small, direct, kDirect);
KESTRO_PROXY_BENCH(BM_Small, fixture_socks5, kFixtureSocks5);
KESTRO_PROXY_BENCH(BM_Small, danted_socks5, kDanted);
KESTRO_PROXY_BENCH(BM_Large, direct, kDirect);
KESTRO_PROXY_BENCH(BM_Large, fixture_socks5, kFixtureSocks5);
KESTRO_PROXY_BENCH(BM_Large, danted_socks5, kDanted);

}  // namespace

BENCHMARK_MAIN();
