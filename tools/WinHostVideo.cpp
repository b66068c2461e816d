// The Windows host's video mode: a host window with a preview area and a remote area, a video call
// with a second instance of this program over 127.0.0.1 with the synthetic camera, and a read-back
// of the remote picture's child window (PrintWindow): the four quadrant colours and an advancing
// counter.
//   kestro_winhost video [DLL]               the calling end; starts the listening one
//   kestro_winhost video-listen PORT [DLL]   the listening end (0x40|0x80)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/KestroExports.h"
#include "platform/filtergraph/NativeWindow.h"
#include "platform/filtergraph/TestPattern.h"

namespace {

constexpr UINT_PTR kVideoTimer = 3;
constexpr DWORD kCallMs = 10000;

template <typename T>
T Get(HMODULE lib, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

struct VideoEnd {
  bool listen = false;
  std::string me, peer;
  HWND main = nullptr, preview = nullptr, remote = nullptr;
  PFN_Video_GetActorState GetActorState = nullptr;
  DWORD start = 0, connectedAt = 0;
  int reads = 0, readOk = 0, firstCounter = -1, lastCounter = -1, advances = 0;
  bool begun = false;
  int childW = 0, childH = 0;
  std::string frameLog;
};

// The remote renderer's frame log: pictures shown with the quadrants reading, and how far the
// counter advanced.
void ReadFrameLog(const std::string& path, const std::string& source, int* shown, int* readOk, int* span) {
  *shown = *readOk = *span = 0;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return;
  char line[256];
  int first = -1, last = -1;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    long long us = 0;
    char src[64] = {};
    int counter = -1;
    if (std::sscanf(line, "%lld %63s %d", &us, src, &counter) != 3 || source != src) continue;
    ++*shown;
    if (counter < 0) continue;
    ++*readOk;
    if (first < 0) first = counter;
    last = counter;
  }
  std::fclose(f);
  *span = first >= 0 ? (last - first + 4096) % 4096 : 0;
}

VideoEnd g_video;

BOOL CALLBACK FirstChild(HWND child, LPARAM out) {
  *reinterpret_cast<HWND*>(out) = child;
  return FALSE;
}

void ReadBack() {
  HWND picture = nullptr;
  EnumChildWindows(g_video.remote, FirstChild, reinterpret_cast<LPARAM>(&picture));
  if (picture == nullptr) return;
  int w = 0, h = 0;
  std::vector<uint8_t> pixels;
  if (!platform::fg::ReadWindowPixels(picture, &w, &h, &pixels)) return;
  ++g_video.reads;
  g_video.childW = w;
  g_video.childH = h;
  const platform::fg::PatternReading r = platform::fg::ReadTestPattern(pixels.data(), w, h);
  if (!r.quadrantsOk || r.counter < 0) return;
  ++g_video.readOk;
  if (g_video.firstCounter < 0) g_video.firstCounter = r.counter;
  if (g_video.lastCounter >= 0 && r.counter != g_video.lastCounter) ++g_video.advances;
  g_video.lastCounter = r.counter;
}

LRESULT CALLBACK VideoProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == 0x49AF && lp != 0) {  // WM_AV_NOTIFY
    const char* p = reinterpret_cast<const char*>(lp);
    if (std::string(p, strnlen(p, 30)) == "_BeginVideo") g_video.begun = true;
    std::printf("%s: notification %.30s %.80s\n", g_video.me.c_str(), p, p + 30);
    std::fflush(stdout);
    return 0;
  }
  if (msg == 2025 || msg == 4406) {
    std::printf("%s: message %u\n", g_video.me.c_str(), msg);
    std::fflush(stdout);
    return 0;
  }
  if (msg == WM_TIMER && wp == kVideoTimer) {
    const DWORD now = GetTickCount();
    if (g_video.connectedAt == 0 && g_video.begun && g_video.GetActorState(g_video.peer.c_str()) == 3) {
      g_video.connectedAt = now;
    }
    if (g_video.connectedAt != 0 && now - g_video.connectedAt > 1000) ReadBack();
    if ((g_video.connectedAt != 0 && now - g_video.connectedAt > kCallMs) || now - g_video.start > kCallMs + 30000) {
      KillTimer(hwnd, kVideoTimer);
      PostQuitMessage(0);
    }
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

HWND Area(HWND parent, int x, int y) {
  return CreateWindowA("STATIC", "", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, x, y, 322, 242, parent, nullptr,
                       GetModuleHandleA(nullptr), nullptr);
}

}  // namespace

int RunVideoEnd(HMODULE lib, bool bListen, int port, const std::string& frameLog) {
  g_video.frameLog = frameLog;
  g_video.listen = bListen;
  g_video.me = bListen ? "bob" : "alice";
  g_video.peer = bListen ? "alice" : "bob";
  g_video.GetActorState = Get<PFN_Video_GetActorState>(lib, "Video_GetActorState");
  WNDCLASSA wc = {};
  wc.lpfnWndProc = VideoProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  // The library registers a class of this very name for its own video windows: a host class must
  // not take them over (the read-back below sees the library paint).
  wc.lpszClassName = "KestroVideoWindow";
  RegisterClassA(&wc);
  g_video.main = CreateWindowA(wc.lpszClassName, bListen ? "Kestro video (bob)" : "Kestro video (alice)",
                               WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, bListen ? 0 : 700, 0, 700, 300, nullptr,
                               nullptr, wc.hInstance, nullptr);
  if (g_video.main == nullptr) return 1;
  g_video.preview = Area(g_video.main, 10, 10);
  g_video.remote = Area(g_video.main, 350, 10);
  if (std::getenv("KESTRO_WINHOST_SHOW") != nullptr) ShowWindow(g_video.main, SW_SHOWNORMAL);

  const char* me = g_video.me.c_str();
  const char* peer = g_video.peer.c_str();
  Get<PFN_Video_InitData>(lib, "Video_InitData")(me, g_video.main);
  int cap[2] = {320, 240}, frameRate = 15, bitRate = 300000;
  BITMAPINFOHEADER out = {};
  const int rc = Get<PFN_Video_InitCaptureData>(lib, "Video_InitCaptureData")(
      "kestro:synthetic", g_video.preview, 1, 1, 320, 240, cap, "H264", &frameRate, &bitRate, &out);
  std::printf("%s: Video_InitCaptureData -> %d, capture %dx%d\n", me, rc,
              Get<PFN_Video_GetCapImgWidth>(lib, "Video_GetCapImgWidth")(),
              Get<PFN_Video_GetCapImgHeight>(lib, "Video_GetCapImgHeight")());
  Get<PFN_Video_AddActorItem>(lib, "Video_AddActorItem")(peer, "127.0.0.1", bListen ? 0 : port, 0);
  BITMAPINFOHEADER incoming = {};
  incoming.biSize = 40;
  incoming.biWidth = 320;
  incoming.biHeight = 240;
  incoming.biPlanes = 1;
  incoming.biBitCount = 24;
  incoming.biCompression = BI_RGB;
  incoming.biSizeImage = 230400;
  const int ri = Get<PFN_Video_SetRemoteActorInfo>(lib, "Video_SetRemoteActorInfo")(
      peer, g_video.remote, 0, 0, 322, 242, 0, 0, 15, bitRate, 1, "H264", 3, &incoming);
  std::printf("%s: Video_SetRemoteActorInfo -> %d\n", me, ri);
  std::fflush(stdout);
  g_video.start = GetTickCount();
  Get<PFN_Video_Connect>(lib, "Video_Connect")(bListen ? port : port + 2, bListen ? 0x40 | 0x80 : 0);
  SetTimer(g_video.main, kVideoTimer, 100, nullptr);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  const DWORD t0 = GetTickCount();
  Get<PFN_Video_Close>(lib, "Video_Close")();
  const DWORD closeMs = GetTickCount() - t0;
  DestroyWindow(g_video.main);
  // The remote picture's child window was there at its layout size, the renderer showed the other
  // end's live pattern (quadrants reading, counter advancing), and so did the child window itself when
  // read back with PrintWindow.
  int shown = 0, readOk = 0, span = 0;
  ReadFrameLog(g_video.frameLog, std::string("remote-") + peer, &shown, &readOk, &span);
  const bool ok = g_video.connectedAt != 0 && g_video.childW == 320 && g_video.childH == 240 && shown >= 100 &&
                  readOk == shown && span >= 100 && g_video.readOk >= 10 && g_video.advances >= 5;
  std::printf("%s: %s; remote renderer showed %d pictures, %d reading, counter span %d; remote window %dx%d, "
              "%d read-backs, %d reading (counter %d -> %d); close %lu ms\n",
              me, ok ? "video OK" : "video FAILED", shown, readOk, span, g_video.childW, g_video.childH, g_video.reads,
              g_video.readOk, g_video.firstCounter, g_video.lastCounter, static_cast<unsigned long>(closeMs));
  std::fflush(stdout);
  return ok ? 0 : 1;
}
