// The command line: switches scanned one word at a time, and the usage text.
#pragma once

#include <string>
#include <vector>

namespace wgbox::cli {

enum class Action { Run, Usage, Version };

// Applies -a and -i to the environment as it goes and stops at the first word
// that prints; the word after -a is examined again as a switch of its own.
Action Scan(const std::vector<std::string>& args);

std::string UsageText(const std::string& invoked_dir);

}  // namespace wgbox::cli
