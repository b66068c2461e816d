// kestro_demo call listen PORT [options]
// kestro_demo call connect HOST PORT [options]
// kestro_demo call loopback [--route direct|relay|proxy|proxy-relay]
// Options: --login NAME, --peer LOGIN, --audio, --video (default both), --av-server H:P, --proxy H:P
// (--proxy2 H:P for the video session), --accepted (flag 0x80), --seconds N, --local-port P.
// Audio: --mic FILE.wav and --record FILE.wav (the library's KESTRO_AUDIO_IN/OUT; without them the
// system devices), --talk N (stay N seconds in the call, with a level meter of the recording),
// --mute-at MS and --unmute-at MS (Audio_SendData(0) and (1) that long into the talk, their monotonic
// times written to --mute-log FILE).
// call loopback --talk N: an audio call between the two processes, speech one way and a two-tone
// signal back, each recording checked against the other end's microphone; with --mute-check alice
// stops sending for two seconds and bob's recording must fall silent and come back.
// The audio session uses PORT, the video session PORT + 1, on both ends.
#include "tools/DemoCall.h"

#include <ctime>
#include <filesystem>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "core/KestroExports.h"
#include "platform/HostWindow.h"
#include "platform/Library.h"
#include "platform/Process.h"
#include "support/FakeAvRelay.h"
#include "support/FakeSocks5Relay.h"
#include "tools/DemoAudio.h"
#include "tools/DemoVideoCall.h"

namespace {

constexpr platform::UINT kConnected = 2025, kAccepted = 4406, kNotify = 0x49AF;

using Steady = std::chrono::steady_clock;
const Steady::time_point g_start = Steady::now();
std::string g_tag = "call";  // the end's login, so the two ends' lines can be told apart

std::string Hex(int n) {
  char sz[16];
  std::snprintf(sz, sizeof(sz), "0x%X", static_cast<unsigned>(n));
  return sz;
}

void Line(const char* pszFormat, const std::string& strText) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - g_start).count();
  std::printf("[%6lld ms] %-5s ", ms, g_tag.c_str());
  std::printf(pszFormat, strText.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

struct AvExports {
  PFN_AV_SetAvServer SetAvServer;
  PFN_AV_SetProxyServer SetProxyServer;
  PFN_Audio_InitData AudioInit;
  PFN_Audio_AddActorItem AudioAdd;
  PFN_Audio_Close AudioClose;
  PFN_Audio_Connect AudioConnect;
  PFN_Audio_GetActorState AudioState;
  PFN_Audio_SendData AudioSendData;
  PFN_Video_InitData VideoInit;
  PFN_Video_AddActorItem VideoAdd;
  PFN_Video_Close VideoClose;
  PFN_Video_Connect VideoConnect;
  PFN_Video_GetActorState VideoState;
};

bool LoadAv(const std::string& strLib, AvExports* x) {
  platform::LibraryHandle lib = platform::LoadDynamicLibrary(strLib);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", strLib.c_str());
    return false;
  }
  return Resolve(lib, "AV_SetAvServer", &x->SetAvServer) && Resolve(lib, "AV_SetProxyServer", &x->SetProxyServer) &&
         Resolve(lib, "Audio_InitData", &x->AudioInit) && Resolve(lib, "Audio_AddActorItem", &x->AudioAdd) &&
         Resolve(lib, "Audio_Close", &x->AudioClose) && Resolve(lib, "Audio_Connect", &x->AudioConnect) &&
         Resolve(lib, "Audio_GetActorState", &x->AudioState) && Resolve(lib, "Audio_SendData", &x->AudioSendData) && Resolve(lib, "Video_InitData", &x->VideoInit) &&
         Resolve(lib, "Video_AddActorItem", &x->VideoAdd) && Resolve(lib, "Video_Close", &x->VideoClose) &&
         Resolve(lib, "Video_Connect", &x->VideoConnect) && Resolve(lib, "Video_GetActorState", &x->VideoState);
}

std::string Bounded(const char* p, size_t n) {
  const void* end = std::memchr(p, '\0', n);
  return std::string(p, end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - p) : n);
}

bool SplitHostPort(const std::string& s, std::string* host, int* port) {
  const size_t n = s.rfind(':');
  if (n == std::string::npos) return false;
  *host = s.substr(0, n);
  *port = std::atoi(s.c_str() + n + 1);
  return !host->empty() && *port > 0;
}

struct Options {
  std::string login, peer, avServer, proxy, proxy2, route = "direct";
  bool audio = false, video = false, accepted = false;
  int seconds = 20, localPort = 0;
  std::vector<std::string> rest;
  std::string mic, record, speech = KESTRO_SPEECH_FILE;
  int talk = 0;
  bool missingMic = false;  // loopback: alice's microphone names a file that does not exist
  int loss = 0;             // loopback through the relay: the share of datagrams it drops, in percent
  std::string ready;        // listen: a file created once this end listens
  bool muteCheck = false;   // loopback: alice mutes mid-call, bob's recording is checked for it
  int muteAtMs = 0, unmuteAtMs = 0;
  std::string muteLog;
};

// Mid-call mute: how far after Audio_SendData(0) the far recording stays below the floor, and how
// loud it is again once Audio_SendData(1) has had time to bring the speech back.
constexpr double kMuteFloorDbfs = -60;
constexpr int64_t kMuteFallMs = 200;
constexpr int64_t kSpeechBackFromMs = 300, kSpeechBackToMs = 1500;
constexpr double kSpeechBackDbfs = -40;
// An Audio_Close in the middle of a call returns within this.
constexpr long long kCloseLimitMs = 1000;

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

bool ParseOptions(const std::vector<std::string>& args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--login" && more) o->login = args[++i];
    else if (a == "--peer" && more) o->peer = args[++i];
    else if (a == "--av-server" && more) o->avServer = args[++i];
    else if (a == "--proxy" && more) o->proxy = args[++i];
    else if (a == "--proxy2" && more) o->proxy2 = args[++i];
    else if (a == "--route" && more) o->route = args[++i];
    else if (a == "--seconds" && more) o->seconds = std::atoi(args[++i].c_str());
    else if (a == "--local-port" && more) o->localPort = std::atoi(args[++i].c_str());
    else if (a == "--mic" && more) o->mic = args[++i];
    else if (a == "--record" && more) o->record = args[++i];
    else if (a == "--speech" && more) o->speech = args[++i];
    else if (a == "--talk" && more) o->talk = std::atoi(args[++i].c_str());
    else if (a == "--missing-mic") o->missingMic = true;
    else if (a == "--loss" && more) o->loss = std::atoi(args[++i].c_str());
    else if (a == "--ready" && more) o->ready = args[++i];
    else if (a == "--mute-check") o->muteCheck = true;
    else if (a == "--mute-at" && more) o->muteAtMs = std::atoi(args[++i].c_str());
    else if (a == "--unmute-at" && more) o->unmuteAtMs = std::atoi(args[++i].c_str());
    else if (a == "--mute-log" && more) o->muteLog = args[++i];
    else if (a == "--audio") o->audio = true;
    else if (a == "--video") o->video = true;
    else if (a == "--accepted") o->accepted = true;
    else if (a.rfind("--", 0) == 0) return false;
    else o->rest.push_back(a);
  }
  if (!o->audio && !o->video) o->audio = o->video = true;
  return true;
}

struct Recorded {
  std::vector<platform::UINT> ids;
  std::vector<std::string> notifies;  // "command|pairs"
};

// Stays in the call, showing the state and the level of what this end hears; then its CPU time.
template <class Poll>
void Talk(const Options& o, const AvExports& x, Poll& poll) {
  demoaudio::CLevelMeter meter(o.record);
  const std::clock_t c0 = std::clock();
  const auto start = Steady::now();
  const auto end = start + std::chrono::seconds(o.talk);
  auto nextMeter = Steady::now();
  int64_t muteNs = 0, unmuteNs = 0;
  while (Steady::now() < end) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
    if (o.muteAtMs > 0 && muteNs == 0 && since >= o.muteAtMs) {
      muteNs = MonotonicNs();
      x.AudioSendData(0);
      Line("%s", "Audio_SendData(0)");
    }
    if (o.unmuteAtMs > 0 && muteNs != 0 && unmuteNs == 0 && since >= o.unmuteAtMs) {
      unmuteNs = MonotonicNs();
      x.AudioSendData(1);
      Line("%s", "Audio_SendData(1)");
    }
    platform::WaitForMessage(50);
    while (platform::PumpOne() == platform::PumpResult::Dispatched) poll();
    poll();
    if (!o.record.empty() && Steady::now() >= nextMeter) {
      const std::string level = meter.Poll();
      if (!level.empty()) Line("hears %s", level);
      nextMeter = Steady::now() + std::chrono::milliseconds(500);
    }
  }
  char cpu[64];
  std::snprintf(cpu, sizeof(cpu), "%.2f", static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
  Line("CPU seconds during the call: %s", cpu);
  if (!o.muteLog.empty()) {
    if (FILE* f = std::fopen(o.muteLog.c_str(), "w")) {
      std::fprintf(f, "%lld %lld\n", static_cast<long long>(muteNs), static_cast<long long>(unmuteNs));
      std::fclose(f);
    }
  }
}

int RunEnd(const std::string& strLib, bool bListen, const std::string& strHost, int nPort, const Options& o) {
  demoaudio::SetDevices(o.mic, o.record);  // read by the library's voice engine
  AvExports x{};
  if (!LoadAv(strLib, &x)) return 1;
  Recorded rec;
  HWND hwnd = platform::CreateHostWindow([&](HWND, platform::UINT msg, platform::WPARAM w, platform::LPARAM l) {
    if (msg == kConnected || msg == kAccepted) {
      rec.ids.push_back(msg);
      Line("message %s", std::to_string(msg) + " wParam " + std::to_string(w) + " lParam " + std::to_string(l));
    } else if (msg == kNotify && l != 0) {
      // The block lives only during this call: copied here.
      const char* p = reinterpret_cast<const char*>(l);
      const std::string command = Bounded(p, 30), pairs = Bounded(p + 30, 3026);
      rec.ids.push_back(msg);
      rec.notifies.push_back(command + "|" + pairs);
      Line("message WM_AV_NOTIFY %s", command + " " + pairs);
    }
    return platform::LRESULT{0};
  });
  if (hwnd == nullptr) return 1;
  const std::string login = !o.login.empty() ? o.login : (bListen ? "bob" : "alice");
  const std::string peer = !o.peer.empty() ? o.peer : (bListen ? "alice" : "bob");
  g_tag = login;
  int route = 0;
  std::string h;
  int p = 0;
  if (o.audio) Line("Audio_InitData -> %s", std::to_string(x.AudioInit(login.c_str(), hwnd)));
  if (o.video) Line("Video_InitData -> %s", std::to_string(x.VideoInit(login.c_str(), hwnd)));
  if (!o.avServer.empty() && SplitHostPort(o.avServer, &h, &p)) {
    x.SetAvServer(h.c_str(), p);
    Line("AV_SetAvServer(%s)", o.avServer);
    route |= 0x04;
  }
  if (!o.proxy.empty() && SplitHostPort(o.proxy, &h, &p)) {
    x.SetProxyServer(h.c_str(), p);
    Line("AV_SetProxyServer(%s)", o.proxy);
    route |= 0x08;
  }
  const int nFlags = (bListen ? 0x40 : 0) | (o.accepted ? 0x80 : 0) | route;
  const int nLocal = bListen ? nPort : (o.localPort != 0 ? o.localPort : 30000 + static_cast<int>(std::random_device()() % 20000));
  const std::string peerHost = bListen ? "127.0.0.1" : strHost;
  const int peerPort = bListen ? 0 : nPort;
  if (o.audio) {
    x.AudioAdd(peer.c_str(), peerHost.c_str(), peerPort, 0);
    Line("Audio_AddActorItem(%s)", peer);
    x.AudioConnect(nLocal, nFlags);
    Line("Audio_Connect(%s)", std::to_string(nLocal) + ", " + Hex(nFlags));
  }
  if (!o.proxy2.empty() && SplitHostPort(o.proxy2, &h, &p)) {
    x.SetProxyServer(h.c_str(), p);  // the video session's own proxy
    Line("AV_SetProxyServer(%s)", o.proxy2);
  }
  if (o.video) {
    x.VideoAdd(peer.c_str(), peerHost.c_str(), bListen ? 0 : peerPort + 1, 0);
    Line("Video_AddActorItem(%s)", peer);
    x.VideoConnect(nLocal + 1, nFlags);
    Line("Video_Connect(%s)", std::to_string(nLocal + 1) + ", " + Hex(nFlags));
  }
  if (!o.ready.empty()) MarkReady(o.ready);
  const int nSessions = (o.audio ? 1 : 0) + (o.video ? 1 : 0);
  int audioState = -1, videoState = -1;
  auto poll = [&] {
    if (o.audio) {
      const int s = x.AudioState(peer.c_str());
      if (s != audioState) Line("Audio_GetActorState(%s", peer + ") -> " + std::to_string(s));
      audioState = s;
    }
    if (o.video) {
      const int s = x.VideoState(peer.c_str());
      if (s != videoState) Line("Video_GetActorState(%s", peer + ") -> " + std::to_string(s));
      videoState = s;
    }
  };
  auto done = [&] {
    if ((o.audio && audioState != 3) || (o.video && videoState != 3)) return false;
    int connected = 0, accepted = 0;
    bool acceptedFirst = true;
    for (platform::UINT id : rec.ids) {
      if (id == kAccepted) ++accepted;
      if (id == kConnected && ++connected > accepted && bListen && o.accepted) acceptedFirst = false;
    }
    if (connected < nSessions || (bListen && o.accepted && (accepted < nSessions || !acceptedFirst))) return false;
    const std::string want = "LoginName=" + peer;
    bool gotAudio = !o.audio, gotVideo = !o.video;
    for (const auto& n : rec.notifies) {
      if (n == "_BeginAudio|" + want) gotAudio = true;
      if (n == "_BeginVideo|" + want) gotVideo = true;
    }
    return gotAudio && gotVideo;
  };
  const auto deadline = Steady::now() + std::chrono::seconds(o.seconds);
  bool ok = false;
  auto lastPoll = Steady::now() - std::chrono::seconds(1);
  while (Steady::now() < deadline) {
    platform::WaitForMessage(50);
    while (platform::PumpOne() == platform::PumpResult::Dispatched) poll();
    if (Steady::now() - lastPoll >= std::chrono::milliseconds(50)) {
      poll();
      lastPoll = Steady::now();
    }
    if (!ok && done()) {
      ok = true;
      Line("%s", "connected: every session at state 3 with its messages");
      if (o.talk > 0) Talk(o, x, poll);
      // Stay a moment so the peer sees its own messages before this end closes.
      const auto hold = Steady::now() + std::chrono::milliseconds(1500);
      while (Steady::now() < hold) {
        platform::WaitForMessage(50);
        while (platform::PumpOne() == platform::PumpResult::Dispatched) {
        }
      }
      break;
    }
  }
  if (!ok) Line("%s", "not connected in time");
  const auto t0 = Steady::now();
  if (o.audio) Line("Audio_Close -> %s", std::to_string(x.AudioClose()));
  if (o.video) Line("Video_Close -> %s", std::to_string(x.VideoClose()));
  const long long closeMs = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
  Line("close took %s ms", std::to_string(closeMs));
  if (o.talk > 0 && closeMs > kCloseLimitMs) {
    Line("%s", "the close in the middle of the call took too long");
    ok = false;
  }
  platform::DestroyHostWindow(hwnd);
  return ok ? 0 : 1;
}

// Bob's recording against the times alice muted and unmuted: silent within kMuteFallMs, speech again after.
bool CheckMute(const std::string& strLog, const std::string& strRecording) {
  long long muteNs = 0, unmuteNs = 0;
  FILE* f = std::fopen(strLog.c_str(), "r");
  const bool read = f != nullptr && std::fscanf(f, "%lld %lld", &muteNs, &unmuteNs) == 2;
  if (f != nullptr) std::fclose(f);
  if (!read || muteNs == 0 || unmuteNs <= muteNs) {
    std::printf("mute check: alice logged no mute and unmute\n");
    return false;
  }
  constexpr int64_t kMs = 1000000;
  // The first 10-ms step after the mute from which the recording stays below the floor until the unmute.
  int64_t fallMs = -1;
  for (int64_t d = 0; d <= (unmuteNs - muteNs) / kMs - 20 && fallMs < 0; d += 10) {
    double level = 0;
    if (demoaudio::PeakLevelBetween(strRecording, muteNs + d * kMs, unmuteNs, &level) && level < kMuteFloorDbfs)
      fallMs = d;
  }
  double muted = 0, back = 0;
  const bool bMuted = demoaudio::PeakLevelBetween(strRecording, muteNs + kMuteFallMs * kMs, unmuteNs, &muted);
  const bool bBack = demoaudio::PeakLevelBetween(strRecording, unmuteNs + kSpeechBackFromMs * kMs,
                                                 unmuteNs + kSpeechBackToMs * kMs, &back);
  const bool ok = bMuted && bBack && muted < kMuteFloorDbfs && back > kSpeechBackDbfs;
  std::printf("mute check: bob's recording below %.0f dBFS %lld ms after Audio_SendData(0) (loudest %.1f dBFS from "
              "%lld ms on), %.1f dBFS after Audio_SendData(1): %s\n",
              kMuteFloorDbfs, static_cast<long long>(fallMs), muted, static_cast<long long>(kMuteFallMs), back,
              ok ? "OK" : "FAILED");
  return ok;
}

int RunLoopback(const std::string& strLib, const Options& o) {
  const std::string self = platform::SelfPath();
  std::random_device rd;
  const int nPortB = 31000 + static_cast<int>(rd() % 15000) * 2, nPortA = nPortB + 4;
  testsupport::FakeAvRelay relay;
  testsupport::FakeSocks5Relay proxyAudio, proxyVideo;
  std::vector<std::string> a{self, "--lib", strLib, "call", "connect", "127.0.0.1", std::to_string(nPortB),
                             "--login", "alice", "--peer", "bob", "--local-port", std::to_string(nPortA),
                             "--seconds", std::to_string(o.seconds)};
  std::vector<std::string> b{self, "--lib", strLib, "call", "listen", std::to_string(nPortB), "--login", "bob",
                             "--peer", "alice", "--accepted", "--seconds", std::to_string(o.seconds)};
  const bool bRelay = o.route == "relay" || o.route == "proxy-relay";
  const bool bProxy = o.route == "proxy" || o.route == "proxy-relay";
  if (!bRelay && !bProxy && o.route != "direct") {
    std::fprintf(stderr, "unknown route %s\n", o.route.c_str());
    return 2;
  }
  if (bRelay) {
    if (!relay.Start()) return 1;
    if (o.loss > 0) {
      testsupport::FaultKnobs knobs;
      knobs.dropPercent = o.loss;
      knobs.seed = 5;
      relay.SetFaults(knobs);
    }
    const std::string r = "127.0.0.1:" + std::to_string(relay.GetPort());
    a.insert(a.end(), {"--av-server", r});
    b.insert(b.end(), {"--av-server", r});
  }
  if (bProxy) {
    if (!proxyAudio.Start() || !proxyVideo.Start()) return 1;
    proxyAudio.SetClient(platform::MakeSockAddr("127.0.0.1", static_cast<uint16_t>(nPortA)));
    proxyVideo.SetClient(platform::MakeSockAddr("127.0.0.1", static_cast<uint16_t>(nPortA + 1)));
    a.insert(a.end(), {"--proxy", "127.0.0.1:" + std::to_string(proxyAudio.GetPort()), "--proxy2",
                       "127.0.0.1:" + std::to_string(proxyVideo.GetPort())});
  }
  // The audio call: each end's microphone and recording in a folder of its own.
  std::filesystem::path dir;
  std::string micA, micB, recA, recB, muteLog;
  if (o.talk > 0) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec) / ("kestro-call-" + std::to_string(nPortB));
    std::filesystem::create_directories(dir, ec);
    micA = (dir / "alice-mic.wav").string();
    micB = (dir / "bob-mic.wav").string();
    recA = (dir / "alice-hears.wav").string();
    recB = (dir / "bob-hears.wav").string();
    if (!std::filesystem::copy_file(o.speech, micA, std::filesystem::copy_options::overwrite_existing, ec) ||
        !demoaudio::WriteTwoToneFile(micB, o.talk + 2.0)) {
      std::fprintf(stderr, "cannot prepare the call's sound files in %s (speech %s)\n", dir.string().c_str(),
                   o.speech.c_str());
      return 1;
    }
    const std::string talk = std::to_string(o.talk);
    // Without a microphone alice's engine finds no device: the call still connects, with no voice channel.
    a.insert(a.end(), {"--audio", "--mic", o.missingMic ? (dir / "missing.wav").string() : micA, "--record", recA,
                       "--talk", talk});
    b.insert(b.end(), {"--audio", "--mic", micB, "--record", recB, "--talk", talk});
    if (o.muteCheck) {
      if (o.talk < 6) {
        std::fprintf(stderr, "--mute-check needs --talk 6 or more\n");
        return 1;
      }
      muteLog = (dir / "alice-mute.txt").string();
      a.insert(a.end(), {"--mute-at", "2000", "--unmute-at", "4000", "--mute-log", muteLog});
    }
  }
  std::printf("call loopback, route %s: bob listens on 127.0.0.1:%d, alice connects from %d\n", o.route.c_str(),
              nPortB, nPortA);
  std::fflush(stdout);
  const std::string ready = (std::filesystem::temp_directory_path() / ("kestro-ready-" + std::to_string(nPortB))).string();
  std::remove(ready.c_str());
  b.insert(b.end(), {"--ready", ready});
  const platform::ProcessHandle pb = platform::StartProcess(b);
  if (!WaitReady(ready, 20000)) std::fprintf(stderr, "bob did not report listening; alice calls anyway\n");
  const platform::ProcessHandle pa = platform::StartProcess(a);
  const uint32_t limit = static_cast<uint32_t>(o.seconds + o.talk + 30) * 1000;
  const int rb = platform::WaitProcess(pb, limit);
  const int ra = platform::WaitProcess(pa, limit);
  bool ok = ra == 0 && rb == 0;
  if (bRelay) {
    const testsupport::FaultCounts faults = relay.GetFaultCounts();
    std::printf("relay forwarded %zu datagrams (sent %d, dropped %d)\n", relay.ForwardedCount(), faults.sent,
                faults.dropped);
    ok = ok && relay.ForwardedCount() > 0;
  }
  if (bProxy) {
    std::printf("proxies saw %zu and %zu wrapped datagrams\n", proxyAudio.FromClient().size(),
                proxyVideo.FromClient().size());
    ok = ok && !proxyAudio.FromClient().empty() && !proxyVideo.FromClient().empty();
  }
  if (o.talk > 0 && o.missingMic) {
    std::printf("alice had no microphone: both ends connected and closed (%s)\n", ok ? "as they should" : "they did not");
  } else if (o.talk > 0) {
    // Bob hears alice's speech, alice hears bob's tones; neither hears its own microphone.
    // Delay against the microphone; quality and band energy against the codec-only decode.
    const std::string refA = (dir / "alice-codec-only.wav").string(), refB = (dir / "bob-codec-only.wav").string();
    demoaudio::WriteCodecOnlyFile(micA, refA);
    demoaudio::WriteCodecOnlyFile(micB, refB);
    demoaudio::CallFigures toBob = demoaudio::Analyse(refA, recB, micB);
    demoaudio::CallFigures toAlice = demoaudio::Analyse(refB, recA, micA);
    const demoaudio::CallFigures delayBob = demoaudio::Analyse(micA, recB, ""),
                                 delayAlice = demoaudio::Analyse(micB, recA, "");
    toBob.delayMs = delayBob.delayMs;
    toBob.delaySpreadMs = delayBob.delaySpreadMs;
    toBob.delayP95Ms = delayBob.delayP95Ms;
    toAlice.delayMs = delayAlice.delayMs;
    toAlice.delaySpreadMs = delayAlice.delaySpreadMs;
    toAlice.delayP95Ms = delayAlice.delayP95Ms;
    demoaudio::ReadPlayoutStats(recB, &toBob);
    demoaudio::ReadPlayoutStats(recA, &toAlice);
    toBob.bAligned = toBob.bAligned && delayBob.bAligned;
    toAlice.bAligned = toAlice.bAligned && delayAlice.bAligned;
    std::printf("speech alice -> bob: %s\n", demoaudio::Describe(toBob).c_str());
    std::printf("tones  bob -> alice: %s\n", demoaudio::Describe(toAlice).c_str());
    std::printf("recordings in %s\n", dir.string().c_str());
    if (o.muteCheck) ok = CheckMute(muteLog, recB) && ok;
    for (const std::string& rec : {recA, recB}) {
      const std::string why = demoaudio::CheckClosedWav(rec);
      if (!why.empty()) std::printf("%s after the close: %s\n", rec.c_str(), why.c_str());
      ok = ok && why.empty();
    }
    for (const demoaudio::CallFigures* f : {&toBob, &toAlice}) {
      // The muted stretch is not the speech it is compared with: that direction is judged by the mute.
      if (o.muteCheck && f == &toBob) continue;
      // Goals at no loss: delay at most 150 ms with no growing queue, 15 dB against the codec alone, the
      // wide band kept, and no echo of this side's own microphone.
      // With loss: a median of 300 ms, at most 3 % of the slots concealed, and 12 dB (the benchmark
      // holds the call to its tighter 200-ms goal and reports it).
      const bool lossy = o.loss > 0;
      ok = ok && f->bAligned && f->delayMs <= (lossy ? 300 : 150) && (lossy || std::abs(f->delaySpreadMs) <= 60) &&
           f->segSnrDb >= (lossy ? 12 : 15) && std::abs(f->bandDb) <= 10 && f->ownPeak < 0.3 &&
           (!lossy || (f->concealedSlots >= 0 && f->ConcealedPercent() <= 3.0));
    }
  }
  relay.Stop();
  proxyAudio.Stop();
  proxyVideo.Stop();
  std::printf("call loopback %s (alice %d, bob %d)\n", ok ? "OK" : "FAILED", ra, rb);
  return ok ? 0 : 1;
}

}  // namespace

int RunCallMode(const std::string& strLib, const std::vector<std::string>& args) {
  if (WantsVideoOnly(args)) return RunVideoCallMode(strLib, args);
  Options o;
  if (!ParseOptions(args, &o) || o.rest.empty()) return 2;
  if (o.rest[0] == "loopback" && o.rest.size() == 1) return RunLoopback(strLib, o);
  if (o.rest[0] == "listen" && o.rest.size() == 2) return RunEnd(strLib, true, "", std::atoi(o.rest[1].c_str()), o);
  if (o.rest[0] == "connect" && o.rest.size() == 3) {
    return RunEnd(strLib, false, o.rest[1], std::atoi(o.rest[2].c_str()), o);
  }
  return 2;
}

void MarkReady(const std::string& path) {
  if (std::FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

bool WaitReady(const std::string& path, int timeoutMs) {
  // Another process's file: nothing to wait on but its appearance, looked for every 5 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::remove(path.c_str());
  return true;
}
