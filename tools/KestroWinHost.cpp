// A small Windows host: a real window, Kestro.dll loaded at run time, all 28 exports resolved by name
// and by ordinal (the same address), and
//   kestro_winhost [DLL]       one loopback transfer polled from the window's timer; 0 when the received
//                              file equals the source;
//   kestro_winhost call [DLL]  a call: a second instance of this program listens (0x40|0x80), this one
//                              connects its audio and video sessions to it; each checks its messages,
//                              notifications and actor states, stays a few seconds in the audio call
//                              (WAV devices: its own two-tone microphone, a recording of what it
//                              hears), checks that the recording matches the other end's microphone
//                              and exits with a code;
//   kestro_winhost video [DLL]  a video call with a second instance (WinHostVideo.cpp).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/KestroExports.h"
#include "tools/DemoAudio.h"

namespace {

// Runs one of three checks, chosen by the first argument, and turns its outcome into the exit
// code. In each mode ResolveAll must succeed on the loaded DLL before a library function is
// called. The transfer and the audio call share one shape: a 50 ms timer makes the window
// procedure poll the library, the verdict goes into g_host or g_call, and destroying the window
// posts the quit message that lets the message loop return for closing and reporting. For a call
// the parent starts this program again, both processes run the same function as bob (listening) or
// alice (calling), and the parent passes only if both exit codes are 0.
struct Host {
  PFN_File_CreateTrans CreateTrans = nullptr;
  PFN_File_Close Close = nullptr;
  PFN_File_Conect Conect = nullptr;
  PFN_File_GetPercent GetPercent = nullptr;
  PFN_File_IsDone IsDone = nullptr;
  std::string src, dst, saveDir;
  DWORD start = 0;
  // Stays 1 until WndProc has compared the files, so a timeout or a failed connect reports failure
  // without setting anything.
  int result = 1;
};

// Global because a window procedure receives no context argument of its own; main fills it before
// the timer starts.
Host g_host;
constexpr UINT_PTR kTimer = 1;

// GetTempPathA ends its result with a backslash, so the name is appended directly. The process id
// keeps two running instances apart. The folder is not created here: the transfer creates it,
// while the video mode uses the string only as the start of a log file name.
std::string TempFolder() {
  char buf[MAX_PATH];
  GetTempPathA(MAX_PATH, buf);
  char name[64];
  std::snprintf(name, sizeof(name), "kestro_winhost_%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  return std::string(buf) + name;
}

// Fills the file from a linear congruential generator with a fixed seed, so a given size produces
// the same bytes on each run. Unsigned arithmetic wraps by definition, which the generator depends
// on.
bool WriteSample(const std::string& path, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  unsigned x = 12345;
  std::vector<unsigned char> b(n);
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after short periods.
    // The first step gives x = 0xD3DC167E, so the first byte is 0xDC.
    c = static_cast<unsigned char>(x >> 16);
  }
  const bool ok = std::fwrite(b.data(), 1, n, f) == n;
  std::fclose(f);
  return ok;
}

// A file that cannot be opened gives an empty vector, the same as an empty file. The sample is not
// empty, so a missing received file compares as different from it.
std::vector<char> ReadAll(const std::string& path) {
  std::vector<char> b;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TIMER && wp == kTimer) {
    // The last argument picks the side: 1 goes with the sending transfer and 0 with the receiving
    // one, here and in the IsDone calls. The value is a fraction, so 0.5 shows as 50%.
    const float f = g_host.GetPercent("win-send", 1);
    char title[128];
    std::snprintf(title, sizeof(title), "Kestro host - %.0f%%", f * 100.0f);
    SetWindowTextA(hwnd, title);
    // Both ends must report done, since the file comparison below needs the receiver to have
    // finished as well as the sender.
    const bool bDone = g_host.IsDone("win-send", 1) && g_host.IsDone("win-recv", 0);
    // Unsigned subtraction gives the right elapsed time even when the tick count wraps. The two
    // minutes run from just before the connect, so they include the time to connect.
    if (bDone || GetTickCount() - g_host.start > 120000) {
      KillTimer(hwnd, kTimer);
      if (bDone) {
        const bool bSame = ReadAll(g_host.dst) == ReadAll(g_host.src);
        // A received file with the .TPELK suffix still on disk counts as a leftover partial and
        // fails the run even when the contents match.
        const bool bPartial = GetFileAttributesA((g_host.dst + ".TPELK").c_str()) != INVALID_FILE_ATTRIBUTES;
        std::printf("transfer done: identical %s, partial left %s, percent %.2f\n", bSame ? "yes" : "NO",
                    bPartial ? "YES" : "no", g_host.GetPercent("win-recv", 0));
        g_host.result = bSame && !bPartial ? 0 : 1;
      } else {
        std::printf("transfer did not complete\n");
      }
      // DestroyWindow sends WM_DESTROY straight back into this procedure, which posts the quit
      // message that ends the loop in main.
      DestroyWindow(hwnd);
    }
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// MAKEINTRESOURCEA puts the ordinal where the name pointer would go, which makes GetProcAddress
// look up by number. Equal addresses prove that both routes reach one function. *out is written
// only on success.
template <typename T>
bool Resolve(HMODULE lib, const char* name, WORD ordinal, T* out) {
  FARPROC byName = GetProcAddress(lib, name);
  FARPROC byOrdinal = GetProcAddress(lib, MAKEINTRESOURCEA(ordinal));
  if (byName == nullptr || byName != byOrdinal) {
    std::printf("export %s at ordinal %u: not found or not the same\n", name, ordinal);
    return false;
  }
  *out = reinterpret_cast<T>(reinterpret_cast<void*>(byName));
  return true;
}

// Every export, by name and by ordinal.
bool ResolveAll(HMODULE lib) {
  static const struct {
    const char* name;
    WORD ordinal;
  } table[] = {{"AV_SetAvServer", 1},          {"AV_SetProxyServer", 2},        {"Audio_InitData", 3},
               {"Audio_AddActorItem", 4},      {"Audio_Close", 5},              {"Audio_Connect", 6},
               {"Audio_GetActorState", 7},     {"Audio_RemoveActorItem", 8},    {"Audio_SendData", 9},
               {"Video_AddActorItem", 10},     {"Video_Close", 11},             {"Video_Connect", 12},
               {"Video_GetActorState", 13},    {"Video_RemoveActorItem", 14},   {"Video_InitData", 15},
               {"Video_InitCaptureData", 16},  {"Video_GetCapImgHeight", 17},   {"Video_GetCapImgWidth", 18},
               {"Video_SetRemoteActorInfo", 19}, {"Video_SetRemoteVideoDPI", 20}, {"Video_ShowFullScreen", 21},
               {"Video_ResetCaptureInfo", 22}, {"Video_ResetRemoteInfo", 23},   {"File_CreateTrans", 35},
               {"File_Close", 36},             {"File_Conect", 37},             {"File_GetPercent", 38},
               {"File_IsDone", 39}};
  // Stops at the first export that fails, after Resolve has printed its name. The addresses are
  // dropped, as this pass only proves that they exist; callers look up the ones they need again.
  for (const auto& e : table) {
    void* p = nullptr;
    if (!Resolve(lib, e.name, e.ordinal, &p)) return false;
  }
  return true;
}

// ---- the call ----------------------------------------------------------------------------------------

constexpr UINT kConnected = 2025, kAccepted = 4406, kNotify = 0x49AF;
// Differs from kTimer, though each timer belongs to its own window and the two windows are not
// used in the same run.
constexpr UINT_PTR kCallTimer = 2;
constexpr DWORD kTalkMs = 4000;  // the audio call after both sessions connected

// What one end of the call has seen so far. ids keeps the messages in order of arrival and is
// never trimmed, because CallComplete judges the order as well as the counts. ok is set once and
// not cleared, so a peer that leaves during the talk time does not undo a call that was complete.
struct Call {
  bool listen = false;
  std::string peer;
  std::vector<UINT> ids;
  std::vector<std::string> notifies;  // "command|pairs", copied inside the handler
  PFN_Audio_GetActorState AudioState = nullptr;
  PFN_Video_GetActorState VideoState = nullptr;
  DWORD start = 0, doneAt = 0;
  bool ok = false;
};

Call g_call;

// True once both sessions are in state 3 and the exact messages and notifications have arrived.
// The caller needs two 2025 and no 4406; the listener needs two of each. Since ids only grows, one
// message too many keeps this false for the rest of the run.
bool CallComplete() {
  if (g_call.AudioState(g_call.peer.c_str()) != 3 || g_call.VideoState(g_call.peer.c_str()) != 3) return false;
  int connected = 0, accepted = 0;
  for (UINT id : g_call.ids) {
    if (id == kAccepted) ++accepted;
    // On the listening end the connected count may never pass the accepted count. 4406, 2025,
    // 4406, 2025 passes, and so does 4406, 4406, 2025, 2025; a leading 2025 makes it 1 > 0 and
    // fails.
    if (id == kConnected && ++connected > accepted && g_call.listen) return false;  // 4406 comes first
  }
  if (connected != 2 || accepted != (g_call.listen ? 2 : 0)) return false;
  // Notifications carry the name in the case given to AddActorItem, whereas g_call.peer is upper
  // case to exercise the lookup. The listener therefore expects LoginName=alice while it asks for
  // the state of ALICE.
  const std::string want = std::string("LoginName=") + (g_call.listen ? "alice" : "bob");  // as added
  bool a = false, v = false;
  for (const auto& n : g_call.notifies) {
    a = a || n == "_BeginAudio|" + want;
    v = v || n == "_BeginVideo|" + want;
  }
  return a && v;
}

LRESULT CALLBACK CallProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kConnected || msg == kAccepted) {
    // Nonzero parameters are only reported; the message still counts.
    if (wp != 0 || lp != 0) std::printf("message %u with (%lu, %ld)\n", msg, (unsigned long)wp, (long)lp);
    g_call.ids.push_back(msg);
    return 0;
  }
  if (msg == kNotify && lp != 0) {
    // lp points to a fixed layout: the command in the first 30 bytes, the pairs in the 3026 after
    // it. strnlen keeps each read inside its field when a text fills it without a terminator. Both
    // are copied into strings before returning, so the pointer is not used afterwards.
    const char* p = reinterpret_cast<const char*>(lp);
    const std::string command(p, strnlen(p, 30)), pairs(p + 30, strnlen(p + 30, 3026));
    g_call.notifies.push_back(command + "|" + pairs);
    return 0;
  }
  if (msg == WM_TIMER && wp == kCallTimer) {
    const DWORD now = GetTickCount();
    // Checked only until it first succeeds, so doneAt marks the start of the talk time and does
    // not move.
    if (!g_call.ok && CallComplete()) {
      g_call.ok = true;
      g_call.doneAt = now;
    }
    // Once complete, stay a moment so the other end sees its own messages, then end.
    if ((g_call.ok && now - g_call.doneAt > kTalkMs) || now - g_call.start > 60000) {
      KillTimer(hwnd, kCallTimer);
      DestroyWindow(hwnd);
    }
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// Does not check for a missing export, so call it only after ResolveAll has succeeded on the same
// library.
template <typename T>
T Get(HMODULE lib, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

// The call's sound files, in one folder per call: <role>-mic.wav, <role>-hears.wav, <role>-ref.wav.
std::string CallFile(int port, const char* role, const char* what) {
  char buf[MAX_PATH];
  GetTempPathA(MAX_PATH, buf);
  char name[96];
  std::snprintf(name, sizeof(name), "kestro_call_%d", port);
  const std::string dir = std::string(buf) + name;
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir + "\\" + role + "-" + what + ".wav";
}

// Before the library loads: this end's microphone and recording for the voice engine.
bool PrepareCallAudio(int port, bool bListen) {
  const char* me = bListen ? "bob" : "alice";
  const std::string mic = CallFile(port, me, "mic");
  // The last argument differs between the ends, so a recording can be told apart from this end's
  // own microphone.
  if (!demoaudio::WriteTwoToneFile(mic, 12.0, bListen ? 1 : 0)) return false;
  demoaudio::SetDevices(mic, CallFile(port, me, "hears"));
  return true;
}

// Runs one end from window creation to verdict and returns 0 only when the call completed and the
// sound matched. PrepareCallAudio must have run with the same port before the library was loaded.
int RunCall(HMODULE lib, bool bListen, int port) {
  g_call.listen = bListen;
  g_call.peer = bListen ? "ALICE" : "BOB";  // looked up without regard to case
  g_call.AudioState = Get<PFN_Audio_GetActorState>(lib, "Audio_GetActorState");
  g_call.VideoState = Get<PFN_Video_GetActorState>(lib, "Video_GetActorState");
  WNDCLASSA wc = {};
  wc.lpfnWndProc = CallProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "KestroCallWindow";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowA(wc.lpszClassName, bListen ? "Kestro call (bob)" : "Kestro call (alice)",
                            WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320, 120, nullptr, nullptr,
                            wc.hInstance, nullptr);
  if (hwnd == nullptr) return 1;
  const char* me = bListen ? "bob" : "alice";
  const char* peer = bListen ? "alice" : "bob";
  Get<PFN_Audio_InitData>(lib, "Audio_InitData")(me, hwnd);
  Get<PFN_Video_InitData>(lib, "Video_InitData")(me, hwnd);
  // Only the caller names a port for its peer; the listener passes 0 and waits to be reached. With
  // port 32468, alice reaches bob's audio at 32468 and his video at 32469.
  Get<PFN_Audio_AddActorItem>(lib, "Audio_AddActorItem")(peer, "127.0.0.1", bListen ? 0 : port, 0);
  Get<PFN_Video_AddActorItem>(lib, "Video_AddActorItem")(peer, "127.0.0.1", bListen ? 0 : port + 1, 0);
  // Four consecutive ports serve one call on the same machine: bob takes port and port + 1, alice
  // port + 2 and port + 3.
  const int local = bListen ? port : port + 2, flags = bListen ? 0x40 | 0x80 : 0;
  g_call.start = GetTickCount();
  Get<PFN_Audio_Connect>(lib, "Audio_Connect")(local, flags);
  Get<PFN_Video_Connect>(lib, "Video_Connect")(local + 1, flags);
  SetTimer(hwnd, kCallTimer, 50, nullptr);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  const DWORD t0 = GetTickCount();
  // Both sessions are closed before the sound files are analysed, and the time this takes is
  // printed.
  Get<PFN_Audio_Close>(lib, "Audio_Close")();
  Get<PFN_Video_Close>(lib, "Video_Close")();
  std::printf("%s: %s, %zu messages, %zu notifications, close %lu ms\n", me, g_call.ok ? "connected" : "NOT connected",
              g_call.ids.size(), g_call.notifies.size(), static_cast<unsigned long>(GetTickCount() - t0));
  // What this end heard against the other end's microphone through the codec alone.
  const std::string ref = CallFile(port, me, "ref");
  demoaudio::WriteCodecOnlyFile(CallFile(port, peer, "mic"), ref);
  const demoaudio::CallFigures f = demoaudio::Analyse(ref, CallFile(port, me, "hears"), CallFile(port, me, "mic"));
  // Passing needs the recording to line up with the reference, a segmental signal-to-noise ratio
  // of at least 15 dB, and little of this end's own microphone in it (ownPeak below 0.3). The
  // reference has been through the codec too, so coding loss alone does not count against the
  // call.
  const bool heard = f.bAligned && f.segSnrDb >= 15 && f.ownPeak < 0.3;
  std::printf("%s hears %s: %s\n", me, peer, demoaudio::Describe(f).c_str());
  std::fflush(stdout);
  return g_call.ok && heard ? 0 : 1;
}

}  // namespace

// Declared outside the unnamed namespace: inside it the name would be local to this file and would
// not link to the definition elsewhere.
int RunVideoEnd(HMODULE lib, bool bListen, int port, const std::string& frameLog);

// The words video-listen and call-listen, followed by a port, are what a parent passes to the
// second instance it starts. A first argument that selects no mode is taken as the DLL path.
int main(int argc, char** argv) {
  const bool bVideo = argc > 1 && std::strcmp(argv[1], "video") == 0;
  const bool bVideoListen = argc > 2 && std::strcmp(argv[1], "video-listen") == 0;
  if (bVideo || bVideoListen) {
    // The test pattern as the camera, set before the library reads its environment.
    SetEnvironmentVariableA("KESTRO_SYNTHETIC_CAMERA", "1");
    // The C runtime keeps its own copy of the environment, so both are set: getenv reads that
    // copy, GetEnvironmentVariable the process block.
    _putenv("KESTRO_SYNTHETIC_CAMERA=1");
    // Each end's renderers log what they showed.
    const std::string frameLog = TempFolder() + (bVideoListen ? "-bob-frames.log" : "-alice-frames.log");
    DeleteFileA(frameLog.c_str());
    SetEnvironmentVariableA("KESTRO_VIDEO_FRAME_LOG", frameLog.c_str());
    _putenv(("KESTRO_VIDEO_FRAME_LOG=" + frameLog).c_str());
    const char* videoDll = bVideoListen ? (argc > 3 ? argv[3] : "Kestro.dll") : (argc > 2 ? argv[2] : "Kestro.dll");
    HMODULE videoLib = LoadLibraryA(videoDll);
    if (videoLib == nullptr || !ResolveAll(videoLib)) return 1;
    if (bVideoListen) return RunVideoEnd(videoLib, true, std::atoi(argv[2]), frameLog);
    const int port = 32000 + static_cast<int>(GetCurrentProcessId() % 10000) * 2;
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    char cmd[2 * MAX_PATH + 64];
    std::snprintf(cmd, sizeof(cmd), "\"%s\" video-listen %d \"%s\"", self, port, videoDll);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(self, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 1;
    CloseHandle(pi.hThread);
    const int mine = RunVideoEnd(videoLib, false, port, frameLog);
    // Starts as failure, so an exit code that cannot be read fails the run. A second instance
    // still running after 90 seconds is ended with code 1.
    DWORD theirs = 1;
    if (WaitForSingleObject(pi.hProcess, 90000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    GetExitCodeProcess(pi.hProcess, &theirs);
    CloseHandle(pi.hProcess);
    std::printf("%s\n", mine == 0 && theirs == 0 ? "Windows host: video call OK" : "Windows host: video call FAILED");
    std::fflush(stdout);
    return mine == 0 && theirs == 0 ? 0 : 1;
  }
  const bool bCall = argc > 1 && std::strcmp(argv[1], "call") == 0;
  const bool bListen = argc > 2 && std::strcmp(argv[1], "call-listen") == 0;
  const char* dll = bListen ? (argc > 3 ? argv[3] : "Kestro.dll") : bCall ? (argc > 2 ? argv[2] : "Kestro.dll")
                                                                          : (argc > 1 ? argv[1] : "Kestro.dll");
  // The parent derives an even port from its process id and hands it to the listener. Id 1234
  // gives 30000 + 1234 * 2 = 32468; the highest base is 49998, so all four ports stay below 65536.
  const int callPort = bListen ? std::atoi(argv[2]) : 30000 + static_cast<int>(GetCurrentProcessId() % 10000) * 2;
  if ((bListen || bCall) && !PrepareCallAudio(callPort, bListen)) {
    std::printf("cannot write the call's sound files\n");
    return 1;
  }
  HMODULE lib = LoadLibraryA(dll);
  if (lib == nullptr) {
    std::printf("cannot load %s (error %lu)\n", dll, static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  if (!ResolveAll(lib)) return 1;
  if (bListen) return RunCall(lib, true, callPort);
  if (bCall) {
    const int port = callPort;
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    char cmd[2 * MAX_PATH + 64];
    // The quotes keep paths with spaces as single arguments. Handles are inherited below, so the
    // second instance can write to the same redirected output.
    std::snprintf(cmd, sizeof(cmd), "\"%s\" call-listen %d \"%s\"", self, port, dll);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(self, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      std::printf("cannot start the listening instance (error %lu)\n", static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    CloseHandle(pi.hThread);
    const int mine = RunCall(lib, false, port);
    DWORD theirs = 1;
    if (WaitForSingleObject(pi.hProcess, 90000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    GetExitCodeProcess(pi.hProcess, &theirs);
    CloseHandle(pi.hProcess);
    std::printf("%s\n", mine == 0 && theirs == 0 ? "Windows host: call OK" : "Windows host: call FAILED");
    std::fflush(stdout);
    return mine == 0 && theirs == 0 ? 0 : 1;
  }
  if (!Resolve(lib, "File_CreateTrans", 35, &g_host.CreateTrans) || !Resolve(lib, "File_Close", 36, &g_host.Close) ||
      !Resolve(lib, "File_Conect", 37, &g_host.Conect) || !Resolve(lib, "File_GetPercent", 38, &g_host.GetPercent) ||
      !Resolve(lib, "File_IsDone", 39, &g_host.IsDone)) {
    return 1;
  }

  const std::string dir = TempFolder();
  g_host.saveDir = dir + "\\in";
  CreateDirectoryA(dir.c_str(), nullptr);
  CreateDirectoryA(g_host.saveDir.c_str(), nullptr);
  g_host.src = dir + "\\sample.bin";
  g_host.dst = g_host.saveDir + "\\sample.bin";
  // 4194311 bytes, an odd size, so no even block size divides it and the transfer has to handle a
  // short last block.
  if (!WriteSample(g_host.src, 2 * 2097152 + 7)) return 1;

  WNDCLASSA wc = {};
  wc.lpfnWndProc = WndProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "KestroHostWindow";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowA(wc.lpszClassName, "Kestro host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320,
                            120, nullptr, nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) return 1;
  ShowWindow(hwnd, SW_SHOWNORMAL);

  const int port = 30000 + static_cast<int>(GetCurrentProcessId() % 20000);
  // The receiver is created before the sender connects to its port; the sender takes the next port
  // up.
  g_host.CreateTrans("win-recv", g_host.saveDir.c_str(), 0, 0, port);
  g_host.CreateTrans("win-send", "", 0, 0, port + 1);
  g_host.start = GetTickCount();
  if (!g_host.Conect("win-send", g_host.src.c_str(), "127.0.0.1", port)) {
    std::printf("File_Conect failed\n");
    // The quit message is already queued when the loop below starts, so the loop ends at once and
    // the cleanup still runs with result 1.
    DestroyWindow(hwnd);
  } else {
    SetTimer(hwnd, kTimer, 50, nullptr);
  }
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  // Both transfers are closed before their files are deleted. RemoveDirectoryA only removes empty
  // folders, so the order is files, inner folder, outer folder.
  g_host.Close("win-send");
  g_host.Close("win-recv");
  DeleteFileA(g_host.dst.c_str());
  DeleteFileA(g_host.src.c_str());
  RemoveDirectoryA(g_host.saveDir.c_str());
  RemoveDirectoryA(dir.c_str());
  std::printf("%s\n", g_host.result == 0 ? "Windows host: loopback transfer OK" : "Windows host: FAILED");
  std::fflush(stdout);
  return g_host.result;
}
