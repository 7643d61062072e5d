/*
 * Formats log entries as one-line JSON objects and writes each whole line either to standard
 * output or to a sink that tests install. Write drops every level but Print and Error, then builds
 * the line with FormatEntry. PlainLine skips JSON. Both end in Emit, which shares a mutex with
 * SetSinkForTest, so a sink swap never lands in the middle of a line.
 */
#include "web/weblog.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/json_writer.h"

namespace wgbox::web::weblog {
namespace {

std::mutex mu;
std::function<void(std::string_view)> sink;

std::string_view LevelWord(Level l) {
  switch (l) {
    case Level::Print: return "-";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "-";
}

// Each line is written whole under the lock, so lines never interleave.
void Emit(std::string_view line) {
  std::lock_guard lock(mu);
  if (sink) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string FormatEntry(Level level, std::string_view message, WallTime now, std::string_view file, int line) {
  // Only the base name is kept: "src/web/x.cpp" becomes "x.cpp".
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  JsonWriter w;
  // The line number goes into the object as a JSON string, not as a number.
  w.BeginObject()
      .Key("time").String(FormatRFC3339Nano(now))
      .Key("level").String(LevelWord(level))
      .Key("prefix").String(kPrefix)
      .Key("file").String(file)
      .Key("line").String(std::to_string(line))
      .Key("message").String(message)
      .EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

void Write(Level level, std::string_view message, std::source_location loc) {
  if (level != Level::Print && level != Level::Error) return;
  Emit(FormatEntry(level, message, std::chrono::system_clock::now(), loc.file_name(), static_cast<int>(loc.line())));
}

void PlainLine(std::string_view text) {
  std::string line(kPrefix);
  line += ": ";
  line += text;
  line += '\n';
  Emit(line);
}

void SetSinkForTest(std::function<void(std::string_view)> s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

}  // namespace wgbox::web::weblog
