// The library's module: its file path, the help-file path the framework derives from it, and the
// mapping of the fixed "c:" paths onto this machine.
#pragma once
#include <string>

namespace platform {

// Full path of the module that holds this code (GetModuleFileName / dladdr). On Linux the platform
// layer is a library of its own: the module is the one that registered an address of its code, else
// the main program.
std::string ModuleFilePath();
void SetModuleAnchor(const void* address);
// The module path with its extension replaced by ".HLP".
std::string HelpFilePath();
// Tests may pin the help path; an empty text restores the real one.
void SetHelpFilePathOverride(const std::string& path);

// "c:" paths stand as they are on Windows. On Linux "c:" (any case) maps to $KESTRO_DRIVE_C, or the
// system's temporary folder, and back slashes become slashes. Other paths are returned unchanged.
std::string MapDrivePath(const std::string& path);

// The framework's module state, per thread. An export makes the library's own state current for its
// duration, and that state has the application object. Every other thread, the library's own
// included, sees the process's base state, which has an application object only when the host is a
// framework application: SetBaseStateHasApp decides (default: it has one).
bool CurrentStateHasApp();
// Keeps the library's module loaded until the process ends, so a host that frees it while library
// threads run cannot unmap their code (Linux links the library with -z nodelete instead).
void PinModule();
void SetBaseStateHasApp(bool hasApp);

// Switches the calling thread's state for a scope: to the library's (hasApp true) or to one without
// an application object (tests); the previous state comes back on destruction.
class ScopedModuleState {
 public:
  explicit ScopedModuleState(bool hasApp = true);
  ~ScopedModuleState();
  ScopedModuleState(const ScopedModuleState&) = delete;
  ScopedModuleState& operator=(const ScopedModuleState&) = delete;

 private:
  int m_previous;
};

}  // namespace platform
