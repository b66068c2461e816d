// Demo host: loads the library at run time, the way the client does, and drives the five file exports.
//   kestro_demo loopback [--size BYTES] [--lib PATH]       both ends in this process, checked byte for byte
//   kestro_demo send FILE HOST PORT [--local-port P] [--idle-seconds S] [--lib PATH]
//   kestro_demo recv SAVE_DIR PORT [--lib PATH]
//   kestro_demo call listen PORT | call connect HOST PORT | call loopback [--route R]   (DemoCall.cpp)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/KestroExports.h"
#include "platform/Library.h"
#include "tools/DemoCall.h"

#ifndef KESTRO_DEFAULT_LIB
// A build may define this path itself; this fallback applies only when it does not, and --lib
// replaces either one at run time.
#define KESTRO_DEFAULT_LIB ""
#endif

namespace fs = std::filesystem;

namespace {

// LoadExports reports success only when all five pointers are set, so Loopback, Send and Receive
// call through them without null checks.
struct Exports {
  PFN_File_CreateTrans CreateTrans = nullptr;
  PFN_File_Close Close = nullptr;
  PFN_File_Conect Conect = nullptr;
  PFN_File_GetPercent GetPercent = nullptr;
  PFN_File_IsDone IsDone = nullptr;
};

// The pointers are stored before they are checked, so after a false return p may hold a mix of set
// and null entries and must not be used.
bool LoadExports(const std::string& strLib, Exports* p) {
  platform::LibraryHandle lib = platform::LoadDynamicLibrary(strLib);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", strLib.c_str());
    return false;
  }
  p->CreateTrans = reinterpret_cast<PFN_File_CreateTrans>(platform::GetLibrarySymbol(lib, "File_CreateTrans"));
  p->Close = reinterpret_cast<PFN_File_Close>(platform::GetLibrarySymbol(lib, "File_Close"));
  // The export is spelled with a single n, and the lookup string has to match it exactly.
  p->Conect = reinterpret_cast<PFN_File_Conect>(platform::GetLibrarySymbol(lib, "File_Conect"));
  p->GetPercent = reinterpret_cast<PFN_File_GetPercent>(platform::GetLibrarySymbol(lib, "File_GetPercent"));
  p->IsDone = reinterpret_cast<PFN_File_IsDone>(platform::GetLibrarySymbol(lib, "File_IsDone"));
  if (!p->CreateTrans || !p->Close || !p->Conect || !p->GetPercent || !p->IsDone) {
    std::fprintf(stderr, "%s lacks the file exports\n", strLib.c_str());
    return false;
  }
  return true;
}

// The bar and the figure round down, and only a finished transfer shows 100%.
void ShowProgress(const char* pszWhat, float f, bool bDone = false) {
  const int nWidth = 40;
  // The clamp keeps nFill within 0 to 40, which matters because it later serves as a print
  // precision and nWidth - nFill as a field width.
  f = std::clamp(f, 0.0f, 1.0f);
  int nFill = static_cast<int>(f * nWidth);
  // Flooring to one decimal happens here because printf would round: 0.9996 becomes 999.6, then
  // 999, then 99.9, where rounding would print 100.0.
  double dPercent = std::floor(static_cast<double>(f) * 1000.0) / 10.0;
  if (bDone) {
    nFill = nWidth;
    dPercent = 100.0;
  } else {
    // A fraction of 1.0 without bDone is held at 39 of 40 cells and 99.9%, so a full bar means the
    // transfer was reported done.
    nFill = std::min(nFill, nWidth - 1);
    dPercent = std::min(dPercent, 99.9);
  }
  // The carriage return redraws the same console line. The precision cuts the row of hashes to
  // nFill and the padded empty string fills the rest, so 0.5 gives 20 hashes and 20 spaces.
  std::printf("\r%-8s [%.*s%*s] %5.1f%%", pszWhat, nFill, "########################################",
              nWidth - nFill, "", dPercent);
  // The line has no newline, so without the flush a buffered stdout could hold the bar back.
  std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;

// The steady clock makes the time-outs independent of changes to the system time.
double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Loads the whole file into memory, so comparing two files needs room for both. A file that cannot
// be opened gives an empty vector, the same as an empty file.
std::vector<char> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs sender and receiver in one process on a random sample file. It returns 0 only if both ends
// report done, the received bytes equal the source and no .TPELK file remains in the save folder.
int Loopback(const Exports& x, uint64_t nSize) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("kestro_demo_" + std::to_string(rd()));
  const fs::path save = dir / "received";
  fs::create_directories(save);
  const fs::path src = dir / "sample.bin";
  {
    // The enclosing block ends the stream's life, so the sample is flushed and closed before
    // File_Conect is given its path.
    std::mt19937_64 rng(rd());
    std::ofstream out(src, std::ios::binary);
    std::vector<uint64_t> block(8192);
    for (uint64_t left = nSize; left > 0;) {
      for (auto& v : block) v = rng();
      // A block holds 8192 * 8 = 65536 bytes. The default size of 33554439 takes 512 full blocks
      // and a last write of 7 bytes.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() * 8));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  // The receiver gets a port from 20000 to 39999 and the sender the next one up, so the two ends
  // never ask for the same port.
  const int nBase = 20000 + static_cast<int>(rd() % 20000);
  const int nRecvPort = nBase, nSendPort = nBase + 1;
  std::printf("loopback: %llu bytes, 127.0.0.1:%d -> 127.0.0.1:%d, saving into %s\n",
              static_cast<unsigned long long>(nSize), nSendPort, nRecvPort, save.string().c_str());

  // The receiver is created before File_Conect starts the send to its port.
  x.CreateTrans("demo-recv", save.string().c_str(), 0, 0, nRecvPort);
  x.CreateTrans("demo-send", "", 0, 0, nSendPort);
  const auto start = Clock::now();
  int nResult = 1;
  if (!x.Conect("demo-send", src.string().c_str(), "127.0.0.1", nRecvPort)) {
    std::fprintf(stderr, "File_Conect failed\n");
  } else {
    // The sender can be done before the receiver or the other way round, so both are polled, for
    // at most 600 seconds. The second argument is 1 with the sending end and 0 with the receiving
    // end throughout.
    while (!(x.IsDone("demo-send", 1) && x.IsDone("demo-recv", 0)) && Seconds(start) < 600) {
      ShowProgress("sending", x.GetPercent("demo-send", 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ShowProgress("sending", x.GetPercent("demo-send", 1), x.IsDone("demo-send", 1) != 0);
    std::printf("\n");
    const double secs = Seconds(start);
    // The loop also ends on the time-out, so completion is asked again here; if it is false, the
    // file comparison below is skipped.
    const bool bDone = x.IsDone("demo-send", 1) && x.IsDone("demo-recv", 0);
    const fs::path got = save / src.filename();
    // The existence test comes first because ReadAll returns an empty vector for a missing file,
    // which would equal an empty source.
    const bool bSame = bDone && fs::exists(got) && ReadAll(got) == ReadAll(src);
    bool bPartialLeft = false;
    for (auto& e : fs::directory_iterator(save)) bPartialLeft |= e.path().extension() == ".TPELK";
    std::printf("done: sender %d receiver %d, progress %.3f/%.3f, identical %s, partial left %s\n",
                x.IsDone("demo-send", 1), x.IsDone("demo-recv", 0), x.GetPercent("demo-send", 1),
                x.GetPercent("demo-recv", 0), bSame ? "yes" : "NO", bPartialLeft ? "YES" : "no");
    std::printf("throughput: %.1f MiB/s (%.2f s)\n", static_cast<double>(nSize) / (1024.0 * 1024.0) / secs, secs);
    nResult = bSame && !bPartialLeft ? 0 : 1;
  }
  x.Close("demo-send");
  x.Close("demo-recv");
  // With an error code, a failed clean-up does not throw, and the result stays the one the
  // transfer earned.
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("%s\n", nResult == 0 ? "loopback transfer OK" : "loopback transfer FAILED");
  return nResult;
}

// A send that stops moving for longer than the link's idle time-out has failed: the receiver refused
// it, failed to write it, or is gone (the library then keeps the fraction reached and never reports
// done), so the demo ends with an error instead of waiting for ever.
int Send(const Exports& x, const std::string& strFile, const std::string& strHost, int nPort, int nLocalPort,
         double dIdleSeconds) {
  x.CreateTrans("demo-send", "", 0, 0, nLocalPort);
  const auto start = Clock::now();
  if (!x.Conect("demo-send", strFile.c_str(), strHost.c_str(), nPort)) {
    std::fprintf(stderr, "could not connect to %s:%d or start the send\n", strHost.c_str(), nPort);
    x.Close("demo-send");
    return 1;
  }
  // This start value differs from any fraction of 0 or more, so the first poll counts as movement
  // and restarts the idle clock.
  float fLast = -1.0f;
  auto lastMove = Clock::now();
  while (!x.IsDone("demo-send", 1)) {
    const float f = x.GetPercent("demo-send", 1);
    // Any change counts as movement, so the idle limit bounds the time between changes and not the
    // length of the whole send.
    if (f != fLast) {
      fLast = f;
      lastMove = Clock::now();
    } else if (Seconds(lastMove) > dIdleSeconds) {
      ShowProgress("sending", f);
      std::fprintf(stderr,
                   "\nsend failed: no progress for %.0f s at %.1f%% (the receiver refused or failed the file, "
                   "or the link is gone)\n",
                   dIdleSeconds, std::floor(static_cast<double>(f) * 1000.0) / 10.0);
      x.Close("demo-send");
      return 1;
    }
    ShowProgress("sending", f);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ShowProgress("sending", 1.0f, true);
  const double secs = Seconds(start);
  std::error_code ec;
  const auto nSize = fs::file_size(strFile, ec);
  std::printf("\nsent %s in %.2f s (%.1f MiB/s)\n", strFile.c_str(), secs,
              static_cast<double>(nSize) / (1024.0 * 1024.0) / secs);
  x.Close("demo-send");
  return 0;
}

// Waits without a time limit for one file, then closes the endpoint and returns.
int Receive(const Exports& x, const std::string& strDir, int nPort) {
  x.CreateTrans("demo-recv", strDir.c_str(), 0, 0, nPort);
  std::printf("receiving into %s on UDP port %d (Ctrl-C ends)\n", strDir.c_str(), nPort);
  while (!x.IsDone("demo-recv", 0)) {
    ShowProgress("receive", x.GetPercent("demo-recv", 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ShowProgress("receive", 1.0f, true);
  std::printf("\nfile received\n");
  x.Close("demo-recv");
  return 0;
}

// Returns 2, the same code by which RunCallMode asks main to print this text.
int Usage() {
  std::fprintf(stderr,
               "usage: kestro_demo loopback [--size BYTES] [--lib PATH]\n"
               "       kestro_demo send FILE HOST PORT [--local-port P] [--idle-seconds S] [--lib PATH]\n"
               "       kestro_demo recv SAVE_DIR PORT [--lib PATH]\n"
               "       kestro_demo call listen PORT [options] | call connect HOST PORT [options]\n"
               "       kestro_demo call loopback [--route direct|relay|proxy|proxy-relay] [--seconds N]\n"
               "       kestro_demo call listen PORT | connect HOST PORT | loopback  --video-only [--device NAME]\n"
               "         [--snapshots DIR] [--seconds N] [--loss PCT (loopback)]\n"
               "         options: --login NAME --peer LOGIN --audio --video --av-server H:P --proxy H:P\n"
               "                  --proxy2 H:P --accepted --seconds N --local-port P\n");
  return 2;
}

}  // namespace

// Options may stand anywhere among the positional arguments, which are gathered in args; the first
// one picks the mode and their number must match it exactly, otherwise the usage text is shown.
int main(int argc, char** argv) {
  std::string strLib = KESTRO_DEFAULT_LIB;
  uint64_t nSize = 32ull * 1024 * 1024 + 7;
  int nLocalPort = 0;
  double dIdleSeconds = 10.0;  // the link's idle time-out
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Once the first positional argument is "call", only --lib is taken here. An option such as
    // --local-port after it is passed on untouched, while one before it is consumed by the code
    // below.
    if (!args.empty() && args[0] == "call") {
      if (a == "--lib" && i + 1 < argc) {
        strLib = argv[++i];
      } else {
        args.push_back(a);  // the call mode reads its own options
      }
      continue;
    }
    // An option given last without its value falls through to args, so "loopback --size" has two
    // positional arguments and ends in the usage text.
    if (a == "--lib" && i + 1 < argc) {
      strLib = argv[++i];
    } else if (a == "--size" && i + 1 < argc) {
      nSize = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--idle-seconds" && i + 1 < argc) {
      dIdleSeconds = std::strtod(argv[++i], nullptr);
    } else if (a == "--local-port" && i + 1 < argc) {
      nLocalPort = std::atoi(argv[++i]);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return Usage();
  // Call mode branches off before LoadExports, since it receives the library path itself and does
  // not need the file exports.
  if (args[0] == "call") {
    const int rc = RunCallMode(strLib, std::vector<std::string>(args.begin() + 1, args.end()));
    return rc == 2 ? Usage() : rc;
  }
  Exports x;
  if (!LoadExports(strLib, &x)) return 1;
  if (args[0] == "loopback" && args.size() == 1) return Loopback(x, nSize);
  if (args[0] == "send" && args.size() == 4) {
    // Zero means that no local port was given, so one from 20000 to 39999 is drawn.
    if (nLocalPort == 0) nLocalPort = 20000 + static_cast<int>(std::random_device()() % 20000);
    return Send(x, args[1], args[2], std::atoi(args[3].c_str()), nLocalPort, dIdleSeconds);
  }
  if (args[0] == "recv" && args.size() == 3) return Receive(x, args[1], std::atoi(args[2].c_str()));
  return Usage();
}
