// Captures assertion reports for the life of the guard.
#pragma once
#include <string>
#include <vector>

#include "platform/Diagnostics.h"

namespace testsupport {

class AssertRecorder {
 public:
  AssertRecorder() {
    platform::SetAssertHandler([this](const std::string&, const std::string& text) { reports.push_back(text); });
  }
  ~AssertRecorder() { platform::SetAssertHandler(nullptr); }
  std::vector<std::string> reports;
};

}  // namespace testsupport
