// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace wgbox::text {

// ASCII-only case mapping: key names and level words are ASCII.
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view Trim(std::string_view s);
// Double-quoted with backslash escapes, as %q prints a text: printable
// characters (non-ASCII included) stay as they are.
std::string Quote(std::string_view s);

}  // namespace wgbox::text
