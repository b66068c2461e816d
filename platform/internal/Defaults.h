// What each target does when tests have installed nothing.
#pragma once
#include <string>

#include "platform/Diagnostics.h"

namespace platform::internal {

void DefaultTrace(const std::string& text);
PromptAnswer DefaultPrompt(const std::string& text, const std::string& caption, PromptAnswer fallback);
// The unmapped module path of the code's own module; empty when it cannot be found.
std::string NativeModulePath();

}  // namespace platform::internal
