// The library's module: its file path, the help-file path the framework derives from it, and the
// mapping of the fixed "c:" paths onto this machine.
#pragma once
#include <string>

namespace platform {

// Full path of the module that holds this code (GetModuleFileName / dladdr).
std::string ModuleFilePath();
// The module path with its extension replaced by ".HLP".
std::string HelpFilePath();
// Tests may pin the help path; an empty text restores the real one.
void SetHelpFilePathOverride(const std::string& path);

// "c:" paths stand as they are on Windows. On Linux "c:" (any case) maps to $KESTRO_DRIVE_C, or the
// system's temporary folder, and back slashes become slashes. Other paths are returned unchanged.
std::string MapDrivePath(const std::string& path);

}  // namespace platform
