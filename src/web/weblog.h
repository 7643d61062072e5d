// The web service's own logger: one JSON object per line on standard output,
// threshold error. Server-level faults (a failed TLS handshake) go to the same
// output as plain lines behind the logger's name.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/timefmt.h"

namespace wgbox::web::weblog {

inline constexpr std::string_view kPrefix = "web";

// Print is the unlevelled level that no threshold suppresses.
enum class Level { Print, Debug, Info, Warn, Error };

void Write(Level level, std::string_view message, std::source_location loc = std::source_location::current());
// "web: <text>\n"
void PlainLine(std::string_view text);

// One entry's line, newline included.
std::string FormatEntry(Level level, std::string_view message, WallTime now, std::string_view file, int line);

// Tests capture the output; nullptr restores standard output.
void SetSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace wgbox::web::weblog
