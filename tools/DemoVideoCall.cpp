// kestro_demo call listen PORT --video-only [--login NAME] [--peer LOGIN] [--device NAME] [--seconds N] [--snapshots DIR]
// kestro_demo call connect HOST PORT --video-only [same options]
// kestro_demo call loopback --video-only [--seconds N] [--snapshots DIR] [--loss PCT] [--route direct|relay|proxy]
// An end also takes --av-server H:P (AV_SetAvServer, flag 0x04), --proxy H:P (AV_SetProxyServer,
// flag 0x08) and --local-port P.
// One end of a video call through the exports, loaded at run time: capture (a camera, or the test
// pattern with --device kestro:synthetic), encode, send; receive, decode, show in the host window.
// Each second it prints what the remote renderer showed; the loopback runs two ends as processes
// and checks from their frame logs that every picture one camera took reached the other end.
#include "tools/DemoVideoCall.h"

#include "tools/DemoCall.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "core/KestroExports.h"
#include "platform/Bitmap.h"
#include "platform/HostWindow.h"
#include "platform/Library.h"
#include "platform/Process.h"
#include "support/FakeAvRelay.h"
#include "support/FakeSocks5Relay.h"
#include "support/FakeUdpNode.h"

namespace fs = std::filesystem;

namespace {

// The first two messages are only logged. The third carries a pointer in lParam, which the window
// handler in RunVideoEnd unpacks.
constexpr platform::UINT kConnected = 2025, kAccepted = 4406, kNotify = 0x49AF;
using Steady = std::chrono::steady_clock;
// Taken during static initialisation, so the stamps count from about the start of this process.
// The two ends of a loopback are separate processes, so their printed times have different zeros.
const Steady::time_point g_start = Steady::now();
std::string g_tag = "video";

// Flushes after every line, so output sent to a pipe or a file appears as it happens and not when
// a buffer fills.
void Line(const std::string& text) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - g_start).count();
  std::printf("[%6lld ms] %-5s %s\n", ms, g_tag.c_str(), text.c_str());
  std::fflush(stdout);
}

// One struct serves both an end and the loopback. The loopback turns its own options into command
// lines for the two ends it starts.
struct VideoOptions {
  std::string login, peer, device = "Default", snapshots;
  int seconds = 10;
  // -1 means no forwarder at all, while 0 still puts one in the path that drops nothing.
  int lossPercent = -1;  // loopback: through a forwarder dropping this share of datagrams each way
  double minFps = 12;    // loopback: pictures a second each end must show (0: not checked)
  std::string ready;     // listen: a file created once this end listens
  std::string route = "direct";  // loopback: direct, through the fake AV relay, or through the SOCKS5 relay
  std::string avServer, proxy;   // an end: H:P
  // Read for the caller only, where 0 means a random port. A listener binds the PORT from its
  // command line.
  int localPort = 0;
  // The words that are not options, in order, such as "connect", the host and the port.
  std::vector<std::string> rest;
};

// Splits at the last colon, so "::1:5000" gives host "::1" and port 5000. A port that is not a
// number reads as 0 and is refused. The outputs may have been written even when the result is
// false.
bool SplitHostPort(const std::string& s, std::string* host, int* port) {
  const size_t n = s.rfind(':');
  if (n == std::string::npos) return false;
  *host = s.substr(0, n);
  *port = std::atoi(s.c_str() + n + 1);
  return !host->empty() && *port > 0;
}

// Options and plain words may be mixed in any order. An unknown option makes the whole parse fail,
// and so does a known one that comes last without its value, because it falls through to the test
// for a leading "--".
bool ParseVideoOptions(const std::vector<std::string>& args, VideoOptions* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    // This word selected the mode before parsing, so it carries nothing here but must not be
    // refused as unknown.
    if (a == "--video-only" || a == "--video") continue;
    if (a == "--login" && more) o->login = args[++i];
    else if (a == "--peer" && more) o->peer = args[++i];
    else if (a == "--device" && more) o->device = args[++i];
    else if (a == "--snapshots" && more) o->snapshots = args[++i];
    else if (a == "--seconds" && more) o->seconds = std::atoi(args[++i].c_str());
    else if (a == "--loss" && more) o->lossPercent = std::atoi(args[++i].c_str());
    else if (a == "--min-fps" && more) o->minFps = std::atof(args[++i].c_str());
    else if (a == "--ready" && more) o->ready = args[++i];
    else if (a == "--route" && more) o->route = args[++i];
    else if (a == "--av-server" && more) o->avServer = args[++i];
    else if (a == "--proxy" && more) o->proxy = args[++i];
    else if (a == "--local-port" && more) o->localPort = std::atoi(args[++i].c_str());
    else if (a.rfind("--", 0) == 0) return false;
    else o->rest.push_back(a);
  }
  return true;
}

// Filled by name in RunVideoEnd, which goes on only when every pointer is found. The pointers are
// usable only while the library stays loaded, and nothing here unloads it.
struct VideoExports {
  PFN_Video_InitData InitData;
  PFN_Video_InitCaptureData InitCaptureData;
  PFN_Video_AddActorItem AddActorItem;
  PFN_Video_SetRemoteActorInfo SetRemoteActorInfo;
  PFN_Video_Connect Connect;
  PFN_Video_GetActorState GetActorState;
  PFN_Video_Close Close;
  PFN_AV_SetAvServer SetAvServer;
  PFN_AV_SetProxyServer SetProxyServer;
};

// One line of a frame log: monotonic microseconds, source, counter read (-1: did not read).
struct FrameLine {
  // CheckDirection subtracts stamps written by two processes from each other, so both logs have to
  // use the same machine-wide clock.
  long long us;
  std::string source;
  int counter;
};

// Without pOffset it reads the whole log. With it, it reads from that byte and moves it past the
// last complete line, so repeated calls return each line once. A log that does not exist yet gives
// an empty list and leaves the offset alone.
std::vector<FrameLine> ReadFrameLog(const std::string& path, std::streamoff* pOffset = nullptr) {
  std::vector<FrameLine> out;
  // Binary, so that positions are plain byte counts which a later call can seek to.
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  if (pOffset) in.seekg(*pOffset);
  std::string line;
  std::streamoff good = pOffset ? *pOffset : 0;
  while (std::getline(in, line)) {
    // getline reaches the end of the file only when the last line has no newline yet. Leaving
    // before the offset moves makes the next call read that line again in full: with "a\nb" the
    // first call handles "a" and stores 2, and the next starts at "b".
    if (in.eof()) break;  // a line still being written
    good = in.tellg();
    std::istringstream s(line);
    FrameLine f{};
    // A line that does not parse is skipped, though the offset has already passed it.
    if (s >> f.us >> f.source >> f.counter) out.push_back(f);
  }
  if (pOffset) *pOffset = good;
  return out;
}

// Must give the same name as the log uses for the peer's pictures, or the filters on source match
// nothing and the end reports no pictures. Each byte outside ASCII letters, digits, '-' and '_'
// becomes one '_', so "al ice" gives "remote-al_ice" and a two-byte UTF-8 letter gives two
// underscores.
std::string RemoteSource(const std::string& login) {
  std::string name = "remote-";
  for (unsigned char c : login)
    name += (std::isalnum(c) || c == '-' || c == '_') && c < 0x80 ? static_cast<char>(c) : '_';
  return name;
}

// Runs one end from loading the library to closing the call, and returns 0 only if it connected,
// showed at least one picture and closed within a second. The loopback uses that as the end's
// verdict.
int RunVideoEnd(const std::string& strLib, bool bListen, const std::string& strHost, int nPort, const VideoOptions& o) {
  const std::string login = !o.login.empty() ? o.login : (bListen ? "bob" : "alice");
  const std::string peer = !o.peer.empty() ? o.peer : (bListen ? "alice" : "bob");
  g_tag = login;
  std::error_code ec;
  // The default directory carries the login, so two ends on one machine with different logins keep
  // separate logs.
  const std::string dir = !o.snapshots.empty() ? o.snapshots : (fs::temp_directory_path() / ("kestro-video-" + login)).string();
  fs::create_directories(dir, ec);
  const std::string frameLog = dir + "/frames.log";
  // Reading starts at offset 0, so a log left by an earlier run would be counted as pictures of
  // this one.
  fs::remove(frameLog, ec);
  // Read by the library's renderers and cameras, so set before it is loaded.
  platform::SetEnvironmentValue("KESTRO_VIDEO_SNAPSHOTS", dir);
  platform::SetEnvironmentValue("KESTRO_VIDEO_FRAME_LOG", frameLog);
  if (o.device == "kestro:synthetic") platform::SetEnvironmentValue("KESTRO_SYNTHETIC_CAMERA", "1");

  const std::clock_t cpu0 = std::clock();  // the process's processor time, every thread
  const Steady::time_point wall0 = Steady::now();
  platform::LibraryHandle lib = platform::LoadDynamicLibrary(strLib);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", strLib.c_str());
    return 1;
  }
  // The && chain stops at the first export not found, so at most one missing name is printed.
  VideoExports x{};
  if (!(Resolve(lib, "Video_InitData", &x.InitData) && Resolve(lib, "Video_InitCaptureData", &x.InitCaptureData) &&
        Resolve(lib, "Video_AddActorItem", &x.AddActorItem) &&
        Resolve(lib, "Video_SetRemoteActorInfo", &x.SetRemoteActorInfo) && Resolve(lib, "Video_Connect", &x.Connect) &&
        Resolve(lib, "Video_GetActorState", &x.GetActorState) && Resolve(lib, "Video_Close", &x.Close) &&
        Resolve(lib, "AV_SetAvServer", &x.SetAvServer) && Resolve(lib, "AV_SetProxyServer", &x.SetProxyServer))) {
    return 1;
  }
  // The window's handler holds this by reference, so the window has to be destroyed before this
  // function returns.
  bool begun = false;
  HWND hwnd = platform::CreateHostWindow([&](HWND, platform::UINT msg, platform::WPARAM w, platform::LPARAM l) {
    if (msg == kConnected || msg == kAccepted) {
      Line("message " + std::to_string(msg) + " wParam " + std::to_string(w) + " lParam " + std::to_string(l));
    } else if (msg == kNotify && l != 0) {
      // lParam points at two adjacent text fields: a name of up to 30 bytes, then up to 3026 bytes
      // of pairs. strnlen bounds each one, so a field filled to its end without a terminator is
      // not read past. Both are copied into strings before use.
      const char* p = reinterpret_cast<const char*>(l);
      const std::string command(p, strnlen(p, 30)), pairs(p + 30, strnlen(p + 30, 3026));
      Line("message WM_AV_NOTIFY " + command + " " + pairs);
      if (command == "_BeginVideo") begun = true;
    }
    return platform::LRESULT{0};
  });
  if (hwnd == nullptr) return 1;

  Line("Video_InitData -> " + std::to_string(x.InitData(login.c_str(), hwnd)));
  int cap[2] = {320, 240}, frameRate = 15, bitRate = 300000;
  BITMAPINFOHEADER out{};
  const int rc = x.InitCaptureData(o.device.c_str(), hwnd, 0, 0, 320, 240, cap, "H264", &frameRate, &bitRate, &out);
  Line("Video_InitCaptureData(" + o.device + ") -> " + std::to_string(rc) + " (" + std::to_string(out.biWidth) + "x" +
       std::to_string(out.biHeight) + ")");
  // Only the caller is given an address for its peer. The listener passes loopback with port 0.
  const std::string peerHost = bListen ? "127.0.0.1" : strHost;
  x.AddActorItem(peer.c_str(), peerHost.c_str(), bListen ? 0 : nPort, 0);
  BITMAPINFOHEADER incoming{};
  incoming.biSize = 40;
  incoming.biWidth = 320;
  incoming.biHeight = 240;
  incoming.biPlanes = 1;
  incoming.biBitCount = 24;
  incoming.biCompression = BI_RGB;
  // 230400 bytes. A row takes 320 * 3 = 960 bytes, already a multiple of four, so the 24-bit
  // format needs no row padding.
  incoming.biSizeImage = 320 * 240 * 3;
  const int ri = x.SetRemoteActorInfo(peer.c_str(), hwnd, 0, 0, 322, 242, 0, 0, 15, bitRate, 1, "H264", 3, &incoming);
  Line("Video_SetRemoteActorInfo(" + peer + ") -> " + std::to_string(ri));
  // The log prints these in decimal: a plain listener shows 192, and one that also uses an AV
  // server shows 196.
  int nFlags = bListen ? 0x40 | 0x80 : 0;
  std::string h;
  int p = 0;
  // The flag is raised only together with a server that was really set. Both servers have to be
  // set before Video_Connect, which receives the flags.
  if (!o.avServer.empty() && SplitHostPort(o.avServer, &h, &p)) {
    x.SetAvServer(h.c_str(), p);
    Line("AV_SetAvServer(" + o.avServer + ")");
    nFlags |= 0x04;
  }
  if (!o.proxy.empty() && SplitHostPort(o.proxy, &h, &p)) {
    x.SetProxyServer(h.c_str(), p);
    Line("AV_SetProxyServer(" + o.proxy + ")");
    nFlags |= 0x08;
  }
  // The caller's random port lies between 30000 and 49999, so callers on one machine seldom
  // collide.
  const int nLocal = bListen            ? nPort
                     : o.localPort != 0 ? o.localPort
                                        : 30000 + static_cast<int>(std::random_device()() % 20000);
  x.Connect(nLocal, nFlags);
  Line("Video_Connect(" + std::to_string(nLocal) + ", " + std::to_string(nFlags) + ")");
  if (!o.ready.empty()) MarkReady(o.ready);

  const std::string source = RemoteSource(peer);
  std::streamoff offset = 0;
  long long shown = 0, readOk = 0;
  int lastCounter = -1;
  // With 10 seconds asked for, an end waits up to 25 seconds to connect. Once connected the
  // deadline restarts at the full 10, so slow connecting does not shorten the showing time.
  auto deadline = Steady::now() + std::chrono::seconds(o.seconds + 15);  // time to connect
  bool connected = false;
  auto nextReport = Steady::now() + std::chrono::seconds(1);
  while (Steady::now() < deadline) {
    // The wait is kept short so that the deadline, the peer's state and the report are still
    // checked while no message arrives.
    platform::WaitForMessage(20);
    while (platform::PumpOne() == platform::PumpResult::Dispatched) {
    }
    // Needs both signs: the peer at state 3 and the _BeginVideo notification, which the handler
    // records.
    if (!connected && x.GetActorState(peer.c_str()) == 3 && begun) {
      connected = true;
      Line("connected: " + peer + " at state 3");
      deadline = Steady::now() + std::chrono::seconds(o.seconds);
    }
    if (Steady::now() >= nextReport) {
      // Advances from the planned time, not from now, so the reports do not drift. After a stall
      // the overdue ones follow on successive passes.
      nextReport += std::chrono::seconds(1);
      int n = 0, ok = 0;
      for (const FrameLine& f : ReadFrameLog(frameLog, &offset)) {
        if (f.source != source) continue;
        ++n;
        // A picture whose counter could not be read still counts as shown, but lowers the
        // percentage and leaves the last counter as it was.
        if (f.counter >= 0) {
          ++ok;
          lastCounter = f.counter;
        }
      }
      shown += n;
      readOk += ok;
      char text[200];
      std::snprintf(text, sizeof(text), "shown %d this second, last counter %d, read correctly %d%%, snapshots in %s", n,
                    lastCounter, n ? ok * 100 / n : 0, dir.c_str());
      Line(text);
    }
  }
  const auto t0 = Steady::now();
  Line("Video_Close -> " + std::to_string(x.Close()));
  const long long closeMs = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
  // Counts the pictures logged since the last report, up to the close. The offset carries on from
  // the loop, so none is counted twice.
  for (const FrameLine& f : ReadFrameLog(frameLog, &offset)) {
    if (f.source != source) continue;
    ++shown;
    readOk += f.counter >= 0 ? 1 : 0;
  }
  // Measured from before the library was loaded and summed over threads, so several busy threads
  // can give more than 100%. Three seconds of processor time in ten seconds give 30%.
  const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  const double wall = std::chrono::duration<double>(Steady::now() - wall0).count();
  char text[320];
  std::snprintf(text, sizeof(text),
                "summary: %s, %lld pictures shown, %lld read correctly, close took %lld ms, cpu %.1f%% of one core, "
                "frame log %s",
                connected ? "connected" : "never connected", shown, readOk, closeMs, wall > 0 ? 100.0 * cpu / wall : 0.0,
                frameLog.c_str());
  Line(text);
  platform::DestroyHostWindow(hwnd);
  if (closeMs > 1000) Line("the close took over a second");
  return connected && shown > 0 && closeMs <= 1000 ? 0 : 1;
}

// Between the two ends: what the caller sends goes on to the listener and back, each way losing a
// seeded share of the datagrams.
class LossyForwarder : public testsupport::FakeUdpNode {
 public:
  explicit LossyForwarder(const platform::SockAddrIn& server) : m_server(server) {}

 protected:
  // The sender's address alone decides the direction. Whatever does not come from the listener is
  // taken as the caller, whose address is learnt from its latest datagram. Until the caller has
  // sent something, datagrams from the listener have nowhere to go and are discarded.
  void OnDatagram(const testsupport::Datagram& d) override {
    if (d.from.sin_port == m_server.sin_port && d.from.sin_addr == m_server.sin_addr) {
      if (m_haveClient) Output(m_client, d.bytes);
      return;
    }
    m_client = d.from;
    m_haveClient = true;
    Output(m_server, d.bytes);
  }

 private:
  platform::SockAddrIn m_server;
  platform::SockAddrIn m_client{};
  bool m_haveClient = false;
};

// What one end showed of the other's camera.
struct Check {
  bool ok = false;
  size_t shown = 0, missing = 0, misread = 0;
  double fps = 0;
  // One entry for each picture matched between the two logs, in the order shown.
  std::vector<long long> latencyUs;
  std::string why;
};

// Compares one camera's log with what the other end showed, by walking both lists in order and
// pairing equal counters. If the camera took 5, 6, 7, 8 and the other end showed 6, 8, the walk
// starts at 6, counts 7 as missing and pairs 8. Both lists must be in time order.
Check CheckDirection(const std::vector<FrameLine>& sender, const std::vector<FrameLine>& receiver,
                     const std::string& remoteSource, double minFps) {
  Check c;
  std::vector<FrameLine> cam, shown;
  for (const auto& f : sender)
    if (f.source == "camera") cam.push_back(f);
  for (const auto& f : receiver)
    if (f.source == remoteSource) shown.push_back(f);
  c.shown = shown.size();
  if (shown.empty()) {
    c.why = "nothing shown";
    return c;
  }
  for (const auto& f : shown) c.misread += f.counter < 0 ? 1 : 0;
  // The first picture shown is the camera's latest picture with that counter taken before it.
  size_t k = cam.size();
  // Counters may repeat, so the time decides: if counter 3 was taken at 100 and again at 900 and
  // first shown at 500, the one at 100 is meant. Starting there also keeps pictures taken before
  // the first one shown from counting as missing.
  for (size_t i = 0; i < cam.size(); ++i)
    if (cam[i].counter == shown[0].counter && cam[i].us <= shown[0].us) k = i;
  if (k == cam.size()) {
    c.why = "first picture not in the camera's log";
    return c;
  }
  // A shown picture with no equal counter further on in the camera's list holds j still while k
  // runs to the end, counting the rest as missing. That leaves j short, which the test after the
  // loop reports as its own reason.
  size_t j = 0;
  for (; k < cam.size() && j < shown.size(); ++k) {
    if (cam[k].counter != shown[j].counter) {
      ++c.missing;  // the camera took it, the other end never showed it
      continue;
    }
    // From the camera taking the picture to the other end showing it.
    c.latencyUs.push_back(shown[j].us - cam[k].us);
    ++j;
  }
  if (j < shown.size()) c.why = "pictures shown out of order or not taken";
  // Pictures taken in time to be shown before this end's last picture (with a second's margin).
  const long long lastShown = shown.back().us;
  // Pictures taken near the end may still have been on their way at the close. If the last picture
  // was shown at 10.0 s, one taken at 8.5 s and not shown is missing, while one taken at 9.5 s is
  // not counted.
  for (; k < cam.size(); ++k)
    if (cam[k].us < lastShown - 1000000) ++c.missing;
  const double span = static_cast<double>(shown.back().us - shown.front().us) / 1e6;
  // n pictures span n - 1 intervals, so 151 pictures over 10 seconds are 15 a second. A single
  // picture has no span and gives 0.
  c.fps = span > 0 ? static_cast<double>(shown.size() - 1) / span : 0;
  if (c.why.empty() && c.fps < minFps) c.why = "fewer pictures a second than asked for";
  c.ok = c.why.empty() && c.missing == 0 && c.misread == 0;
  // The counts become the reason only if nothing earlier supplied one.
  if (!c.ok && c.why.empty()) c.why = std::to_string(c.missing) + " missing, " + std::to_string(c.misread) + " misread";
  return c;
}

// Picks the nearest actual sample without interpolating, and takes the vector by value because it
// sorts it. Of five values, 0.5 gives index 2 and 0.95 gives 0.95 * 4 + 0.5 = 4.3, so index 4. Of
// four values the median is the upper middle one. Empty input gives -1.
long long Percentile(std::vector<long long> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Starts both ends as processes of this same program, waits for them, then judges the call from
// their exit codes, the relay's counts and both frame logs. Bob always listens on nPort, while
// alice is given the forwarder's port instead when there is one.
int RunVideoLoopback(const std::string& strLib, const VideoOptions& o) {
  const std::string self = platform::SelfPath();
  std::random_device rd;
  // An even port from 31000 to 60998, which leaves room below 65536 for the caller's port four
  // above it.
  const int nPort = 31000 + static_cast<int>(rd() % 15000) * 2;
  const std::string root = !o.snapshots.empty()
                               ? o.snapshots
                               : (fs::temp_directory_path() / ("kestro-video-loopback-" + std::to_string(nPort))).string();
  const std::string dirA = root + "/alice", dirB = root + "/bob";
  std::error_code ec;
  fs::create_directories(dirA, ec);
  fs::create_directories(dirB, ec);
  const std::string secs = std::to_string(o.seconds);
  std::unique_ptr<LossyForwarder> forwarder;
  int nCallPort = nPort;
  if (o.lossPercent >= 0) {
    forwarder = std::make_unique<LossyForwarder>(platform::MakeSockAddr("127.0.0.1", static_cast<uint16_t>(nPort)));
    testsupport::FaultKnobs knobs;
    knobs.dropPercent = o.lossPercent;
    knobs.seed = 16;
    forwarder->SetFaults(knobs);
    if (!forwarder->Start()) return 1;
    nCallPort = forwarder->GetPort();
    std::printf("video loopback through a forwarder on port %d losing %d%% of the datagrams each way\n", nCallPort,
                o.lossPercent);
  }
  std::vector<std::string> b{self, "--lib", strLib, "call", "listen", std::to_string(nPort), "--video-only",
                             "--login", "bob", "--peer", "alice", "--device", "kestro:synthetic",
                             "--snapshots", dirB, "--seconds", secs};
  std::vector<std::string> a{self, "--lib", strLib, "call", "connect", "127.0.0.1", std::to_string(nCallPort),
                             "--video-only", "--login", "alice", "--peer", "bob", "--device", "kestro:synthetic",
                             "--snapshots", dirA, "--seconds", secs};
  // Declared outside the branches so that whichever is started lives until both processes have
  // ended.
  testsupport::FakeAvRelay relay;
  testsupport::FakeSocks5Relay proxy;
  if (o.route == "relay") {
    if (!relay.Start()) return 1;
    const std::string r = "127.0.0.1:" + std::to_string(relay.GetPort());
    // Both ends are given the AV relay, whereas on the proxy route only alice is given the SOCKS5
    // relay.
    a.insert(a.end(), {"--av-server", r});
    b.insert(b.end(), {"--av-server", r});
  } else if (o.route == "proxy") {
    // Alice's datagrams go wrapped to the SOCKS5 relay, which must know her port.
    const int nLocalA = nPort + 4;
    if (!proxy.Start()) return 1;
    // The same port goes to the relay and to alice's --local-port. With nPort 31000 both use
    // 31004.
    proxy.SetClient(platform::MakeSockAddr("127.0.0.1", static_cast<uint16_t>(nLocalA)));
    a.insert(a.end(), {"--proxy", "127.0.0.1:" + std::to_string(proxy.GetPort()), "--local-port", std::to_string(nLocalA)});
  } else if (o.route != "direct") {
    std::fprintf(stderr, "unknown route %s\n", o.route.c_str());
    return 2;
  }
  std::printf("video loopback, route %s: bob listens on 127.0.0.1:%d, alice calls; pictures in %s\n", o.route.c_str(),
              nPort, root.c_str());
  // Flushed before the children start, so this text is not held back in the buffer behind their
  // output.
  std::fflush(stdout);
  const std::string ready = root + "/ready";
  // With a given --snapshots directory, a file from an earlier run would end the wait at once,
  // before bob listens.
  std::remove(ready.c_str());
  b.insert(b.end(), {"--ready", ready});
  const platform::ProcessHandle pb = platform::StartProcess(b);
  if (!WaitReady(ready, 20000)) std::fprintf(stderr, "bob did not report listening; alice calls anyway\n");
  const platform::ProcessHandle pa = platform::StartProcess(a);
  // In milliseconds: 10 seconds asked for gives 50000. Each of the two waits gets the full limit.
  const uint32_t limit = static_cast<uint32_t>(o.seconds + 40) * 1000;
  const int rb = platform::WaitProcess(pb, limit);
  const int ra = platform::WaitProcess(pa, limit);
  if (forwarder) {
    const auto counts = forwarder->GetFaultCounts();
    std::printf("forwarder: %d datagrams sent, %d dropped\n", counts.sent, counts.dropped);
    forwarder->Stop();
  }
  bool routed = true;
  if (o.route == "relay") {
    std::printf("relay forwarded %zu datagrams\n", relay.ForwardedCount());
    // Pictures that arrive do not prove the route, since the ends might have reached each other
    // directly. The run passes only if the relay itself saw traffic.
    routed = relay.ForwardedCount() > 0;
    relay.Stop();
  } else if (o.route == "proxy") {
    std::printf("the SOCKS5 relay saw %zu wrapped datagrams\n", proxy.FromClient().size());
    routed = !proxy.FromClient().empty();
    proxy.Stop();
  }
  const auto logA = ReadFrameLog(dirA + "/frames.log"), logB = ReadFrameLog(dirB + "/frames.log");
  // The first log is the sender's and the second the receiver's, where the pictures appear under
  // the sender's login.
  const Check ab = CheckDirection(logA, logB, RemoteSource("alice"), o.minFps);
  const Check ba = CheckDirection(logB, logA, RemoteSource("bob"), o.minFps);
  bool ok = ra == 0 && rb == 0 && routed;
  for (const auto& [name, c] : {std::pair<const char*, const Check&>{"alice -> bob", ab}, {"bob -> alice", ba}}) {
    std::printf("%s: %zu shown (%.1f a second), %zu missing, %zu misread, glass-to-glass median %.1f ms, p95 %.1f ms: %s\n",
                name, c.shown, c.fps, c.missing, c.misread, static_cast<double>(Percentile(c.latencyUs, 0.5)) / 1000.0,
                static_cast<double>(Percentile(c.latencyUs, 0.95)) / 1000.0, c.ok ? "OK" : c.why.c_str());
    ok = ok && c.ok;
  }
  std::printf("video loopback %s (alice %d, bob %d); pictures in %s\n", ok ? "OK" : "FAILED", ra, rb, root.c_str());
  return ok ? 0 : 1;
}

}  // namespace

// Looks at every word, wherever it stands, so the mode can be chosen before the arguments are
// parsed.
bool WantsVideoOnly(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--video-only") != args.end();
}

// Returns 2 when the command line does not fit: a refused option, no mode word, or the wrong
// number of plain words for the mode. Otherwise the result of the run is passed on, 0 for success.
// Options have been taken out by then, so "connect --seconds 5 HOST PORT" still counts three
// words.
int RunVideoCallMode(const std::string& strLib, const std::vector<std::string>& args) {
  VideoOptions o;
  if (!ParseVideoOptions(args, &o) || o.rest.empty()) return 2;
  if (o.rest[0] == "loopback" && o.rest.size() == 1) return RunVideoLoopback(strLib, o);
  if (o.rest[0] == "listen" && o.rest.size() == 2) return RunVideoEnd(strLib, true, "", std::atoi(o.rest[1].c_str()), o);
  if (o.rest[0] == "connect" && o.rest.size() == 3)
    return RunVideoEnd(strLib, false, o.rest[1], std::atoi(o.rest[2].c_str()), o);
  return 2;
}
