#pragma once

#include <cstddef>
#include <string_view>

namespace wgbox::utf8 {

// Decodes one code point at s[pos]. Returns its length in bytes, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t Decode(std::string_view s, std::size_t pos, char32_t& cp);

// Number of code points, each invalid byte counting as one.
std::size_t Count(std::string_view s);

void Append(std::string& out, char32_t cp);

}  // namespace wgbox::utf8
