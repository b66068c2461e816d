// The demo host's call mode: two hosts connect their audio and video sessions through the exports.
#pragma once
#include <string>
#include <vector>

// args: what follows "call" on the command line. Returns the process's exit code.
int RunCallMode(const std::string& strLib, const std::vector<std::string>& args);
