// A small Windows host: a real window, Kestro.dll loaded at run time, the five file exports resolved
// by name and by ordinal, and one loopback transfer polled from the window's timer. Exit code 0 when
// the received file equals the source.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/KestroExports.h"

namespace {

struct Host {
  PFN_File_CreateTrans CreateTrans = nullptr;
  PFN_File_Close Close = nullptr;
  PFN_File_Conect Conect = nullptr;
  PFN_File_GetPercent GetPercent = nullptr;
  PFN_File_IsDone IsDone = nullptr;
  std::string src, dst, saveDir;
  DWORD start = 0;
  int result = 1;
};

Host g_host;
constexpr UINT_PTR kTimer = 1;

std::string TempFolder() {
  char buf[MAX_PATH];
  GetTempPathA(MAX_PATH, buf);
  char name[64];
  std::snprintf(name, sizeof(name), "kestro_winhost_%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  return std::string(buf) + name;
}

bool WriteSample(const std::string& path, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  unsigned x = 12345;
  std::vector<unsigned char> b(n);
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  const bool ok = std::fwrite(b.data(), 1, n, f) == n;
  std::fclose(f);
  return ok;
}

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
    const float f = g_host.GetPercent("win-send", 1);
    char title[128];
    std::snprintf(title, sizeof(title), "Kestro host - %.0f%%", f * 100.0f);
    SetWindowTextA(hwnd, title);
    const bool bDone = g_host.IsDone("win-send", 1) && g_host.IsDone("win-recv", 0);
    if (bDone || GetTickCount() - g_host.start > 120000) {
      KillTimer(hwnd, kTimer);
      if (bDone) {
        const bool bSame = ReadAll(g_host.dst) == ReadAll(g_host.src);
        const bool bPartial = GetFileAttributesA((g_host.dst + ".TPELK").c_str()) != INVALID_FILE_ATTRIBUTES;
        std::printf("transfer done: identical %s, partial left %s, percent %.2f\n", bSame ? "yes" : "NO",
                    bPartial ? "YES" : "no", g_host.GetPercent("win-recv", 0));
        g_host.result = bSame && !bPartial ? 0 : 1;
      } else {
        std::printf("transfer did not complete\n");
      }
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

}  // namespace

int main(int argc, char** argv) {
  const char* dll = argc > 1 ? argv[1] : "Kestro.dll";
  HMODULE lib = LoadLibraryA(dll);
  if (lib == nullptr) {
    std::printf("cannot load %s (error %lu)\n", dll, static_cast<unsigned long>(GetLastError()));
    return 1;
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
  g_host.CreateTrans("win-recv", g_host.saveDir.c_str(), 0, 0, port);
  g_host.CreateTrans("win-send", "", 0, 0, port + 1);
  g_host.start = GetTickCount();
  if (!g_host.Conect("win-send", g_host.src.c_str(), "127.0.0.1", port)) {
    std::printf("File_Conect failed\n");
    DestroyWindow(hwnd);
  } else {
    SetTimer(hwnd, kTimer, 50, nullptr);
  }
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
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
