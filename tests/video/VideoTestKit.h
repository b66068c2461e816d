// Shared helpers of the video tests: where the codec libraries are, the fake libraries' call logs,
// and a device list made of stepped synthetic cameras.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/Library.h"
#include "platform/Module.h"
#include "platform/filtergraph/Device.h"

namespace videotest {

inline std::string ExeDir() {
  std::string p = platform::ModuleFilePath();
  const size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}
inline std::string Sep() {
#ifdef _WIN32
  return "\\";
#else
  return "/";
#endif
}
// The real libraries sit beside the library (build/core); the fakes beside the test binary.
inline std::string RealCodecDir() { return ExeDir() + Sep() + ".." + Sep() + "core"; }
inline std::string FakeDir(const char* variant) { return ExeDir() + Sep() + "fake_h264_" + variant; }

// Points the loader at a folder for the life of the guard.
struct ScopedCodecFolder {
  explicit ScopedCodecFolder(const std::string& dir) { platform::SetCodecLibraryFolder(dir); }
  ~ScopedCodecFolder() { platform::SetCodecLibraryFolder(""); }
};

// The call log of a fake library (loaded again by name, so it is the same module).
class FakeLog {
 public:
  explicit FakeLog(const char* fileName) : m_lib(platform::LoadCodecLibrary(fileName)) {
    if (m_lib) {
      m_log = reinterpret_cast<const char* (*)()>(platform::GetLibrarySymbol(m_lib, "fake_h264_log"));
      m_clear = reinterpret_cast<void (*)()>(platform::GetLibrarySymbol(m_lib, "fake_h264_clear"));
      m_force = reinterpret_cast<void (*)(int)>(platform::GetLibrarySymbol(m_lib, "fake_h264_force_handle"));
      Clear();
    }
  }
  ~FakeLog() {
    if (m_force) m_force(0);
    if (m_lib) platform::FreeDynamicLibrary(m_lib);
  }
  bool Loaded() const { return m_log != nullptr; }
  std::string Text() const { return m_log ? m_log() : ""; }
  void Clear() {
    if (m_clear) m_clear();
  }
  void ForceHandle(int h) {
    if (m_force) m_force(h);
  }

 private:
  platform::LibraryHandle m_lib;
  const char* (*m_log)() = nullptr;
  void (*m_clear)() = nullptr;
  void (*m_force)(int) = nullptr;
};

// A device list of named cameras; each bind makes a new camera and counts it.
struct CameraList {
  struct Made {
    std::string name;
    std::shared_ptr<platform::fg::SyntheticCamera> cam;
  };
  std::vector<std::pair<std::string, platform::fg::CameraConfig>> devices;
  std::shared_ptr<std::vector<Made>> made = std::make_shared<std::vector<Made>>();

  void Install() {
    auto devs = devices;
    auto out = made;
    platform::fg::DeviceEnumerator::SetListHook([devs, out] {
      std::vector<platform::fg::DeviceEntry> list;
      for (auto& d : devs) {
        const std::string name = d.first;
        const platform::fg::CameraConfig cfg = d.second;
        list.push_back({name, name + " camera", [name, cfg, out] {
                          auto cam = std::make_shared<platform::fg::SyntheticCamera>(cfg);
                          out->push_back({name, cam});
                          return std::shared_ptr<platform::fg::Filter>(cam);
                        }});
      }
      return list;
    });
  }
  ~CameraList() { platform::fg::DeviceEnumerator::SetListHook(nullptr); }
  std::shared_ptr<platform::fg::SyntheticCamera> Last() const { return made->empty() ? nullptr : made->back().cam; }
};

}  // namespace videotest
