/*
 * Provides ASCII-only case handling, trimming and Go-style quoting. Quote walks the text one UTF-8
 * code point at a time through utf8::Decode and picks an escape for each code point.
 */
#include "core/text.h"

#include <fmt/core.h>

#include "core/utf8.h"

namespace wgbox::text {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  // The range from tab to carriage return covers \t, \n, \v, \f and \r in one comparison.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Quote(std::string_view v) {
  std::string out = "\"";
  for (std::size_t i = 0; i < v.size();) {
    char32_t cp;
    std::size_t len = utf8::Decode(v, i, cp);
    // A byte that does not start valid UTF-8 is escaped on its own and the walk moves on by one
    // byte, so 0xFF prints as \xff.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(v[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          // Any other code point is copied as its original len bytes, so printable non-ASCII text
          // stays readable.
          out.append(v.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace wgbox::text
