// The video side of the demo host's call mode (--video-only).
#pragma once
#include <string>
#include <vector>

bool WantsVideoOnly(const std::vector<std::string>& args);
int RunVideoCallMode(const std::string& strLib, const std::vector<std::string>& args);
