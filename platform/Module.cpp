#include "platform/Module.h"

#include <atomic>
#include <mutex>

#include "platform/internal/Defaults.h"

namespace platform {
namespace {

struct HelpOverride {
  std::mutex lock;
  std::string path;
};

HelpOverride& TheOverride() {
  static HelpOverride* o = new HelpOverride;
  return *o;
}

std::atomic<bool> g_baseHasApp{true};
// -1: the base state; 0 or 1: a state switched in with or without the application object.
thread_local int t_state = -1;

}  // namespace

std::string ModuleFilePath() { return internal::NativeModulePath(); }

std::string HelpFilePath() {
  {
    HelpOverride& o = TheOverride();
    std::lock_guard<std::mutex> guard(o.lock);
    if (!o.path.empty()) return o.path;
  }
  std::string path = ModuleFilePath();
  if (path.empty()) return path;
  // Only a dot in the file name itself starts the extension.
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
  return path + ".HLP";
}

void SetHelpFilePathOverride(const std::string& path) {
  HelpOverride& o = TheOverride();
  std::lock_guard<std::mutex> guard(o.lock);
  o.path = path;
}

bool CurrentStateHasApp() { return t_state < 0 ? g_baseHasApp.load() : t_state != 0; }

void SetBaseStateHasApp(bool hasApp) { g_baseHasApp.store(hasApp); }

ScopedModuleState::ScopedModuleState(bool hasApp) : m_previous(t_state) { t_state = hasApp ? 1 : 0; }

ScopedModuleState::~ScopedModuleState() { t_state = m_previous; }

}  // namespace platform
