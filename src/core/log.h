// The process-wide leveled logger. Lines go to standard error, in colour with
// seconds since start on a terminal, as time="…" level=… msg="…" elsewhere.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "core/result.h"
#include "core/timefmt.h"

namespace wgbox::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

// Accepts panic, fatal, error, warn, warning, info, debug, trace in any letter case.
Result<Level> ParseLevel(std::string_view text);

void Write(Level level, std::string_view message);
// Writes the message at fatal level (unless the level is panic), then exits with status 1.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Error)) Write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Warn)) Write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Info)) Write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Debug)) Write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Tracef(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Trace)) Write(Level::Trace, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// The two line layouts, exposed for tests.
std::string FormatPlainLine(Level level, std::string_view message, WallTime now);
std::string FormatTerminalLine(Level level, std::string_view message, long seconds_since_start);
// A value as it appears in a plain line: bare when it holds only ASCII letters,
// digits and - . _ / @ ^ +, otherwise double-quoted with backslash escapes.
std::string QuoteValue(std::string_view value);

}  // namespace wgbox::log
