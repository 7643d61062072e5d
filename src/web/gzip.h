// The gzip content coding of the embedded page files: decoding for clients that
// do not take it, and reading whether a client does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace wgbox::web {

// The decoded bytes of one gzip member, at most `limit` of them.
Result<std::string> Gunzip(std::string_view member, std::size_t limit = std::string::npos);

// Whether an Accept-Encoding header value admits gzip (RFC 9110 12.5.3): named, or
// covered by "*", with a nonzero quality.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace wgbox::web
