// curl as the HTTP client of the over-the-wire tests.
#pragma once

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "core/text.h"
#include "server_process.h"

namespace wgbox::web::testing {

// One curl reply split into its parts. A reply whose head could not be split leaves status 0 and
// the other fields empty.
struct HttpResult {
  std::string version;  // "1.1" or "2"
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// curl -i output: the status line, the fields, a blank line, the body.
inline HttpResult Curl(const std::string& args) {
  // -i puts the response head in the output, and the empty Expect: header stops curl from waiting
  // on 100-continue before large bodies.
  auto r = Sh("curl -s -i --max-time 20 -H 'Expect:' " + args);
  HttpResult out;
  auto head_end = r.out.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  std::string head = r.out.substr(0, head_end);
  out.body = r.out.substr(head_end + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  std::smatch m;
  // "HTTP/1.1 200 OK" gives version "1.1" and status 200; "HTTP/2 200" gives "2".
  if (std::regex_search(line, m, std::regex(R"(^HTTP/([0-9.]+) (\d+))"))) {
    out.version = m[1];
    out.status = std::stoi(m[2]);
  }
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Header names are lower-cased, so lookups must use lower-case names; values lose their
    // surrounding spaces.
    out.headers.emplace(text::ToLower(line.substr(0, colon)), std::string(text::Trim(line.substr(colon + 1))));
  }
  return out;
}

inline std::string Header(const HttpResult& r, const std::string& name) {
  // When a name repeats, this returns the first of its values in the multimap.
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

inline int PortOf(const std::string& start_line) {
  std::smatch m;
  // A start line ending in "]:8080\n" gives 8080. Without the trailing newline, or with no match,
  // it gives 0.
  if (!std::regex_search(start_line, m, std::regex(R"(\]:(\d+)\n$)"))) return 0;
  return std::stoi(m[1]);
}

}  // namespace wgbox::web::testing
