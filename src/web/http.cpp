/*
 * Implements the header list, request-target and cookie parsing, the status text table, the HTTP
 * error convention and the Date value. Headers are scanned linearly with case-insensitive names,
 * and arrival order and duplicates are kept.
 */
#include "web/http.h"

#include <ctime>

#include "core/text.h"

namespace wgbox::web {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refuses a '%' without two hex digits after it. "+" stays as it is, and "%2F" decodes to '/', so
// a decoded path can hold slashes or NUL bytes that came escaped.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& h : list_)
    if (text::EqualFold(h.name, name)) return h.value;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& h : list_)
    if (text::EqualFold(h.name, name)) return true;
  return false;
}

void Headers::Add(std::string name, std::string value) {
  list_.push_back({std::move(name), std::move(value)});
}

// Every field of the name is deleted before the new one is appended, so the field moves to the end
// of the order.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return text::EqualFold(h.name, name); });
}

// Any target not starting with '/' is refused. Only the path is decoded: "/a%20b?x=1" gives path
// "/a b" and raw_query "x=1".
bool Request::SetTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto decoded = PercentDecode(raw_path);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

// Cookie names compare exactly, pairs without '=' are skipped, and a value loses one pair of
// surrounding quotes: 'a=1; b="2"' gives "2" for b.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& h : headers) {
    if (!text::EqualFold(h.name, "cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = text::Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Only keys are decoded, so "pretty", "pretty=" and "pretty=0" all count as present. A key with a
// bad escape never matches.
bool Request::HasQueryParam(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto key = PercentDecode(part.substr(0, part.find('=')));
    if (key && *key == name) return true;
  }
  return false;
}

// Codes not listed give an empty string.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// An empty message takes the status text, so HttpError(415) carries "Unsupported Media Type".
Error HttpError(int status, std::string message) {
  if (message.empty()) message = std::string(StatusText(status));
  return Error(std::move(message), status);
}

// Any Error with a code from 400 to 599 counts, whichever function made it.
bool IsHttpError(const Error& e) { return e.code >= 400 && e.code <= 599; }

// The formatted value is 29 characters, so it fits the 40-byte buffer.
std::string HttpDateNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace wgbox::web
