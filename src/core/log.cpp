/*
 * Levelled logging to standard error. Write drops messages that Enabled rejects. When stderr is a
 * terminal, it formats a coloured line with the seconds since start; otherwise it formats a
 * key=value line with an RFC 3339 timestamp. Emit writes each whole line under a mutex so that
 * lines from different threads do not interleave. The level is held in an atomic, so SetLevel may
 * run while other threads are logging.
 */
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "core/text.h"
#include "core/utf8.h"

namespace wgbox::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
// Set during static initialisation, so terminal lines count seconds from about program start.
const auto g_start = std::chrono::steady_clock::now();
std::mutex g_write_mu;

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

// These are ANSI foreground codes: 37 for Debug and Trace, 33 for Warn, 31 for Error, Fatal and
// Panic, and 36 for Info.
int LevelColour(Level level) {
  switch (level) {
    case Level::Debug:
    case Level::Trace: return 37;
    case Level::Warn: return 33;
    case Level::Error:
    case Level::Fatal:
    case Level::Panic: return 31;
    default: return 36;
  }
}

// A value made only of these characters is printed as is. Anything else, such as a space or '=',
// makes QuoteValue quote it.
bool Bare(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void Emit(const std::string& line) {
  std::lock_guard lock(g_write_mu);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // A zero-byte write or any error other than EINTR drops the rest of the line silently.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }

Result<Level> ParseLevel(std::string_view text) {
  std::string lower = text::ToLower(text);
  // Matching is case-insensitive, and both "warn" and "warning" give Warn.
  struct Word { std::string_view word; Level level; };
  static constexpr Word kWords[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error},
      {"warn", Level::Warn},   {"warning", Level::Warn}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& w : kWords)
    if (lower == w.word) return w.level;
  return Error(fmt::format("not a valid log level: {}", text::Quote(text)));
}

std::string QuoteValue(std::string_view v) { return Bare(v) ? std::string(v) : text::Quote(v); }

std::string FormatPlainLine(Level level, std::string_view message, WallTime now) {
  return fmt::format("time={} level={} msg={}\n", QuoteValue(FormatRFC3339(now)), LevelWord(level),
                     QuoteValue(message));
}

std::string FormatTerminalLine(Level level, std::string_view message, long seconds_since_start) {
  // One trailing newline is dropped because the line adds its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // The first four letters of the level word are upper-cased by ASCII offset, which works because
  // every word is lowercase. For example, "warning" becomes "WARN" and "info" becomes "INFO".
  std::string word(LevelWord(level).substr(0, 4));
  for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
  std::size_t width = utf8::Count(message);
  // The message is padded to 44 code points so that lines end evenly. A 10-character message gets
  // 34 spaces, and anything at 44 or longer gets none.
  std::string pad(width < 44 ? 44 - width : 0, ' ');
  // {:04d} shows 7 seconds as [0007].
  return fmt::format("\x1b[{}m{}\x1b[0m[{:04d}] {}{} \n", LevelColour(level), word,
                     seconds_since_start, message, pad);
}

void Write(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  // Whether stderr is a terminal is checked once, on the first call that passes the level test.
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  if (terminal) {
    auto elapsed = std::chrono::steady_clock::now() - g_start;
    Emit(FormatTerminalLine(level, message,
                            static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())));
  } else {
    Emit(FormatPlainLine(level, message, std::chrono::system_clock::now()));
  }
}

void Fatal(std::string_view message) {
  // The process exits with status 1 even when the level filters out the message.
  Write(Level::Fatal, message);
  std::exit(1);
}

}  // namespace wgbox::log
