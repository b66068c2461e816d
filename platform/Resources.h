// String resources by number: on Windows the library module's string table (LoadStringW, as UTF-8),
// and on both targets a table the program registers (Linux has no resource section; tests register
// their own).
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// The registered text first, then (Windows) the module's string table. False when neither has it.
bool LoadResourceString(uint32_t id, std::string* out);
void RegisterResourceString(uint32_t id, const std::string& text);
void UnregisterResourceString(uint32_t id);

}  // namespace platform
