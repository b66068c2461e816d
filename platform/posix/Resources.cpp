#include <cstdint>
#include <string>

namespace platform::internal {

// No resource section on Linux: only the registered table holds strings.
bool LoadModuleString(uint32_t, std::string*) { return false; }

}  // namespace platform::internal
