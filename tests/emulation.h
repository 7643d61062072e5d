// Test programs of the target build run under qemu-user; WGBOX_TEST_EMULATOR holds
// its command words (empty in the native build).
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace wgbox::testing {

// The words to put before a target program to start it from a test.
inline std::vector<std::string> EmulatorArgv() {
  std::vector<std::string> out;
  std::istringstream words(WGBOX_TEST_EMULATOR);
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

inline bool Emulated() { return !EmulatorArgv().empty(); }

}  // namespace wgbox::testing
